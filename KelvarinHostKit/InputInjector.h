#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "KelvarinHostKit/ClickStateTracker.h"
#include "KelvarinHostKit/HeldInput.h"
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
// The desktop keeps its own key and button state, so the injector keeps a record (`held()`) of everything it
// holds down, for whom and by which device: each controller holds its own keys, modifiers and buttons (its
// events' flags say which modifiers its keyboard holds; its pad holds what its state maps to, the left stick
// pressed in being Shift like any other), and the desktop holds what any of them holds by any device, as one
// machine does with two keyboards and a pad. A key or button goes up when the last holder lets go; `release`
// lets go of one controller's share (what another holds stays down), `releaseAll` of every key, modifier and
// button still held. All calls may come from any thread; one lock serialises them.
//
// Text is typed character by character; a line break is typed as Return, a tab as Tab, and other control
// characters not at all. What other input holds down stays down: the modifiers are let go of only around the
// keystrokes a text actually types, and pressed again after each. An event is carried out in turns: a turn
// types at most kKeystrokesPerTurn keystrokes of a text and ends early when the desktop cannot take a key or
// character yet, saying when it can. Between turns the text holds nothing, so other input goes on meanwhile;
// the rest of the event is dropped once input stopped being allowed after it began. Each event types as a
// typist of its own, so a sink that shares out keys shares them between the events waiting for them.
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
  // Keystrokes of a text typed in one turn: a few milliseconds of the desktop's time, so a long text lets
  // other input in often.
  static constexpr std::size_t kKeystrokesPerTurn = 16;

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

  // One step of typing a text: a character, or a key that types it.
  struct Keystroke {
    char32_t character = 0;
    std::optional<std::uint16_t> key;
  };
  // Who an event comes from: the agent's viewer ID for a controller; tools and tests with one source of
  // input leave it empty.
  using Controller = std::string;

  // Where an event carried out in turns stands; a new one for each event, made for the controller sending it.
  class Progress {
   public:
    explicit Progress(Controller controller = {}) : controller_(std::move(controller)) {}

   private:
    friend class InputInjector;
    Controller controller_;
    bool begun_ = false;
    std::uint64_t typist_ = 0;              // who types it, to the sink
    std::uint64_t stops_ = 0;               // the count of input stops when it began
    std::vector<Keystroke> keystrokes_;     // a text's
    std::size_t next_ = 0;                  // the next keystroke to type
  };
  // What is left of an event after a turn at it.
  struct Turn {
    enum class Left { nothing, more, later };
    Left left = Left::nothing;
    std::chrono::steady_clock::time_point at{};  // `later`: when the desktop can take the rest

    static Turn finished() { return {}; }
    static Turn notFinished() { return {Left::more}; }
    static Turn waitUntil(std::chrono::steady_clock::time_point when) { return {Left::later, when}; }
  };

  InputInjector(platform::InputSink& sink, const Clock& clock);

  bool isTrusted();
  // No prompt exists here: reports whether posted input is accepted.
  bool requestTrust();

  void setDisplays(std::vector<DisplayDescriptor> displays);
  void setDisplay(std::uint32_t displayID, double pixelWidth, double pixelHeight);
  // Carries out `event` whole, waiting whenever the desktop asks for time (tests, tools).
  void handle(const InputEvent& event, const Controller& controller = {});
  // One turn at `event`: carries out what the desktop takes now, up to a turn's worth. Called again with
  // the same `progress` for the rest while the answer leaves something. `ahead`: the characters the same
  // controller's next events type, when known, so keys are made ready for them with these.
  Turn handle(const InputEvent& event, Progress& progress, const std::vector<char32_t>& ahead = {});
  void handleGamepad(const GamepadState& state, const Controller& controller = {});
  // The controller has gone or lost control: every key, modifier and button it holds down, its game pad's
  // among them, is let go of, unless another controller holds it too.
  void release(const Controller& controller);
  void releaseAll();
  // What controllers hold down through the injector, by device: the one record of it.
  const HeldInput& held() const { return held_; }
  // Carries out a controller's system command; nothing while view-only. Without system controls only
  // the shortcuts are posted.
  void execute(const SystemCommand& command);
  void setSystemControls(SystemControls controls);

  // The modifier flag a modifier key stands for (kFlagShift for either Shift key, and so on); 0 for the
  // other keys.
  static std::uint64_t modifierFlagOfKey(std::uint16_t keyCode);
  // The characters `event` types as characters (not as keys: a text's line breaks and tabs are not among
  // them), at most `limit`.
  static std::vector<char32_t> charactersTyped(const InputEvent& event, std::size_t limit);
  // The desktop button a mouse or pen event presses or lets go of: 1 left, 2 middle, 3 right.
  static int buttonOf(const InputEvent& event);
  // What `event` changes in what its controller holds, with Command as `mapping` makes it. A key pressed
  // counts as held until its release even when it is typed as its character (its release is then paid for).
  static HeldInput::Change changeOf(const InputEvent& event, CommandMapping mapping);
  // What a pad's `state` holds (by the pad): the keys, modifier and buttons it maps to.
  static HeldInput::Change changeOf(const GamepadState& state);
  // `event` or `state` as far as it lets go: what it would press that its controller does not hold (`held`
  // says) is left out (the modifiers of the flags, the pad's buttons, sticks and triggers), and a pad's
  // pointer stays.
  using IsHeld = std::function<bool(const HeldInput::Hold&)>;
  static InputEvent onlyLettingGo(InputEvent event, const IsHeld& held, CommandMapping mapping);
  static GamepadState onlyLettingGo(GamepadState state, const IsHeld& held);

  static Point mapNormalized(double x, double y, const Rect& rect);
  static Point clamp(Point point, const Rect& rect);

  // Settings the owner writes.
  // Never waits behind a long text being typed: letting input in takes effect at once, and shutting it out
  // makes the text stop at the end of its current turn, after which the lock is taken to drop what waits.
  void setViewOnly(bool value);
  void setEdgeAutoSwitchEnabled(bool value);
  void setCustomTarget(std::optional<Rect> rect, std::optional<std::int32_t> pid);
  void setWindowInputSuspended(bool value);
  std::optional<Rect> customTargetRect() const;
  bool windowInputSuspended() const;
  void setCommandMapping(CommandMapping mapping);
  CommandMapping commandMapping() const { return commandMapping_.load(); }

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
  using Device = HeldInput::Device;
  using Thing = HeldInput::Thing;

  Point currentPointerOrigin();
  // Under the lock: posts a press or release of `thing` on the desktop.
  void post(Thing thing, bool down);
  // Under the lock: `controller` holds `thing` by `device` from now; the desktop presses it, unless it is a
  // modifier already down (a key or button is pressed again, as a repeat).
  void hold(const Controller& controller, Device device, Thing thing);
  // Under the lock: `controller` takes the hold of `device` off `thing`; the desktop lets go of it unless
  // someone still holds it.
  void letGo(const Controller& controller, Device device, Thing thing);
  // Makes the modifiers `controller`'s keyboard holds those of `flags`.
  void syncModifiers(const Controller& controller, std::uint64_t flags);
  // Lets go of every modifier, whoever holds it.
  void releaseModifiers();
  void postPointer(const Controller& controller, Point point, std::optional<std::uint64_t> flags);
  void pressButton(const Controller& controller, int number, bool down);
  void scroll(const Controller& controller, const InputEvent& event);
  // Under the lock: up to a turn's worth of a text's keystrokes.
  Turn typeText(Progress& progress, const std::vector<char32_t>& ahead);
  platform::Posting keyEvent(const InputEvent& event, bool down, const Progress& progress,
                             const std::vector<char32_t>& ahead);
  // Under the lock: presses and lets go of a key of a text, with the modifiers held let go of around it.
  platform::Posting typeKey(std::uint16_t code);
  // Under the lock: input is no longer allowed, so whatever waits to be posted is dropped.
  void stopWaitingInput();
  static std::optional<platform::ModifierKey> modifierForKeyCode(std::uint16_t code, CommandMapping mapping);
  // The modifiers `flags` name.
  static std::set<platform::ModifierKey> modifiersOf(std::uint64_t flags, CommandMapping mapping);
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
  // Read under the lock by the events; written without it (setViewOnly), so that an owner on a busy thread
  // (the connections' queue, letting a new viewer in) never waits on the turns of a long text for the lock: a
  // thread typing takes it again as soon as it let it go, and a waiter can lose that race for seconds.
  std::atomic<bool> isViewOnly_{false};
  bool edgeAutoSwitchEnabled_ = true;
  std::optional<Rect> customTargetRect_;
  std::optional<std::int32_t> customTargetPID_;
  bool windowInputSuspended_ = false;
  std::atomic<CommandMapping> commandMapping_{CommandMapping::control};
  SystemControls systemControls_;

  // What the injector holds down on the desktop, for whom and by which device, so nothing stays stuck.
  HeldInput held_;
  double scrollCarryX_ = 0;
  double scrollCarryY_ = 0;

  // Counts the times input stopped being allowed; a wait for the desktop ends at the next one.
  std::uint64_t inputStops_ = 0;
  std::condition_variable inputStopped_;
  std::uint64_t nextTypist_ = 1;
};

}  // namespace kelvarin
