/*
 * Finds and registers the brand font files, turns a requested size and weight into a FontRequest,
 * and groups device codes. The installed font manager is the one piece of shared state, and both
 * registration and lookup read it. Set it first, then call registerFonts(), then ask for fonts:
 * display() and mono() build their axes and a system fallback and hand both to variable(), which
 * picks one of the two. A missing manager or family therefore changes the returned request instead
 * of raising an error.
 */
#include "KelvarinCore/MacBrand.h"

#include <unicode/brkiter.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <cctype>
#include <system_error>

namespace kelvarin::MacBrand {

namespace {

// The executable's own folder and its five nearest ancestors are searched.
constexpr int kExecutableFolderLevels = 6;
constexpr double kMinOpticalSize = 12;
constexpr double kMaxOpticalSize = 96;
constexpr double kDisplayBoldFrom = 700;
constexpr double kMonoSemiboldFrom = 600;
constexpr int kDigitsInCode = 9;
constexpr std::string_view kGroupSeparator = "\u00B7";

// A function-local static is built on first use, so it is ready even if another file's static
// initialisation asks for it.
std::shared_ptr<platform::FontManager>& installedManager() {
  static std::shared_ptr<platform::FontManager> manager;
  return manager;
}

// The installed program's resources: "<prefix>/share/kelvarin" beside "<prefix>/bin".
std::optional<std::filesystem::path> resourceFolderOf(const std::filesystem::path& executable) {
  std::error_code error;
  // Two parent steps drop the program name and its folder: "/usr/bin/app" gives
  // "/usr/share/kelvarin". The error_code overload makes an unreadable path count as absent
  // instead of throwing.
  const auto folder = executable.parent_path().parent_path() / "share" / "kelvarin";
  if (std::filesystem::is_directory(folder, error)) return folder;
  return std::nullopt;
}

bool hasTrueTypeExtension(const std::filesystem::path& path) {
  std::string extension = path.extension().string();
  // The lambda takes unsigned char because std::tolower is undefined for negative values, which
  // plain char can hold for non-ASCII bytes. "A.TTF" matches; ".otf" and ".ttc" do not.
  std::transform(extension.begin(), extension.end(), extension.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return extension == ".ttf";
}

}  // namespace

void setFontManager(std::shared_ptr<platform::FontManager> manager) { installedManager() = std::move(manager); }

// The pointer is borrowed: it stays valid only while the manager is installed or owned elsewhere.
// It is null before the first setFontManager() and after one given null.
platform::FontManager* fontManager() { return installedManager().get(); }

std::vector<std::filesystem::path> fontDirectories(const std::optional<std::filesystem::path>& resourceFolder,
                                                   const std::filesystem::path& executable) {
  std::vector<std::filesystem::path> folders;
  if (resourceFolder) folders.push_back(*resourceFolder / "Fonts");
  std::filesystem::path folder = executable.parent_path();
  // For "/opt/k/bin/app" the bases are "/opt/k/bin", "/opt/k", "/opt" and then "/" three times,
  // since the root is its own parent. The repeats do no harm, because registerFonts() stops at the
  // first folder that holds fonts.
  for (int level = 0; level < kExecutableFolderLevels; ++level) {
    folders.push_back(folder / "Resources" / "Fonts");
    folder = folder.parent_path();
  }
  return folders;
}

std::vector<std::filesystem::path> fontDirectories() {
  // The running executable, links resolved (procfs gives the real file whatever the program was started as).
  std::error_code error;
  std::filesystem::path executable = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) executable.clear();
  return fontDirectories(resourceFolderOf(executable), executable);
}

void registerFonts(platform::FontManager& manager, const std::vector<std::filesystem::path>& directories) {
  for (const auto& folder : directories) {
    std::error_code error;
    std::filesystem::directory_iterator entries(folder, error);
    if (error) continue;
    std::vector<std::filesystem::path> fonts;
    // The error_code form of increment keeps a failure halfway through the listing from throwing.
    // The loop then ends, and the fonts collected so far are still registered.
    for (auto it = entries; !error && it != std::filesystem::directory_iterator(); it.increment(error)) {
      if (hasTrueTypeExtension(it->path())) fonts.push_back(it->path());
    }
    if (fonts.empty()) continue;
    // A stable order: the system lists a folder in no particular one.
    std::sort(fonts.begin(), fonts.end());
    for (const auto& font : fonts) manager.registerFontFile(font);
    // Stopping here keeps folders from being mixed: an earlier folder with even one .ttf hides all
    // later ones.
    return;
  }
}

void registerFonts() {
  if (auto* manager = fontManager()) registerFonts(*manager, fontDirectories());
}

FontRequest variable(std::string_view family, double size, const FontAxes& axes, FontRequest fallback) {
  if (auto* manager = fontManager()) {
    const auto weight = axes.find(kWeightAxis);
    // The manager is asked with a whole number, so 650.5 is matched as 650, while the returned
    // request keeps 650.5. Without a 'wght' axis both use 400.
    const int asked = weight != axes.end() ? static_cast<int>(weight->second) : static_cast<int>(kRegularWeight);
    // A font matcher may answer with a substitute for a family it lacks, so the name is compared
    // as well. Without that check a substitute would be reported as the brand face and
    // isFallback() would be false.
    if (auto face = manager->match(family, asked, {}); face && face->family == family) {
      const FontStack stack = fallback.stack;
      return FontRequest{.family = std::string(family),
                         .size = size,
                         .weight = weight != axes.end() ? weight->second : kRegularWeight,
                         .axes = axes,
                         .stack = stack,
                         .face = std::move(face)};
    }
  }
  // The fallback keeps its own family, size and weight; only its axes are replaced.
  fallback.axes = axes;
  return fallback;
}

FontRequest system(double size, double weight) {
  return FontRequest{.family = std::string(systemFamily), .size = size, .weight = weight, .stack = FontStack::sans};
}

FontRequest systemMono(double size, double weight) {
  return FontRequest{.family = std::string(systemMonoFamily), .size = size, .weight = weight, .stack = FontStack::mono};
}

FontRequest display(double size, double weight) {
  // Only the optical axis is clamped, not the drawn size: size 8 gives 'opsz' 12 and size 120
  // gives 96, while the request still says 8 or 120.
  const FontAxes axes{{kWeightAxis, weight}, {kOpticalSizeAxis, std::clamp(size, kMinOpticalSize, kMaxOpticalSize)}};
  return variable(displayFamily, size, axes, system(size, weight >= kDisplayBoldFrom ? kBoldWeight : kSemiboldWeight));
}

FontRequest mono(double size, double weight) {
  const FontAxes axes{{kWeightAxis, weight}};
  // The fallback weight also decides the face drawn: asking for 400 yields 500, below the 600
  // limit of usesBoldFace(), while asking for 600 yields 600 and the bold face.
  return variable(monoFamily, size, axes,
                  systemMono(size, weight >= kMonoSemiboldFrom ? kSemiboldWeight : kMediumWeight));
}

std::string dotted(std::string_view code) {
  const icu::UnicodeString text = icu::UnicodeString::fromUTF8(icu::StringPiece(code.data(), static_cast<int32_t>(code.size())));
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::BreakIterator> clusters(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
  if (U_FAILURE(status)) return std::string(code);
  clusters->setText(text);
  std::vector<std::string> digits;
  for (int32_t start = clusters->first(), end = clusters->next(); end != icu::BreakIterator::DONE;
       start = end, end = clusters->next()) {
    // Clusters without a numeric type, such as spaces, hyphens or an earlier "·", are dropped, so
    // "123-456 789" becomes "123·456·789" and an already dotted code comes out the same.
    if (u_getIntPropertyValue(text.char32At(start), UCHAR_NUMERIC_TYPE) == U_NT_NONE) continue;
    std::string cluster;
    // The whole cluster is kept, not just its first code point, so combining marks stay attached
    // to their digit.
    text.tempSubStringBetween(start, end).toUTF8String(cluster);
    digits.push_back(std::move(cluster));
  }
  if (digits.size() != kDigitsInCode) return std::string(code);
  std::string result;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    if (i == 3 || i == 6) result += kGroupSeparator;
    result += digits[i];
  }
  return result;
}

}  // namespace kelvarin::MacBrand
