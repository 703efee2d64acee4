#pragma once

#include <memory>
#include <optional>

#include "KelvarinPlatform/PixelBuffer.h"

namespace kelvarin::platform {

// A fixed number of reusable pixel buffers. A buffer handed out counts as held until every copy of it is
// gone; when all are held, `acquire` gives nothing and the producer skips that picture instead of queueing
// it. Storage is kept between uses and grown only when a larger picture needs it. Thread-safe; buffers may
// outlive the pool.
class PixelBufferPool {
 public:
  explicit PixelBufferPool(int capacity);
  ~PixelBufferPool();
  PixelBufferPool(const PixelBufferPool&) = delete;
  PixelBufferPool& operator=(const PixelBufferPool&) = delete;

  std::optional<PixelBuffer> acquire(PixelFormat format, int width, int height);
  int capacity() const;
  int heldCount() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace kelvarin::platform
