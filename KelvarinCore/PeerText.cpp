#include "KelvarinCore/PeerText.h"

#include <cstdint>
#include <cstdio>

namespace kelvarin {

namespace {

// The length of the UTF-8 sequence at `at` and its code point; 0 when the bytes there are not UTF-8
// (a stray continuation byte, a cut sequence, an overlong form, a surrogate, beyond U+10FFFF).
std::size_t decodeOne(std::string_view text, std::size_t at, char32_t& codePoint) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(at);
  std::size_t length = 0;
  char32_t value = 0;
  char32_t smallest = 0;
  if (lead < 0x80) {
    codePoint = lead;
    return 1;
  } else if ((lead & 0xE0) == 0xC0) {
    length = 2, value = lead & 0x1F, smallest = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3, value = lead & 0x0F, smallest = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4, value = lead & 0x07, smallest = 0x10000;
  } else {
    return 0;
  }
  if (at + length > text.size()) return 0;
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(at + i) & 0xC0) != 0x80) return 0;
    value = (value << 6) | (byte(at + i) & 0x3F);
  }
  if (value < smallest || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return 0;
  codePoint = value;
  return length;
}

void appendEscape(std::string& out, char32_t codePoint) {
  char escape[12];
  switch (codePoint) {
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    default: break;
  }
  if (codePoint <= 0xFF) {
    std::snprintf(escape, sizeof escape, "\\x%02X", static_cast<unsigned>(codePoint));
  } else {
    std::snprintf(escape, sizeof escape, "\\u%04X", static_cast<unsigned>(codePoint));
  }
  out += escape;
}

bool isControl(char32_t c) {
  return c < 0x20 || c == 0x7F || (c >= 0x80 && c <= 0x9F) || c == 0x2028 || c == 0x2029;
}

}  // namespace

std::string peerText(std::string_view text) {
  std::string out;
  out.reserve(std::min(text.size(), maxPeerTextCharacters * 4) + 32);
  std::size_t at = 0;
  std::size_t characters = 0;
  while (at < text.size() && characters < maxPeerTextCharacters) {
    char32_t codePoint = 0;
    const std::size_t length = decodeOne(text, at, codePoint);
    if (length == 0) {
      appendEscape(out, static_cast<unsigned char>(text[at]));  // a byte that is not UTF-8
      ++at;
    } else {
      if (isControl(codePoint)) {
        appendEscape(out, codePoint);
      } else {
        out.append(text.substr(at, length));
      }
      at += length;
    }
    ++characters;
  }
  if (at < text.size()) out += "… (" + std::to_string(text.size() - at) + " more bytes)";
  return out;
}

}  // namespace kelvarin
