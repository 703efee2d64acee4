#pragma once

#include <X11/Xlib.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/Xrender.h>

#include <cstdint>
#include <map>
#include <set>
#include <vector>

namespace kelvarin::platform {

class X11Connection;

// The property a window's owner sets (CARDINAL 1) to keep the window out of every capture.
inline constexpr const char* kNoCaptureProperty = "_KELVARIN_NO_CAPTURE";

// Builds the picture of the screen as it would look without the windows marked not-for-capture (the
// privacy curtain): while such a window is mapped, the root's children are redirected (automatic, so the
// server still draws the screen, and each window keeps its own contents where it is covered) and a frame is
// composed bottom to top from the root background and every other mapped window. Under a marked window the
// root reports no damage, so while composing each top-level is watched with a damage object of its own.
// Works on the capture stream's connection and thread.
class X11CurtainComposer {
 public:
  explicit X11CurtainComposer(X11Connection& connection);
  ~X11CurtainComposer();
  X11CurtainComposer(const X11CurtainComposer&) = delete;
  X11CurtainComposer& operator=(const X11CurtainComposer&) = delete;

  // Watches the root's children; false when the server lacks Composite 0.2, XRender or XDamage (marked
  // windows then stay as the screen shows them).
  bool start();

  struct EventResult {
    bool consumed = false;  // the event was one of the composer's own
    bool changed = false;   // the composed picture may have changed inside the given rectangle
  };
  // Offers one event read from the connection; the rectangle is the captured part of the root.
  EventResult handleEvent(const XEvent& event, int x, int y, int width, int height);

  // Whether a marked window is mapped, so frames must be composed.
  bool composing() const { return redirected_; }
  bool isMarked(std::uint32_t window) const { return marked_.count(window) != 0; }

  // Composes the root rectangle without the marked windows; the drawable to read it from (its origin is the
  // rectangle's corner), or None when it could not be made.
  Drawable compose(int x, int y, int width, int height);

 private:
  struct TopLevel {
    Window window = None;
    int x = 0, y = 0, width = 0, height = 0;  // the inside, in root coordinates
    Picture picture = None;                    // of the window, including its children
    bool hasAlpha = false;
  };

  void refresh();
  void stopComposing();
  void releaseTopLevels();
  bool ensureTarget(int width, int height);
  void fillBackground(int x, int y, int width, int height);

  X11Connection& connection_;
  bool available_ = false;
  int damageEventBase_ = 0;
  Atom noCapture_ = None;
  bool redirected_ = false;
  std::set<std::uint32_t> marked_;
  std::vector<TopLevel> topLevels_;      // bottom to top, marked windows left out
  std::map<Window, Damage> damages_;     // one per top-level while composing
  Pixmap target_ = None;
  Picture targetPicture_ = None;
  int targetWidth_ = 0, targetHeight_ = 0;
};

}  // namespace kelvarin::platform
