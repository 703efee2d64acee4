#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace kelvarin {

// dst[i] ^= src[i] for i < length, eight bytes at a time; the buffers must not overlap.
inline void xorBytes(std::uint8_t* __restrict dst, const std::uint8_t* __restrict src, std::size_t length) {
  std::size_t i = 0;
  for (; i + sizeof(std::uint64_t) <= length; i += sizeof(std::uint64_t)) {
    std::uint64_t a;
    std::uint64_t b;
    std::memcpy(&a, dst + i, sizeof a);
    std::memcpy(&b, src + i, sizeof b);
    a ^= b;
    std::memcpy(dst + i, &a, sizeof a);
  }
  for (; i < length; ++i) dst[i] ^= src[i];
}

}  // namespace kelvarin
