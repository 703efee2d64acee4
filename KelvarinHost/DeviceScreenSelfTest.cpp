/*
 * Drives one straight pass over a live desktop: record it, make a phone screen, put the client's
 * window on it, rotate, tear down, record again and compare. The controller answers through
 * callbacks, so each step fires a request, lets waitUpTo work the main queue for a bounded time,
 * and then reads the locals the callback filled. Checks collect failures without stopping the
 * pass; only a phone screen that was not made or a client window that never showed ends it early.
 * The order carries meaning: the first snapshot and the window's home frame must be read before
 * anything is changed, and the journal is read both while the window is away and after the
 * teardown.
 */
#include "KelvarinHost/DeviceScreenSelfTest.h"

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <csignal>
#include <functional>
#include <sstream>
#include <variant>

#include "KelvarinHostKit/DeviceScreenController.h"
#include "KelvarinHostKit/DeviceScreenFit.h"
#include "KelvarinHostKit/DisplayModeHelper.h"
#include "KelvarinHostKit/FontZoom.h"
#include "KelvarinHostKit/LeftBehindLedger.h"
#include "KelvarinHostKit/PlacementJournal.h"
#include "KelvarinHostKit/ScreenCapturer.h"
#include "KelvarinHostKit/WindowPlacer.h"
#include "KelvarinHostKit/WindowScreenshot.h"
#include "KelvarinPlatform/Clock.h"
#include "KelvarinPlatform/DispatchQueue.h"
#include "KelvarinPlatform/Sleeper.h"
#include "KelvarinPlatform/WallClock.h"

namespace kelvarin::DeviceScreenSelfTest {

namespace {

using platform::InputRect;
using Seconds = std::chrono::duration<double>;

// Started from the folder of this executable, not searched for on the path.
constexpr const char* clientProgram = "kelvarin-client";
constexpr const char* clientAppID = "kelvarin-client";
// The launcher window's width before it is moved, and the width the phone screen must reach for it.
constexpr double launcherWidth = 1120;
constexpr int launcherMinimumWidth = 980;
constexpr double controllerWindowMinHeight = 200;
// How long the client may take to end after it was asked to.
constexpr Seconds clientEndLimit{5};

// A window of the ordinary layer: no desktop, dock or panel, nothing kept above.
bool isOrdinaryLayer(const platform::WindowInfo& window) {
  // Both snapshots and the search for the client's window use this test, so a panel or a
  // kept-above window neither counts as moved nor gets picked for placement.
  return window.type != platform::WindowType::other && !window.isAbove;
}

std::string number(double value) {
  // Points are whole on this desktop; anything else keeps its fraction.
  return DisplayModeHelper::rateText(value);
}

// Gives nothing when the display is not online. Callers replace that with an all-zero rectangle,
// whose width of 0 then fails the minimum-width and landscape checks instead of stopping the run.
std::optional<InputRect> displayBounds(platform::DisplayConfig& displays, std::uint32_t id) {
  for (const auto& display : displays.onlineDisplays()) {
    if (display.id == id) {
      return InputRect{static_cast<double>(display.x), static_cast<double>(display.y),
                       static_cast<double>(display.width), static_cast<double>(display.height)};
    }
  }
  return std::nullopt;
}

bool contains(const InputRect& outer, double x, double y) {
  // The right and bottom edges are excluded, so a point on the border of two adjoining displays
  // belongs to one of them: with x = 0 and width 402, 401.9 is inside and 402 is not.
  return x >= outer.x && x < outer.x + outer.width && y >= outer.y && y < outer.y + outer.height;
}

// The frame lies centred in `screen` and is as wide as it, within two points.
bool fills(const std::optional<InputRect>& frame, const InputRect& screen) {
  // Height is not compared, and the centre only has to fall somewhere on the screen. On a
  // 980-point screen, widths from 978 to 982 pass. A missing frame counts as not filling.
  return frame && std::abs(frame->width - screen.width) <= 2 &&
         contains(screen, frame->x + frame->width / 2, frame->y + frame->height / 2);
}

// Drops the fraction towards zero, so 402.9 becomes 402. Measured and expected sizes both go
// through this before they are compared as whole points.
long truncated(double value) { return static_cast<long>(std::trunc(value)); }

std::string scaleText(double scale) {
  if (scale == std::trunc(scale)) return std::to_string(static_cast<long>(scale));
  return number(scale);
}

// Runs the main queue until `deadline`: completions delivered there run inside.
void runMainUntil(std::chrono::steady_clock::time_point deadline) {
  auto& main = MainQueue::shared();
  // The time is read again on each turn, so if runFor comes back early the rest of the interval is
  // still spent on the queue.
  for (auto now = std::chrono::steady_clock::now(); now < deadline; now = std::chrono::steady_clock::now()) {
    main.runFor(deadline - now);
  }
}

// Waits up to `limit` for `done`, looking before each slice of 0.05 s on the main queue.
void waitUpTo(Seconds limit, const std::function<bool()>& done) {
  // Seconds counts in floating point; the cast to whole nanoseconds keeps the deadline an integer
  // clock time like the ones it is compared with.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::nanoseconds>(limit);
  // `done` is asked before the clock, so a condition already true costs no wait and a result from
  // the last slice is still seen. The wait may overrun the limit by about a slice. Nothing is
  // returned: callers look at their own variables to tell success from timeout.
  while (!done() && std::chrono::steady_clock::now() <= deadline) {
    runMainUntil(std::chrono::steady_clock::now() + std::chrono::milliseconds(50));
  }
}

// Unlike a plain sleep, this keeps main-queue work running while the desktop comes to rest.
void settle(Seconds duration) {
  runMainUntil(std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::nanoseconds>(duration));
}

// The client's first ordinary window taller than 200 points, front to back.
std::optional<platform::WindowInfo> controllerWindow(platform::WindowSystem& windows, std::int32_t pid) {
  const auto list = windows.windows();
  // An unreadable window list is treated like a window that is not there yet, so a polling caller
  // simply tries again.
  if (!list) return std::nullopt;
  for (const auto& window : *list) {
    if (window.pid == pid && window.isViewable && isOrdinaryLayer(window) &&
        window.frame.height > controllerWindowMinHeight) {
      return window;
    }
  }
  return std::nullopt;
}

// Asks the client to end, and makes sure it did.
void endClient(platform::ProcessTable& processes, std::int32_t pid) {
  // A client that was never started leaves its pid at 0. In POSIX signalling 0 and negative
  // numbers address process groups, so they must not get as far as the signals below.
  if (pid <= 0) return;
  processes.signal(pid, SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::nanoseconds>(clientEndLimit);
  // Leaves as soon as the process is gone, looking every 50 ms for up to five seconds. The main
  // queue is not worked during this wait.
  while (processes.isRunning(pid) && std::chrono::steady_clock::now() < deadline) {
    platform::SystemSleeper::shared().sleepFor(std::chrono::milliseconds(50));
  }
  // SIGKILL cannot be caught or ignored, so a client that did not act on SIGTERM does not outlive
  // the check.
  if (processes.isRunning(pid)) processes.signal(pid, SIGKILL);
}

}  // namespace

// MARK: Reading the desktop

Snapshot snapshot(platform::WindowSystem& windows, platform::DisplayConfig& displays, std::int32_t excludingPID) {
  Snapshot result;
  if (const auto list = windows.windows()) {
    for (const auto& window : *list) {
      if (!isOrdinaryLayer(window) || window.id == 0) continue;
      // The test for 0 comes first: with an excludingPID of 0, windows of unknown owner would
      // otherwise all be dropped.
      if (window.pid != 0 && window.pid == excludingPID) continue;
      result.windows[window.id] = window.frame;
    }
  }
  for (const auto& display : displays.onlineDisplays()) {
    // A display whose mode cannot be read gets no entry, so one readable in only one of two
    // snapshots makes their display maps differ.
    if (const auto mode = displays.currentMode(display.id)) result.displays[display.id] = fingerprint(*mode);
  }
  return result;
}

std::optional<InputRect> currentFrame(platform::WindowSystem& windows, std::uint32_t windowID) {
  const auto window = windows.window(windowID);
  if (!window) return std::nullopt;
  return window->frame;
}

bool isOnline(platform::DisplayConfig& displays, std::uint32_t displayID) {
  const auto online = displays.onlineDisplays();
  return std::any_of(online.begin(), online.end(), [&](const auto& display) { return display.id == displayID; });
}

// MARK: Text forms and verdicts

std::string fingerprint(const platform::DisplayMode& mode) {
  // The pixel width is part of the text so that two modes of equal size in points but different
  // density do not look the same.
  return std::to_string(mode.width) + "x" + std::to_string(mode.height) + "px" + std::to_string(mode.pixelWidth) +
         "@" + DisplayModeHelper::rateText(mode.refreshRate);
}

std::string rectText(const std::optional<InputRect>& rect) {
  if (!rect) return "?";
  return "(" + number(rect->x) + ", " + number(rect->y) + ", " + number(rect->width) + ", " + number(rect->height) +
         ")";
}

std::string displaysText(const std::map<std::uint32_t, std::string>& displays) {
  if (displays.empty()) return "[:]";
  std::string text = "[";
  for (const auto& [id, mode] : displays) {
    // Text longer than the opening bracket means an entry is already there and needs a separator.
    if (text.size() > 1) text += ", ";
    text += std::to_string(id) + ": \"" + mode + "\"";
  }
  return text + "]";
}

std::vector<std::int64_t> integersIn(const std::string& answer) {
  std::vector<std::int64_t> integers;
  std::istringstream pieces(answer);
  std::string piece;
  while (pieces >> piece) {
    // A piece that does not read as a number is left out, not stored as 0, so the number of
    // results tells the caller whether the answer had the expected form.
    if (const auto value = DisplayModeHelper::readSize(piece)) integers.push_back(*value);
  }
  return integers;
}

std::vector<std::uint32_t> movedWindows(const Snapshot& before, const Snapshot& after) {
  std::vector<std::uint32_t> moved;
  // Walking the earlier snapshot leaves out windows opened since; those closed since are skipped
  // below. Each returned id is therefore present in both maps, which the report in runOn relies
  // on.
  for (const auto& [id, was] : before.windows) {
    const auto now = after.windows.find(id);
    if (now == after.windows.end()) continue;
    const auto& is = now->second;
    // A difference of exactly 1 point is tolerated; 1.5 in any one of the four values counts as
    // moved.
    if (std::abs(is.x - was.x) > 1 || std::abs(is.y - was.y) > 1 || std::abs(is.width - was.width) > 1 ||
        std::abs(is.height - was.height) > 1) {
      moved.push_back(id);
    }
  }
  return moved;
}

bool screenshotIsSharp(std::int64_t pixelWidth, std::size_t jpegBytes, double windowWidth) {
  // The width may fall 4 pixels short of double: a 980-point window needs at least 2 * 980 - 4 =
  // 1956. The size test is strict, so exactly 10000 bytes fails.
  return pixelWidth >= 2 * truncated(windowWidth) - 4 && jpegBytes > 10000;
}

std::string verdict(std::size_t failedChecks) {
  return failedChecks == 0 ? "SELFTEST PASSED" : "SELFTEST FAILED: " + std::to_string(failedChecks);
}

// MARK: The run

int runOn(Desktop& desktop, std::FILE* out) {
  std::vector<std::string> failures;
  const auto line = [&](const std::string& text) {
    std::fprintf(out, "%s\n", text.c_str());
    // Flushed line by line, so what was reported stays readable if the process ends abruptly or
    // hangs later.
    std::fflush(out);
  };
  // A failure is noted and the run goes on, so later checks still report and the teardown is still
  // reached.
  const auto check = [&](bool passed, const std::string& label) {
    line(std::string(passed ? "  \u2713 " : "  \u2717 ") + label);
    if (!passed) failures.push_back(label);
  };
  auto& displays = desktop.displays;
  auto& windows = desktop.windows;
  const std::int32_t self = ::getpid();
  const PlacementJournal journal(desktop.stateFolder);

  // 1–2
  const Snapshot before = snapshot(windows, displays, self);
  line("before: " + std::to_string(before.windows.size()) + " windows, displays " + displaysText(before.displays));

  // 3: the phone screen as the host makes it, with this program as its display-mode helper.
  auto& sleeper = platform::SystemSleeper::shared();
  auto& wallClock = platform::SystemWallClock::shared();
  // Built in order of dependence: the ledger takes the zoom, the placer takes both, and the
  // controller gets pointers to the placer and the zoom. Locals are destroyed in reverse, so the
  // controller's handle is let go before the objects it points to.
  FontZoom zoom(desktop.stateFolder, windows, desktop.input, sleeper);
  LeftBehindLedger ledger(desktop.stateFolder, wallClock, windows, zoom, sleeper,
                          [] { return std::vector<LeftBehindLedger::RunningApp>{}; });
  WindowPlacer placer(windows, desktop.processes, zoom, ledger, sleeper, wallClock);
  auto controller = DeviceScreenController::create({.displays = &displays,
                                                    .windows = &windows,
                                                    .placer = &placer,
                                                    .fontZoom = &zoom,
                                                    .journal = journal,
                                                    .launcher = &desktop.launcher,
                                                    .helper = desktop.executable,
                                                    .sleeper = &sleeper,
                                                    .clock = &MonotonicClock::shared(),
                                                    .mainQueue = &MainQueue::shared()});

  // 4–5
  const DeviceScreenRequest portrait{.kind = DeviceScreenKind::phone, .widthPoints = 402, .heightPoints = 778, .scale = 3};
  // Worked out here from the same request, this gives the width and height the real display is
  // measured against.
  const DeviceScreenFit fit(portrait);
  std::optional<std::uint32_t> firstSlot;
  std::optional<std::string> firstError;
  controller->ensure(portrait, [&](auto id, auto failure) {
    firstSlot = id;
    if (failure) firstError = DeviceScreenController::describe(*failure);
  });
  // Either answer ends the wait. If both are still empty afterwards, the failure is reported as a
  // timeout.
  waitUpTo(Seconds(15), [&] { return firstSlot || firstError; });
  if (!firstSlot) {
    line("create failed: " + firstError.value_or("timeout"));
    // No check has run yet and no client was started, so the count is exactly 1 and there is no
    // process to end.
    line(verdict(1));
    return 1;
  }
  const std::uint32_t first = *firstSlot;

  // 6
  const std::string answer =
      DisplayModeHelper::describeMode(desktop.executable, first, desktop.launcher).value_or(std::string());
  // Without an answer the text is empty and yields no integers, which fails the count of four
  // required below.
  const auto integers = integersIn(answer);

  // 7–9
  const InputRect firstBounds = displayBounds(displays, first).value_or(InputRect{});
  check(fit.baseWidth == truncated(firstBounds.width),
        "phone screen #" + std::to_string(first) + " is " + std::to_string(fit.baseWidth) + " pt wide (got " +
            std::to_string(truncated(firstBounds.width)) + ")");
  // The pixels per point the phone screen recorded for its display (none recorded: the check fails).
  const auto scale = ScreenCapturer::knownPixelScale(first);
  // The scale and the count are tested first because the rest dereferences and indexes them. The
  // third number must be the scale times the first: at scale 3, a first number of 402 needs 1206.
  check(scale && integers.size() == 4 && static_cast<double>(integers[2]) == *scale * static_cast<double>(integers[0]),
        scaleText(scale.value_or(DeviceScreenController::pixelScale)) + "x mode (" + answer + ")");
  const long expectedHeight = truncated(fit.size(fit.baseWidth).height);
  check(truncated(firstBounds.height) == expectedHeight,
        "height " + std::to_string(expectedHeight) + " pt for the phone's aspect");

  // 10–11: the client's launcher window is the window to place.
  std::int32_t client = 0;
  // A failed start leaves `client` at 0. The poll below then never looks for a window, and the run
  // ends through the branch for a missing one after the full ten seconds.
  try {
    client = desktop.launcher.spawnDetached(desktop.executable.parent_path() / clientProgram, {}, {});
  } catch (const std::exception&) {
    // Shows up as the window that never appears.
  }
  std::optional<platform::WindowInfo> found;
  waitUpTo(Seconds(10), [&] {
    if (client > 0) found = controllerWindow(windows, client);
    return found.has_value();
  });
  if (!found) {
    line("controller window did not appear");
    endClient(desktop.processes, client);
    // The missing window is not in `failures`, so it is added here: two checks failed earlier give
    // a verdict of 3.
    line(verdict(failures.size() + 1));
    return 1;
  }
  const std::uint32_t window = found->id;

  // 12–14
  settle(Seconds(1.0));
  // Read after the pause, once the new window has had time to settle, and before it is placed. The
  // check after the teardown measures the window's return against this frame.
  const InputRect home = currentFrame(windows, window).value_or(InputRect{});
  bool placed = false;
  std::optional<std::string> placeError;
  // Success arrives as an empty error, so `placed` is needed to tell it from no answer at all.
  controller->place(client, clientAppID, window, 0, [&](std::optional<std::string> error) {
    placed = true;
    placeError = std::move(error);
  });
  waitUpTo(Seconds(25), [&] { return placed; });
  std::string outcome;
  if (!placed) {
    outcome = " (no answer within 25 s)";
  } else if (placeError) {
    outcome = " (" + *placeError + ")";
  }
  check(placed && !placeError, "window placed" + outcome);

  // 15–17
  const InputRect screen = displayBounds(displays, first).value_or(InputRect{});
  // The bounds were read again after placing, since the screen starts at phone width and has to
  // grow for this window. Truncation makes 980 pass and 979.9, which becomes 979, fail.
  check(truncated(screen.width) > launcherMinimumWidth - 1,
        "screen stepped up to fit the " + std::to_string(launcherMinimumWidth) + " pt minimum width (now " +
            std::to_string(truncated(screen.width)) + " pt)");
  const auto filled = currentFrame(windows, window);
  check(fills(filled, screen), "window fills the phone screen (" + rectText(filled) + " in " + rectText(screen) + ")");
  {
    const auto records = journal.load();
    check(std::any_of(records.begin(), records.end(), [&](const auto& record) { return record.windowID == window; }),
          "original position journalled before moving");
  }

  // 18: the screenshot, on the main queue as a task of its own.
  std::optional<WindowScreenshot::Result> shot;
  // Only queued at this point; it runs when the wait below works the main queue.
  MainQueue::shared().async([&] { shot = WindowScreenshot::capture(desktop.screen, window, first, 2.0); });
  waitUpTo(Seconds(10), [&] { return shot.has_value(); });
  {
    // A picture is measured, a failure supplies its own text, and no result at all keeps the
    // timeout text.
    const auto* picture = shot ? std::get_if<WindowScreenshot::Picture>(&*shot) : nullptr;
    const auto frame = currentFrame(windows, window);
    if (picture && frame) {
      // Judged against the window's width as it is now, not the home width, because placing has
      // resized it.
      check(screenshotIsSharp(picture->width, picture->jpeg.size(), frame->width),
            "screenshot " + std::to_string(picture->width) + "x" + std::to_string(picture->height) + " (" +
                std::to_string(picture->jpeg.size() / 1024) + " KB) at 2x of " + std::to_string(truncated(frame->width)) +
                "x" + std::to_string(truncated(frame->height)) + " pt");
    } else {
      std::string text = "no answer within 10 s";
      if (shot) {
        if (const auto* failure = std::get_if<WindowScreenshot::Failure>(&*shot)) text = failure->description();
      }
      check(false, "screenshot (" + text + ")");
    }
  }

  // 19–20: turned sideways.
  const DeviceScreenRequest landscape{.kind = DeviceScreenKind::phone, .widthPoints = 812, .heightPoints = 402, .scale = 3};
  std::optional<std::uint32_t> rotated;
  // Only an id ends the wait. A reported failure leaves `rotated` empty, so it appears as the
  // failed rotation check once the thirty seconds are over.
  controller->ensure(landscape, [&](auto id, auto) {
    if (id) rotated = id;
  });
  waitUpTo(Seconds(30), [&] { return rotated.has_value(); });
  // A failed rotation does not end the run: the teardown and the comparison of the desktop still
  // follow.
  if (!rotated) {
    check(false, "rotation");
  } else {
    const InputRect sideways = displayBounds(displays, *rotated).value_or(InputRect{});
    check(sideways.width > sideways.height, "rotated: landscape phone screen #" + std::to_string(*rotated) + " " +
                                                std::to_string(truncated(sideways.width)) + "x" +
                                                std::to_string(truncated(sideways.height)) + " pt");
    // Turning is expected to bring up a landscape screen in place of the portrait one, so the
    // first id must be offline by now.
    check(!isOnline(displays, first), "portrait screen #" + std::to_string(first) + " removed");
    const auto followed = currentFrame(windows, window);
    check(fills(followed, sideways), "window followed and fills the landscape screen (" + rectText(followed) + ")");
    const auto records = journal.load();
    // The recorded width must still be the launcher's 1120. A record rewritten during the rotation
    // would hold the width the window had on the portrait screen, and the teardown would restore
    // that. The empty test protects front().
    check(!records.empty() && records.front().frame.width == launcherWidth,
          "original position still the pre-rotation one");
  }

  // 21–24: torn down.
  bool tornDown = false;
  controller->teardown([&] { tornDown = true; });
  waitUpTo(Seconds(30), [&] { return tornDown; });
  // Gives the desktop time to finish removing the screen and moving the window before either is
  // read.
  settle(Seconds(1.5));
  check(!isOnline(displays, first), "phone screen removed");
  const auto back = currentFrame(windows, window);
  // Origin and width may each be off by 2 points; height is not compared.
  check(back && std::abs(back->x - home.x) <= 2 && std::abs(back->y - home.y) <= 2 &&
            std::abs(back->width - home.width) <= 2,
        "controller window back where it was (" + rectText(back) + " vs " + rectText(home) + ")");
  check(journal.load().empty(), "journal cleared");

  // 25–27: the rest of the desktop as it was.
  const Snapshot after = snapshot(windows, displays, self);
  // The client is still running, but its window was not in the first snapshot, so it cannot count
  // as moved.
  const auto moved = movedWindows(before, after);
  check(moved.empty(), "other windows untouched (" + std::to_string(moved.size()) + " moved)");
  // These lines are detail only: however many windows moved, they count as one failed check.
  for (const auto id : moved) {
    const auto info = windows.window(id);
    // A window that closed since the second snapshot has no info left and is listed with "?" as
    // its owner.
    const std::string owner = info && !info->className.empty() ? info->className : "?";
    const std::string title = info ? info->title : "";
    line("    moved: #" + std::to_string(id) + " " + owner + " '" + title + "' " + rectText(before.windows.at(id)) +
         " \u2192 " + rectText(after.windows.at(id)));
  }
  // The whole maps are compared, so a display added or lost fails this as well as a changed mode.
  check(after.displays == before.displays, "other displays' modes unchanged (" + displaysText(after.displays) + ")");

  // 28
  endClient(desktop.processes, client);
  line(verdict(failures.size()));
  return failures.empty() ? 0 : 1;
}

}  // namespace kelvarin::DeviceScreenSelfTest
