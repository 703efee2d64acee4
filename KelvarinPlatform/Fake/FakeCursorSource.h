#pragma once

#include <mutex>
#include <optional>

#include "KelvarinPlatform/CursorSource.h"

namespace kelvarin::platform {

// A cursor that tests set by hand; counts how often it was read.
class FakeCursorSource final : public CursorSource {
 public:
  void setCursor(std::optional<CursorImage> cursor) {
    std::lock_guard lock(mutex_);
    cursor_ = std::move(cursor);
  }
  int readCount() const {
    std::lock_guard lock(mutex_);
    return reads_;
  }
  std::optional<CursorImage> currentCursor() override {
    std::lock_guard lock(mutex_);
    ++reads_;
    return cursor_;
  }

 private:
  mutable std::mutex mutex_;
  std::optional<CursorImage> cursor_;
  int reads_ = 0;
};

}  // namespace kelvarin::platform
