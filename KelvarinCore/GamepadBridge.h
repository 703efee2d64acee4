#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "KelvarinPlatform/DispatchQueue.h"
#include "KelvarinPlatform/GameControllerSource.h"
#include "KelvarinProtocol/GamepadState.h"

namespace kelvarin {

// Samples the first attached game controller every 16 ms and hands its state to `onGamepadState` when it
// changed, and on every sample while a stick is off centre (so a held stick keeps moving the pointer on
// the host). Keeps the attached controllers' names for the HUD.
//
// Samples and `onGamepadState` run on the queue "com.kelvarin.gamepad"; `start`, `stop` and the name list
// run on the caller's thread, and the list is refreshed on the thread that reports a connect or
// disconnect. The timer holds the bridge weakly. Own it through a std::shared_ptr (`create`).
class GamepadBridge : public std::enable_shared_from_this<GamepadBridge> {
 public:
  static constexpr std::string_view queueLabel = "com.kelvarin.gamepad";
  static constexpr std::chrono::milliseconds samplePeriod{16};
  // Axis values closer to centre than this become 0.
  static constexpr float deadZone = 0.12f;
  static constexpr std::string_view unnamedController = "Game Controller";

  static std::shared_ptr<GamepadBridge> create(std::shared_ptr<platform::GameControllerSource> source);
  // A started bridge stops.
  ~GamepadBridge();
  GamepadBridge(const GamepadBridge&) = delete;
  GamepadBridge& operator=(const GamepadBridge&) = delete;

  // Watches connects and disconnects, reports the controller list at once and starts sampling. Again
  // while started: nothing.
  void start();
  // Stops watching and sampling and forgets the last state, so the first sample after a new start() is
  // always handed out. Again while stopped: nothing.
  void stop();

  // When false, samples are skipped (the last state handed out is kept for comparison).
  bool isEnabled() const { return isEnabled_.load(); }
  void setEnabled(bool enabled) { isEnabled_.store(enabled); }
  std::vector<std::string> connectedControllerNames() const;

  // Set before start().
  std::function<void(const GamepadState&)> onGamepadState;
  std::function<void(const std::vector<std::string>&)> onControllersChanged;

  // A gamepad reading as the protocol's state: controller 0, the button bits, sticks after the dead zone.
  static GamepadState stateFrom(const platform::ExtendedGamepadReading& reading);

 private:
  explicit GamepadBridge(std::shared_ptr<platform::GameControllerSource> source);

  void refreshControllers();
  void sampleActiveController(std::uint64_t generation);

  const std::shared_ptr<platform::GameControllerSource> source_;
  DispatchQueue queue_{std::string(queueLabel)};
  std::atomic<bool> isEnabled_{true};

  mutable std::mutex mutex_;
  bool isStarted_ = false;
  // Counts starts, so a sample still running from before a stop() cannot carry its state over.
  std::uint64_t generation_ = 0;
  std::optional<std::uint64_t> observerKey_;
  ScheduledTask pollTimer_;
  std::optional<GamepadState> lastState_;
  std::vector<std::string> connectedControllerNames_;
};

}  // namespace kelvarin
