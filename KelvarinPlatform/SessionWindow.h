#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "KelvarinPlatform/RgbaImage.h"
#include "KelvarinPlatform/VideoRenderDevice.h"
#include "KelvarinPlatform/VideoSurface.h"

namespace kelvarin::platform {

// Modifier keys held down, whichever side.
struct KeyModifiers {
  bool shift = false;
  bool control = false;
  bool alt = false;    // Option on a Mac keyboard
  bool super = false;  // Command on a Mac keyboard
  bool capsLock = false;
  bool operator==(const KeyModifiers&) const = default;
};

// One thing the local user did over the session window, as the window system reported it.
struct LocalInputEvent {
  // text: characters typed without a key of their own (an input method's commit, a character no key of the
  // layout has).
  enum class Kind { pointerMoved, buttonDown, buttonUp, wheel, keyDown, keyUp, text, filesDropped };

  Kind kind = Kind::pointerMoved;
  // Pointer position in the view (origin top left) and the view's size, in the same units.
  double x = 0;
  double y = 0;
  double viewWidth = 0;
  double viewHeight = 0;
  // Pointer motion since the previous event, unaccelerated where the system allows.
  double deltaX = 0;
  double deltaY = 0;
  // buttonDown and buttonUp: 1 left, 2 middle, 3 right, higher numbers for further buttons.
  int button = 0;
  // pointerMoved: the buttons held during the motion.
  bool leftHeld = false;
  bool rightHeld = false;
  bool otherHeld = false;
  // wheel: notches (or precise amounts from a touchpad); positive turns away from the user and right.
  double wheelX = 0;
  double wheelY = 0;
  bool preciseWheel = false;
  // keyDown and keyUp: the key's position as a USB HID usage (keyboard page).
  std::uint32_t usage = 0;
  // The character the key gives on the current layout without modifiers (lower case), 0 for none.
  char32_t character = 0;
  bool isRepeat = false;
  // keyDown: the text the key typed, if any (never control characters); text: the characters typed.
  std::string text;
  // Modifiers held once this event has taken effect (a modifier's own key down includes it).
  KeyModifiers modifiers;
  // filesDropped: the paths dropped together.
  std::vector<std::string> paths;
};

// The standard pointer shapes.
enum class SystemCursor { arrow, iBeam, pointingHand, openHand, closedHand, crosshair, resizeLeftRight, resizeUpDown };

// A pointer shape made by a window; released when the last holder lets go.
class Cursor {
 public:
  virtual ~Cursor() = default;
};

struct ScreenRect {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  bool operator==(const ScreenRect&) const = default;
};

// A modal question with two answers.
struct ConfirmationRequest {
  std::string message;
  std::string informativeText;
  std::string confirmButton;
  std::string cancelButton;
};

// The window a client session shows the remote picture in and takes the local user's input from.
// Main thread only; the callbacks run on the main thread.
class SessionWindow {
 public:
  virtual ~SessionWindow() = default;

  // Where the video is drawn, and the device that draws it.
  virtual std::shared_ptr<VideoSurface> videoSurface() const = 0;
  virtual std::shared_ptr<VideoRenderDevice> renderDevice() const = 0;

  virtual void setTitle(const std::string& title) = 0;
  virtual std::string title() const = 0;
  // The area of the window's display (else the primary display) that windows may use, without
  // panels and docks; absent when no display is known.
  virtual std::optional<ScreenRect> usableBounds() const = 0;
  // The whole display the window is on (else the primary display), and its pixels per unit.
  virtual std::optional<ScreenRect> screenBounds() const = 0;
  virtual double backingScaleFactor() const = 0;
  // The size of the content area, in the units of usableBounds.
  virtual void setContentSize(int width, int height) = 0;
  virtual void center() = 0;
  virtual void toggleFullscreen() = 0;
  // Shows the window in front and gives it the keyboard.
  virtual void show() = 0;
  // Takes the window off the screen for good.
  virtual void close() = 0;
  virtual bool hasKeyboardFocus() const = 0;

  // Pointer detached from the local cursor and hidden: motion arrives as deltas.
  virtual void setRelativePointer(bool enabled) = 0;
  // The keyboard grabbed, so shortcuts the desktop would take reach the window.
  virtual void setKeyboardGrab(bool enabled) = 0;
  virtual void setCursorVisible(bool visible) = 0;
  virtual std::shared_ptr<Cursor> makeSystemCursor(SystemCursor kind) = 0;
  // A cursor showing the picture pixel for pixel, with its hot spot (within the picture); null when the
  // window system refuses it. The caller has decided the picture's size.
  virtual std::shared_ptr<Cursor> makeImageCursor(const RgbaImage& picture, int hotSpotX, int hotSpotY) = 0;
  virtual void setCursor(const std::shared_ptr<Cursor>& cursor) = 0;

  // Asks the user; true for the confirming answer. Blocks until answered.
  virtual bool confirm(const ConfirmationRequest& request) = 0;
  // Shows a folder in the desktop's file manager.
  virtual void openFolder(const std::string& path) = 0;

  std::function<void(const LocalInputEvent&)> onInput;
  // A drag of files (their paths) came over the window: true to take it, and the drag's source shows
  // whether a drop would be taken. Files then dropped arrive as input (filesDropped).
  std::function<bool(const std::vector<std::string>& paths)> onFileDragEntered;
  // The drag that was taken left the window, was dropped or ended.
  std::function<void()> onFileDragExited;
  // The user asked the window system to close the window.
  std::function<void()> onCloseRequested;
  // The window was resized or uncovered and wants drawing again.
  std::function<void()> onExposed;
};

}  // namespace kelvarin::platform
