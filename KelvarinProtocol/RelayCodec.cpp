/*
 * Converts relay envelopes, device codes and UDP probes to their text or byte forms and back.
 * Envelopes travel as JSON inside ControlCodec's framing; encode writes one frame, and drain
 * decodes the bodies taken from the caller's buffer. Generated device codes have the same
 * hyphenated form that normalizeDeviceID builds from loosely written input. A probe is one
 * datagram of three parts joined by bars, and parsing refuses any other shape.
 */
#include "KelvarinProtocol/RelayCodec.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "KelvarinProtocol/BigEndian.h"
#include "KelvarinProtocol/KelvarinError.h"
#include "KelvarinProtocol/Text.h"

namespace kelvarin::RelayCodec {
namespace {

constexpr int deviceIDGroups = 3;
constexpr std::size_t deviceIDGroupDigits = 3;
constexpr std::size_t deviceIDDigits = deviceIDGroups * deviceIDGroupDigits;
constexpr std::uint32_t deviceIDGroupMin = 100;
constexpr std::uint32_t deviceIDGroupMax = 999;
constexpr char deviceIDSeparator = '-';

constexpr std::string_view probeMagic = "KVRP";
constexpr char probeSeparator = '|';
constexpr std::size_t probeParts = 3;

// Uniform over [0, bound) from `random`, without modulo bias: draws that fall in the incomplete last
// block of 2^32 are rejected.
std::uint32_t uniform(const RandomBytes& random, std::uint32_t bound) {
  // For a bound of 900 the last full block ends at 4294966500, so the 796 draws from there up are
  // rejected. When the bound divides 2^32 the cast wraps to 0, which the loop reads as accepting
  // every draw.
  const std::uint32_t rejectFrom = static_cast<std::uint32_t>((std::uint64_t{1} << 32) -
                                                              ((std::uint64_t{1} << 32) % bound));
  for (;;) {
    std::uint8_t bytes[4];
    random(bytes);
    const std::uint32_t draw = BigEndian::read32(bytes);
    if (rejectFrom == 0 || draw < rejectFrom) return draw % bound;
  }
}

bool isWhiteSpace(UChar32 c) { return u_isUWhiteSpace(c) != 0; }

}  // namespace

Bytes encode(const RelayEnvelope& envelope) {
  const std::string text = envelope.toJson();
  return ControlCodec::framePayload(ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

std::vector<RelayEnvelope> drain(Bytes& buffer) {
  const std::vector<Bytes> bodies = ControlCodec::drainRaw(buffer);
  std::vector<RelayEnvelope> envelopes;
  envelopes.reserve(bodies.size());
  for (const Bytes& body : bodies) envelopes.push_back(RelayEnvelope::fromJson(ByteView(body)));
  return envelopes;
}

std::string generateDeviceID(const RandomBytes& random) {
  std::string code;
  for (int group = 0; group < deviceIDGroups; ++group) {
    if (group > 0) code += deviceIDSeparator;
    // Each group lies in 100 to 999, so it has three digits without padding.
    code += std::to_string(deviceIDGroupMin + uniform(random, deviceIDGroupMax - deviceIDGroupMin + 1));
  }
  return code;
}

std::string normalizeDeviceID(std::string_view input) {
  const auto* s = reinterpret_cast<const std::uint8_t*>(input.data());
  const auto length = static_cast<std::int32_t>(input.size());

  // Decimal digits of every script become ASCII digits; other numerals (fractions, superscripts,
  // CJK numerals) and everything else are dropped, like blanks and hyphens.
  std::string digits;
  for (std::int32_t i = 0; i < length;) {
    UChar32 c;
    U8_NEXT(s, i, length, c);
    // U8_NEXT gives a negative value for malformed bytes yet still advances, so they are skipped
    // and the loop ends.
    if (c >= 0 && u_charType(c) == U_DECIMAL_DIGIT_NUMBER) {
      const int value = u_charDigitValue(c);
      if (value >= 0 && value <= 9) digits += static_cast<char>('0' + value);
    }
  }
  // Both "123 456 789" and "ID 123.456.789" become "123-456-789". Group values are not checked, so
  // "012" passes.
  if (digits.size() == deviceIDDigits) {
    std::string code;
    for (std::size_t i = 0; i < deviceIDDigits; i += deviceIDGroupDigits) {
      if (i > 0) code += deviceIDSeparator;
      code.append(digits, i, deviceIDGroupDigits);
    }
    return code;
  }

  // Otherwise the input with leading and trailing white space (newlines included) removed.
  std::int32_t begin = 0;
  while (begin < length) {
    std::int32_t next = begin;
    UChar32 c;
    U8_NEXT(s, next, length, c);
    // Malformed bytes end the trimming and stay in the result. Input of white space alone gives an
    // empty string.
    if (c < 0 || !isWhiteSpace(c)) break;
    begin = next;
  }
  std::int32_t end = length;
  while (end > begin) {
    std::int32_t previous = end;
    UChar32 c;
    U8_PREV(s, begin, previous, c);
    if (c < 0 || !isWhiteSpace(c)) break;
    end = previous;
  }
  return std::string(input.substr(static_cast<std::size_t>(begin), static_cast<std::size_t>(end - begin)));
}

Bytes makeUDPProbe(std::string_view sessionToken, PeerRole role) {
  std::string text;
  // The token is inserted as it is and must contain no bar, because parseUDPProbe accepts exactly
  // three parts.
  text.append(probeMagic).append(1, probeSeparator).append(sessionToken).append(1, probeSeparator);
  text.append(toString(role));
  return Bytes(text.begin(), text.end());
}

std::optional<UDPProbe> parseUDPProbe(ByteView datagram) {
  const std::string_view text(reinterpret_cast<const char*>(datagram.data()), datagram.size());
  if (!isValidUTF8(text)) return std::nullopt;

  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t bar = text.find(probeSeparator, start);
    parts.push_back(text.substr(start, bar == std::string_view::npos ? std::string_view::npos : bar - start));
    // A fourth part is enough to refuse the datagram, so one full of bars is not split any
    // further.
    if (bar == std::string_view::npos || parts.size() > probeParts) break;
    start = bar + 1;
  }
  if (parts.size() != probeParts || parts[0] != probeMagic) return std::nullopt;
  const auto role = fromString<PeerRole>(parts[2]);
  if (!role) return std::nullopt;
  // The token is copied because the parts only view the datagram. It may be empty, as in
  // "KVRP||controller"; judging it is left to the caller.
  return UDPProbe{std::string(parts[1]), *role};
}

}  // namespace kelvarin::RelayCodec
