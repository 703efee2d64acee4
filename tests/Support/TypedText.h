#pragma once

// Text typed on an X desktop: as it is handed to the host (UTF-8), and as the test pattern's probe reports
// the key presses a reader got.

#include <X11/Xlib.h>
#include <xkbcommon/xkbcommon.h>

#include <string>

namespace kelvarin::test {

inline std::string utf8(const std::u32string& text) {
  std::string out;
  for (const char32_t c : text) {
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

// The keysym name in a line of the probe.
inline std::string keysymOf(const std::string& line) {
  static const std::string kField = R"("keysym":")";
  const auto start = line.find(kField);
  if (start == std::string::npos) return {};
  const auto from = start + kField.size();
  return line.substr(from, line.find('"', from) - from);
}

// The character the reader got for a keysym name; 0 for none.
inline char32_t characterOf(const std::string& keysymName) {
  const KeySym keysym = XStringToKeysym(keysymName.c_str());
  return keysym == NoSymbol ? 0 : static_cast<char32_t>(xkb_keysym_to_utf32(static_cast<xkb_keysym_t>(keysym)));
}

}  // namespace kelvarin::test
