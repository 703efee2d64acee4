#pragma once

#include <memory>
#include <thread>
#include <utility>

namespace kelvarin {

// Drops a strong reference that a worker thread took from a weak one for a callback. When it is the last
// one, the object is destroyed on a short-lived thread of its own instead: an object that joins the very
// worker it is called from (a codec back end, say) cannot be destroyed there.
template <class T>
void releaseOffThread(std::shared_ptr<T>&& strong) {
  if (strong && strong.use_count() == 1) {
    std::thread([last = std::move(strong)]() mutable { last.reset(); }).detach();
  }
  strong.reset();
}

}  // namespace kelvarin
