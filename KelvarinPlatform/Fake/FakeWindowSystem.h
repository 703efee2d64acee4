/*
 * Keeps a desktop's windows, pointer and displays in memory, so window management code can be
 * tested without a display server. The code under test makes requests, which are logged as text
 * and applied at once to the same fields the queries read; the test sets those fields up and
 * collects the log with take(). The order of `list` is the stacking order, with the front window
 * first. One mutex covers the requests and most queries, and it is not recursive, so helpers whose
 * names end in Locked expect it to be held already.
 */
#pragma once

#include <algorithm>
#include <array>
#include <cstdio>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "KelvarinPlatform/WindowSystem.h"

namespace kelvarin::platform {

// An in-memory desktop. Requests take effect at once, as a window manager that never lags; a window's
// `minimumSize` is honoured as a real manager honours size hints. Every request is recorded, one line
// each: "move 7 10,20 300x200", "activate 7", "raise 7", "minimize 7 on", "fullscreen 7 off", "close 7",
// "warp 10,20".
class FakeWindowSystem final : public WindowSystem {
 public:
  struct MinimumSize {
    double width = 0;
    double height = 0;
  };

  bool isAvailable() override { return available; }
  bool namesThisDisplay(const std::string& name) override { return name == displayName; }
  std::optional<std::vector<WindowInfo>> windows() override {
    std::lock_guard guard(mutex_);
    // No value means the list could not be read, which differs from an empty desktop.
    if (!listReadable) return std::nullopt;
    return list;
  }
  std::optional<WindowInfo> window(WindowID id) override {
    std::lock_guard guard(mutex_);
    const auto* found = findLocked(id);
    if (!found) return std::nullopt;
    return *found;
  }
  std::optional<WindowID> activeWindow() override {
    std::lock_guard guard(mutex_);
    return active;
  }
  std::vector<WindowDisplay> displays() override {
    // Called before the mutex is taken, so the source may itself query this object without
    // deadlock.
    if (displaySource) return displaySource();
    std::lock_guard guard(mutex_);
    return displayList;
  }
  void moveResize(WindowID id, const InputRect& frame) override {
    std::lock_guard guard(mutex_);
    // Logs the frame as requested, before limits apply. With a minimum of 300x200, a request for
    // 100x250 is logged as 100x250 but gives the window 300x250.
    recordLocked("move " + std::to_string(id) + " " + number(frame.x) + "," + number(frame.y) + " " +
                 number(frame.width) + "x" + number(frame.height));
    if (auto* found = findLocked(id); found && !frozen.count(id)) {
      InputRect next = frame;
      if (const auto minimum = minimumSizes.find(id); minimum != minimumSizes.end()) {
        next.width = std::max(next.width, minimum->second.width);
        next.height = std::max(next.height, minimum->second.height);
      }
      found->frame = next;
    }
  }
  void activate(WindowID id) override {
    std::lock_guard guard(mutex_);
    // Logged first, so requests for unknown windows and refused activations show up as well.
    recordLocked("activate " + std::to_string(id));
    auto it = std::find_if(list.begin(), list.end(), [&](const WindowInfo& w) { return w.id == id; });
    if (it == list.end() || refusesActivation) return;
    it->isMinimized = false;
    it->isViewable = true;
    // Moves this window to the front and keeps the others in order: activating 3 in 1, 2, 3 gives
    // 3, 1, 2.
    std::rotate(list.begin(), it, it + 1);
    active = id;
  }
  void raise(WindowID id) override {
    std::lock_guard guard(mutex_);
    recordLocked("raise " + std::to_string(id));
    auto it = std::find_if(list.begin(), list.end(), [&](const WindowInfo& w) { return w.id == id; });
    // Changes the stacking alone: the active window and the minimized state stay as they are, and
    // `refusesActivation` has no say.
    if (it != list.end()) std::rotate(list.begin(), it, it + 1);
  }
  void setMinimized(WindowID id, bool minimized) override {
    std::lock_guard guard(mutex_);
    recordLocked("minimize " + std::to_string(id) + (minimized ? " on" : " off"));
    if (auto* found = findLocked(id)) {
      // The two flags are kept opposite. Neither the stacking order nor the active window changes.
      found->isMinimized = minimized;
      found->isViewable = !minimized;
    }
  }
  void setFullScreen(WindowID id, bool fullScreen) override {
    std::lock_guard guard(mutex_);
    recordLocked("fullscreen " + std::to_string(id) + (fullScreen ? " on" : " off"));
    if (auto* found = findLocked(id); found && !stuckFullScreen.count(id)) found->isFullScreen = fullScreen;
  }
  bool requestClose(WindowID id) override {
    std::lock_guard guard(mutex_);
    auto* found = findLocked(id);
    // Unlike the other requests, a refused close is not logged. An accepted one leaves the window
    // in place until the test calls remove().
    if (!found || !found->acceptsClose) return false;
    recordLocked("close " + std::to_string(id));
    return true;
  }
  std::optional<InputPoint> pointerLocation() override {
    std::lock_guard guard(mutex_);
    return pointer;
  }
  void warpPointer(InputPoint point) override {
    std::lock_guard guard(mutex_);
    recordLocked("warp " + number(point.x) + "," + number(point.y));
    pointer = point;
  }
  std::optional<RgbaImage> icon(WindowID id, int size) override {
    std::lock_guard guard(mutex_);
    const auto found = icons.find(id);
    if (found == icons.end()) return std::nullopt;
    RgbaImage image{size, size, {}};
    // Four bytes per pixel, so a size of 16 needs 1024. The cast comes first so that the product
    // is computed in size_t instead of int.
    image.pixels.resize(static_cast<std::size_t>(size) * size * 4);
    for (std::size_t i = 0; i < image.pixels.size(); i += 4) {
      image.pixels[i] = found->second[0];
      image.pixels[i + 1] = found->second[1];
      image.pixels[i + 2] = found->second[2];
      image.pixels[i + 3] = 255;
    }
    return image;
  }

  // Test set-up; lock `mutex()` when another thread may call in.
  WindowInfo& add(WindowInfo window) {
    list.push_back(std::move(window));
    // The reference names a slot in `list`, not a window. Another add() may leave it dangling, and
    // after activate() or raise() the slot can hold a different window.
    return list.back();
  }
  void remove(WindowID id) {
    std::lock_guard guard(mutex_);
    std::erase_if(list, [&](const WindowInfo& w) { return w.id == id; });
    // Keeps `active` from naming a window that no longer exists.
    if (active == id) active.reset();
  }
  // Takes no lock, and the pointer goes stale in the same ways as the reference from add().
  WindowInfo* find(WindowID id) { return findLocked(id); }
  std::vector<std::string> take() {
    std::lock_guard guard(mutex_);
    // Empties the log as it returns it, so each call gives just the lines since the last one.
    return std::exchange(events_, {});
  }

  bool available = true;
  bool listReadable = true;
  // The display programs on this desktop name; only this exact name is taken for it.
  std::string displayName = ":0";
  bool refusesActivation = false;
  std::vector<WindowInfo> list;
  std::vector<WindowDisplay> displayList;
  // When set, the displays come from here instead of `displayList` (a desktop shared with a display fake).
  std::function<std::vector<WindowDisplay>()> displaySource;
  std::optional<WindowID> active;
  std::optional<InputPoint> pointer;
  std::map<WindowID, MinimumSize> minimumSizes;
  // Windows that ignore moves, and ones that stay in full screen.
  std::map<WindowID, bool> frozen;
  // In this map and in `frozen` the presence of the id decides and the bool is not read; erase the
  // entry to lift the effect.
  std::map<WindowID, bool> stuckFullScreen;
  // A solid colour per window that has an icon.
  std::map<WindowID, std::array<std::uint8_t, 3>> icons;

 private:
  WindowInfo* findLocked(WindowID id) {
    for (auto& w : list) {
      if (w.id == id) return &w;
    }
    return nullptr;
  }
  void recordLocked(std::string line) { events_.push_back(std::move(line)); }
  static std::string number(double value) {
    char text[32];
    // Drops needless zeros, so 10.0 is logged as 10 and 300.5 as 300.5. Six significant digits are
    // kept: 1234567 becomes 1.23457e+06.
    std::snprintf(text, sizeof text, "%g", value);
    return text;
  }

  std::mutex mutex_;
  std::vector<std::string> events_;
};

}  // namespace kelvarin::platform
