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
  std::lock_guard guard(mutex_);
  isViewOnly_ = value;
  if (value) stopWaitingInput();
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

bool InputInjector::modifierHeld(ModifierKey modifier) const {
  return std::any_of(holdings_.begin(), holdings_.end(),
                     [&](const auto& entry) { return entry.second.modifiers.contains(modifier); });
}

bool InputInjector::keyHeld(std::uint16_t code) const {
  return std::any_of(holdings_.begin(), holdings_.end(), [&](const auto& entry) {
    return entry.second.keys.contains(code) || entry.second.gamepadKeys.contains(code);
  });
}

bool InputInjector::buttonHeld(int number) const {
  return std::any_of(holdings_.begin(), holdings_.end(), [&](const auto& entry) {
    const Holding& holding = entry.second;
    return holding.buttons.contains(number) || (number == kButtonLeft && holding.gamepadLeftMouseDown) ||
           (number == kButtonRight && holding.gamepadRightMouseDown);
  });
}

std::set<ModifierKey> InputInjector::modifiersDown() const {
  std::set<ModifierKey> down;
  for (const auto& [controller, holding] : holdings_) down.insert(holding.modifiers.begin(), holding.modifiers.end());
  return down;
}

void InputInjector::letGoOfKey(std::uint16_t code) {
  if (!keyHeld(code)) sink_.key(code, false);
}

void InputInjector::letGoOfButton(int number) {
  if (!buttonHeld(number)) sink_.button(number, false);
}

void InputInjector::syncModifiers(const Controller& controller, std::uint64_t flags) {
  const ModifierKey command = commandMapping_ == CommandMapping::control ? ModifierKey::control : ModifierKey::super;
  std::set<ModifierKey> wanted;
  if (flags & kFlagShift) wanted.insert(ModifierKey::shift);
  if (flags & kFlagControl) wanted.insert(ModifierKey::control);
  if (flags & kFlagOption) wanted.insert(ModifierKey::option);
  if (flags & kFlagCommand) wanted.insert(command);
  // The flags speak for this controller's keyboard alone: a modifier another controller holds stays down.
  std::set<ModifierKey>& mine = holdings_[controller].modifiers;
  for (auto it = mine.begin(); it != mine.end();) {
    if (wanted.contains(*it)) {
      ++it;
      continue;
    }
    const ModifierKey key = *it;
    it = mine.erase(it);
    if (!modifierHeld(key)) sink_.modifier(key, false);
  }
  for (const ModifierKey key : wanted) {
    if (mine.contains(key)) continue;
    const bool down = modifierHeld(key);
    mine.insert(key);
    if (!down) sink_.modifier(key, true);
  }
}

void InputInjector::releaseModifiers() {
  for (const ModifierKey key : modifiersDown()) sink_.modifier(key, false);
  for (auto& [controller, holding] : holdings_) holding.modifiers.clear();
}

void InputInjector::postPointer(const Controller& controller, Point point, std::optional<std::uint64_t> flags) {
  if (flags) syncModifiers(controller, *flags);
  sink_.moveTo(point);
  lastPostedPoint_ = point;
}

void InputInjector::pressButton(const Controller& controller, int number, bool down) {
  if (down) {
    sink_.button(number, true);
    holdings_[controller].buttons.insert(number);
    return;
  }
  const auto holding = holdings_.find(controller);
  if (holding != holdings_.end() && holding->second.buttons.erase(number) > 0) letGoOfButton(number);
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
  const std::set<ModifierKey> held = modifiersDown();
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

std::optional<ModifierKey> InputInjector::modifierForKeyCode(std::uint16_t code) const {
  switch (modifierFlagOfKey(code)) {
    case kFlagShift: return ModifierKey::shift;
    case kFlagControl: return ModifierKey::control;
    case kFlagOption: return ModifierKey::option;
    case kFlagCommand: return commandMapping_ == CommandMapping::control ? ModifierKey::control : ModifierKey::super;
    default: return std::nullopt;
  }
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
  if (const auto modifier = modifierForKeyCode(code)) {
    // A modifier key on its own: tracked with the other modifiers so flags and the releases see it.
    if (event.flags) syncModifiers(controller, flags);
    std::set<ModifierKey>& mine = holdings_[controller].modifiers;
    const bool held = mine.contains(*modifier);
    if (down && !held) {
      const bool othersHold = modifierHeld(*modifier);
      mine.insert(*modifier);
      if (!othersHold) sink_.modifier(*modifier, true);
    } else if (!down && held) {
      mine.erase(*modifier);
      if (!modifierHeld(*modifier)) sink_.modifier(*modifier, false);
    }
    return platform::Posting::posted();
  }
  if (!down) {
    if (event.flags) syncModifiers(controller, flags);
    if (holdings_[controller].keys.erase(code) > 0) letGoOfKey(code);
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
  const platform::Posting posting = sink_.key(code, true);
  if (posting.wasPosted()) holdings_[controller].keys.insert(code);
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

void InputInjector::handleGamepad(const GamepadState& state, const Controller& controller) {
  std::lock_guard guard(mutex_);
  if (isViewOnly_ || windowInputSuspended_) return;
  const GamepadButtons buttons = state.buttonSet();
  std::set<std::uint16_t> wanted;
  if (state.leftThumbY > kStickThreshold) wanted.insert(kKeyW);
  if (state.leftThumbY < -kStickThreshold) wanted.insert(kKeyS);
  if (state.leftThumbX < -kStickThreshold) wanted.insert(kKeyA);
  if (state.leftThumbX > kStickThreshold) wanted.insert(kKeyD);
  const std::pair<GamepadButtons, std::uint16_t> table[] = {
      {GamepadButtons::a, kKeySpace},           {GamepadButtons::b, kKeyEscape},
      {GamepadButtons::x, kKeyR},               {GamepadButtons::y, kKeyE},
      {GamepadButtons::leftShoulder, kKeyQ},    {GamepadButtons::rightShoulder, kKeyF},
      {GamepadButtons::leftThumb, kKeyLeftShift}, {GamepadButtons::menu, kKeyTab},
      {GamepadButtons::dpadUp, kKeyUp},         {GamepadButtons::dpadDown, kKeyDown},
      {GamepadButtons::dpadLeft, kKeyLeft},     {GamepadButtons::dpadRight, kKeyRight},
  };
  for (const auto& [button, key] : table) {
    if (buttons.contains(button)) wanted.insert(key);
  }
  Holding& mine = holdings_[controller];
  const std::set<std::uint16_t> before = std::exchange(mine.gamepadKeys, wanted);
  for (const std::uint16_t key : before) {
    if (!wanted.contains(key)) letGoOfKey(key);
  }
  for (const std::uint16_t key : wanted) {
    if (!before.contains(key)) sink_.key(key, true);
  }

  if (std::abs(state.rightThumbX) > kRightStickDeadZone || std::abs(state.rightThumbY) > kRightStickDeadZone) {
    const Point origin = currentPointerOrigin();
    postPointer(controller,
                {origin.x + state.rightThumbX * kRightStickPointsPerTick,
                 origin.y - state.rightThumbY * kRightStickPointsPerTick},
                std::nullopt);
  }
  const auto trigger = [&](bool pressed, bool& held, int button) {
    if (pressed == held) return;
    held = pressed;
    postPointer(controller, currentPointerOrigin(), std::nullopt);
    if (pressed) {
      sink_.button(button, true);
    } else {
      letGoOfButton(button);
    }
  };
  trigger(state.rightTrigger > kTriggerThreshold, mine.gamepadLeftMouseDown, kButtonLeft);
  trigger(state.leftTrigger > kTriggerThreshold, mine.gamepadRightMouseDown, kButtonRight);
}

void InputInjector::release(const Controller& controller) {
  std::lock_guard guard(mutex_);
  const auto found = holdings_.find(controller);
  if (found == holdings_.end()) return;
  const Holding gone = std::move(found->second);
  holdings_.erase(found);
  // What another controller still holds stays down: only the last hand on a key lets it up.
  for (const std::uint16_t key : gone.keys) letGoOfKey(key);
  for (const std::uint16_t key : gone.gamepadKeys) {
    if (!gone.keys.contains(key)) letGoOfKey(key);
  }
  for (const int button : gone.buttons) letGoOfButton(button);
  if (gone.gamepadLeftMouseDown && !gone.buttons.contains(kButtonLeft)) letGoOfButton(kButtonLeft);
  if (gone.gamepadRightMouseDown && !gone.buttons.contains(kButtonRight)) letGoOfButton(kButtonRight);
  for (const ModifierKey modifier : gone.modifiers) {
    if (!modifierHeld(modifier)) sink_.modifier(modifier, false);
  }
}

void InputInjector::releaseAll() {
  std::lock_guard guard(mutex_);
  std::set<std::uint16_t> gamepadKeys, keys;
  std::set<int> gamepadButtons, buttons;
  for (const auto& [controller, holding] : holdings_) {
    gamepadKeys.insert(holding.gamepadKeys.begin(), holding.gamepadKeys.end());
    if (holding.gamepadLeftMouseDown) gamepadButtons.insert(kButtonLeft);
    if (holding.gamepadRightMouseDown) gamepadButtons.insert(kButtonRight);
    keys.insert(holding.keys.begin(), holding.keys.end());
    buttons.insert(holding.buttons.begin(), holding.buttons.end());
  }
  for (const std::uint16_t key : gamepadKeys) sink_.key(key, false);
  for (const int button : gamepadButtons) sink_.button(button, false);
  // Everything a controller pressed and never let go (it left mid-drag or between key-down and
  // key-up) is released too, so nothing stays stuck for the local user.
  for (const std::uint16_t key : keys) {
    if (!gamepadKeys.contains(key)) sink_.key(key, false);
  }
  for (const int button : buttons) {
    if (!gamepadButtons.contains(button)) sink_.button(button, false);
  }
  releaseModifiers();
  holdings_.clear();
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
