/*
 * Renders a line in two passes over its characters. The first picks a face for each character,
 * records pen positions and gathers the line's extent; the second rasterizes the glyphs into a
 * bitmap of that size. Faces are found through fontconfig and opened by FreeType in a FaceSet that
 * lives for one call, so every FT_Face in use stays valid until the bitmap is returned.
 */
#include "KelvarinPlatform/Linux/FreeTypeTextLine.h"

#include <fontconfig/fontconfig.h>
#include <ft2build.h>
#include FT_FREETYPE_H

#include <algorithm>
#include <map>
#include <memory>
#include <utility>

namespace kelvarin::platform {

namespace {

// An invalid lead byte, or a sequence cut off by the end of the text, gives one U+FFFD and moves
// on by a single byte, so decoding resumes at the next byte.
std::u32string decodeUtf8(const std::string& text) {
  std::u32string out;
  for (std::size_t i = 0; i < text.size();) {
    const auto byte = static_cast<unsigned char>(text[i]);
    int length = byte < 0x80 ? 1 : (byte >> 5) == 0x6 ? 2 : (byte >> 4) == 0xE ? 3 : (byte >> 3) == 0x1E ? 4 : 0;
    if (length == 0 || i + static_cast<std::size_t>(length) > text.size()) {
      out.push_back(U'\uFFFD');
      ++i;
      continue;
    }
    // The lead byte keeps only its payload bits. For C3 A9 the length is 2, the mask is 0xFF >> 3
    // = 0x1F and the code starts as 3; the next byte adds its low six bits, (3 << 6) | 0x29 =
    // 0xE9, which is é.
    char32_t code = length == 1 ? byte : byte & (0xFF >> (length + 1));
    for (int k = 1; k < length; ++k) code = (code << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    out.push_back(code);
    i += static_cast<std::size_t>(length);
  }
  return out;
}

// Fonts opened through fontconfig, each file and face index once.
class FaceSet {
 public:
  explicit FaceSet(int pixelSize) : pixelSize_(pixelSize) {
    if (FT_Init_FreeType(&library_) != 0) library_ = nullptr;
  }
  ~FaceSet() {
    // Faces go before the library that made them. Entries can be null, because failed opens are
    // remembered too.
    for (auto& [key, face] : faces_) {
      if (face) FT_Done_Face(face);
    }
    if (library_) FT_Done_FreeType(library_);
  }
  FaceSet(const FaceSet&) = delete;
  FaceSet& operator=(const FaceSet&) = delete;

  // The installed family that `pattern` names; none when fontconfig would substitute another family.
  FT_Face named(const std::string& pattern) {
    FcPattern* query = FcNameParse(reinterpret_cast<const FcChar8*>(pattern.c_str()));
    if (!query) return nullptr;
    FcChar8* wanted = nullptr;
    std::string family;
    // The family is read before `match`, which adds substitute families to this same query.
    if (FcPatternGetString(query, FC_FAMILY, 0, &wanted) == FcResultMatch) family = reinterpret_cast<char*>(wanted);
    FT_Face face = match(query, family);
    FcPatternDestroy(query);
    return face;
  }
  // The installed font fontconfig prefers for `code`.
  FT_Face forCharacter(char32_t code) {
    FcPattern* query = FcPatternCreate();
    FcCharSet* set = FcCharSetCreate();
    FcCharSetAddChar(set, code);
    FcPatternAddCharSet(query, FC_CHARSET, set);
    FcPatternAddString(query, FC_FAMILY, reinterpret_cast<const FcChar8*>("monospace"));
    FT_Face face = match(query, {});
    FcCharSetDestroy(set);
    FcPatternDestroy(query);
    // fontconfig returns its nearest font even when none has the character, so the face itself is
    // asked.
    return face && FT_Get_Char_Index(face, code) != 0 ? face : nullptr;
  }

 private:
  // Changes `query` but leaves it to the caller to destroy. The returned face belongs to this
  // FaceSet; an empty `family` accepts whatever font is found.
  FT_Face match(FcPattern* query, const std::string& family) {
    if (!library_) return nullptr;
    FcConfigSubstitute(nullptr, query, FcMatchPattern);
    FcDefaultSubstitute(query);
    FcResult result = FcResultNoMatch;
    FcPattern* found = FcFontMatch(nullptr, query, &result);
    if (!found) return nullptr;
    FT_Face face = nullptr;
    FcChar8* file = nullptr;
    // A font file may carry several family names (a collection names each language's face).
    bool sameFamily = family.empty();
    FcChar8* foundFamily = nullptr;
    for (int n = 0; !sameFamily && FcPatternGetString(found, FC_FAMILY, n, &foundFamily) == FcResultMatch; ++n) {
      sameFamily = FcStrCmpIgnoreCase(foundFamily, reinterpret_cast<const FcChar8*>(family.c_str())) == 0;
    }
    int index = 0;
    if (sameFamily && FcPatternGetString(found, FC_FILE, 0, &file) == FcResultMatch) {
      FcPatternGetInteger(found, FC_INDEX, 0, &index);
      face = open(reinterpret_cast<char*>(file), index);
    }
    FcPatternDestroy(found);
    return face;
  }
  // A failure is stored as null under its key, so an unusable file is tried once per line and not
  // once per character.
  FT_Face open(const std::string& file, int index) {
    const auto key = std::make_pair(file, index);
    if (const auto found = faces_.find(key); found != faces_.end()) return found->second;
    FT_Face face = nullptr;
    if (FT_New_Face(library_, file.c_str(), index, &face) != 0 || FT_Set_Pixel_Sizes(face, 0, pixelSize_) != 0) {
      if (face) FT_Done_Face(face);
      face = nullptr;
    }
    faces_[key] = face;
    return face;
  }

  int pixelSize_;
  FT_Library library_ = nullptr;
  std::map<std::pair<std::string, int>, FT_Face> faces_;
};

}  // namespace

std::optional<TextLineBitmap> renderTextLine(const std::string& utf8, int pixelSize,
                                             const std::vector<std::string>& families) {
  if (!FcInit()) return std::nullopt;
  FaceSet faces(pixelSize);
  std::vector<FT_Face> preferred;
  for (const auto& family : families) {
    if (FT_Face face = faces.named(family)) preferred.push_back(face);
  }
  struct Placed {
    FT_Face face;
    FT_UInt glyph;
    // In this unit 64 is one pixel, so fractions of a pixel add up along the line without
    // rounding.
    long penX;  // 26.6
  };
  std::vector<Placed> glyphs;
  long pen = 0;
  long ascender = 0, descender = 0;  // pixels, of every face used
  for (const char32_t code : decodeUtf8(utf8)) {
    FT_Face face = nullptr;
    for (FT_Face candidate : preferred) {
      if (FT_Get_Char_Index(candidate, code) != 0) {
        face = candidate;
        break;
      }
    }
    if (!face) face = faces.forCharacter(code);
    if (!face && !preferred.empty()) face = preferred.front();  // drawn as that font's missing-glyph box
    // A character without a face, or whose glyph fails to load, is dropped and takes no room.
    if (!face) continue;
    const FT_UInt glyph = FT_Get_Char_Index(face, code);
    if (FT_Load_Glyph(face, glyph, FT_LOAD_DEFAULT) != 0) continue;
    glyphs.push_back({face, glyph, pen});
    pen += face->glyph->advance.x;
    ascender = std::max(ascender, face->size->metrics.ascender >> 6);
    // FreeType's descender is negative below the baseline. The shift rounds down, so -250 becomes
    // -4 and reserves 4 rows.
    descender = std::max(descender, -(face->size->metrics.descender >> 6));
  }
  if (glyphs.empty()) return std::nullopt;

  TextLineBitmap line;
  // Rounds up to whole pixels: a pen at 650 gives 713 >> 6 = 11, not 10.
  line.width = static_cast<int>((pen + 63) >> 6);
  line.height = static_cast<int>(ascender + descender);
  line.coverage.assign(static_cast<std::size_t>(line.width) * static_cast<std::size_t>(line.height), 0);
  for (const auto& placed : glyphs) {
    // Each face has one glyph slot that every load overwrites, so the glyph is loaded again here,
    // this time with its bitmap.
    if (FT_Load_Glyph(placed.face, placed.glyph, FT_LOAD_RENDER) != 0) continue;
    const FT_GlyphSlot slot = placed.face->glyph;
    const FT_Bitmap& bitmap = slot->bitmap;
    if (bitmap.pixel_mode != FT_PIXEL_MODE_GRAY) continue;
    const int left = static_cast<int>(placed.penX >> 6) + slot->bitmap_left;
    // `bitmap_top` counts upwards from the baseline, which lies `ascender` rows below the top:
    // with an ascender of 15 and a `bitmap_top` of 11, the glyph starts at row 4.
    const int top = static_cast<int>(ascender) - slot->bitmap_top;
    for (unsigned row = 0; row < bitmap.rows; ++row) {
      const int y = top + static_cast<int>(row);
      // Glyphs may reach beyond the line box, for example left of their pen position; such pixels
      // are clipped.
      if (y < 0 || y >= line.height) continue;
      for (unsigned column = 0; column < bitmap.width; ++column) {
        const int x = left + static_cast<int>(column);
        if (x < 0 || x >= line.width) continue;
        auto& out = line.coverage[static_cast<std::size_t>(y) * static_cast<std::size_t>(line.width) +
                                  static_cast<std::size_t>(x)];
        // Neighbouring glyphs can overlap, and the larger coverage wins so that one's empty pixels
        // don't erase another's ink. Rows are `pitch` bytes apart, which can differ from the
        // width.
        out = std::max(out, bitmap.buffer[static_cast<std::ptrdiff_t>(row) * bitmap.pitch + column]);
      }
    }
  }
  return line;
}

}  // namespace kelvarin::platform
