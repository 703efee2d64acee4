#pragma once

#include <optional>

#include "KelvarinPlatform/RgbaImage.h"
#include "KelvarinProtocol/Bytes.h"

namespace kelvarin {

// Decodes a PNG file into 8-bit RGBA with libpng. The header is read first and a picture that declares more
// than `maxSide` pixels on a side is refused before anything is decoded: a file of a few bytes can declare
// gigabytes of pixels. Absent when the bytes are not a PNG file, or the picture is empty or too large.
std::optional<platform::RgbaImage> decodePNG(ByteView png, int maxSide);

}  // namespace kelvarin
