#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kelvarin::platform {

// One line of text as 8-bit coverage (0 = no ink), row by row.
struct TextLineBitmap {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> coverage;
};

// Draws one line of UTF-8 text at `pixelSize` with FreeType. Each character comes from the first of
// `families` that fontconfig finds installed and that has it, else from the installed font fontconfig
// thinks best for it. Families are fontconfig patterns ("Noto Sans Mono CJK SC:lang=zh-cn"), never paths.
// Absent when no font could be loaded at all.
std::optional<TextLineBitmap> renderTextLine(const std::string& utf8, int pixelSize,
                                             const std::vector<std::string>& families);

}  // namespace kelvarin::platform
