#include "KelvarinCore/PeerText.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <iterator>

namespace kelvarin {

namespace {

// The length of the UTF-8 sequence at `at` and its code point; 0 when the bytes there are not well-formed
// UTF-8 (a stray continuation byte, a cut sequence, an overlong form, a surrogate, beyond U+10FFFF).
std::size_t decodeOne(std::string_view text, std::size_t at, char32_t& codePoint) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int32_t>(std::min<std::size_t>(text.size(), INT32_MAX));
  auto offset = static_cast<std::int32_t>(at);
  UChar32 c = 0;
  U8_NEXT(bytes, offset, length, c);
  if (c < 0) return 0;
  codePoint = static_cast<char32_t>(c);
  return static_cast<std::size_t>(offset) - at;
}

void appendEscape(std::string& out, char32_t codePoint) {
  char escape[12];
  switch (codePoint) {
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    case '\\':
    case '\'':
    case '"':
      out += '\\';
      out += static_cast<char>(codePoint);
      return;
    default: break;
  }
  if (codePoint <= 0xFF) {
    std::snprintf(escape, sizeof escape, "\\x%02X", static_cast<unsigned>(codePoint));
  } else if (codePoint <= 0xFFFF) {
    std::snprintf(escape, sizeof escape, "\\u%04X", static_cast<unsigned>(codePoint));
  } else {
    std::snprintf(escape, sizeof escape, "\\U%08X", static_cast<unsigned>(codePoint));
  }
  out += escape;
}

// The length of the escape `appendEscape` wrote at `at`, or 0 when none begins there.
std::size_t escapeAt(std::string_view text, std::size_t at) {
  const auto hexDigits = [&](std::size_t from, std::size_t count) {
    if (from + count > text.size()) return false;
    for (std::size_t i = from; i < from + count; ++i) {
      if (!std::isxdigit(static_cast<unsigned char>(text[i]))) return false;
    }
    return true;
  };
  if (text[at] != '\\' || at + 1 >= text.size()) return 0;
  switch (text[at + 1]) {
    case 'n':
    case 'r':
    case 't':
    case '\\':
    case '\'':
    case '"': return 2;
    case 'x': return hexDigits(at + 2, 2) ? 4 : 0;
    case 'u': return hexDigits(at + 2, 4) ? 6 : 0;
    case 'U': return hexDigits(at + 2, 8) ? 10 : 0;
    default: return 0;
  }
}

// Characters that show nothing where they stand, though Unicode gives them no property that says so: the blank
// Braille pattern, the Khitan small script filler, the musical null notehead and the object replacement
// character (which stands for an object that is not there).
constexpr char32_t blankCharacters[] = {0x2800, 0x16FE4, 0x1D159, 0xFFFC};

// The control characters: C0, DEL, C1, and the Unicode line and paragraph separators.
bool isControl(char32_t c) {
  return c < 0x20 || c == 0x7F || (c >= 0x80 && c <= 0x9F) || c == 0x2028 || c == 0x2029;
}

// What a log line cannot show as it is: control characters, line and paragraph separators, the characters
// that quote (in any script) or escape, every space but the plain one, and whatever could turn the line
// around or hide in it.
bool needsEscape(char32_t c) {
  if (isControl(c) || c == '\\' || c == '\'' || c == '"') return true;
  if (c < 0x80) return false;
  const auto codePoint = static_cast<UChar32>(c);
  return u_charType(codePoint) == U_SPACE_SEPARATOR || u_hasBinaryProperty(codePoint, UCHAR_QUOTATION_MARK) ||
         hidesOrTurns(c);
}

// `text` as a log line shows it, up to `maxCharacters` characters; `at` is left where it stopped.
std::string escaped(std::string_view text, std::size_t maxCharacters, std::size_t& at) {
  std::string out;
  out.reserve(std::min(text.size(), maxCharacters * 4) + 32);
  at = 0;
  for (std::size_t characters = 0; at < text.size() && characters < maxCharacters; ++characters) {
    char32_t codePoint = 0;
    const std::size_t length = decodeOne(text, at, codePoint);
    if (length == 0) {
      appendEscape(out, static_cast<unsigned char>(text[at]));  // a byte that is not UTF-8
      ++at;
      continue;
    }
    if (needsEscape(codePoint)) {
      appendEscape(out, codePoint);
    } else {
      out.append(text.substr(at, length));
    }
    at += length;
  }
  return out;
}

}  // namespace

std::string shortPeerText(std::string_view text) {
  std::size_t at = 0;
  for (std::size_t characters = 0; at < text.size() && characters < maxPeerTextCharacters; ++characters) {
    char32_t codePoint = 0;
    at += std::max<std::size_t>(decodeOne(text, at, codePoint), 1);
  }
  if (at >= text.size()) return std::string(text);
  std::string shown(text.substr(0, at));
  shown += "…";
  return shown;
}

bool hidesOrTurns(char32_t c) {
  if (c < 0x80) return false;
  if (std::find(std::begin(blankCharacters), std::end(blankCharacters), c) != std::end(blankCharacters)) return true;
  const auto codePoint = static_cast<UChar32>(c);
  switch (u_charType(codePoint)) {
    case U_FORMAT_CHAR:
    case U_UNASSIGNED:  // noncharacters among them
    case U_PRIVATE_USE_CHAR:
    case U_SURROGATE: return true;
    default: return u_hasBinaryProperty(codePoint, UCHAR_DEFAULT_IGNORABLE_CODE_POINT);
  }
}

std::string peerText(std::string_view text) {
  std::size_t at = 0;
  std::string out = escaped(text, maxPeerTextCharacters, at);
  if (at < text.size()) out += "… (" + std::to_string(text.size() - at) + " more bytes)";
  return out;
}

std::string peerTextStart(std::string_view text, std::size_t characters) {
  std::size_t at = 0;
  return escaped(text, characters, at);
}

std::string relayTokenText(std::string_view token) { return peerTextStart(token, 6); }

std::string visibleText(std::string_view text, char replacement) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t at = 0; at < text.size();) {
    char32_t codePoint = 0;
    const std::size_t length = decodeOne(text, at, codePoint);
    if (length == 0 || isControl(codePoint) || hidesOrTurns(codePoint)) {
      out += replacement;
    } else {
      out.append(text.substr(at, length));
    }
    at += std::max<std::size_t>(length, 1);
  }
  return out;
}

std::string cutPeerText(std::string_view logged, std::size_t maxBytes) {
  if (logged.size() <= maxBytes) return std::string(logged);
  static constexpr std::string_view cutMark = "…";
  const std::size_t room = maxBytes - std::min(maxBytes, cutMark.size());
  std::size_t at = 0;
  while (at < logged.size()) {
    char32_t codePoint = 0;
    std::size_t length = escapeAt(logged, at);
    if (length == 0) length = std::max<std::size_t>(decodeOne(logged, at, codePoint), 1);
    if (at + length > room) break;
    at += length;
  }
  std::string kept(logged.substr(0, at));
  kept += cutMark;
  return kept;
}

}  // namespace kelvarin
