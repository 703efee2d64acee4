#include "KelvarinPlatform/Fake/FakeGameControllerSource.h"

namespace kelvarin::platform {

void FakeGameControllerSource::attach(Controller controller) {
  {
    std::lock_guard lock(mutex_);
    controllers_.push_back(std::move(controller));
  }
  notify();
}

void FakeGameControllerSource::detach(std::size_t index) {
  {
    std::lock_guard lock(mutex_);
    if (index < controllers_.size()) controllers_.erase(controllers_.begin() + static_cast<std::ptrdiff_t>(index));
  }
  notify();
}

void FakeGameControllerSource::set(std::size_t index, ExtendedGamepadReading reading) {
  std::lock_guard lock(mutex_);
  if (index < controllers_.size()) controllers_[index].reading = reading;
}

int FakeGameControllerSource::reads() const {
  std::lock_guard lock(mutex_);
  return reads_;
}

std::size_t FakeGameControllerSource::observerCount() const {
  std::lock_guard lock(mutex_);
  return observers_.size();
}

std::vector<GameControllerInfo> FakeGameControllerSource::controllers() {
  std::lock_guard lock(mutex_);
  std::vector<GameControllerInfo> list;
  for (const auto& c : controllers_) list.push_back(c.info);
  return list;
}

std::optional<ExtendedGamepadReading> FakeGameControllerSource::readFirstController() {
  std::lock_guard lock(mutex_);
  ++reads_;
  if (controllers_.empty() || !controllers_.front().info.hasExtendedProfile) return std::nullopt;
  return controllers_.front().reading;
}

std::uint64_t FakeGameControllerSource::addObserver(Observer observer) {
  std::lock_guard lock(mutex_);
  observers_[nextKey_] = std::move(observer);
  return nextKey_++;
}

void FakeGameControllerSource::removeObserver(std::uint64_t key) {
  std::lock_guard lock(mutex_);
  observers_.erase(key);
}

void FakeGameControllerSource::notify() {
  std::vector<Observer> observers;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [key, observer] : observers_) observers.push_back(observer);
  }
  for (const auto& observer : observers) observer();
}

}  // namespace kelvarin::platform
