#pragma once

#include <mutex>

#include "KelvarinPlatform/GameControllerSource.h"
#include "KelvarinPlatform/ObserverList.h"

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
  std::uint64_t addObserver(Observer observer) override { return observers_.add(std::move(observer)); }
  void removeObserver(std::uint64_t key) override { observers_.remove(key); }

 private:

  mutable std::mutex mutex_;
  std::vector<Controller> controllers_;
  ObserverList observers_;
  int reads_ = 0;
};

}  // namespace kelvarin::platform
