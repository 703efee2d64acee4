#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string_view>
#include <thread>
#include <vector>

#include "KelvarinHostKit/ClickStateTracker.h"
#include "KelvarinHostKit/MouseEdgePointCompensator.h"
#include "KelvarinHostKit/SystemShortcut.h"
#include "KelvarinPlatform/Clock.h"
#include "KelvarinPlatform/InputSink.h"
#include "KelvarinPlatform/PowerControl.h"
#include "KelvarinProtocol/DisplayDescriptor.h"
#include "KelvarinProtocol/GamepadState.h"
#include "KelvarinProtocol/InputEvent.h"
#include "KelvarinProtocol/SystemCommand.h"

namespace kelvarin {

class ScreenLock;
class SystemPowerControl;

// Turns what a controller does into local input on the host: pointer moves, clicks, drags, scrolls,
// keys with modifier flags, typed text, pen strokes and gamepad states. Positions arrive normalised to
// the controller's picture and are mapped onto the streamed display, another display named by the
// event, or a shared window's rectangle (global points, top-left of the main display).
//
// The desktop keeps its own key and button state, so the injector tracks everything it holds down:
// modifiers are pressed and released to match each event's flags, and `releaseAll` lets go of every
// key, modifier and button still held. All calls may come from any thread; one lock serialises them.
//
// Text is typed character by character; a line break is typed as Return, a tab as Tab, and other control
// characters not at all. When the desktop cannot take a key or character yet, `handle` waits for it
// (with the lock let go, so the gate and releases go through meanwhile) and carries on in order; the wait
// and the rest of the event end as soon as input stops being allowed.
class InputInjector {
 public:
  using Point = platform::InputPoint;
  using Rect = platform::InputRect;

  // Quartz modifier flags as controllers send them.
  static constexpr std::uint64_t kFlagShift = 0x20000;
  static constexpr std::uint64_t kFlagControl = 0x40000;
  static constexpr std::uint64_t kFlagOption = 0x80000;
  static constexpr std::uint64_t kFlagCommand = 0x100000;

  static constexpr double kClickSlopPoints = 6;
  static constexpr std::chrono::milliseconds kActivationWait{60};
  // Scroll pixels per wheel click of the desktop. Controllers send 10 pixels per notch of their wheel,
  // so one notch there turns the wheel here by one click; finer trackpad deltas are carried over.
  static constexpr int kScrollPixelsPerClick = 10;
  // Bounds on what one event from a peer may cause.
  static constexpr int kMaxWheelClicksPerEvent = 64;
  static constexpr std::size_t kMaxTextCodePoints = 4096;

  // Pen and gamepad constants.
  static constexpr double kPenDefaultPressure = 0.5;
  static constexpr float kStickThreshold = 0.35f;
  static constexpr float kTriggerThreshold = 0.35f;
  static constexpr float kRightStickDeadZone = 0.08f;
  static constexpr double kRightStickPointsPerTick = 18;

  // Which local modifier the controller's Command key becomes: Control by default, so ⌘C copies.
  enum class CommandMapping { control, super };

  // What system commands act through: the power actions, the screen lock, the desktop's own switches
  // (Caps Lock, showing the desktop) and the shortcuts for the rest.
  struct SystemControls {
    std::shared_ptr<SystemPowerControl> power;
    std::shared_ptr<ScreenLock> screenLock;
    std::shared_ptr<platform::PowerControl> desktop;
    SystemShortcuts shortcuts;
  };

  InputInjector(platform::InputSink& sink, const Clock& clock);

  bool isTrusted();
  // No prompt exists here: reports whether posted input is accepted.
  bool requestTrust();

  void setDisplays(std::vector<DisplayDescriptor> displays);
  void setDisplay(std::uint32_t displayID, double pixelWidth, double pixelHeight);
  void handle(const InputEvent& event);
  void handleGamepad(const GamepadState& state);
  void releaseAll();
  // Carries out a controller's system command; nothing while view-only. Without system controls only
  // the shortcuts are posted.
  void execute(const SystemCommand& command);
  void setSystemControls(SystemControls controls);

  // The modifier flag a modifier key stands for (kFlagShift for either Shift key, and so on); 0 for the
  // other keys.
  static std::uint64_t modifierFlagOfKey(std::uint16_t keyCode);
  // The desktop button a mouse or pen event presses or lets go of: 1 left, 2 middle, 3 right.
  static int buttonOf(const InputEvent& event);

  static Point mapNormalized(double x, double y, const Rect& rect);
  static Point clamp(Point point, const Rect& rect);

  // Settings the owner writes.
  void setViewOnly(bool value);
  void setEdgeAutoSwitchEnabled(bool value);
  void setCustomTarget(std::optional<Rect> rect, std::optional<std::int32_t> pid);
  void setWindowInputSuspended(bool value);
  std::optional<Rect> customTargetRect() const;
  bool windowInputSuspended() const;
  void setCommandMapping(CommandMapping mapping);

  // Called with the display the edge rule chose; outside the injector's lock.
  std::function<void(std::uint32_t)> onAutoSwitchDisplay;
  // How the injector waits after bringing a shared window's app forward (tests replace it).
  std::function<void(std::chrono::milliseconds)> sleep = [](std::chrono::milliseconds d) {
    std::this_thread::sleep_for(d);
  };

  // State readers (tests, diagnostics).
  int clickState() const;
  std::optional<Point> lastPostedPoint() const;
  std::uint32_t activeDisplayID() const;

 private:
  std::optional<Point> absolutePoint(std::optional<double> x, std::optional<double> y,
                                     std::optional<std::uint32_t> screenID) const;
  std::optional<std::uint32_t> checkMultiScreenEdge(double normX, double normY);
  Point currentPointerOrigin();
  void syncModifiers(std::uint64_t flags);
  void releaseModifiers();
  void postPointer(Point point, std::optional<std::uint64_t> flags);
  void pressButton(int number, bool down);
  void scroll(const InputEvent& event);
  // Takes the lock itself, a character at a time; stops once input stopped being allowed after `stops`.
  void typeText(std::string_view text, std::uint64_t stops);
  platform::Posting keyEvent(const InputEvent& event, bool down);
  // Calls `post` (under the lock) until the sink has taken what it posts or refused it, waiting with the
  // lock let go whenever the sink asks for time. False when input stopped being allowed after `stops`
  // before then.
  template <class Post>
  bool postWhenReady(std::unique_lock<std::mutex>& lock, std::uint64_t stops, Post post);
  // Under the lock: input is no longer allowed, so whatever waits to be posted is dropped.
  void stopWaitingInput();
  std::optional<platform::ModifierKey> modifierForKeyCode(std::uint16_t code) const;
  // Flips Caps Lock on the keyboard itself; presses the Caps Lock key when that cannot be done.
  void toggleHardwareCapsLock(const std::shared_ptr<platform::PowerControl>& desktop);
  // Posts a shortcut with exactly its own modifiers: whatever the controller holds is let go first.
  void postShortcut(const SystemShortcut& shortcut);

  platform::InputSink& sink_;
  const Clock& clock_;
  mutable std::mutex mutex_;

  MouseEdgePointCompensator edgeCompensator_;
  std::uint32_t activeDisplayID_;
  Point displayOrigin_;
  Point displaySize_;
  std::vector<DisplayDescriptor> availableDisplays_;
  std::optional<Point> lastPostedPoint_;
  ClickStateTracker clickTracker_;
  std::set<std::uint16_t> activeGamepadKeys_;
  bool gamepadLeftMouseDown_ = false;
  bool gamepadRightMouseDown_ = false;
  bool isViewOnly_ = false;
  bool edgeAutoSwitchEnabled_ = true;
  std::optional<Rect> customTargetRect_;
  std::optional<std::int32_t> customTargetPID_;
  bool windowInputSuspended_ = false;
  CommandMapping commandMapping_ = CommandMapping::control;
  SystemControls systemControls_;

  // What the injector holds down on the desktop, so nothing stays stuck.
  std::set<platform::ModifierKey> heldModifiers_;
  std::set<std::uint16_t> heldKeys_;   // macOS key codes pressed through keyDown
  std::set<int> heldButtons_;          // desktop buttons pressed through mouse and pen events
  double scrollCarryX_ = 0;
  double scrollCarryY_ = 0;

  // Counts the times input stopped being allowed; a wait for the desktop ends at the next one.
  std::uint64_t inputStops_ = 0;
  std::condition_variable inputStopped_;
};

}  // namespace kelvarin
