/*
 * Remembers in a file which windows were given another size, and puts such a window back to its
 * own frame when it is seen again at the placed size. add enters a record, and sweep compares the
 * records with the windows of running apps, restores those that fit and strikes out their records.
 * Changes to the file are made by reading it, altering the list and writing it back under lock_;
 * the Locked methods expect their caller to hold it. Without a state folder nothing is kept, and
 * sweep finds nothing to do.
 */
#include "KelvarinHostKit/LeftBehindLedger.h"

#include <algorithm>
#include <cmath>

#include "KelvarinHostKit/WindowPlacer.h"

namespace kelvarin {

namespace {

bool contains(const platform::InputRect& area, double x, double y) {
  // The right and bottom edges are outside, so a point on the border of two adjoining displays
  // belongs to one of them: with x 0 and width 100, 99.5 is inside and 100 is not.
  return x >= area.x && x < area.maxX() && y >= area.y && y < area.maxY();
}

}  // namespace

const std::set<std::string>& LeftBehindLedger::defaultZoomComesBack() {
  static const std::set<std::string> apps = {"code", "code-insiders", "cursor"};
  return apps;
}

LeftBehindLedger::LeftBehindLedger(std::optional<std::filesystem::path> stateFolder, const platform::WallClock& clock,
                                   platform::WindowSystem& windows, FontZoom& fontZoom, platform::Sleeper& sleeper,
                                   RunningApps runningApps, std::set<std::string> zoomComesBack)
    : folder_(std::move(stateFolder)),
      clock_(clock),
      windows_(windows),
      fontZoom_(fontZoom),
      sleeper_(sleeper),
      runningApps_(std::move(runningApps)),
      zoomComesBack_(std::move(zoomComesBack)) {}

std::optional<std::filesystem::path> LeftBehindLedger::url() const {
  if (!folder_) return std::nullopt;
  return *folder_ / fileName;
}

std::vector<PlacedWindowRecord> LeftBehindLedger::loadLocked() {
  const auto file = url();
  if (!file) return {};
  auto records = PlacedWindowFile::read(*file);
  const auto now = clock_.now();
  // Expired records are left out of the result only; they leave the file when a list loaded here
  // is next saved.
  std::erase_if(records, [&](const PlacedWindowRecord& record) { return now - record.placedAt >= lifetime; });
  return records;
}

void LeftBehindLedger::saveLocked(const std::vector<PlacedWindowRecord>& records) {
  const auto file = url();
  if (!file) return;
  // Best effort: a ledger that cannot be written only forgets.
  PlacedWindowFile::write(*file, records);
}

void LeftBehindLedger::add(const PlacedWindowRecord& record) {
  if (!record.placedWidth) return;
  std::lock_guard guard(lock_);
  auto records = loadLocked();
  // One record per window: a newer one replaces the older and goes to the end, which keeps the
  // list in order of entry for sweep.
  std::erase_if(records, [&](const PlacedWindowRecord& r) { return r.windowID == record.windowID; });
  PlacedWindowRecord entered = record;
  entered.placedAt = clock_.now();
  records.push_back(std::move(entered));
  saveLocked(records);
}

bool LeftBehindLedger::isEmpty() {
  std::lock_guard guard(lock_);
  return loadLocked().empty();
}

std::vector<PlacedWindowRecord> LeftBehindLedger::load() {
  std::lock_guard guard(lock_);
  return loadLocked();
}

// Gives the first standard window of the record's app whose width and height are both within
// sizeTolerance of the placed size. The record must have both placed sizes, as they are read here
// unchecked; sweep skips records that lack one.
std::optional<LeftBehindLedger::Match> LeftBehindLedger::findReturned(
    const PlacedWindowRecord& record, const std::vector<RunningApp>& apps,
    const std::optional<platform::InputRect>& excluded) {
  // The app ID, not the process: the window is recognised also after its app was started anew.
  const auto app = std::find_if(apps.begin(), apps.end(),
                                [&](const RunningApp& a) { return a.appID == record.appID.str(); });
  if (app == apps.end()) return std::nullopt;
  const auto visible = WindowPlacer::visibleWindows(windows_, app->pid);
  if (!visible) return std::nullopt;
  for (const auto& window : *visible) {
    if (!WindowPlacer::isStandard(window)) continue;
    const auto& frame = window.frame;
    if (std::fabs(frame.width - *record.placedWidth) > sizeTolerance ||
        std::fabs(frame.height - *record.placedHeight) > sizeTolerance) {
      continue;
    }
    // The window's centre decides which display it is on: at x 100 with width 400, the point
    // tested is 300.
    if (excluded && contains(*excluded, frame.x + frame.width / 2, frame.y + frame.height / 2)) continue;
    return Match{app->pid, window};
  }
  return std::nullopt;
}

void LeftBehindLedger::sweep(std::optional<std::uint32_t> excludingDisplay) {
  std::vector<PlacedWindowRecord> snapshot;
  {
    // Held just for the copy, as the pass below may sleep and talks to the window system, and add
    // should not wait for that.
    std::lock_guard guard(lock_);
    snapshot = loadLocked();
  }
  if (snapshot.empty()) return;
  std::optional<platform::InputRect> excluded;
  if (excludingDisplay) {
    for (const auto& display : windows_.displays()) {
      // If no display has this ID, nothing is excluded and windows are considered wherever they
      // are.
      if (display.id == *excludingDisplay) excluded = display.bounds;
    }
  }
  const auto apps = runningApps_ ? runningApps_() : std::vector<RunningApp>{};
  std::set<std::uint32_t> done;
  // Newest first, so when two records fit the same window, the later one has the first say about
  // its frame.
  for (auto record = snapshot.rbegin(); record != snapshot.rend(); ++record) {
    if (!record->placedWidth || !record->placedHeight) continue;
    const auto match = findReturned(*record, apps, excluded);
    if (!match) continue;
    if (record->zoomSteps && *record->zoomSteps != 0 && zoomComesBack_.count(record->appID.str())) {
      windows_.activate(match->window.id);
      sleeper_.sleepFor(zoomUndoWait);
      // The opposite of the recorded steps undoes them: 3 steps are answered with -3, and -2 with
      // 2.
      fontZoom_.send(-*record->zoomSteps, match->pid);
    }
    windows_.moveResize(match->window.id, record->frame.rect());
    log_.info(ComponentLog::format("window of %s came back at its phone size; put back to its own",
                                   record->appID.str().c_str()));
    // Records that found no window are not noted here and stay for a later sweep until their
    // lifetime ends.
    done.insert(record->windowID);
  }
  if (done.empty()) return;
  // Read afresh: a record added during the pass survives it.
  std::lock_guard guard(lock_);
  auto records = loadLocked();
  std::erase_if(records, [&](const PlacedWindowRecord& r) { return done.count(r.windowID) != 0; });
  saveLocked(records);
}

}  // namespace kelvarin
