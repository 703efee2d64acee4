/*
 * Translates between the caller's font requests and fontconfig patterns. A request becomes a
 * pattern, fontconfig completes it and picks the nearest font, and the resulting pattern is copied
 * into a FontFace. Registered files join the same current configuration, so later matches can find
 * them.
 */
#include "KelvarinPlatform/Linux/FontconfigFontManager.h"

#include <fontconfig/fontconfig.h>

#include <memory>
#include <string>

namespace kelvarin::platform {

namespace {

struct PatternDeleter {
  void operator()(FcPattern* pattern) const { FcPatternDestroy(pattern); }
};
using Pattern = std::unique_ptr<FcPattern, PatternDeleter>;

// fontconfig's weight scale from the 100–900 scale of the fonts themselves.
int fontconfigWeight(int weight) { return FcWeightFromOpenType(weight); }
// The scales differ: fontconfig's regular is 80 where OpenType's is 400.
int openTypeWeight(int weight) { return FcWeightToOpenType(weight); }

// Only the file is required. A missing index, family or weight leaves the FontFace default. The
// strings belong to the pattern, so they are copied before it goes away.
std::optional<FontFace> faceOf(const FcPattern* pattern) {
  FcChar8* file = nullptr;
  if (FcPatternGetString(pattern, FC_FILE, 0, &file) != FcResultMatch || file == nullptr) return std::nullopt;
  FontFace face;
  face.file = reinterpret_cast<const char*>(file);
  int index = 0;
  if (FcPatternGetInteger(pattern, FC_INDEX, 0, &index) == FcResultMatch) face.index = index;
  FcChar8* family = nullptr;
  if (FcPatternGetString(pattern, FC_FAMILY, 0, &family) == FcResultMatch && family != nullptr) {
    face.family = reinterpret_cast<const char*>(family);
  }
  int weight = FC_WEIGHT_REGULAR;
  if (FcPatternGetInteger(pattern, FC_WEIGHT, 0, &weight) == FcResultMatch) face.weight = openTypeWeight(weight);
  return face;
}

}  // namespace

FontconfigFontManager::FontconfigFontManager() { FcInit(); }

void FontconfigFontManager::registerFontFile(const std::filesystem::path& file) {
  FcConfigAppFontAddFile(nullptr, reinterpret_cast<const FcChar8*>(file.c_str()));
}

// Gives the closest font, not an exact one: an unknown family normally yields a substitute, so
// callers that care must compare the returned family.
std::optional<FontFace> FontconfigFontManager::match(std::string_view family, int weight, std::string_view language) {
  Pattern pattern(FcPatternCreate());
  if (!pattern) return std::nullopt;
  const std::string familyText(family);
  FcPatternAddString(pattern.get(), FC_FAMILY, reinterpret_cast<const FcChar8*>(familyText.c_str()));
  FcPatternAddInteger(pattern.get(), FC_WEIGHT, fontconfigWeight(weight));
  if (!language.empty()) {
    const std::string languageText(language);
    FcLangSet* languages = FcLangSetCreate();
    FcLangSetAdd(languages, reinterpret_cast<const FcChar8*>(languageText.c_str()));
    FcPatternAddLangSet(pattern.get(), FC_LANG, languages);
    // The pattern holds its own copy of the language set, so this one is freed here.
    FcLangSetDestroy(languages);
  }
  // FcFontMatch expects both substitutions beforehand: first the configuration's rules, then
  // defaults for whatever is still unset.
  FcConfigSubstitute(nullptr, pattern.get(), FcMatchPattern);
  FcDefaultSubstitute(pattern.get());
  FcResult result = FcResultNoMatch;
  Pattern matched(FcFontMatch(nullptr, pattern.get(), &result));
  if (!matched) return std::nullopt;
  return faceOf(matched.get());
}

std::vector<FontFace> FontconfigFontManager::applicationFonts() const {
  std::vector<FontFace> faces;
  // The set belongs to the configuration and must not be destroyed here.
  FcFontSet* set = FcConfigGetFonts(nullptr, FcSetApplication);
  if (set == nullptr) return faces;
  for (int i = 0; i < set->nfont; ++i) {
    if (auto face = faceOf(set->fonts[i])) faces.push_back(std::move(*face));
  }
  return faces;
}

}  // namespace kelvarin::platform
