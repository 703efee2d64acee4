#pragma once

// The clock band that `kelvarin-test-pattern --pattern clock` paints and `kelvarin-latency-reader` reads:
// a row of 28 squares of 32 × 32 pixels centred on the screen at mid-height. The first 24 squares hold the
// Gray code of CLOCK_MONOTONIC in units of 100 µs (modulo 2^24, so it wraps after about 28 minutes), most
// significant bit on the left; the last 4 hold the XOR of the code's six nibbles, so a read that catches
// the band half repainted is almost always rejected. White is 1, black 0.

#include <time.h>

#include <array>
#include <cstdint>
#include <optional>

namespace kelvarin::testing::clockband {

inline constexpr int kSquare = 32;
inline constexpr int kValueBits = 24;
inline constexpr int kCheckBits = 4;
inline constexpr int kSquares = kValueBits + kCheckBits;
inline constexpr int kWidth = kSquares * kSquare;
inline constexpr std::uint32_t kMask = (1u << kValueBits) - 1;
inline constexpr std::uint64_t kUnitMicros = 100;

// The band's top-left corner on a screen of the given size.
inline int left(int screenWidth) { return (screenWidth - kWidth) / 2; }
inline int top(int screenHeight) { return screenHeight / 2 - kSquare / 2; }

inline std::uint64_t monotonicMicros() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::uint64_t>(now.tv_sec) * 1'000'000u + static_cast<std::uint64_t>(now.tv_nsec) / 1000u;
}

inline std::uint32_t checkOf(std::uint32_t gray) {
  std::uint32_t check = 0;
  for (int nibble = 0; nibble < kValueBits / 4; ++nibble) check ^= (gray >> (4 * nibble)) & 0xF;
  return check;
}

// The squares, left to right, for a clock value in units.
inline std::array<bool, kSquares> encode(std::uint32_t units) {
  const std::uint32_t value = units & kMask;
  const std::uint32_t gray = value ^ (value >> 1);
  const std::uint32_t check = checkOf(gray);
  std::array<bool, kSquares> squares{};
  for (int i = 0; i < kValueBits; ++i) squares[static_cast<std::size_t>(i)] = (gray >> (kValueBits - 1 - i)) & 1u;
  for (int i = 0; i < kCheckBits; ++i) {
    squares[static_cast<std::size_t>(kValueBits + i)] = (check >> (kCheckBits - 1 - i)) & 1u;
  }
  return squares;
}

// The clock value in units, or none when the check bits do not match.
inline std::optional<std::uint32_t> decode(const std::array<bool, kSquares>& squares) {
  std::uint32_t gray = 0, check = 0;
  for (int i = 0; i < kValueBits; ++i) gray = gray << 1 | (squares[static_cast<std::size_t>(i)] ? 1u : 0u);
  for (int i = 0; i < kCheckBits; ++i) check = check << 1 | (squares[static_cast<std::size_t>(kValueBits + i)] ? 1u : 0u);
  if (check != checkOf(gray)) return std::nullopt;
  std::uint32_t value = gray;
  for (std::uint32_t shift = gray >> 1; shift; shift >>= 1) value ^= shift;
  return value;
}

// A read value (units) as CLOCK_MONOTONIC µs, taking the wrap into account: the latest time ≤ `now`
// whose units agree.
inline std::uint64_t unwrap(std::uint32_t units, std::uint64_t nowMicros) {
  const std::uint64_t nowUnits = nowMicros / kUnitMicros;
  const std::uint64_t period = std::uint64_t{kMask} + 1;
  std::uint64_t candidate = (nowUnits & ~(period - 1)) | units;
  if (candidate > nowUnits && candidate >= period) candidate -= period;
  return candidate * kUnitMicros;
}

}  // namespace kelvarin::testing::clockband
