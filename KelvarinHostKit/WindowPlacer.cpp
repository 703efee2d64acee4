/*
 * Finds, reads and moves other processes' windows through platform::WindowSystem, looking a window
 * up again by ID whenever its state is needed, so one that has closed shows up as an empty result.
 * Moves whose outcome matters are requested, waited for and read back in bounded loops. record
 * captures a window's frame and state, and restore later plays that record back or hands it to the
 * ledger when the window is gone. evacuate relies on homeFrame to pick a place on the remaining
 * display.
 */
#include "KelvarinHostKit/WindowPlacer.h"

#include <cmath>

namespace kelvarin {

namespace {

using Rect = WindowPlacer::Rect;

// The left and top edges belong to the area, the right and bottom ones do not, so a point on the
// border shared by two adjoining displays counts for just one of them.
bool containsPoint(const Rect& area, double x, double y) {
  return x >= area.x && x < area.maxX() && y >= area.y && y < area.maxY();
}

// The centre decides where a window belongs, so a straddling window counts for one display. A
// window at x 1800 and 400 wide has its centre at 2000, outside a display spanning 0 to 1920.
bool centreLiesIn(const Rect& frame, const Rect& area) {
  return containsPoint(area, frame.x + frame.width / 2, frame.y + frame.height / 2);
}

Rect inset(const Rect& rect, double dx, double dy) {
  return {rect.x + dx, rect.y + dy, rect.width - 2 * dx, rect.height - 2 * dy};
}

}  // namespace

WindowPlacer::WindowPlacer(platform::WindowSystem& windows, platform::ProcessTable& processes, FontZoom& fontZoom,
                           LeftBehindLedger& ledger, platform::Sleeper& sleeper, const platform::WallClock& clock)
    : windows_(windows),
      processes_(processes),
      fontZoom_(fontZoom),
      ledger_(ledger),
      sleeper_(sleeper),
      clock_(clock) {}

bool WindowPlacer::isStandard(const platform::WindowInfo& window) {
  return platform::WindowInfo::isStandardType(window);
}

bool WindowPlacer::isClose(const Rect& a, const Rect& b) {
  return std::fabs(a.x - b.x) <= frameTolerance && std::fabs(a.y - b.y) <= frameTolerance &&
         std::fabs(a.width - b.width) <= frameTolerance && std::fabs(a.height - b.height) <= frameTolerance;
}

std::optional<std::vector<platform::WindowInfo>> WindowPlacer::visibleWindows(platform::WindowSystem& windows,
                                                                              std::int32_t pid) {
  auto all = windows.windows();
  if (!all) return std::nullopt;
  // An app without windows here yields an empty list, which callers can tell from the absent
  // result of an unreadable one.
  std::erase_if(*all, [&](const platform::WindowInfo& w) { return w.pid != pid || !w.isOnCurrentDesktop; });
  return all;
}

std::optional<platform::WindowInfo> WindowPlacer::info(Window window) {
  // ID 0 stands for no window and is never looked up.
  if (window == 0) return std::nullopt;
  return windows_.window(window);
}

std::optional<Rect> WindowPlacer::displayBounds(std::uint32_t display) {
  for (const auto& d : windows_.displays()) {
    if (d.id == display) return d.bounds;
  }
  // For an unknown display, homeFrame and center go on with an empty rectangle, while evacuate and
  // bringPointerHome do nothing.
  return std::nullopt;
}

// MARK: Finding windows

std::optional<WindowPlacer::Window> WindowPlacer::primaryWindow(std::int32_t pid) {
  // The app's focused window when it is an ordinary one.
  if (const auto active = windows_.activeWindow()) {
    // The active window may belong to another app or be a dialog, so it is taken only after both
    // checks; otherwise the search below decides.
    const auto window = info(*active);
    if (window && window->pid == pid && isStandard(*window)) return window->id;
  }
  const auto all = windows_.windows();
  if (!all) return std::nullopt;
  // Then its frontmost ordinary window here, then on any desktop.
  for (const bool here : {true, false}) {
    for (const auto& window : *all) {
      if (window.pid == pid && isStandard(window) && (window.isOnCurrentDesktop || !here)) return window.id;
    }
  }
  return std::nullopt;
}

std::optional<WindowPlacer::Window> WindowPlacer::element(std::int32_t pid, std::uint32_t windowID) {
  // Every desktop's windows are listed, so no window is out of reach.
  const auto all = windows_.windows();
  if (!all || windowID == 0) return std::nullopt;
  for (const auto& window : *all) {
    // The process must match as well as the ID, so a window of another process that now has this
    // ID is not mistaken for the one sought.
    if (window.id == windowID && window.pid == pid) return window.id;
  }
  return std::nullopt;
}

std::optional<std::vector<WindowPlacer::Window>> WindowPlacer::visibleWindows(std::int32_t pid) {
  const auto visible = visibleWindows(windows_, pid);
  if (!visible) return std::nullopt;
  std::vector<Window> result;
  for (const auto& window : *visible) result.push_back(window.id);
  return result;
}

// An unreadable window list gives an empty set, the same answer as an app with no ordinary
// windows.
std::set<std::uint32_t> WindowPlacer::standardWindowIDs(std::int32_t pid) {
  std::set<std::uint32_t> ids;
  if (const auto visible = visibleWindows(windows_, pid)) {
    for (const auto& window : *visible) {
      if (isStandard(window) && window.id != 0) ids.insert(window.id);
    }
  }
  return ids;
}

std::vector<WindowPlacer::AskingWindow> WindowPlacer::askingWindows(std::int32_t pid) {
  std::vector<AskingWindow> result;
  if (const auto visible = visibleWindows(windows_, pid)) {
    // Dialogs and windows owned by another window; sheets attached to a window do not exist here.
    for (const auto& window : *visible) {
      if (window.id == 0) continue;
      // isDialog is true for owned windows as well, whatever their type.
      if (window.type == platform::WindowType::dialog || window.isTransient) result.push_back({window.id, window.id, true});
    }
  }
  return result;
}

// MARK: Reading a window

std::optional<std::uint32_t> WindowPlacer::windowID(Window window) {
  if (!info(window)) return std::nullopt;
  return window;
}

std::optional<Rect> WindowPlacer::frame(Window window) {
  const auto current = info(window);
  if (!current) return std::nullopt;
  return current->frame;
}

std::optional<Rect> WindowPlacer::closeButtonFrame(Window) { return std::nullopt; }

bool WindowPlacer::flag(Window window, Flag flag) {
  const auto current = info(window);
  // A window that is gone answers false, so makeRegular treats it as having nothing to undo.
  if (!current) return false;
  switch (flag) {
    case Flag::minimized: return current->isMinimized;
    case Flag::fullScreen: return current->isFullScreen;
  }
  return false;
}

std::optional<std::string> WindowPlacer::string(Window window, StringAttribute attribute) {
  const auto current = info(window);
  if (!current) return std::nullopt;
  switch (attribute) {
    case StringAttribute::title: return current->title;
  }
  return std::nullopt;
}

// Must be taken before the window is moved, because restore returns it to the frame stored here.
// No zoom steps are filled in; a caller that zooms has to add them for restore to undo.
std::optional<PlacedWindowRecord> WindowPlacer::record(Window window, std::int32_t pid, const std::string& appID) {
  const auto current = info(window);
  if (!current || current->id == 0) return std::nullopt;
  PlacedWindowRecord record;
  record.pid = pid;
  record.appID = appID;
  record.windowID = current->id;
  record.title = current->title;
  record.frame = PlacedWindowRecord::CodableRect::from(current->frame);
  record.wasMinimized = current->isMinimized;
  record.wasFullScreen = current->isFullScreen;
  record.placedAt = clock_.now();
  return record;
}

// Centres a window in the inset area of the target display. For a 1920 × 1080 display at the
// origin the area is 1840 × 960, the default size rounds to 1431 × 847, and the frame starts at
// 244.5, 116.5.
Rect WindowPlacer::homeFrame(std::int32_t pid, std::uint32_t excludingDisplay, std::uint32_t on) {
  const Rect area = inset(displayBounds(on).value_or(Rect{}), homeInsetX, homeInsetY);
  double width = std::round(area.width / 0.9 * 0.7);
  double height = std::round(area.height / 0.85 * 0.75);
  const auto excluded = displayBounds(excludingDisplay);
  if (const auto visible = visibleWindows(windows_, pid)) {
    for (const auto& window : *visible) {
      if (!isStandard(window)) continue;
      // Windows centred on the excluded display lend no size; the first other ordinary window that
      // is large enough does, in list order.
      if (excluded && centreLiesIn(window.frame, *excluded)) continue;
      if (window.frame.width > minimumLenderWidth && window.frame.height > minimumLenderHeight) {
        width = window.frame.width;
        height = window.frame.height;
        break;
      }
    }
  }
  // A borrowed size may exceed the target's area: a width of 2500 is cut to 1840 on a 1920-wide
  // display.
  width = std::min(area.width, width);
  height = std::min(area.height, height);
  return {area.x + (area.width - width) / 2, area.y + (area.height - height) / 2, width, height};
}

// MARK: Moving windows and the pointer

void WindowPlacer::setFrame(Window window, const Rect& frame) { windows_.moveResize(window, frame); }

// Returns the frame the window really has, which can differ from the area, so callers must
// compare; the result is absent if the window vanished. When no attempt settles it, the waits add
// up to 80 + 3 × 150 = 530 ms.
std::optional<Rect> WindowPlacer::fill(Window window, const Rect& area) {
  for (int attempt = 0; attempt < fillAttempts; ++attempt) {
    windows_.moveResize(window, area);
    sleeper_.sleepFor(attempt == 0 ? fillFirstWait : fillLaterWait);
    const auto now = frame(window);
    if (!now) return std::nullopt;
    if (isClose(*now, area)) return now;
    // A window that will not shrink to the area keeps its own minimum: take what it has.
    if (attempt >= 1 && (now->width > area.width + frameTolerance || now->height > area.height + frameTolerance)) {
      // Accepted from the second attempt on, because an oversized first reading may only mean that
      // the move has not been carried out yet.
      return now;
    }
  }
  return frame(window);
}

void WindowPlacer::makeRegular(Window window) {
  if (flag(window, Flag::fullScreen)) {
    for (int poll = 0; poll < fullScreenPolls; ++poll) {
      // Once the window has left full screen, the remaining rounds pass without sleeping. One that
      // never leaves costs 20 × 150 ms = 3 s, plus the settling wait.
      if (!flag(window, Flag::fullScreen)) continue;
      windows_.setFullScreen(window, false);
      sleeper_.sleepFor(fullScreenExitWait);
    }
    sleeper_.sleepFor(fullScreenSettleWait);
  }
  // Checked after full screen has been dealt with, and read afresh, so it reflects the state after
  // that change.
  if (flag(window, Flag::minimized)) {
    windows_.setMinimized(window, false);
    sleeper_.sleepFor(unminimizeWait);
  }
}

// True means the window was found and put back as far as it allowed, not that its frame was
// confirmed; false means the record went to the ledger.
bool WindowPlacer::restore(const PlacedWindowRecord& record) {
  const auto window = processes_.isRunning(record.pid) ? element(record.pid, record.windowID) : std::nullopt;
  if (!window) {
    log_.info(ComponentLog::format("placed window %u of %s is gone; remembered as left behind", record.windowID,
                                   record.appID.str().c_str()));
    ledger_.add(record);
    return false;
  }
  if (flag(*window, Flag::minimized)) windows_.setMinimized(*window, false);
  if (record.zoomSteps && *record.zoomSteps != 0) {
    // The window is made active and given time to become so before the zoom steps are sent to its
    // process.
    windows_.activate(*window);
    sleeper_.sleepFor(zoomUndoWait);
    // The negated count reverses the recorded zoom: 3 recorded steps are sent as -3.
    fontZoom_.send(-*record.zoomSteps, record.pid);
  }
  const Rect home = record.frame.rect();
  // Asks again until the frame is close to home, giving up after four tries and 100 + 3 × 200 =
  // 700 ms.
  for (int attempt = 0; attempt < restoreAttempts; ++attempt) {
    windows_.moveResize(*window, home);
    sleeper_.sleepFor(attempt == 0 ? restoreFirstWait : restoreLaterWait);
    const auto now = frame(*window);
    if (now && isClose(*now, home)) break;
  }
  // These states come back last, so that the moves above act on a window that is not minimized
  // again yet.
  if (record.wasMinimized) windows_.setMinimized(*window, true);
  if (record.wasFullScreen) windows_.setFullScreen(*window, true);
  log_.info(ComponentLog::format("restored window %u of %s", record.windowID, record.appID.str().c_str()));
  return true;
}

void WindowPlacer::evacuate(std::uint32_t display, std::uint32_t to, const std::set<std::uint32_t>& except) {
  const auto leaving = displayBounds(display);
  const auto target = displayBounds(to);
  // Without both displays, or with a target too small to leave any area inside the margins,
  // windows stay where they are.
  if (!leaving || !target || leaving->empty() || inset(*target, homeInsetX, homeInsetY).empty()) return;
  const auto all = windows_.windows();
  if (!all) return;
  for (const auto& window : *all) {
    // Ordinary windows only: not panels, docks or windows kept above the rest.
    if (window.type == platform::WindowType::other || window.isAbove) continue;
    // A window without a known process cannot be looked up by element or given a home frame, so it
    // stays, as do the excepted ones.
    if (except.count(window.id) || window.pid == 0 || !centreLiesIn(window.frame, *leaving)) continue;
    // Reads the list again, since a window may have closed while earlier ones were being moved.
    const auto found = element(window.pid, window.id);
    if (!found) continue;
    // The leaving display is excluded, so the size comes from the app's windows elsewhere or from
    // the default.
    setFrame(*found, homeFrame(window.pid, display, to));
    log_.info(ComponentLog::format("moved window %u off the device screen before removing it", window.id));
  }
}

void WindowPlacer::center(Window window, std::uint32_t display) {
  const auto now = frame(window);
  if (!now) return;
  const Rect bounds = displayBounds(display).value_or(Rect{});
  const double x = bounds.x + bounds.width / 2 - now->width / 2;
  // Keeps the title area of a tall window reachable: on a 1080-high display at y 0, a height of
  // 1060 would centre at y 10 and is held at 30, while a height of 400 centres at 340.
  const double y = std::max(bounds.y + centerTopMargin, bounds.y + bounds.height / 2 - now->height / 2);
  windows_.moveResize(window, {x, y, now->width, now->height});
  windows_.raise(window);
}

void WindowPlacer::bringPointerHome(std::uint32_t from, std::uint32_t to) {
  const auto pointer = windows_.pointerLocation();
  const auto source = displayBounds(from);
  const auto target = displayBounds(to);
  // The pointer moves only if it is on the display being left, so a pointer already elsewhere is
  // not disturbed.
  if (!pointer || !source || !target || !containsPoint(*source, pointer->x, pointer->y)) return;
  windows_.warpPointer({target->x + target->width / 2, target->y + target->height / 2});
}

}  // namespace kelvarin
