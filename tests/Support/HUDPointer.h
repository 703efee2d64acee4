#pragma once

// A user's pointer on a session window of this process (SDL on an Xvfb desktop, the HUD over its picture),
// moved and pressed through XTest. Each motion, press and release returns once SDL has read it and handed it
// to the window, and the HUD has drawn what it did: a control found then is where it stays, and a click has
// acted, however long a busy machine takes over it.
//
// Include after every header that includes GoogleTest or the project's own: Xlib defines None and Bool.

#include <gtest/gtest.h>

#include <SDL.h>
#include <SDL_syswm.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "KelvarinClient/HUDWiring.h"
#include "KelvarinCore/UIHitMap.h"
#include "KelvarinPlatform/Linux/SDLEventLoop.h"

namespace kelvarin::testing {

class HUDPointer {
 public:
  // `hud` is the HUD wired over `window`'s picture; every wait gives up after `limit`.
  HUDPointer(Display* x, SDL_Window* window, platform::SDLEventLoop& loop, const HUDHost& hud,
             std::chrono::milliseconds limit)
      : x_(x), window_(window), loop_(loop), hud_(hud), limit_(limit) {}

  // Runs the loop until `condition` holds and the HUD has drawn everything it was handed; whether it did
  // within the limit (a failure names `what` when not).
  bool settle(const std::function<bool()>& condition = [] { return true; }, const std::string& what = "the HUD") {
    return settleWithin(condition, limit_, &what);
  }

  // Puts the pointer at a point of the window (window pixels).
  bool moveTo(double windowX, double windowY) {
    SDL_SysWMinfo info;
    SDL_VERSION(&info.version);
    if (SDL_GetWindowWMInfo(window_, &info) != SDL_TRUE) return false;
    const int targetX = static_cast<int>(windowX);
    const int targetY = static_cast<int>(windowY);
    int rootX = 0, rootY = 0;
    ::Window child = 0;
    XTranslateCoordinates(x_, info.info.x11.window, DefaultRootWindow(x_), targetX, targetY, &rootX, &rootY, &child);
    XTestFakeMotionEvent(x_, -1, rootX, rootY, CurrentTime);
    XSync(x_, False);
    // SDL keeps where the pointer is as it reads the motion (a pointer already there brings none).
    int atX = 0, atY = 0;
    const bool moved = settle(
        [&] {
          SDL_GetMouseState(&atX, &atY);
          return atX == targetX && atY == targetY;
        },
        "the pointer to " + std::to_string(targetX) + "," + std::to_string(targetY));
    if (!moved) ADD_FAILURE() << "SDL has the pointer at " << atX << "," << atY;
    return moved;
  }

  // The primary button down, or up.
  bool button(bool down) {
    XTestFakeButtonEvent(x_, 1, down ? True : False, CurrentTime);
    XSync(x_, False);
    return settle([&] { return ((SDL_GetMouseState(nullptr, nullptr) & SDL_BUTTON_LMASK) != 0) == down; },
                  down ? "the press" : "the release");
  }

  bool click(double windowX, double windowY) { return moveTo(windowX, windowY) && button(true) && button(false); }

  // Clicks the HUD's control `id` until `acted` holds. Should the control move between the aim and the press
  // (a busy machine drawing the bar as it slides in), the click misses, as a user's would, and is aimed
  // again. A click whose control was still under the pointer after it is not made again: what it does is
  // waited for.
  bool clickControl(const std::string& id, const std::function<bool()>& acted) {
    constexpr int kAttempts = 5;
    // How long a click that may have missed is given to show what it did before it is made again.
    constexpr std::chrono::seconds kMissedAfter{3};
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
      std::optional<ui::HitMap::Entry> aimed;
      if (!settle([&] { return (aimed = hudHitMap(hud_).control(id)).has_value(); }, "the control " + id)) return false;
      const float x = aimed->rect.midX();
      const float y = aimed->rect.midY();
      if (!moveTo(x, y)) return false;
      if (!under(id, x, y)) continue;  // it moved before the press
      if (!button(true) || !button(false)) return false;
      if (under(id, x, y)) return settle(acted, "what clicking " + id + " does");
      // It moved while pressed: the press or the release may have missed it.
      if (settleWithin(acted, kMissedAfter, nullptr)) return true;
    }
    ADD_FAILURE() << id << " moved away from " << kAttempts << " clicks";
    return false;
  }

 private:
  bool settleWithin(const std::function<bool()>& condition, std::chrono::milliseconds limit, const std::string* what) {
    const char* waitingFor = "";
    const bool settled = loop_.runUntil(
        [&] {
          waitingFor = !condition()             ? "the event"
                       : !noPointerEventWaits() ? "SDL to hand on its pointer events"
                       : !hudSettled(hud_)      ? "the HUD to settle"
                                                : nullptr;
          return waitingFor == nullptr;
        },
        limit);
    if (!settled && what) ADD_FAILURE() << *what << ": still waiting for " << waitingFor << " after " << limit.count() << " ms";
    return settled;
  }

  // Whether the HUD's last frame drew the control `id` under the point.
  bool under(const std::string& id, float windowX, float windowY) const {
    const auto control = hudHitMap(hud_).control(id);
    return control && control->rect.contains(windowX, windowY);
  }

  // No pointer event waits in SDL's queue for the window: what SDL read has been handed on.
  static bool noPointerEventWaits() {
    return SDL_PeepEvents(nullptr, 0, SDL_PEEKEVENT, SDL_MOUSEMOTION, SDL_MOUSEWHEEL) == 0;
  }

  Display* x_;
  SDL_Window* window_;
  platform::SDLEventLoop& loop_;
  const HUDHost& hud_;
  std::chrono::milliseconds limit_;
};

}  // namespace kelvarin::testing
