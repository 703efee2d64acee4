#include "KelvarinCore/UIFontLibrary.h"

#include <fcntl.h>
#include <imgui.h>
#include <imgui_freetype.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>

#include "KelvarinCore/UIStringTable.h"
#include "KelvarinCore/UISymbols.h"

namespace kelvarin {

namespace {

constexpr int kSansStack = 0;
constexpr int kMonoStack = 1;
constexpr int kFirstBrandFace = 2;
constexpr int kRegularFaceWeight = 400;
constexpr int kBoldFaceWeight = 700;
constexpr std::string_view kSimplifiedChinese = "zh-cn";
constexpr std::string_view kSymbolFamily = "forkawesome";
// The atlas holds the basic plane only (16-bit glyph ranges).
constexpr char32_t kLastCodePoint = 0xFFFF;
// The CJK ranges, drawn by the Chinese face even where the Latin face has a glyph.
constexpr std::pair<char32_t, char32_t> kCJKRanges[] = {{0x2E80, 0x9FFF}, {0x3000, 0x303F}, {0xFF00, 0xFFEF}};
// Where the symbol font's glyphs lie; no other face is asked for these.
constexpr std::pair<char32_t, char32_t> kSymbolRange = {0xF000, 0xF3FF};
// Glyphs that the Chinese face draws full width and the Latin face does properly.
constexpr char32_t kLatinPunctuation[] = {0x00B7, 0x2022, 0x2026};
// Vertical hinting only keeps the advance widths, so text measures the same at every position.
constexpr unsigned kBuilderFlags = ImGuiFreeTypeBuilderFlags_LightHinting;

bool inCJKRange(char32_t c) {
  return std::any_of(std::begin(kCJKRanges), std::end(kCJKRanges),
                     [c](const auto& range) { return c >= range.first && c <= range.second; });
}
bool inSymbolRange(char32_t c) { return c >= kSymbolRange.first && c <= kSymbolRange.second; }

// Zero-terminated pairs of inclusive ranges over the code points that `keep` accepts.
std::vector<ImWchar> rangesOf(const std::set<char32_t>& codePoints, bool (*keep)(char32_t)) {
  std::vector<ImWchar> ranges;
  for (char32_t c : codePoints) {
    if (c == 0 || c > kLastCodePoint || !keep(c)) continue;
    if (!ranges.empty() && ranges.back() + 1u == c) {
      ranges.back() = static_cast<ImWchar>(c);
    } else {
      ranges.push_back(static_cast<ImWchar>(c));
      ranges.push_back(static_cast<ImWchar>(c));
    }
  }
  ranges.push_back(0);
  return ranges;
}

}  // namespace

// A font file mapped read-only for as long as the library lives: the collections of the Chinese faces are
// tens of megabytes, of which a rebuild reads only the tables and glyphs it needs.
class UIFontLibrary::MappedFile {
 public:
  static std::unique_ptr<MappedFile> open(const std::filesystem::path& path) {
    const int descriptor = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (descriptor < 0) return nullptr;
    struct stat info {};
    if (::fstat(descriptor, &info) != 0 || info.st_size <= 0) {
      ::close(descriptor);
      return nullptr;
    }
    void* data = ::mmap(nullptr, static_cast<std::size_t>(info.st_size), PROT_READ, MAP_PRIVATE, descriptor, 0);
    ::close(descriptor);
    if (data == MAP_FAILED) return nullptr;
    return std::unique_ptr<MappedFile>(new MappedFile(data, static_cast<std::size_t>(info.st_size)));
  }
  ~MappedFile() { ::munmap(data_, size_); }
  void* data() const { return data_; }
  int size() const { return static_cast<int>(size_); }

 private:
  MappedFile(void* data, std::size_t size) : data_(data), size_(size) {}
  void* data_;
  std::size_t size_;
};

UIFontLibrary::UIFontLibrary(platform::FontManager& manager) : manager_(manager), atlas_(std::make_unique<ImFontAtlas>()) {
  const std::string_view latin[2] = {MacBrand::systemFamily, MacBrand::systemMonoFamily};
  const std::string_view cjk[2] = {MacBrand::systemCJKFamily, MacBrand::systemMonoCJKFamily};
  for (int stack = 0; stack < 2; ++stack) {
    for (int bold = 0; bold < 2; ++bold) {
      const int weight = bold != 0 ? kBoldFaceWeight : kRegularFaceWeight;
      stacks_[stack].latin[bold] = locate(latin[stack], weight, {});
      stacks_[stack].cjk[bold] = locate(cjk[stack], weight, kSimplifiedChinese);
    }
  }
  symbolFace_ = locate(kSymbolFamily, kRegularFaceWeight, {});

  for (char32_t c = 0x20; c < 0x7F; ++c) common_.insert(c);
  for (char32_t c : kLatinPunctuation) common_.insert(c);
  common_.insert(0xFFFD);
  for (std::string_view text : uiStringTable()) forEachCodePoint(text, [this](char32_t c) { common_.insert(c); });
  for (const auto& symbol : uiSymbolTable()) common_.insert(symbol.glyph);

  atlas_->FontBuilderIO = ImGuiFreeType::GetBuilderForFreeType();
  atlas_->FontBuilderFlags = kBuilderFlags;
}

UIFontLibrary::~UIFontLibrary() { clearAtlas(); }

std::optional<UIFontLibrary::Source> UIFontLibrary::locate(std::string_view family, int weight,
                                                            std::string_view language) {
  const auto face = manager_.match(family, weight, language);
  // Another family substituted for a missing one would draw the wrong script or no symbols at all.
  if (!face || face->family != family) return std::nullopt;
  return Source{face->file, face->index};
}

std::vector<platform::FontFace> UIFontLibrary::stackFaces(FontStack stack) const {
  const Stack& faces = stacks_[stack == FontStack::mono ? kMonoStack : kSansStack];
  std::vector<platform::FontFace> result;
  for (const auto* list : {&faces.latin, &faces.cjk}) {
    for (const auto& source : *list) {
      result.push_back(source ? platform::FontFace{source->file, source->index, {}, 0} : platform::FontFace{});
    }
  }
  return result;
}

UIFontLibrary::Key UIFontLibrary::keyOf(const FontRequest& request, double scale) {
  Key key;
  key.bold = request.usesBoldFace();
  key.centipixels = static_cast<int>(std::lround(request.size * scale * 100));
  if (request.face) {
    const Source source{request.face->file, request.face->index};
    auto it = std::find_if(brandFaces_.begin(), brandFaces_.end(),
                           [&](const Source& s) { return s.file == source.file && s.index == source.index; });
    if (it == brandFaces_.end()) it = brandFaces_.insert(brandFaces_.end(), source);
    key.faceSet = kFirstBrandFace + static_cast<int>(it - brandFaces_.begin());
    // A variable brand face draws every weight from one file; its bold flag only picks the fallback's face.
  } else {
    key.faceSet = request.stack == FontStack::mono ? kMonoStack : kSansStack;
  }
  return key;
}

void UIFontLibrary::note(const Key& key, std::string_view text) {
  const auto inserted = fonts_.try_emplace(key);
  if (inserted.second) dirty_ = true;
  auto& glyphs = inserted.first->second;
  forEachCodePoint(text, [&](char32_t c) {
    if (c > kLastCodePoint || common_.count(c) != 0) return;
    if (glyphs.insert(c).second) dirty_ = true;
  });
}

void UIFontLibrary::noteText(const FontRequest& request, double scale, std::string_view text) {
  note(keyOf(request, scale), text);
}

UIFontLibrary::Resolved UIFontLibrary::font(const FontRequest& request, double scale, std::string_view text) {
  const Key key = keyOf(request, scale);
  note(key, text);
  Resolved resolved{nullptr, static_cast<float>(request.size * scale)};
  if (auto it = baked_.find(key); it != baked_.end()) {
    resolved.font = it->second;
    return resolved;
  }
  // Until the next rebuild: the same family and face at the nearest size, else any font at all.
  int bestDistance = 0;
  for (const auto& [bakedKey, font] : baked_) {
    const int distance = std::abs(bakedKey.centipixels - key.centipixels) +
                         (bakedKey.faceSet == key.faceSet && bakedKey.bold == key.bold ? 0 : 1'000'000);
    if (resolved.font == nullptr || distance < bestDistance) {
      resolved.font = font;
      bestDistance = distance;
    }
  }
  // No face was found at all: the built-in font draws every request (texts, fields) rather than nothing.
  if (resolved.font == nullptr && baked_.empty() && !atlas_->Fonts.empty()) resolved.font = atlas_->Fonts[0];
  return resolved;
}

const UIFontLibrary::MappedFile* UIFontLibrary::mapped(const Source& source) {
  auto it = files_.find(source.file);
  if (it == files_.end()) it = files_.emplace(source.file, MappedFile::open(source.file)).first;
  return it->second.get();
}

void UIFontLibrary::addFont(const Key& key, std::vector<std::vector<ImWchar>>& ranges) {
  std::set<char32_t> codePoints = common_;
  codePoints.insert(fonts_[key].begin(), fonts_[key].end());
  const float pixels = static_cast<float>(key.centipixels) / 100.0f;
  const int bold = key.bold ? 1 : 0;
  const Stack& stack = stacks_[key.faceSet == kMonoStack ? kMonoStack : kSansStack];

  struct Part {
    std::optional<Source> source;
    bool (*keep)(char32_t);
  };
  std::vector<Part> parts;
  const auto latinOnly = [](char32_t c) { return !inCJKRange(c) && !inSymbolRange(c); };
  if (key.faceSet >= kFirstBrandFace) {
    parts.push_back({brandFaces_[static_cast<std::size_t>(key.faceSet - kFirstBrandFace)], latinOnly});
  }
  parts.push_back({stack.latin[bold], latinOnly});
  parts.push_back({stack.cjk[bold], [](char32_t c) { return !inSymbolRange(c); }});
  parts.push_back({symbolFace_, inSymbolRange});

  bool first = true;
  for (const Part& part : parts) {
    if (!part.source) continue;
    const MappedFile* file = mapped(*part.source);
    if (file == nullptr) continue;
    ranges.push_back(rangesOf(codePoints, part.keep));
    if (ranges.back().size() == 1 && !first) continue;  // nothing for this face to draw
    ImFontConfig config;
    config.FontData = file->data();
    config.FontDataSize = file->size();
    // An atlas copies every font file it does not own, once per font: marked as its own, it reads the
    // mapping in place, and `clearAtlas` takes the mark back before the atlas would free it.
    config.FontDataOwnedByAtlas = true;
    config.FontNo = part.source->index;
    config.SizePixels = pixels;
    config.GlyphRanges = ranges.back().data();
    config.MergeMode = !first;
    config.OversampleH = 1;
    config.OversampleV = 1;
    ImFont* font = atlas_->AddFont(&config);
    if (first) baked_[key] = font;
    first = false;
  }
}

void UIFontLibrary::clearAtlas() {
  for (ImFontConfig& config : atlas_->ConfigData) {
    const bool mapped = std::any_of(files_.begin(), files_.end(), [&](const auto& file) {
      return file.second != nullptr && file.second->data() == config.FontData;
    });
    if (mapped) config.FontDataOwnedByAtlas = false;  // the mapping is this library's to undo
  }
  atlas_->Clear();
}

void UIFontLibrary::rebuild() {
  clearAtlas();
  baked_.clear();
  std::vector<std::vector<ImWchar>> ranges;
  // Never an empty atlas: the default interface font is always there.
  note(keyOf(MacBrand::system(13), 1), {});
  for (const auto& [key, extra] : fonts_) addFont(key, ranges);
  if (baked_.empty()) {
    // No face could be found at all: ImGui's own built-in font keeps the interface readable.
    atlas_->AddFontDefault();
  }
  atlas_->Build();
  // Every frame names the atlas by one fixed id; each renderer puts its own upload in its place.
  atlas_->SetTexID(reinterpret_cast<ImTextureID>(std::uintptr_t{1}));
  ranges_ = std::move(ranges);
  ++generation_;
  dirty_ = false;
}

const std::uint8_t* UIFontLibrary::alphaPixels(int& width, int& height) {
  unsigned char* pixels = nullptr;
  atlas_->GetTexDataAsAlpha8(&pixels, &width, &height);
  return pixels;
}

UIFontLibrary::Stats UIFontLibrary::stats() const {
  Stats stats{atlas_->TexWidth, atlas_->TexHeight, static_cast<int>(baked_.size()), 0};
  for (const ImFont* font : atlas_->Fonts) stats.glyphs += font->Glyphs.Size;
  return stats;
}

UIFontLibrary& UIFontLibrary::programShared(
    const std::function<std::shared_ptr<platform::FontManager>()>& makeManager) {
  // The brand keeps the manager alive for the program's lifetime.
  static platform::FontManager* manager = [&] {
    auto shared = makeManager();
    MacBrand::setFontManager(shared);
    MacBrand::registerFonts();
    return shared.get();
  }();
  static UIFontLibrary library(*manager);
  return library;
}

}  // namespace kelvarin
