#pragma once

// Cursor pictures as a host may send them: real PNG files of a given size and colour, and a small PNG file
// whose header declares a picture far larger than the bytes that follow.
#include <array>
#include <cstdint>
#include <string_view>
#include <vector>

#include "KelvarinCore/PngEncoder.h"
#include "KelvarinProtocol/Bytes.h"

namespace kelvarin::test {

// A `width` × `height` PNG file of one colour (RGBA).
inline Bytes solidPng(int width, int height, std::array<std::uint8_t, 4> rgba = {255, 0, 0, 255}) {
  std::vector<std::uint8_t> pixels;
  pixels.reserve(static_cast<std::size_t>(width) * height * 4);
  for (int i = 0; i < width * height; ++i) pixels.insert(pixels.end(), rgba.begin(), rgba.end());
  return encodePNG(pixels, width, height).value_or(Bytes{});
}

// A well-formed PNG signature and header chunk for a `width` × `height` RGBA picture, then one short image
// data chunk and the end chunk: under a hundred bytes that a decoder taking the header at its word would
// make gigabytes of.
inline Bytes pngDeclaring(std::uint32_t width, std::uint32_t height) {
  const auto crc = [](const Bytes& bytes, std::size_t from) {
    std::uint32_t c = 0xFFFFFFFFu;
    for (std::size_t i = from; i < bytes.size(); ++i) {
      c ^= bytes[i];
      for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
    }
    return c ^ 0xFFFFFFFFu;
  };
  const auto put32 = [](Bytes& out, std::uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
  };
  Bytes png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  const auto chunk = [&](std::string_view type, const Bytes& data) {
    put32(png, static_cast<std::uint32_t>(data.size()));
    Bytes body(type.begin(), type.end());
    body.insert(body.end(), data.begin(), data.end());
    png.insert(png.end(), body.begin(), body.end());
    put32(png, crc(body, 0));
  };
  Bytes header;
  put32(header, width);
  put32(header, height);
  header.insert(header.end(), {8, 6, 0, 0, 0});  // 8-bit RGBA, deflate, no filter method, not interlaced
  chunk("IHDR", header);
  chunk("IDAT", {0x78, 0x9C, 0x63, 0x00, 0x00, 0x00, 0x01, 0x00, 0x01});  // a zlib stream of one zero byte
  chunk("IEND", {});
  return png;
}

}  // namespace kelvarin::test
