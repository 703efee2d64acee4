#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

namespace kelvarin::platform {

// The three picture layouts that travel between capture, encoder, decoder and renderer.
// BGRA: one plane, 4 bytes per pixel. NV12: 8-bit Y plane + interleaved CbCr plane at half size,
// video range. P010: the same layout with 16-bit little-endian samples holding 10 bits in the high bits.
enum class PixelFormat { BGRA, NV12, P010 };

std::string_view toString(PixelFormat format);

struct PixelPlane {
  std::uint8_t* data = nullptr;
  int stride = 0;  // bytes from one row to the next
  int width = 0;   // in samples of this plane (a CbCr pair counts as one)
  int height = 0;
};

// A picture with up to two planes. Copies share the storage; the storage lives as long as any copy.
// Whoever produced a buffer no longer writes it once it has been handed on.
struct PixelBuffer {
  PixelFormat format = PixelFormat::BGRA;
  int width = 0;
  int height = 0;
  int planeCount = 0;
  std::array<PixelPlane, 2> planes{};
  std::shared_ptr<void> storage;

  // A new buffer with its own storage; rows are aligned for SIMD code.
  static PixelBuffer allocate(PixelFormat format, int width, int height);
  // The number of bytes `allocate` needs for this size and format.
  static std::size_t storageSize(PixelFormat format, int width, int height);
  // Lays out the planes of a `width` × `height` picture of `format` over `bytes` (at least storageSize).
  static PixelBuffer wrap(PixelFormat format, int width, int height, std::uint8_t* bytes, std::shared_ptr<void> owner);

  bool empty() const { return planeCount == 0; }
  const PixelPlane& plane(int index) const { return planes[static_cast<std::size_t>(index)]; }
};

}  // namespace kelvarin::platform
