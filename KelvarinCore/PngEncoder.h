#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "KelvarinProtocol/Bytes.h"

namespace kelvarin {

// Encodes 8-bit RGBA pixels (colour not premultiplied, rows `width` × 4 bytes apart) as a PNG file with
// libpng: one IHDR, the image data and IEND, nothing else. The same pixels always give the same bytes. Tuned
// for small pictures such as cursors and icons, which it encodes in microseconds; large ones encode correctly
// but compress less well. Absent when the size is not positive, `rgba` is too short, or libpng refuses.
std::optional<Bytes> encodePNG(std::span<const std::uint8_t> rgba, int width, int height);

}  // namespace kelvarin
