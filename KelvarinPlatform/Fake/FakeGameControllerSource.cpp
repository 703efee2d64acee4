/*
 * Keeps a list of scripted controllers under one mutex and answers queries from it. Attaching and
 * detaching notify the observers, whereas a new reading is noticed only at the next read.
 */
#include "KelvarinPlatform/Fake/FakeGameControllerSource.h"

namespace kelvarin::platform {

void FakeGameControllerSource::attach(Controller controller) {
  {
    std::lock_guard lock(mutex_);
    controllers_.push_back(std::move(controller));
  }
  // Sent after the lock is released, so an observer can call `controllers()`, which takes the same
  // mutex.
  observers_.notify();
}

void FakeGameControllerSource::detach(std::size_t index) {
  {
    std::lock_guard lock(mutex_);
    if (index < controllers_.size()) controllers_.erase(controllers_.begin() + static_cast<std::ptrdiff_t>(index));
  }
  // Sent even when the index was out of range and nothing was removed.
  observers_.notify();
}

void FakeGameControllerSource::set(std::size_t index, ExtendedGamepadReading reading) {
  std::lock_guard lock(mutex_);
  if (index < controllers_.size()) controllers_[index].reading = reading;
}

int FakeGameControllerSource::reads() const {
  std::lock_guard lock(mutex_);
  return reads_;
}

std::size_t FakeGameControllerSource::observerCount() const { return observers_.size(); }

std::vector<GameControllerInfo> FakeGameControllerSource::controllers() {
  std::lock_guard lock(mutex_);
  std::vector<GameControllerInfo> list;
  for (const auto& c : controllers_) list.push_back(c.info);
  return list;
}

std::optional<ExtendedGamepadReading> FakeGameControllerSource::readFirstController() {
  std::lock_guard lock(mutex_);
  ++reads_;
  // Only the front of the list counts: a second controller with an extended profile is not tried.
  // The read has been counted by then.
  if (controllers_.empty() || !controllers_.front().info.hasExtendedProfile) return std::nullopt;
  return controllers_.front().reading;
}

}  // namespace kelvarin::platform
