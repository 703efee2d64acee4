#pragma once

#include <cstddef>
#include <cstdint>

namespace kelvarin {

// dst[i] ^= src[i] for i < length; the buffers must not overlap. The fixed 32-byte inner loop is
// what the compiler turns into SIMD code at -O2.
inline void xorBytes(std::uint8_t* __restrict dst, const std::uint8_t* __restrict src, std::size_t length) {
  constexpr std::size_t block = 32;
  std::size_t i = 0;
  for (; i + block <= length; i += block) {
    for (std::size_t j = 0; j < block; ++j) dst[i + j] ^= src[i + j];
  }
  for (; i < length; ++i) dst[i] ^= src[i];
}

}  // namespace kelvarin
