#pragma once

#include <functional>
#include <memory>

#include <boost/asio/io_context.hpp>

namespace kelvarin::platform {

// Runs a handler on an io_context's thread when a descriptor that someone else reads (an X connection)
// has data. It waits on a duplicate of the descriptor and leaves the original's blocking mode as it was,
// since Xlib reads its connection blocking. One wait at a time; `arm` again after each report.
class ReadinessWatch {
 public:
  // Null when the descriptor cannot be duplicated.
  static std::unique_ptr<ReadinessWatch> open(boost::asio::io_context& context, int descriptor);
  ~ReadinessWatch();
  ReadinessWatch(const ReadinessWatch&) = delete;
  ReadinessWatch& operator=(const ReadinessWatch&) = delete;

  // The descriptor watched (the original, not the duplicate).
  int source() const { return source_; }
  // Waits for data, unless a wait is already pending; `onReadable` runs once when it comes. Data that
  // arrived before this call and was not read yet is not reported: the owner reads what is buffered itself.
  void arm(std::function<void()> onReadable);

 private:
  struct State;
  ReadinessWatch(int source, std::shared_ptr<State> state) : source_(source), state_(std::move(state)) {}
  int source_;
  std::shared_ptr<State> state_;
};

}  // namespace kelvarin::platform
