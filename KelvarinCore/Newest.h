#pragma once

#include <mutex>
#include <optional>
#include <utility>

namespace kelvarin {

// The newest of one kind of update on its way to a queue: only one waits, and a newer one takes its place
// (folding in what it must keep of it), so a peer that sends faster than the queue takes them in cannot pile
// work up there. Any thread.
template <class T>
class Newest {
 public:
  // Whether none was waiting: then the caller posts the one task that takes it. `fold(newer, waiting)`
  // carries into `value` what it must keep of the one it replaces.
  template <class Fold>
  bool put(T value, Fold&& fold) {
    std::lock_guard guard(lock_);
    const bool first = !waiting_;
    if (waiting_) fold(value, *waiting_);
    waiting_ = std::move(value);
    return first;
  }
  bool put(T value) {
    return put(std::move(value), [](T&, T&) {});
  }
  std::optional<T> take() {
    std::lock_guard guard(lock_);
    return std::exchange(waiting_, std::nullopt);
  }

 private:
  std::mutex lock_;
  std::optional<T> waiting_;
};

}  // namespace kelvarin
