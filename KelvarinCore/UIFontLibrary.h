#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string_view>
#include <tuple>
#include <vector>

#include "KelvarinCore/MacBrand.h"
#include "KelvarinPlatform/FontManager.h"

struct ImFont;
struct ImFontAtlas;

namespace kelvarin {

// The one glyph atlas every window's interface draws from. Each font in use (family stack or brand face,
// pixel size, regular or bold face) is baked with ASCII, the glyphs of the compiled-in interface texts and
// the interface symbols, plus whatever run-time text drawn with it brought. A font or glyph met for the
// first time is added by the next rebuild, which the frame loop runs between frames.
//
// The system faces are found through the font manager, never by path: DejaVu Sans and DejaVu Sans Mono for
// Latin (which also give the middle dot and the bullet), Noto Sans CJK SC and Noto Sans Mono CJK SC for the
// CJK ranges and whatever the Latin face lacks, and Fork Awesome for the symbols. Main thread.
class UIFontLibrary {
 public:
  // A font ready to draw: the baked font (a stand-in while the asked one waits for the next rebuild) and
  // the size in pixels to draw it at.
  struct Resolved {
    ImFont* font = nullptr;
    float pixelSize = 0;
  };
  struct Stats {
    int atlasWidth = 0;
    int atlasHeight = 0;
    int fonts = 0;
    int glyphs = 0;
  };

  explicit UIFontLibrary(platform::FontManager& manager);
  ~UIFontLibrary();
  // The program's one library for its windows: made on the first call over the font manager that
  // `makeManager` returns, which then also serves the brand's font requests, with the brand's font
  // folders registered. Later calls return the same library.
  static UIFontLibrary& programShared(const std::function<std::shared_ptr<platform::FontManager>()>& makeManager);
  UIFontLibrary(const UIFontLibrary&) = delete;
  UIFontLibrary& operator=(const UIFontLibrary&) = delete;

  ImFontAtlas& atlas() { return *atlas_; }
  // Rises with every rebuild: texture copies of the atlas older than this are stale.
  std::uint64_t generation() const { return generation_; }

  // The font for `request` at `scale` (pixels per point), noting the glyphs of `text` that it will draw.
  Resolved font(const FontRequest& request, double scale, std::string_view text = {});
  // Notes the glyphs of `text` for a font already asked for.
  void noteText(const FontRequest& request, double scale, std::string_view text);
  // Whether a font or glyph was asked for that the atlas does not hold yet.
  bool needsRebuild() const { return dirty_; }
  // Bakes the atlas again with everything asked for so far. Between frames only: every font pointer handed
  // out before is invalid afterwards.
  void rebuild();
  // The atlas's coverage: a single byte of coverage per pixel, `width` × `height`.
  const std::uint8_t* alphaPixels(int& width, int& height);
  Stats stats() const;
  // Whether the installed symbol font was found (its glyphs are merged into every font).
  bool hasSymbolFont() const { return symbolFace_.has_value(); }
  // The file and face each stack draws with: [regular Latin, bold Latin, regular CJK, bold CJK].
  std::vector<platform::FontFace> stackFaces(FontStack stack) const;

 private:
  struct Key {
    int faceSet = 0;  // 0 and 1: the two system stacks; from 2 on: brand faces
    bool bold = false;
    int centipixels = 0;
    auto operator<=>(const Key&) const = default;
  };
  struct Source {
    std::filesystem::path file;
    int index = 0;
  };
  struct Stack {
    std::optional<Source> latin[2];  // regular, bold
    std::optional<Source> cjk[2];
  };
  class MappedFile;

  Key keyOf(const FontRequest& request, double scale);
  void note(const Key& key, std::string_view text);
  void addFont(const Key& key, std::vector<std::vector<unsigned short>>& ranges);
  const MappedFile* mapped(const Source& source);
  // Empties the atlas, which frees what it owns but never the mapped font files.
  void clearAtlas();
  std::optional<Source> locate(std::string_view family, int weight, std::string_view language);

  platform::FontManager& manager_;
  std::unique_ptr<ImFontAtlas> atlas_;
  Stack stacks_[2];
  std::optional<Source> symbolFace_;
  std::vector<Source> brandFaces_;
  std::map<std::filesystem::path, std::unique_ptr<MappedFile>> files_;
  std::set<char32_t> common_;                      // in every font
  std::map<Key, std::set<char32_t>> fonts_;        // asked for: extra glyphs per font
  std::map<Key, ImFont*> baked_;
  std::vector<std::vector<unsigned short>> ranges_;  // kept alive for the atlas
  bool dirty_ = true;
  std::uint64_t generation_ = 0;
};

// Decodes UTF-8, calling `visit` with each code point (malformed bytes give U+FFFD).
template <typename Visit>
void forEachCodePoint(std::string_view text, Visit&& visit);

}  // namespace kelvarin

#include "KelvarinCore/UIFontLibraryInl.h"
