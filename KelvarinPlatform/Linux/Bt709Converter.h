#pragma once

#include <cstdint>

namespace kelvarin::platform {

// Full-range 8-bit BGRX (bytes B, G, R and a padding byte, as the X server's 24-bit visuals store them)
// to NV12 with the BT.709 matrix in video range (Y 16…235, Cb and Cr 16…240), the same size. Each
// chroma sample is taken from the mean of its 2 × 2 block (the last column or row of an odd size
// repeats). Fixed-point arithmetic with round-to-nearest, within 1 of the exact formula; vectorised
// for AVX2 where the processor has it.
//
// Each source level v is taken as inputGain × (v + inputOffset): a scaler that is known to lose a
// fixed fraction of every level can be undone here at no cost.
void convertBGRXToNV12(const std::uint8_t* source, int sourceStride, int width, int height, std::uint8_t* luma,
                       int lumaStride, std::uint8_t* chroma, int chromaStride, double inputGain = 1.0,
                       double inputOffset = 0.0);

}  // namespace kelvarin::platform
