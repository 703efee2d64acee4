/*
 * Checks how picture buffers are laid out in planes and how a bounded pool lends them. Storage
 * allocated directly gives the layout test its sizes. The pool tests follow a slot from acquire,
 * through copies that share it, to its return when the last copy is gone, even if the pool went
 * first.
 */
#include "KelvarinPlatform/PixelBufferPool.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <vector>

namespace kelvarin::platform {
namespace {

TEST(PixelBuffer, PlaneLayoutPerFormat) {
  struct Case {
    PixelFormat format;
    int planes;
    int lumaBytesPerRow;
    int chromaWidth, chromaHeight, chromaBytesPerRow;
  };
  // Odd sizes show the rounding: chroma of 101 x 51 is 51 x 26, rounded up. An NV12 chroma row
  // takes 51 * 2 = 102 bytes; P010 has two bytes a sample, so 202 and 204. BGRA's zeros are not
  // compared.
  for (const Case c : {Case{PixelFormat::BGRA, 1, 101 * 4, 0, 0, 0}, Case{PixelFormat::NV12, 2, 101, 51, 26, 102},
                       Case{PixelFormat::P010, 2, 202, 51, 26, 204}}) {
    const auto buffer = PixelBuffer::allocate(c.format, 101, 51);
    ASSERT_EQ(buffer.planeCount, c.planes) << toString(c.format);
    EXPECT_GE(buffer.plane(0).stride, c.lumaBytesPerRow);
    EXPECT_EQ(buffer.plane(0).stride % 64, 0);
    if (c.planes == 2) {
      EXPECT_EQ(buffer.plane(1).width, c.chromaWidth);
      EXPECT_EQ(buffer.plane(1).height, c.chromaHeight);
      EXPECT_GE(buffer.plane(1).stride, c.chromaBytesPerRow);
      // The chroma plane follows the luma plane inside the one storage block.
      EXPECT_GE(buffer.plane(1).data, buffer.plane(0).data + buffer.plane(0).stride * 51);
      EXPECT_LE(buffer.plane(1).data + buffer.plane(1).stride * c.chromaHeight,
                buffer.plane(0).data + PixelBuffer::storageSize(c.format, 101, 51));
    }
  }
  EXPECT_THROW(PixelBuffer::allocate(PixelFormat::NV12, 0, 10), std::invalid_argument);
}

TEST(PixelBufferPool, HandsOutAtMostItsCapacityAndTakesBuffersBackWhenTheLastCopyGoes) {
  PixelBufferPool pool(3);
  std::vector<PixelBuffer> held;
  for (int i = 0; i < 3; ++i) {
    auto buffer = pool.acquire(PixelFormat::NV12, 64, 32);
    ASSERT_TRUE(buffer);
    held.push_back(*buffer);
  }
  EXPECT_FALSE(pool.acquire(PixelFormat::NV12, 64, 32));
  EXPECT_EQ(pool.heldCount(), 3);

  PixelBuffer copy = held[1];
  // Erasing the element leaves `copy` as the only holder of that slot, so the pool is still full.
  held.erase(held.begin() + 1);
  EXPECT_FALSE(pool.acquire(PixelFormat::NV12, 64, 32));  // a copy still holds it
  copy = PixelBuffer{};
  auto again = pool.acquire(PixelFormat::BGRA, 640, 480);  // larger: the slot grows
  ASSERT_TRUE(again);
  // Last byte of the last row: row 479, byte 2559.
  again->planes[0].data[again->planes[0].stride * 479 + 640 * 4 - 1] = 7;  // the whole picture is writable
  EXPECT_EQ(pool.heldCount(), 3);
}

TEST(PixelBufferPool, BuffersMayOutliveThePool) {
  auto pool = std::make_unique<PixelBufferPool>(1);
  PixelBuffer buffer = pool->acquire(PixelFormat::P010, 16, 16).value();
  // The buffer is now the sole owner of its storage; the write after this must still reach live
  // memory.
  pool.reset();
  buffer.planes[1].data[0] = 1;
  EXPECT_EQ(buffer.planes[1].data[0], 1);
}

}  // namespace
}  // namespace kelvarin::platform
