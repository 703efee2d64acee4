/*
 * Translates local window events into InputEvent values for the host, and the host's cursor shapes
 * into the window's cursor. handle sorts events by kind; the emit helpers add modifier flags,
 * where they apply, and the active screen, then call onEvent, while view-only mode holds input
 * back. Keys first pass the close shortcut and the system-command monitor, which may keep them
 * local. In the other direction, a shape is looked up by hash or built, then shown. The cursor's
 * visibility depends on two flags, cursorHidden_ for relative mode and remoteCursorHidden_ for the
 * host, which have to be considered together.
 */
#include "KelvarinClient/RemoteInputView.h"

#include <algorithm>
#include <cmath>
#include <system_error>

#include "KelvarinClient/MacVirtualKeyCodes.h"
#include "KelvarinCore/PngDecoder.h"

namespace kelvarin {

namespace {

using platform::LocalInputEvent;
using Kind = LocalInputEvent::Kind;

// Button numbers on the wire: 0 left, 1 right, 2 any other.
int wireButton(int localButton) {
  // Local button 1 becomes 0 and 3 becomes 1; 2, 8 and the rest all become 2, so the host cannot
  // tell extra buttons apart.
  switch (localButton) {
    case 1: return 0;
    case 3: return 1;
    default: return 2;
  }
}

// The paths of a drag or drop that name something on this machine.
std::vector<std::filesystem::path> existingPaths(const std::vector<std::string>& paths) {
  std::vector<std::filesystem::path> existing;
  for (const std::string& path : paths) {
    std::error_code error;
    // The overload with an error code returns false for a path that cannot be examined, where the
    // other would throw out of the event handler.
    if (std::filesystem::exists(path, error)) existing.emplace_back(path);
  }
  return existing;
}

// Goes by the character, not the key code, and ignores modifiers other than super.
bool isCloseShortcut(const LocalInputEvent& event) {
  return event.modifiers.super && (event.character == U'q' || event.character == U'w');
}

// No value means the hint is unknown here; the shape's own picture is used then.
std::optional<platform::SystemCursor> systemCursorForHint(const std::string& hint) {
  using platform::SystemCursor;
  if (hint == "arrow") return SystemCursor::arrow;
  if (hint == "iBeam") return SystemCursor::iBeam;
  if (hint == "pointingHand") return SystemCursor::pointingHand;
  if (hint == "openHand") return SystemCursor::openHand;
  if (hint == "closedHand") return SystemCursor::closedHand;
  if (hint == "crosshair") return SystemCursor::crosshair;
  if (hint == "resizeLeftRight") return SystemCursor::resizeLeftRight;
  if (hint == "resizeUpDown") return SystemCursor::resizeUpDown;
  return std::nullopt;
}

}  // namespace

RemoteInputView::RemoteInputView(platform::SessionWindow& window) : window_(window) {}

// Undoes only what this view switched on, so the window, which must outlive it, gets its pointer,
// cursor and keyboard back. The window is called directly, not through setRelativePointerMode, so
// onRelativeModeChanged does not fire during destruction.
RemoteInputView::~RemoteInputView() {
  if (relativePointerMode_) window_.setRelativePointer(false);
  if (remoteCursorHidden_ || cursorHidden_) window_.setCursorVisible(true);
  if (captureSystemHotkeys_) window_.setKeyboardGrab(false);
}

std::pair<double, double> RemoteInputView::normalized(const LocalInputEvent& event) {
  // Written as !(size > 0) so that a NaN size is caught along with zero and negative ones before
  // the division.
  if (!(event.viewWidth > 0) || !(event.viewHeight > 0)) return {0, 0};
  return {std::clamp(event.x / event.viewWidth, 0.0, 1.0), std::clamp(event.y / event.viewHeight, 0.0, 1.0)};
}

void RemoteInputView::handle(const LocalInputEvent& event) {
  switch (event.kind) {
    case Kind::pointerMoved: {
      // Only a free pointer hovers: the bar must not come up under a drag heading for the top edge.
      const bool dragging = event.leftHeld || event.rightHeld || event.otherHeld;
      // Reported on each free move, not just on a change, and before the view-only test in
      // emitPointer, so the bar is reachable in a view-only session. y = 56 still counts as near,
      // 57 does not.
      if (onTopEdgeHover && !dragging) onTopEdgeHover(event.y <= topEdgeHoverDistance);
      // With several buttons held, the drag is reported for one: left before right before the
      // others.
      if (event.leftHeld) {
        emitPointer(event, InputEventKind::mouseDrag, 0);
      } else if (event.rightHeld) {
        emitPointer(event, InputEventKind::mouseDrag, 1);
      } else if (event.otherHeld) {
        emitPointer(event, InputEventKind::mouseDrag, 2);
      } else {
        emitPointer(event, InputEventKind::mouseMove, 0);
      }
      break;
    }
    case Kind::buttonDown: {
      const int button = wireButton(event.button);
      // Kept for relative motion, where emitPointer prefers the last pressed button to the one the
      // held flags suggest.
      pressedButton_ = button;
      emitPointer(event, InputEventKind::mouseDown, button);
      break;
    }
    case Kind::buttonUp: {
      const int button = wireButton(event.button);
      // Any release clears it, even with another button still down; relative motion then falls
      // back to the button from the held flags.
      pressedButton_.reset();
      emitPointer(event, InputEventKind::mouseUp, button);
      break;
    }
    case Kind::wheel: {
      if (isViewOnly || !onEvent) break;
      // Two notches up become 2 * 10 = 20 points, while a precise amount of 2 stays 2.
      const double scale = event.preciseWheel ? 1.0 : wheelNotchPoints;
      InputEvent input{.kind = InputEventKind::scroll};
      // A Mac reports a wheel turned to the right as negative horizontal scrolling.
      input.scrollX = event.wheelX == 0 ? 0.0 : -event.wheelX * scale;
      input.scrollY = event.wheelY * scale;
      input.flags = MacVirtualKeyCodes::flags(event.modifiers);
      input.screenID = activeScreenID;
      onEvent(input);
      break;
    }
    case Kind::keyDown: handleKey(event, true); break;
    case Kind::keyUp: handleKey(event, false); break;
    case Kind::text: emitText(event); break;
    case Kind::filesDropped: {
      // The drop ends the drag, so the hover is taken back first, even when the files are then
      // refused.
      if (onDragHoverChanged) onDragHoverChanged(false);
      if (isViewOnly) break;
      const auto existing = existingPaths(event.paths);
      if (!existing.empty() && onFilesDropped) onFilesDropped(existing);
      break;
    }
  }
}

bool RemoteInputView::draggingEntered(const std::vector<std::string>& paths) {
  // A false return refuses the drag, and no hover is reported that would later need clearing.
  if (isViewOnly || existingPaths(paths).empty()) return false;
  if (onDragHoverChanged) onDragHoverChanged(true);
  return true;
}

void RemoteInputView::draggingExited() {
  if (onDragHoverChanged) onDragHoverChanged(false);
}

void RemoteInputView::emitPointer(const LocalInputEvent& event, InputEventKind kind, int button) {
  if (isViewOnly || !onEvent) return;
  InputEvent input;
  input.flags = MacVirtualKeyCodes::flags(event.modifiers);
  input.screenID = activeScreenID;
  // With a free pointer each event carries its place in the view as fractions: x = 480 in a view
  // 1920 wide is sent as 0.25.
  if (!relativePointerMode_) {
    const auto [x, y] = normalized(event);
    input.kind = kind;
    input.x = x;
    input.y = y;
    input.button = button;
  } else if (kind == InputEventKind::mouseDown || kind == InputEventKind::mouseUp) {
    // A captured pointer has no meaningful place in the view, so a click carries just its button.
    input.kind = kind;
    input.button = button;
  } else {
    // Moves and drags share one kind here; only the button field hints at a drag. If left is held
    // and right is pressed after it, the drag branch passes 0 but pressedButton_ holds 1, and 1 is
    // sent.
    input.kind = InputEventKind::mouseMoveRelative;
    input.deltaX = event.deltaX;
    input.deltaY = event.deltaY;
    input.button = pressedButton_.value_or(button);
  }
  onEvent(input);
}

// Does not look at isViewOnly itself; handleKey must have tested it before calling.
void RemoteInputView::emitKey(const LocalInputEvent& event, InputEventKind kind, std::uint16_t keyCode) {
  if (!onEvent) return;
  InputEvent input{.kind = kind};
  input.keyCode = keyCode;
  input.flags = MacVirtualKeyCodes::flags(event.modifiers);
  // Text goes with the press alone, so the release does not repeat the characters.
  if (kind == InputEventKind::keyDown && !event.text.empty()) input.text = event.text;
  input.screenID = activeScreenID;
  onEvent(input);
}

// Serves both the window's text events and presses of keys without a Mac key code. No modifier
// flags are set, as the characters are already final.
void RemoteInputView::emitText(const LocalInputEvent& event) {
  if (isViewOnly || !onEvent || event.text.empty()) return;
  InputEvent input{.kind = InputEventKind::text};
  input.text = event.text;
  input.screenID = activeScreenID;
  onEvent(input);
}

// The order of the tests decides who gets the key: modifiers, then the close shortcut, then keys
// known only by their text, then the monitor, and the host last.
void RemoteInputView::handleKey(const LocalInputEvent& event, bool down) {
  if (MacVirtualKeyCodes::isModifierUsage(event.usage)) {
    handleModifierKey(event, down);
    return;
  }
  const auto keyCode = MacVirtualKeyCodes::forUsage(event.usage);
  // Tested ahead of the key code and view-only checks, so closing works for keys without a code
  // and in view-only sessions. Repeats and releases are swallowed as well, though only the first
  // press runs the callback.
  if (isCloseShortcut(event)) {
    // Quit and close stay local, with or without the shortcut monitor.
    if (down && !event.isRepeat && onCloseShortcut) onCloseShortcut();
    return;
  }
  if (!keyCode) {
    // A key a Mac keyboard lacks still types its characters.
    if (down) emitText(event);
    return;
  }
  if (monitorConsumes(event, down, *keyCode)) return;
  if (isViewOnly) return;
  emitKey(event, down ? InputEventKind::keyDown : InputEventKind::keyUp, *keyCode);
}

void RemoteInputView::handleModifierKey(const LocalInputEvent& event, bool down) {
  if (event.isRepeat) return;
  // Caps Lock changes the flags when pressed; its release changes nothing.
  if (event.usage == 57 && !down) return;
  // Control and Alt together free a captured pointer. This precedes the view-only test so that the
  // way out also works there, and the event that completes the pair is not sent to the host.
  if (relativePointerMode_ && event.modifiers.control && event.modifiers.alt) {
    setRelativePointerMode(false);
    return;
  }
  if (isViewOnly || !onEvent) return;
  // Press and release both leave as flagsChanged without a direction; the flags carry the state of
  // the modifiers.
  InputEvent input{.kind = InputEventKind::flagsChanged};
  input.keyCode = MacVirtualKeyCodes::forUsage(event.usage);
  input.flags = MacVirtualKeyCodes::flags(event.modifiers);
  input.screenID = activeScreenID;
  onEvent(input);
}

bool RemoteInputView::monitorConsumes(const LocalInputEvent& event, bool down, std::uint16_t keyCode) {
  // Without capture, keyboard focus or the right to send input, the event is left to the normal
  // path in handleKey.
  if (!captureSystemHotkeys_ || isViewOnly || !window_.hasKeyboardFocus()) return false;
  const auto& m = event.modifiers;
  // Rules out Shift and Alt but does not demand super or Control, which is why F11 alone matches
  // below.
  const bool onlyCommandOrControl = !m.shift && !m.alt;
  // Returns true for repeats and releases too: the action runs once per press, and the host does
  // not receive the rest of a keystroke whose start was consumed.
  const auto fire = [&](SystemCommandAction action) {
    if (down && !event.isRepeat && onSystemCommand) onSystemCommand(action);
    return true;
  };
  // Super+Tab is consumed here; Super+Shift+Tab fails the test and travels as an ordinary key.
  if (m.super && onlyCommandOrControl && keyCode == MacVirtualKeyCodes::tab) return fire(SystemCommandAction::appSwitcher);
  if (m.super && onlyCommandOrControl && keyCode == MacVirtualKeyCodes::space) {
    return fire(SystemCommandAction::spotlight);
  }
  if (onlyCommandOrControl && keyCode == MacVirtualKeyCodes::f11) return fire(SystemCommandAction::showDesktop);
  if (m.control && onlyCommandOrControl && keyCode == MacVirtualKeyCodes::upArrow) {
    return fire(SystemCommandAction::missionControl);
  }
  // Command-H and Command-M go to the host as keys, which is what the normal path does here.
  return false;
}

void RemoteInputView::setRelativePointerMode(bool on) {
  // A repeated request must not reach the window or the listener again.
  if (on == relativePointerMode_) return;
  relativePointerMode_ = on;
  window_.setRelativePointer(on);
  // One visibility switch serves two reasons to hide: the cursor shows only when neither holds.
  if (on) {
    if (!cursorHidden_ && !remoteCursorHidden_) window_.setCursorVisible(false);
    cursorHidden_ = true;
  } else {
    // If the host has hidden its cursor meanwhile, it stays hidden until a visible shape or a
    // reset arrives.
    if (cursorHidden_ && !remoteCursorHidden_) window_.setCursorVisible(true);
    cursorHidden_ = false;
  }
  // Called last, so a listener that reads relativePointerMode() or switches the mode again finds
  // the flags settled.
  if (onRelativeModeChanged) onRelativeModeChanged(on);
}

void RemoteInputView::setCaptureSystemHotkeys(bool on) {
  if (on == captureSystemHotkeys_) return;
  // Switches two things together: the window's keyboard grab and the shortcut handling in
  // monitorConsumes.
  captureSystemHotkeys_ = on;
  window_.setKeyboardGrab(on);
}

// Made on first use and kept for the life of the view; a null result is not remembered, so the
// next call tries again.
const std::shared_ptr<platform::Cursor>& RemoteInputView::arrowCursor() {
  if (!arrow_) arrow_ = window_.makeSystemCursor(platform::SystemCursor::arrow);
  return arrow_;
}

std::pair<int, int> RemoteInputView::shownCursorSize(double width, double height, int pictureWidth,
                                                     int pictureHeight) {
  // At least 1, so that neither the fallback size nor the limits below can be zero.
  const double pictureW = std::max(pictureWidth, 1);
  const double pictureH = std::max(pictureHeight, 1);
  const bool announced = std::isfinite(width) && std::isfinite(height) && width > 0 && height > 0;
  const double w = announced ? width : pictureW;
  const double h = announced ? height : pictureH;
  // The smallest limit wins. For 512 × 256 announced over a 32 × 32 picture, the limits are
  // 256/512 = 0.5, 4*32/512 = 0.25 and 4*32/256 = 0.5; at 0.25 it is shown as 128 × 64.
  const double scale = std::min({1.0, maxCursorPoints / std::max(w, h), maxCursorEnlargement * pictureW / w,
                                 maxCursorEnlargement * pictureH / h});
  const auto side = [&](double announcedSide) {
    // The lower bound matters for thin shapes: a 1000 × 1 picture scales by 0.256, and its height
    // would round to 0.
    return static_cast<int>(std::clamp(std::round(announcedSide * scale), 1.0, maxCursorPoints));
  };
  return {side(w), side(h)};
}

bool RemoteInputView::showsPicture(const CursorShape& shape) {
  // Must agree with buildCursor on which hints are known; a shape with an unknown hint still
  // counts as one shown from its picture.
  return !shape.isHidden && !(shape.systemHint && systemCursorForHint(shape.systemHint->str()));
}

// Uses nothing but the shape and constants, no member of a view, which is what lets it run off the
// main thread.
std::optional<RemoteInputView::CursorPicture> RemoteInputView::cursorPicture(const CursorShape& shape) {
  if (!shape.pngData || shape.pngData->empty()) return std::nullopt;
  auto decoded = decodePNG(*shape.pngData, maxCursorPictureSide);
  if (!decoded) return std::nullopt;
  const auto [width, height] = shownCursorSize(shape.width, shape.height, decoded->width, decoded->height);
  // The hot spot is in the points of the announced size (or of the picture's own, when none was announced).
  const bool announced = std::isfinite(shape.width) && std::isfinite(shape.height) && shape.width > 0 &&
                         shape.height > 0;
  const double referenceWidth = announced ? shape.width : decoded->width;
  const double referenceHeight = announced ? shape.height : decoded->height;
  const auto hotSpot = [](double at, double reference, int shown) {
    // Converting NaN or infinity to int is undefined, so such a hot spot goes to the edge at 0.
    if (!std::isfinite(at)) return 0;
    // Scales with the picture: 256 of an announced 512, shown at 128, lands on 64. A hot spot at
    // 512 would give 128, one past the last pixel, and is held at 127.
    return static_cast<int>(std::clamp(std::round(at * shown / reference), 0.0, static_cast<double>(shown - 1)));
  };
  CursorPicture picture;
  picture.hotSpotX = hotSpot(shape.hotSpotX, referenceWidth, width);
  picture.hotSpotY = hotSpot(shape.hotSpotY, referenceHeight, height);
  // At an unchanged size the decoded pixels are moved, not copied or resampled.
  picture.image = width == decoded->width && height == decoded->height
                      ? std::move(*decoded)
                      : platform::scaled(*decoded, width, height);
  return picture;
}

// prepared has three states: null means make the picture now, a filled optional is used as it is,
// and an empty one means it could not be made, so decoding is not tried again and null is
// returned.
std::shared_ptr<platform::Cursor> RemoteInputView::buildCursor(const CursorShape& shape,
                                                               const std::optional<CursorPicture>* prepared) {
  if (shape.systemHint) {
    if (const auto system = systemCursorForHint(shape.systemHint->str())) return window_.makeSystemCursor(*system);
  }
  const std::optional<CursorPicture> made = prepared ? std::nullopt : cursorPicture(shape);
  // made is a named local so that this reference has something to bind to until the cursor is
  // built.
  const std::optional<CursorPicture>& picture = prepared ? *prepared : made;
  if (!picture) return nullptr;
  return window_.makeImageCursor(picture->image, picture->hotSpotX, picture->hotSpotY);
}

void RemoteInputView::applyRemoteCursor(const CursorShape& shape) { showRemoteCursor(shape, nullptr); }

void RemoteInputView::applyRemoteCursor(const CursorShape& shape, const std::optional<CursorPicture>& picture) {
  showRemoteCursor(shape, &picture);
}

void RemoteInputView::showRemoteCursor(const CursorShape& shape, const std::optional<CursorPicture>* prepared) {
  // With local rendering off nothing changes, not even the record of whether the host hides its
  // cursor.
  if (!localCursorRenderingEnabled) return;
  if (shape.isHidden) {
    // The window is told only on the change from visible to hidden; the flag is set after the test
    // that reads it.
    if (!remoteCursorHidden_ && !cursorHidden_) window_.setCursorVisible(false);
    remoteCursorHidden_ = true;
    return;
  }
  if (remoteCursorHidden_) {
    // Relative mode keeps its own hide.
    if (!cursorHidden_) window_.setCursorVisible(true);
    remoteCursorHidden_ = false;
  }
  std::shared_ptr<platform::Cursor> cursor;
  // The hash alone identifies a shape: on a hit, the hint, the picture and anything prepared are
  // ignored.
  if (const auto cached = cursorCache_.find(shape.hash.str()); cached != cursorCache_.end()) {
    cursor = cached->second;
  } else if ((cursor = buildCursor(shape, prepared))) {
    // A full cache is emptied whole before the 33rd entry goes in. The cursor in use survives
    // through the shared pointer in activeRemoteCursor_.
    if (cursorCache_.size() >= cursorCacheCapacity) cursorCache_.clear();
    cursorCache_[shape.hash.str()] = cursor;
  } else {
    // The fallback arrow is not cached under the hash, so the same shape is tried again when it
    // next arrives.
    cursor = arrowCursor();
  }
  activeRemoteCursor_ = cursor;
  if (!relativePointerMode_) window_.setCursor(cursor);
}

// Drops the host's shape and its hide, but not relative mode's own hide; the cache stays for
// shapes that come back.
void RemoteInputView::resetRemoteCursor() {
  activeRemoteCursor_.reset();
  if (remoteCursorHidden_) {
    if (!cursorHidden_) window_.setCursorVisible(true);
    remoteCursorHidden_ = false;
  }
  window_.setCursor(arrowCursor());
}

}  // namespace kelvarin
