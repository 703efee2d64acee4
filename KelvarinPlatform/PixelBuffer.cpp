/*
 * Computes where the planes of a picture lie in one block of memory and builds buffers over such a
 * block. `layoutFor` is the single source of strides, offsets and total size: `storageSize`
 * reports its size, and `wrap` turns its offsets into addresses. `allocate` uses both, so the
 * block it requests fits the planes laid over it.
 */
#include "KelvarinPlatform/PixelBuffer.h"

#include <cstdlib>
#include <new>
#include <stdexcept>

namespace kelvarin::platform {

namespace {

constexpr int kRowAlignment = 64;

// Rounds up to a multiple of 64: 400 becomes 463 / 64 * 64 = 448, while 448 stays as it is.
int alignUp(int value) { return (value + kRowAlignment - 1) / kRowAlignment * kRowAlignment; }

int bytesPerSample(PixelFormat format) {
  switch (format) {
    case PixelFormat::BGRA: return 4;
    case PixelFormat::NV12: return 1;
    case PixelFormat::P010: return 2;
  }
  return 4;
}

struct Layout {
  int planeCount;
  std::array<PixelPlane, 2> planes;  // data holds the offset from the start
  std::size_t size;
};

Layout layoutFor(PixelFormat format, int width, int height) {
  if (width <= 0 || height <= 0) throw std::invalid_argument("pixel buffer size must be positive");
  const int sample = bytesPerSample(format);
  Layout layout{};
  if (format == PixelFormat::BGRA) {
    layout.planeCount = 1;
    layout.planes[0] = {nullptr, alignUp(width * sample), width, height};
    layout.size = static_cast<std::size_t>(layout.planes[0].stride) * static_cast<std::size_t>(height);
    return layout;
  }
  // 4:2:0 bi-planar: luma, then interleaved chroma at half resolution (rounded up).
  const int chromaWidth = (width + 1) / 2;
  const int chromaHeight = (height + 1) / 2;
  layout.planeCount = 2;
  layout.planes[0] = {nullptr, alignUp(width * sample), width, height};
  layout.planes[1] = {nullptr, alignUp(chromaWidth * 2 * sample), chromaWidth, chromaHeight};
  const std::size_t lumaSize = static_cast<std::size_t>(layout.planes[0].stride) * static_cast<std::size_t>(height);
  layout.planes[1].data = reinterpret_cast<std::uint8_t*>(lumaSize);  // offset
  layout.size = lumaSize + static_cast<std::size_t>(layout.planes[1].stride) * static_cast<std::size_t>(chromaHeight);
  return layout;
}

}  // namespace

std::string_view toString(PixelFormat format) {
  switch (format) {
    case PixelFormat::BGRA: return "BGRA";
    case PixelFormat::NV12: return "NV12";
    case PixelFormat::P010: return "P010";
  }
  return "?";
}

std::size_t PixelBuffer::storageSize(PixelFormat format, int width, int height) {
  return layoutFor(format, width, height).size;
}

PixelBuffer PixelBuffer::wrap(PixelFormat format, int width, int height, std::uint8_t* bytes,
                              std::shared_ptr<void> owner) {
  const Layout layout = layoutFor(format, width, height);
  PixelBuffer buffer;
  buffer.format = format;
  buffer.width = width;
  buffer.height = height;
  buffer.planeCount = layout.planeCount;
  for (int i = 0; i < layout.planeCount; ++i) {
    auto& plane = buffer.planes[static_cast<std::size_t>(i)];
    plane = layout.planes[static_cast<std::size_t>(i)];
    // Until here `data` is an offset and not an address, so it must not be dereferenced before
    // `bytes` is added.
    plane.data = bytes + reinterpret_cast<std::uintptr_t>(plane.data);
  }
  buffer.storage = std::move(owner);
  return buffer;
}

PixelBuffer PixelBuffer::allocate(PixelFormat format, int width, int height) {
  const std::size_t size = storageSize(format, width, height);
  auto* bytes = static_cast<std::uint8_t*>(::operator new(size, std::align_val_t{kRowAlignment}));
  // Memory from the aligned `new` must go back through the aligned `delete` with the same
  // alignment, hence the custom deleter.
  std::shared_ptr<void> owner(bytes, [](void* p) { ::operator delete(p, std::align_val_t{kRowAlignment}); });
  return wrap(format, width, height, bytes, std::move(owner));
}

}  // namespace kelvarin::platform
