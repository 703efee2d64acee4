#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelvarin::platform {

// One face of a font file: the file, the face's index inside it (collections hold several), and the family
// and weight the face declares (weights on the 100–900 scale).
struct FontFace {
  std::filesystem::path file;
  int index = 0;
  std::string family;
  int weight = 400;

  bool operator==(const FontFace&) const = default;
};

// The system's font manager: where installed fonts are found, and fonts this process adds for itself.
// Main thread.
class FontManager {
 public:
  virtual ~FontManager() = default;

  // Makes the fonts of `file` available to this process only, until it ends. Failures are ignored.
  virtual void registerFontFile(const std::filesystem::path& file) = 0;
  // The face the system would draw `family` with at `weight` for text in `language` (a BCP 47 tag such as
  // "zh-cn"; empty for none): the closest match, which may be another family when `family` is not
  // available. None when no font at all is installed.
  virtual std::optional<FontFace> match(std::string_view family, int weight, std::string_view language) = 0;
};

}  // namespace kelvarin::platform
