/*
 * Compares and hashes UTF-8 text by canonical equivalence, checks that bytes are well-formed and
 * trims Unicode white space, using ICU. Equality and hash both rest on normalized(), so texts that
 * compare equal also hash alike, as unordered containers require. Pure ASCII skips ICU.
 */
#include "KelvarinProtocol/Text.h"

#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <algorithm>

namespace kelvarin {
namespace {

bool isASCII(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

const icu::Normalizer2* nfc() {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* instance = icu::Normalizer2::getNFCInstance(status);
  return U_SUCCESS(status) ? instance : nullptr;
}

}  // namespace

std::string Text::normalized() const {
  if (isASCII(value_)) return value_;  // ASCII is always in NFC
  const icu::Normalizer2* normalizer = nfc();
  // Without a normalizer the raw bytes stand in, so comparison falls back to byte equality.
  if (normalizer == nullptr) return value_;
  UErrorCode status = U_ZERO_ERROR;
  icu::UnicodeString source = icu::UnicodeString::fromUTF8(value_);
  icu::UnicodeString result = normalizer->normalize(source, status);
  if (U_FAILURE(status)) return value_;
  std::string out;
  result.toUTF8String(out);
  return out;
}

bool operator==(const Text& a, const Text& b) {
  if (a.value_ == b.value_) return true;
  // Each ASCII text is its own NFC form, so differing bytes already settle the answer.
  if (isASCII(a.value_) && isASCII(b.value_)) return false;
  return a.normalized() == b.normalized();
}

bool isValidUTF8(std::string_view bytes) {
  const auto* s = reinterpret_cast<const std::uint8_t*>(bytes.data());
  const auto length = static_cast<std::int32_t>(bytes.size());
  std::int32_t i = 0;
  while (i < length) {
    UChar32 c;
    U8_NEXT(s, i, length, c);
    // U8_NEXT yields a negative value for an ill-formed sequence, a truncated one at the end
    // included.
    if (c < 0) return false;
  }
  return true;
}

namespace {

bool isLineBreak(UChar32 c) { return (c >= 0x0A && c <= 0x0D) || c == 0x85 || c == 0x2028 || c == 0x2029; }

// `text` without the white space at either end; with `keepLineBreaks` a line break stops the trim.
std::string_view trimmed(std::string_view text, bool keepLineBreaks) {
  const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int32_t>(text.size());
  const auto trims = [keepLineBreaks](UChar32 c) {
    // An ill-formed sequence decodes below zero and stops the trim, so broken bytes stay in the
    // result.
    return c >= 0 && u_isUWhiteSpace(c) && !(keepLineBreaks && isLineBreak(c));
  };
  std::int32_t begin = 0;
  while (begin < length) {
    std::int32_t next = begin;
    UChar32 c;
    U8_NEXT(s, next, length, c);
    if (!trims(c)) break;
    begin = next;
  }
  std::int32_t end = length;
  while (end > begin) {
    std::int32_t previous = end;
    UChar32 c;
    // Steps back over one whole code point. For "a" and a no-break space (3 bytes), end moves from
    // 3 to 1.
    U8_PREV(s, begin, previous, c);
    if (!trims(c)) break;
    end = previous;
  }
  return text.substr(static_cast<std::size_t>(begin), static_cast<std::size_t>(end - begin));
}

}  // namespace

std::string_view trimmedWhitespace(std::string_view text) { return trimmed(text, false); }

std::string_view trimmedSpaces(std::string_view text) { return trimmed(text, true); }

}  // namespace kelvarin

std::size_t std::hash<kelvarin::Text>::operator()(const kelvarin::Text& text) const noexcept {
  return std::hash<std::string>{}(text.normalized());
}
