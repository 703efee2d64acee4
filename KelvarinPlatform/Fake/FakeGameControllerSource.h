#pragma once

#include <map>
#include <mutex>

#include "KelvarinPlatform/GameControllerSource.h"

namespace kelvarin::platform {

// Scripted controllers. `attach`/`detach` change the list and notify the observers on the calling thread;
// `set` changes a controller's state.
class FakeGameControllerSource final : public GameControllerSource {
 public:
  struct Controller {
    GameControllerInfo info;
    ExtendedGamepadReading reading;
  };

  void attach(Controller controller);
  void detach(std::size_t index);
  void set(std::size_t index, ExtendedGamepadReading reading);
  // How often the first controller was read.
  int reads() const;
  std::size_t observerCount() const;

  std::vector<GameControllerInfo> controllers() override;
  std::optional<ExtendedGamepadReading> readFirstController() override;
  std::uint64_t addObserver(Observer observer) override;
  void removeObserver(std::uint64_t key) override;

 private:
  void notify();

  mutable std::mutex mutex_;
  std::vector<Controller> controllers_;
  std::map<std::uint64_t, Observer> observers_;
  std::uint64_t nextKey_ = 1;
  int reads_ = 0;
};

}  // namespace kelvarin::platform
