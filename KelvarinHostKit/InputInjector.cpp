#include "KelvarinHostKit/InputInjector.h"

#include <unicode/utf8.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <thread>
#include <utility>

#include "KelvarinCore/SystemLog.h"
#include "KelvarinHostKit/ScreenLock.h"
#include "KelvarinHostKit/SystemPowerControl.h"

namespace kelvarin {

using platform::ModifierKey;

namespace {

constexpr std::string_view kLogSubsystem = "com.kelvarin.core";
constexpr std::string_view kLogCategory = "input";

// Desktop button numbers.
constexpr int kButtonLeft = 1;
constexpr int kButtonMiddle = 2;
constexpr int kButtonRight = 3;
constexpr int kWheelUp = 4;
constexpr int kWheelDown = 5;
constexpr int kWheelLeft = 6;
constexpr int kWheelRight = 7;

// macOS virtual key codes of the gamepad mapping.
constexpr std::uint16_t kKeyW = 13, kKeyS = 1, kKeyA = 0, kKeyD = 2, kKeySpace = 49, kKeyEscape = 53, kKeyR = 15,
                        kKeyE = 14, kKeyQ = 12, kKeyF = 3, kKeyLeftShift = 56, kKeyTab = 48, kKeyUp = 126,
                        kKeyDown = 125, kKeyLeft = 123, kKeyRight = 124;
constexpr std::uint16_t kKeyReturn = 36;
constexpr std::uint16_t kKeyRightShift = 60, kKeyLeftControl = 59, kKeyRightControl = 62, kKeyLeftOption = 58,
                        kKeyRightOption = 61, kKeyLeftCommand = 55, kKeyRightCommand = 54;
constexpr std::uint32_t kKeyCodeMask = 0xFFFF;

// Function keys of the controller's keyboard report their text in this private-use range.
constexpr char32_t kFunctionKeyTextFirst = 0xF700;
constexpr char32_t kFunctionKeyTextLast = 0xF8FF;

std::optional<double> finite(std::optional<double> value) {
  if (value && std::isfinite(*value)) return value;
  return std::nullopt;
}

double clamp01(double value) { return value <= 0 ? 0 : (value > 1 ? 1 : value); }

// Truncates toward zero into Int32, saturating; non-finite is 0.
std::int32_t truncatedInt32(std::optional<double> value) {
  if (!value || !std::isfinite(*value)) return 0;
  const double t = std::trunc(*value);
  if (t >= static_cast<double>(std::numeric_limits<std::int32_t>::max())) return std::numeric_limits<std::int32_t>::max();
  if (t <= static_cast<double>(std::numeric_limits<std::int32_t>::min())) return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(t);
}

bool isControl(char32_t c) { return c < 0x20 || c == 0x7F || (c >= 0x80 && c < 0xA0); }

bool isPrintable(char32_t c) {
  if (isControl(c)) return false;
  if (c >= kFunctionKeyTextFirst && c <= kFunctionKeyTextLast) return false;
  return c <= 0x10FFFF && !(c >= 0xD800 && c <= 0xDFFF);
}

// The code points of UTF-8 text, at most `limit`; malformed bytes are skipped.
std::vector<char32_t> codePoints(std::string_view text, std::size_t limit) {
  std::vector<char32_t> result;
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  const std::int32_t length = static_cast<std::int32_t>(std::min<std::size_t>(text.size(), INT32_MAX));
  std::int32_t offset = 0;
  while (offset < length && result.size() < limit) {
    UChar32 c = 0;
    U8_NEXT(bytes, offset, length, c);
    if (c >= 0) result.push_back(static_cast<char32_t>(c));
  }
  return result;
}

// How a text is typed: each character as itself, except that a line break (LF, CR, or CR LF, one
// character to a reader) is Return and a tab is Tab. Other control characters type nothing: no input
// method commits them, and a key for one (Delete for DEL) would do something else than typing it.
std::vector<InputInjector::Keystroke> keystrokes(std::string_view text, std::size_t limit) {
  const std::vector<char32_t> chars = codePoints(text, limit);
  std::vector<InputInjector::Keystroke> result;
  for (std::size_t i = 0; i < chars.size(); ++i) {
    const char32_t c = chars[i];
    if (c == U'\r' || c == U'\n') {
      if (c == U'\r' && i + 1 < chars.size() && chars[i + 1] == U'\n') ++i;
      result.push_back({.key = kKeyReturn});
    } else if (c == U'\t') {
      result.push_back({.key = kKeyTab});
    } else if (!isControl(c)) {
      result.push_back({.character = c});
    }
  }
  return result;
}

}  // namespace

InputInjector::InputInjector(platform::InputSink& sink, const Clock& clock)
    : sink_(sink), clock_(clock), activeDisplayID_(sink.mainDisplayID()) {}

bool InputInjector::isTrusted() { return sink_.isTrusted(); }
bool InputInjector::requestTrust() { return sink_.isTrusted(); }

void InputInjector::setDisplays(std::vector<DisplayDescriptor> displays) {
  std::lock_guard guard(mutex_);
  availableDisplays_ = std::move(displays);
}

void InputInjector::setDisplay(std::uint32_t displayID, double pixelWidth, double pixelHeight) {
  const auto bounds = sink_.displayBounds(displayID);
  std::lock_guard guard(mutex_);
  activeDisplayID_ = displayID;
  if (!bounds || bounds->empty()) {
    displayOrigin_ = {0, 0};
    displaySize_ = {pixelWidth, pixelHeight};
  } else {
    displayOrigin_ = {bounds->x, bounds->y};
    displaySize_ = {bounds->width, bounds->height};
  }
  lastPostedPoint_.reset();
}

void InputInjector::setViewOnly(bool value) {
  isViewOnly_ = value;
  if (!value) return;
  // A text being typed ends at its next turn, which checks the flag first: the lock is free by then.
  std::lock_guard guard(mutex_);
  stopWaitingInput();
}
void InputInjector::setEdgeAutoSwitchEnabled(bool value) {
  std::lock_guard guard(mutex_);
  edgeAutoSwitchEnabled_ = value;
  edgeCompensator_.isEnabled = value;
}
void InputInjector::setCustomTarget(std::optional<Rect> rect, std::optional<std::int32_t> pid) {
  std::lock_guard guard(mutex_);
  customTargetRect_ = rect;
  customTargetPID_ = pid;
}
void InputInjector::setWindowInputSuspended(bool value) {
  std::lock_guard guard(mutex_);
  windowInputSuspended_ = value;
  if (value) stopWaitingInput();
}
void InputInjector::stopWaitingInput() {
  ++inputStops_;
  inputStopped_.notify_all();
}
std::optional<InputInjector::Rect> InputInjector::customTargetRect() const {
  std::lock_guard guard(mutex_);
  return customTargetRect_;
}
bool InputInjector::windowInputSuspended() const {
  std::lock_guard guard(mutex_);
  return windowInputSuspended_;
}
void InputInjector::setCommandMapping(CommandMapping mapping) {
  std::lock_guard guard(mutex_);
  commandMapping_ = mapping;
}
int InputInjector::clickState() const {
  std::lock_guard guard(mutex_);
  return clickTracker_.clickState;
}
std::optional<InputInjector::Point> InputInjector::lastPostedPoint() const {
  std::lock_guard guard(mutex_);
  return lastPostedPoint_;
}
std::uint32_t InputInjector::activeDisplayID() const {
  std::lock_guard guard(mutex_);
  return activeDisplayID_;
}

InputInjector::Point InputInjector::mapNormalized(double x, double y, const Rect& rect) {
  double px = rect.x + clamp01(x) * rect.width;
  double py = rect.y + clamp01(y) * rect.height;
  px = std::min(std::max(px, rect.x), std::max(rect.x, rect.maxX() - 0.5));
  py = std::min(std::max(py, rect.y), std::max(rect.y, rect.maxY() - 0.5));
  return {px, py};
}

InputInjector::Point InputInjector::clamp(Point point, const Rect& rect) {
  return {std::min(std::max(point.x, rect.x), std::max(rect.x, rect.maxX() - 0.5)),
          std::min(std::max(point.y, rect.y), std::max(rect.y, rect.maxY() - 0.5))};
}

std::optional<InputInjector::Point> InputInjector::absolutePoint(std::optional<double> rawX, std::optional<double> rawY,
                                                                 std::optional<std::uint32_t> screenID) const {
  const auto fx = finite(rawX);
  const auto fy = finite(rawY);
  if (!fx || !fy) return std::nullopt;
  const double x = clamp01(*fx);
  const double y = clamp01(*fy);
  if (customTargetRect_ && !customTargetRect_->empty()) return mapNormalized(x, y, *customTargetRect_);
  if (screenID && *screenID != activeDisplayID_) {
    if (const auto bounds = sink_.displayBounds(*screenID); bounds && !bounds->empty()) {
      return Point{bounds->x + x * bounds->width, bounds->y + y * bounds->height};
    }
  }
  return Point{displayOrigin_.x + x * displaySize_.x, displayOrigin_.y + y * displaySize_.y};
}

std::optional<std::uint32_t> InputInjector::checkMultiScreenEdge(double normX, double normY) {
  if (customTargetRect_) return std::nullopt;
  const auto chosen =
      edgeCompensator_.evaluate(normX, normY, activeDisplayID_, availableDisplays_, clock_.nowMicros());
  if (chosen) {
    SystemLog::write(SystemLog::Level::info, kLogSubsystem, kLogCategory,
                     "edge compensator switching display " + std::to_string(activeDisplayID_) + " -> " +
                         std::to_string(*chosen));
  }
  return chosen;
}

InputInjector::Point InputInjector::currentPointerOrigin() {
  if (lastPostedPoint_) return *lastPostedPoint_;
  if (const auto cursor = sink_.cursorLocation()) return *cursor;
  return {0, 0};
}

void InputInjector::post(Thing thing, bool down) {
  switch (thing.kind) {
    case Thing::Kind::key: sink_.key(thing.code, down); return;
    case Thing::Kind::modifier: sink_.modifier(thing.asModifier(), down); return;
    case Thing::Kind::button: sink_.button(thing.code, down); return;
  }
}

void InputInjector::hold(const Controller& controller, Device device, Thing thing) {
  if (held_.holds(controller, device, thing)) return;
  const bool first = held_.press(controller, device, thing);
  if (first || thing.kind != Thing::Kind::modifier) post(thing, true);
}

void InputInjector::letGo(const Controller& controller, Device device, Thing thing) {
  if (held_.letGo(controller, device, thing)) post(thing, false);
}

std::set<ModifierKey> InputInjector::modifiersOf(std::uint64_t flags, CommandMapping mapping) {
  std::set<ModifierKey> modifiers;
  if (flags & kFlagShift) modifiers.insert(ModifierKey::shift);
  if (flags & kFlagControl) modifiers.insert(ModifierKey::control);
  if (flags & kFlagOption) modifiers.insert(ModifierKey::option);
  if (flags & kFlagCommand) modifiers.insert(mapping == CommandMapping::control ? ModifierKey::control : ModifierKey::super);
  return modifiers;
}

void InputInjector::syncModifiers(const Controller& controller, std::uint64_t flags) {
  const std::set<ModifierKey> wanted = modifiersOf(flags, commandMapping_);
  // The flags speak for this controller's keyboard alone: a modifier another controller, or its own pad,
  // holds stays down.
  for (const Thing thing : held_.heldBy(controller, Device::keyboard, Thing::Kind::modifier)) {
    if (!wanted.contains(thing.asModifier())) letGo(controller, Device::keyboard, thing);
  }
  for (const ModifierKey modifier : wanted) hold(controller, Device::keyboard, Thing::modifier(modifier));
}

void InputInjector::releaseModifiers() {
  for (const Thing thing : held_.clear(Thing::Kind::modifier)) post(thing, false);
}

void InputInjector::postPointer(const Controller& controller, Point point, std::optional<std::uint64_t> flags) {
  if (flags) syncModifiers(controller, *flags);
  sink_.moveTo(point);
  lastPostedPoint_ = point;
}

void InputInjector::pressButton(const Controller& controller, int number, bool down) {
  if (!down) {
    letGo(controller, Device::pointer, Thing::button(number));
    return;
  }
  // Pressed again without a release between (a lost release): pressed again all the same.
  if (held_.holds(controller, Device::pointer, Thing::button(number))) {
    sink_.button(number, true);
    return;
  }
  hold(controller, Device::pointer, Thing::button(number));
}

void InputInjector::scroll(const Controller& controller, const InputEvent& event) {
  if (event.flags) syncModifiers(controller, *event.flags);
  const auto post = [&](double& carry, std::int32_t pixels, int positiveButton, int negativeButton) {
    carry += pixels;
    const double whole = std::trunc(carry / kScrollPixelsPerClick);
    carry -= whole * kScrollPixelsPerClick;
    // A peer cannot make one event spin the wheel for minutes; what is beyond the bound is dropped.
    const int clicks = static_cast<int>(std::min<double>(std::abs(whole), kMaxWheelClicksPerEvent));
    const int button = whole > 0 ? positiveButton : negativeButton;
    for (int i = 0; i < clicks; ++i) {
      sink_.button(button, true);
      sink_.button(button, false);
    }
  };
  // Positive amounts scroll the content down and right, the wheel turning up and left.
  post(scrollCarryY_, truncatedInt32(event.scrollY), kWheelUp, kWheelDown);
  post(scrollCarryX_, truncatedInt32(event.scrollX), kWheelLeft, kWheelRight);
}

platform::Posting InputInjector::typeKey(std::uint16_t code) {
  // Return or Tab with another controller's Shift or Control held would be another command: the modifiers
  // are let go of for the keystroke and pressed again after it.
  const std::set<ModifierKey> held = held_.modifiersDown();
  for (const ModifierKey modifier : held) sink_.modifier(modifier, false);
  platform::Posting posting = sink_.key(code, true);
  if (posting.wasPosted()) sink_.key(code, false);
  for (const ModifierKey modifier : held) sink_.modifier(modifier, true);
  return posting;
}

InputInjector::Turn InputInjector::typeText(Progress& progress, const std::vector<char32_t>& ahead) {
  // Modifiers another controller holds stay held: the sink lets go of them around each character it types.
  const std::size_t end = std::min(progress.keystrokes_.size(), progress.next_ + kKeystrokesPerTurn);
  // Keys are made ready for the characters of this turn and well beyond, the controller's next events'
  // among them when this one ends soon, so one change of the keyboard serves many characters.
  constexpr std::size_t kExpected = 64;
  std::vector<char32_t> upcoming;
  for (std::size_t i = progress.next_; i < progress.keystrokes_.size() && upcoming.size() < kExpected; ++i) {
    if (!progress.keystrokes_[i].key) upcoming.push_back(progress.keystrokes_[i].character);
  }
  for (std::size_t i = 0; i < ahead.size() && upcoming.size() < kExpected; ++i) upcoming.push_back(ahead[i]);
  sink_.expectCharacters(upcoming, progress.typist_);
  for (; progress.next_ < end; ++progress.next_) {
    const Keystroke& stroke = progress.keystrokes_[progress.next_];
    const platform::Posting posting = stroke.key ? typeKey(*stroke.key) : sink_.typeCodePoint(stroke.character);
    if (posting.outcome == platform::Posting::Outcome::later) return Turn::waitUntil(posting.retryAt);
  }
  return progress.next_ < progress.keystrokes_.size() ? Turn::notFinished() : Turn::finished();
}

std::vector<char32_t> InputInjector::charactersTyped(const InputEvent& event, std::size_t limit) {
  std::vector<char32_t> result;
  if (!event.text || limit == 0) return result;
  if (event.kind == InputEvent::Kind::text) {
    for (const Keystroke& stroke : keystrokes(event.text->str(), kMaxTextCodePoints)) {
      if (result.size() >= limit) break;
      if (!stroke.key) result.push_back(stroke.character);
    }
  } else if (event.kind == InputEvent::Kind::keyDown && !(event.flags.value_or(0) & (kFlagControl | kFlagCommand))) {
    const auto chars = codePoints(event.text->str(), 2);
    if (chars.size() == 1 && isPrintable(chars[0])) result.push_back(chars[0]);
  }
  return result;
}

std::uint64_t InputInjector::modifierFlagOfKey(std::uint16_t keyCode) {
  switch (keyCode) {
    case kKeyLeftShift:
    case kKeyRightShift: return kFlagShift;
    case kKeyLeftControl:
    case kKeyRightControl: return kFlagControl;
    case kKeyLeftOption:
    case kKeyRightOption: return kFlagOption;
    case kKeyLeftCommand:
    case kKeyRightCommand: return kFlagCommand;
    default: return 0;
  }
}

std::optional<ModifierKey> InputInjector::modifierForKeyCode(std::uint16_t code, CommandMapping mapping) {
  const std::set<ModifierKey> modifiers = modifiersOf(modifierFlagOfKey(code), mapping);
  if (modifiers.empty()) return std::nullopt;
  return *modifiers.begin();
}

int InputInjector::buttonOf(const InputEvent& event) {
  using Kind = InputEvent::Kind;
  if (event.kind == Kind::penDown || event.kind == Kind::penMove || event.kind == Kind::penUp) {
    return event.isEraser.value_or(false) ? kButtonRight : kButtonLeft;
  }
  const std::int64_t button = event.button.value_or(0);
  return button == 1 ? kButtonRight : (button == 2 ? kButtonMiddle : kButtonLeft);
}

platform::Posting InputInjector::keyEvent(const InputEvent& event, bool down, const Progress& progress,
                                          const std::vector<char32_t>& ahead) {
  if (!event.keyCode) return platform::Posting::noKey();
  const auto code = static_cast<std::uint16_t>(*event.keyCode & kKeyCodeMask);
  const std::uint64_t flags = event.flags.value_or(0);
  const Controller& controller = progress.controller_;
  if (const auto modifier = modifierForKeyCode(code, commandMapping_)) {
    // A modifier key on its own: held like the modifiers of the flags, by the keyboard.
    if (event.flags) syncModifiers(controller, flags);
    if (down) {
      hold(controller, Device::keyboard, Thing::modifier(*modifier));
    } else {
      letGo(controller, Device::keyboard, Thing::modifier(*modifier));
    }
    return platform::Posting::posted();
  }
  if (!down) {
    if (event.flags) syncModifiers(controller, flags);
    letGo(controller, Device::keyboard, Thing::key(code));
    return platform::Posting::posted();
  }
  // Key events carry no text here: a printable character is typed as itself (so the controller's
  // layout wins), unless a shortcut modifier makes it a command.
  if (event.text && !(flags & (kFlagControl | kFlagCommand))) {
    const auto chars = codePoints(event.text->str(), 2);
    if (chars.size() == 1 && isPrintable(chars[0])) {
      // Option is already part of the character. Shift stays held, as on the controller: the sink
      // types the character on the key's shifted level, so applications see both.
      syncModifiers(controller, flags & ~kFlagOption);
      std::vector<char32_t> upcoming{chars[0]};
      upcoming.insert(upcoming.end(), ahead.begin(), ahead.end());
      sink_.expectCharacters(upcoming, progress.typist_);
      return sink_.typeCodePoint(chars[0]);
    }
  }
  if (event.flags) syncModifiers(controller, flags);
  // Posted again while held: the key repeats.
  const platform::Posting posting = sink_.key(code, true);
  if (posting.wasPosted()) held_.press(controller, Device::keyboard, Thing::key(code));
  return posting;
}

void InputInjector::handle(const InputEvent& event, const Controller& controller) {
  Progress progress(controller);
  for (;;) {
    const Turn turn = handle(event, progress);
    if (turn.left == Turn::Left::nothing) return;
    if (turn.left == Turn::Left::later) {
      std::unique_lock lock(mutex_);
      inputStopped_.wait_until(lock, turn.at, [&] { return inputStops_ != progress.stops_; });
    }
  }
}

InputInjector::Turn InputInjector::handle(const InputEvent& event, Progress& progress,
                                          const std::vector<char32_t>& ahead) {
  using Kind = InputEvent::Kind;
  if (!progress.begun_) {
    bool activated = false;
    {
      std::lock_guard guard(mutex_);
      if (isViewOnly_ || windowInputSuspended_) return Turn::finished();
      progress.begun_ = true;
      progress.typist_ = nextTypist_++;
      progress.stops_ = inputStops_;
      if (customTargetRect_ && customTargetPID_ && (event.kind == Kind::mouseDown || event.kind == Kind::penDown)) {
        const auto front = sink_.frontmostProcessID();
        activated = (!front || *front != *customTargetPID_) && sink_.activateProcess(*customTargetPID_);
      }
    }
    // The app needs a moment to come forward before the click lands. Waited outside the lock, so other
    // events (another controller's, a release of everything) are not held behind it.
    if (activated) sleep(kActivationWait);
  }

  std::optional<std::uint32_t> switchTo;
  Turn turn;
  const Controller& controller = progress.controller_;
  {
    std::unique_lock lock(mutex_);
    // Input stopped being allowed since the event began (perhaps during the wait): the rest is dropped.
    if (isViewOnly_ || windowInputSuspended_ || inputStops_ != progress.stops_) return Turn::finished();
    const int rawButton = static_cast<int>(std::clamp<std::int64_t>(event.button.value_or(0), INT32_MIN, INT32_MAX));

    switch (event.kind) {
      case Kind::mouseMove: {
        const auto x = finite(event.x);
        const auto y = finite(event.y);
        if (x && y) switchTo = checkMultiScreenEdge(*x, *y);
        if (const auto point = absolutePoint(event.x, event.y, event.screenID)) {
          postPointer(controller, *point, event.flags);
        }
        break;
      }
      case Kind::mouseDown:
      case Kind::mouseUp: {
        auto point = absolutePoint(event.x, event.y, event.screenID);
        if (!point) point = lastPostedPoint_;
        if (!point) break;
        if (event.kind == Kind::mouseDown) {
          const double now = static_cast<double>(clock_.nowMicros()) / 1e6;
          clickTracker_.registerDown(rawButton, *point, now, sink_.doubleClickInterval().count(), kClickSlopPoints);
        }
        postPointer(controller, *point, event.flags);
        pressButton(controller, buttonOf(event), event.kind == Kind::mouseDown);
        break;
      }
      case Kind::mouseDrag:
        // The desktop turns motion with a held button into a drag by itself.
        if (const auto point = absolutePoint(event.x, event.y, event.screenID)) {
          postPointer(controller, *point, event.flags);
        }
        break;
      case Kind::mouseMoveRelative: {
        const Point origin = currentPointerOrigin();
        Point point{origin.x + finite(event.deltaX).value_or(0), origin.y + finite(event.deltaY).value_or(0)};
        if (customTargetRect_ && !customTargetRect_->empty()) point = clamp(point, *customTargetRect_);
        postPointer(controller, point, event.flags);
        break;
      }
      case Kind::scroll:
        scroll(controller, event);
        break;
      case Kind::keyDown:
        if (const platform::Posting posting = keyEvent(event, true, progress, ahead);
            posting.outcome == platform::Posting::Outcome::later) {
          turn = Turn::waitUntil(posting.retryAt);
        }
        break;
      case Kind::keyUp:
        keyEvent(event, false, progress, ahead);
        break;
      case Kind::flagsChanged:
        // The flags say which modifiers are down after the change.
        if (event.keyCode && event.flags) syncModifiers(controller, *event.flags);
        break;
      case Kind::text:
        if (!event.text || event.text->empty()) break;
        if (progress.keystrokes_.empty() && progress.next_ == 0) {
          progress.keystrokes_ = keystrokes(event.text->str(), kMaxTextCodePoints);
        }
        turn = typeText(progress, ahead);
        break;
      case Kind::penDown:
      case Kind::penMove:
      case Kind::penUp: {
        // Pressure, tilt and rotation have no equivalent in core pointer events: only the stroke is kept.
        auto point = absolutePoint(event.x, event.y, event.screenID);
        if (!point) point = lastPostedPoint_;
        if (!point) break;
        postPointer(controller, *point, event.flags);
        if (event.kind == Kind::penDown) pressButton(controller, buttonOf(event), true);
        if (event.kind == Kind::penUp) pressButton(controller, buttonOf(event), false);
        break;
      }
    }
  }
  if (switchTo && onAutoSwitchDisplay) onAutoSwitchDisplay(*switchTo);
  // A typist whose event is over waits for no keys any more.
  if (turn.left == Turn::Left::nothing && (event.kind == Kind::text || event.kind == Kind::keyDown)) {
    sink_.expectCharacters({}, progress.typist_);
  }
  return turn;
}

namespace {

// The pad's buttons and what each holds down.
struct PadButton {
  GamepadButtons button;
  HeldInput::Thing thing;
};
const std::vector<PadButton>& padButtons() {
  using Thing = HeldInput::Thing;
  static const std::vector<PadButton> table = {
      {GamepadButtons::a, Thing::key(kKeySpace)},
      {GamepadButtons::b, Thing::key(kKeyEscape)},
      {GamepadButtons::x, Thing::key(kKeyR)},
      {GamepadButtons::y, Thing::key(kKeyE)},
      {GamepadButtons::leftShoulder, Thing::key(kKeyQ)},
      {GamepadButtons::rightShoulder, Thing::key(kKeyF)},
      // The left stick pressed in is the left Shift key: the same Shift as a keyboard's.
      {GamepadButtons::leftThumb, Thing::modifier(ModifierKey::shift)},
      {GamepadButtons::menu, Thing::key(kKeyTab)},
      {GamepadButtons::dpadUp, Thing::key(kKeyUp)},
      {GamepadButtons::dpadDown, Thing::key(kKeyDown)},
      {GamepadButtons::dpadLeft, Thing::key(kKeyLeft)},
      {GamepadButtons::dpadRight, Thing::key(kKeyRight)},
  };
  return table;
}

// The left stick's directions and the keys they hold.
struct StickDirection {
  float GamepadState::*axis;
  float sign;
  HeldInput::Thing thing;
};
const std::vector<StickDirection>& stickDirections() {
  using Thing = HeldInput::Thing;
  static const std::vector<StickDirection> table = {
      {&GamepadState::leftThumbY, 1, Thing::key(kKeyW)},
      {&GamepadState::leftThumbY, -1, Thing::key(kKeyS)},
      {&GamepadState::leftThumbX, -1, Thing::key(kKeyA)},
      {&GamepadState::leftThumbX, 1, Thing::key(kKeyD)},
  };
  return table;
}

// The triggers and the buttons they hold: the right one the left button, the left one the right button.
struct Trigger {
  float GamepadState::*value;
  HeldInput::Thing thing;
};
const std::vector<Trigger>& triggers() {
  using Thing = HeldInput::Thing;
  static const std::vector<Trigger> table = {
      {&GamepadState::rightTrigger, Thing::button(kButtonLeft)},
      {&GamepadState::leftTrigger, Thing::button(kButtonRight)},
  };
  return table;
}

// What a pad's `state` holds down.
std::set<HeldInput::Thing> padHolds(const GamepadState& state) {
  std::set<HeldInput::Thing> holds;
  for (const auto& direction : stickDirections()) {
    if (state.*direction.axis * direction.sign > InputInjector::kStickThreshold) holds.insert(direction.thing);
  }
  const GamepadButtons buttons = state.buttonSet();
  for (const auto& [button, thing] : padButtons()) {
    if (buttons.contains(button)) holds.insert(thing);
  }
  for (const auto& trigger : triggers()) {
    if (state.*trigger.value > InputInjector::kTriggerThreshold) holds.insert(trigger.thing);
  }
  return holds;
}

}  // namespace

HeldInput::Change InputInjector::changeOf(const GamepadState& state) {
  const std::set<Thing> holds = padHolds(state);
  HeldInput::Change change;
  const auto touch = [&](Thing thing) { change.leaves[{Device::gamepad, thing}] = holds.contains(thing); };
  for (const auto& direction : stickDirections()) touch(direction.thing);
  for (const auto& button : padButtons()) touch(button.thing);
  for (const auto& trigger : triggers()) touch(trigger.thing);
  return change;
}

GamepadState InputInjector::onlyLettingGo(GamepadState state, const IsHeld& held) {
  const auto heldByPad = [&](Thing thing) { return held({Device::gamepad, thing}); };
  for (const auto& direction : stickDirections()) {
    if (state.*direction.axis * direction.sign > kStickThreshold && !heldByPad(direction.thing)) state.*direction.axis = 0;
  }
  for (const auto& [button, thing] : padButtons()) {
    if (!heldByPad(thing)) state.buttons &= ~button.rawValue();
  }
  for (const auto& trigger : triggers()) {
    if (state.*trigger.value > kTriggerThreshold && !heldByPad(trigger.thing)) state.*trigger.value = 0;
  }
  state.rightThumbX = 0;
  state.rightThumbY = 0;
  return state;
}

HeldInput::Change InputInjector::changeOf(const InputEvent& event, CommandMapping mapping) {
  using Kind = InputEvent::Kind;
  HeldInput::Change change;
  const bool keyKind = event.kind == Kind::keyDown || event.kind == Kind::keyUp || event.kind == Kind::flagsChanged;
  // The flags make the keyboard's modifiers (for keys and modifier changes only with a key code); a text
  // types with none and changes nothing.
  if (event.flags && event.kind != Kind::text && !(keyKind && !event.keyCode)) {
    const std::set<ModifierKey> down = modifiersOf(*event.flags, mapping);
    for (const ModifierKey modifier : {ModifierKey::shift, ModifierKey::control, ModifierKey::option, ModifierKey::super}) {
      change.leaves[{Device::keyboard, Thing::modifier(modifier)}] = down.contains(modifier);
    }
  }
  // Then the key itself.
  if ((event.kind == Kind::keyDown || event.kind == Kind::keyUp) && event.keyCode) {
    const auto code = static_cast<std::uint16_t>(*event.keyCode & kKeyCodeMask);
    const auto modifier = modifierForKeyCode(code, mapping);
    change.leaves[{Device::keyboard, modifier ? Thing::modifier(*modifier) : Thing::key(code)}] =
        event.kind == Kind::keyDown;
  }
  if (event.kind == Kind::mouseDown || event.kind == Kind::mouseUp || event.kind == Kind::penDown ||
      event.kind == Kind::penUp) {
    change.leaves[{Device::pointer, Thing::button(buttonOf(event))}] =
        event.kind == Kind::mouseDown || event.kind == Kind::penDown;
  }
  return change;
}

InputEvent InputInjector::onlyLettingGo(InputEvent event, const IsHeld& held, CommandMapping mapping) {
  if (!event.flags) return event;
  for (const std::uint64_t flag : {kFlagShift, kFlagControl, kFlagOption, kFlagCommand}) {
    if (!(*event.flags & flag)) continue;
    const ModifierKey modifier = *modifiersOf(flag, mapping).begin();
    if (!held({Device::keyboard, Thing::modifier(modifier)})) *event.flags &= ~flag;
  }
  return event;
}

void InputInjector::handleGamepad(const GamepadState& state, const Controller& controller) {
  std::lock_guard guard(mutex_);
  if (isViewOnly_ || windowInputSuspended_) return;
  const std::set<Thing> wanted = padHolds(state);
  std::set<Thing> before;
  for (const auto& [device, thing] : held_.heldBy(controller)) {
    if (device == Device::gamepad) before.insert(thing);
  }
  // The keys (and Shift) first: those let go of, then those pressed.
  for (const Thing thing : before) {
    if (thing.kind != Thing::Kind::button && !wanted.contains(thing)) letGo(controller, Device::gamepad, thing);
  }
  for (const Thing thing : wanted) {
    if (thing.kind != Thing::Kind::button && !before.contains(thing)) hold(controller, Device::gamepad, thing);
  }

  if (std::abs(state.rightThumbX) > kRightStickDeadZone || std::abs(state.rightThumbY) > kRightStickDeadZone) {
    const Point origin = currentPointerOrigin();
    postPointer(controller,
                {origin.x + state.rightThumbX * kRightStickPointsPerTick,
                 origin.y - state.rightThumbY * kRightStickPointsPerTick},
                std::nullopt);
  }
  // The triggers click where the pointer is.
  for (const auto& trigger : triggers()) {
    const bool pressed = wanted.contains(trigger.thing);
    if (pressed == before.contains(trigger.thing)) continue;
    postPointer(controller, currentPointerOrigin(), std::nullopt);
    if (pressed) {
      hold(controller, Device::gamepad, trigger.thing);
    } else {
      letGo(controller, Device::gamepad, trigger.thing);
    }
  }
}

void InputInjector::release(const Controller& controller) {
  std::lock_guard guard(mutex_);
  // What another controller still holds stays down: only the last hand on a key lets it up.
  for (const Thing thing : held_.remove(controller)) post(thing, false);
}

void InputInjector::releaseAll() {
  std::lock_guard guard(mutex_);
  // Everything a controller pressed and never let go (it left mid-drag or between key-down and key-up) is
  // released, so nothing stays stuck for the local user.
  for (const Thing thing : held_.clear()) post(thing, false);
  scrollCarryX_ = 0;
  scrollCarryY_ = 0;
  lastPostedPoint_.reset();
}

// MARK: System commands

void InputInjector::setSystemControls(SystemControls controls) {
  std::lock_guard guard(mutex_);
  systemControls_ = std::move(controls);
}

void InputInjector::postShortcut(const SystemShortcut& shortcut) {
  std::lock_guard guard(mutex_);
  releaseModifiers();
  shortcut.post(sink_);
}

void InputInjector::toggleHardwareCapsLock(const std::shared_ptr<platform::PowerControl>& desktop) {
  if (desktop && desktop->toggleCapsLock()) return;
  postShortcut({{}, SystemShortcuts::keyCapsLock});
}

void InputInjector::execute(const SystemCommand& command) {
  SystemControls controls;
  {
    std::lock_guard guard(mutex_);
    if (isViewOnly_) return;
    controls = systemControls_;
  }
  using Action = SystemCommand::Action;
  switch (command.action) {
    case Action::lockScreen:
      if (controls.screenLock) {
        controls.screenLock->lockNow();
      } else {
        postShortcut(controls.shortcuts.lockScreen);
      }
      return;
    case Action::toggleCapsLock:
      toggleHardwareCapsLock(controls.desktop);
      return;
    case Action::missionControl:
      postShortcut(controls.shortcuts.missionControl);
      return;
    case Action::showDesktop:
      if (controls.desktop) controls.desktop->toggleShowingDesktop();
      return;
    case Action::appSwitcher:
      postShortcut(controls.shortcuts.appSwitcher);
      return;
    case Action::spotlight:
      postShortcut(controls.shortcuts.spotlight);
      return;
    case Action::wakeDisplay:
      if (controls.power) controls.power->wakeDisplay();
      return;
    case Action::sleep:
      if (controls.power) controls.power->sleepSystem();
      return;
    case Action::reboot:
      if (controls.power) controls.power->rebootSystem();
      return;
    case Action::shutdown:
      if (controls.power) controls.power->shutdownSystem();
      return;
  }
}

}  // namespace kelvarin
