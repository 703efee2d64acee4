#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace kelvarin {

// A byte string as it travels in packets, keys and base64 JSON fields.
using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

}  // namespace kelvarin
