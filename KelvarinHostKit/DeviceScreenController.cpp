/*
 * Keeps one virtual display shaped for a handheld device and at most one placed window on it. The
 * main queue creates and destroys the display and runs the queued completions, while a private
 * work queue does the waiting, mode switching and window moving. A request goes from ensure
 * through create to waitForOnline; place leads to placeOnWork, and teardown undoes both.
 * displayLock_ guards the display's identity and fit, stateLock_ the width, placement and close
 * button, so either queue can read them. A journal holds the placed window's home from before it
 * moves until it is restored.
 */
#include "KelvarinHostKit/DeviceScreenController.h"

#include <algorithm>
#include <cmath>

#include "KelvarinHostKit/DisplayModeHelper.h"
#include "KelvarinHostKit/ScreenCapturer.h"

namespace kelvarin {

namespace {

using Rect = platform::InputRect;

// The right and bottom edges are outside, so a centre on the border of two adjoining screens
// belongs to one of them: x = 1000 is outside a screen that spans 0 to 1000 and inside one that
// starts at 1000.
bool centreLiesIn(const Rect& frame, const Rect& bounds) {
  const double x = frame.x + frame.width / 2;
  const double y = frame.y + frame.height / 2;
  return x >= bounds.x && x < bounds.x + bounds.width && y >= bounds.y && y < bounds.y + bounds.height;
}

// Two fits give the same screen: same orientation, nearly the same ratio, same starting width.
bool sameShape(const DeviceScreenFit& a, const DeviceScreenFit& b) {
  // Ratios of 2.160 and 2.165 count as equal, so a tiny difference does not rebuild the screen.
  return a.isPortrait == b.isPortrait && std::abs(a.ratio - b.ratio) < 0.01 && a.baseWidth == b.baseWidth;
}

}  // namespace

std::string DeviceScreenController::describe(Failure failure) {
  switch (failure) {
    case Failure::unsupported: return "这台电脑不支持虚拟显示器";
    case Failure::createFailed: return "创建手机屏失败";
    case Failure::neverOnline: return "手机屏没有上线";
  }
  return {};
}

// The object has to be owned by a shared_ptr: onMain and onWork take a weak pointer to it, and
// without an owner their work would be dropped silently.
std::shared_ptr<DeviceScreenController> DeviceScreenController::create(Environment environment) {
  return std::shared_ptr<DeviceScreenController>(new DeviceScreenController(std::move(environment)));
}

DeviceScreenController::DeviceScreenController(Environment environment)
    : env_(std::move(environment)), work_(std::make_unique<DispatchQueue>(queueLabel)) {}

DeviceScreenController::~DeviceScreenController() {
  // Waits for the item in progress (unless this is it), drops the rest.
  work_.reset();
  // The screen ends with its owner.
  if (displayID_) {
    env_.displays->destroyVirtualDisplay(*displayID_);
    ScreenCapturer::setKnownPixelScale(std::nullopt, *displayID_);
  }
}

// MARK: State

bool DeviceScreenController::isSupported() {
  // A screen that already exists answers yes without asking for the room to create another.
  if (displayID()) return true;
  const auto room = env_.displays->virtualDisplayRoom();
  if (!room.supported) return false;
  // A spare output is enough by itself; otherwise the free area must hold the smallest screen
  // standing upright, short side across.
  return room.spareOutput || (room.freeWidth >= static_cast<std::int64_t>(DeviceScreenFit::minShortSide) &&
                              room.freeHeight >= static_cast<std::int64_t>(DeviceScreenFit::minLongSide));
}

std::optional<std::uint32_t> DeviceScreenController::displayID() const {
  std::lock_guard guard(displayLock_);
  return displayID_;
}

std::optional<DeviceScreenFit> DeviceScreenController::fit() const {
  std::lock_guard guard(displayLock_);
  return fit_;
}

std::optional<DeviceScreenRequest> DeviceScreenController::request() const {
  std::lock_guard guard(displayLock_);
  return request_;
}

DeviceScreenStatus DeviceScreenController::status() const {
  DeviceScreenStatus status;
  std::optional<DeviceScreenFit> fit;
  {
    // The two locks are taken one after the other, never nested, so no lock order has to be kept.
    // The fit is copied out for use under the second lock.
    std::lock_guard guard(displayLock_);
    status.active = displayID_.has_value();
    status.displayID = displayID_;
    fit = fit_;
  }
  std::lock_guard guard(stateLock_);
  if (fit) {
    // Before the first mode switch has ended there is no current width, and the base width stands
    // in.
    const int width = currentWidth_.value_or(fit->baseWidth);
    status.widthPoints = width;
    // The ratio is height over width: 390 points at a ratio of 2.16 give 842.4, reported as 842.
    status.heightPoints = std::llround(width * fit->ratio);
  }
  if (placed_) {
    status.placedAppID = placed_->appID;
    status.placedWindowID = placed_->windowID;
  }
  return status;
}

std::optional<std::int32_t> DeviceScreenController::placedPID() const {
  std::lock_guard guard(stateLock_);
  if (!placed_) return std::nullopt;
  return placed_->pid;
}

std::optional<DeviceScreenController::Placed> DeviceScreenController::placedWindow() const {
  std::lock_guard guard(stateLock_);
  if (!placed_) return std::nullopt;
  return Placed{placed_->appID.str(), placed_->windowID};
}

std::optional<Rect> DeviceScreenController::closeButtonRect() const {
  std::lock_guard guard(stateLock_);
  return closeButton_;
}

void DeviceScreenController::setCloseButtonRect(std::optional<Rect> rect) {
  std::lock_guard guard(stateLock_);
  closeButton_ = rect;
}

std::optional<int> DeviceScreenController::currentWidth() const {
  std::lock_guard guard(stateLock_);
  return currentWidth_;
}

double DeviceScreenController::menuBarHeight() const {
  std::lock_guard guard(stateLock_);
  return menuBarHeight_;
}

// MARK: Queues and waits

void DeviceScreenController::finishPendingWork() { work_->sync([] {}); }

// Always queues, even when called on the main queue, so the work runs after the current item has
// finished. Work that outlives the controller is dropped, along with a completion it holds.
void DeviceScreenController::onMain(std::function<void(DeviceScreenController&)> work) {
  env_.mainQueue->async([weak = weak_from_this(), work = std::move(work)] {
    if (auto self = weak.lock()) work(*self);
  });
}

// Blocking waits belong here, off the main queue. Items rely on running in the order they were
// queued.
void DeviceScreenController::onWork(std::function<void(DeviceScreenController&)> work) {
  work_->async([weak = weak_from_this(), work = std::move(work)] {
    if (auto self = weak.lock()) work(*self);
  });
}

// Blocks the calling thread. The condition is tested before the time, so it is tried at least once
// even with a limit of zero, and once more after the last sleep. With a limit of 100 ms and a poll
// of 30 ms the tests fall at about 0, 30, 60, 90 and 120 ms.
bool DeviceScreenController::waitFor(std::chrono::milliseconds limit, std::chrono::milliseconds poll,
                                     const std::function<bool()>& done) {
  const std::uint64_t start = env_.clock->nowMicros();
  const auto limitMicros = static_cast<std::uint64_t>(std::chrono::microseconds(limit).count());
  while (true) {
    if (done()) return true;
    if (env_.clock->nowMicros() - start >= limitMicros) return false;
    env_.sleeper->sleepFor(poll);
  }
}

// Each caller here is inside an onMain block, so onStatus runs on the main queue. It must be
// called with neither lock held, since status takes both in turn.
void DeviceScreenController::reportStatus(std::optional<std::string> message) {
  if (!onStatus) return;
  auto current = status();
  if (message) current.message = Text(*message);
  onStatus(current);
}

// MARK: Displays

std::vector<std::uint32_t> DeviceScreenController::onlineDisplays() {
  std::vector<std::uint32_t> ids;
  for (const auto& display : env_.displays->onlineDisplays()) ids.push_back(display.id);
  return ids;
}

std::optional<Rect> DeviceScreenController::bounds(std::uint32_t id) {
  for (const auto& display : env_.displays->onlineDisplays()) {
    if (display.id == id) {
      return Rect{static_cast<double>(display.x), static_cast<double>(display.y), static_cast<double>(display.width),
                  static_cast<double>(display.height)};
    }
  }
  return std::nullopt;
}

std::map<std::uint32_t, DeviceScreenController::ModeSnapshot> DeviceScreenController::snapshotModes() {
  std::map<std::uint32_t, ModeSnapshot> modes;
  for (const auto id : onlineDisplays()) {
    // A display whose mode cannot be read gets no entry, and restoreModes then leaves it alone.
    if (const auto mode = env_.displays->currentMode(id)) {
      modes[id] = {mode->width, mode->height, mode->pixelWidth, mode->pixelHeight, mode->refreshRate};
    }
  }
  return modes;
}

void DeviceScreenController::restoreModes(const std::map<std::uint32_t, ModeSnapshot>& modes) {
  const auto online = onlineDisplays();
  for (const auto& [id, snapshot] : modes) {
    // A display unplugged since the snapshot is skipped, as there is nothing left to restore.
    if (std::find(online.begin(), online.end(), id) == online.end()) continue;
    const auto mode = env_.displays->currentMode(id);
    if (!mode) continue;
    const ModeSnapshot now{mode->width, mode->height, mode->pixelWidth, mode->pixelHeight, mode->refreshRate};
    if (now == snapshot) continue;
    log_.info(ComponentLog::format("display %u changed %ldx%ld@%f → restoring %ldx%ld@%f", id,
                                   static_cast<long>(now.width), static_cast<long>(now.height), now.refresh,
                                   static_cast<long>(snapshot.width), static_cast<long>(snapshot.height),
                                   snapshot.refresh));
    if (env_.helper) {
      DisplayModeHelper::launchSetMode(*env_.helper, id, snapshot.width, snapshot.height, snapshot.pixelWidth,
                                       snapshot.pixelHeight, snapshot.refresh, *env_.launcher, helperLimit);
    }
  }
}

// MARK: Ensure and create

void DeviceScreenController::ensure(const DeviceScreenRequest& request, EnsureCompletion completion) {
  // Hops to the main queue first, because tearingDown_, otherModes_ and pendingEnsures_ have no
  // lock and are used there only.
  if (!env_.mainQueue->isCurrent()) {
    onMain([request, completion = std::move(completion)](DeviceScreenController& self) mutable {
      self.ensure(request, std::move(completion));
    });
    return;
  }
  if (!isSupported()) {
    completion(std::nullopt, Failure::unsupported);
    return;
  }
  if (tearingDown_) {
    // The screen is on its way out, so reusing it would hand back an ID about to vanish. Teardown
    // runs these requests once it is done.
    pendingEnsures_.emplace_back(request, std::move(completion));
    return;
  }
  const DeviceScreenFit wanted(request);
  const auto id = displayID();
  if (!id) {
    // Taken before the new screen exists, since adding a display can change the modes of the
    // others. When only the shape changes later, this first snapshot is kept.
    otherModes_ = snapshotModes();
    create(request, wanted, std::move(completion));
    return;
  }
  // The screen already fits, so only the stored request changes and the placed window is not
  // disturbed.
  if (const auto current = fit(); current && sameShape(*current, wanted)) {
    {
      std::lock_guard guard(displayLock_);
      request_ = request;
    }
    completion(*id, std::nullopt);
    return;
  }
  // Another shape needs a new display. The old one is released first, with the placement record
  // kept, so that waitForOnline can put the same window on the new screen.
  releaseDisplay(true, [weak = weak_from_this(), request, wanted, completion = std::move(completion)]() mutable {
    if (auto self = weak.lock()) self->create(request, wanted, std::move(completion));
  });
}

// Runs on the main queue and makes up to two attempts. A success ends in waitForOnline, which
// calls the completion; if both attempts fail, it is called here.
void DeviceScreenController::create(const DeviceScreenRequest& request, const DeviceScreenFit& fit,
                                     EnsureCompletion completion) {
  const char* name = request.kind == DeviceScreenKind::tablet ? tabletName : phoneName;
  const auto largest = fit.maxPixels();
  platform::VirtualDisplaySpec spec{
      .name = name,
      .widthMillimetres = std::llround(largest.width / 2 * millimetresPerPoint),
      .heightMillimetres = std::llround(largest.height / 2 * millimetresPerPoint),
  };
  for (const int width : fit.registrationOrder()) {
    spec.modes.push_back({width, static_cast<std::int64_t>(fit.size(width).height), refreshRate});
  }
  // Largest first: the base width is the last size; the screen starts there.
  spec.initialMode = spec.modes.empty() ? 0 : spec.modes.size() - 1;

  for (const int serial : {1, 2}) {
    const auto room = env_.displays->virtualDisplayRoom();
    std::optional<platform::VirtualDisplayResult> result;
    // A spare output is tried first; the monitor strategy follows when there is none or when it
    // gave no ID.
    if (room.spareOutput) result = env_.displays->createVirtualDisplay(platform::VirtualDisplayStrategy::spareOutput, spec);
    if (!result || !result->displayID) {
      result = env_.displays->createVirtualDisplay(platform::VirtualDisplayStrategy::monitor, spec);
    }
    if (!result->displayID || *result->displayID == 0) {
      // An ID of 0 counts as a failure, yet a display was reported for it, so it is destroyed
      // before the next attempt.
      if (result->displayID) env_.displays->destroyVirtualDisplay(*result->displayID);
      log_.error(ComponentLog::format("device screen attempt %d failed: %s", serial, result->detail.c_str()));
      continue;
    }
    const std::uint32_t id = *result->displayID;
    {
      std::lock_guard guard(displayLock_);
      displayID_ = id;
      fit_ = fit;
      request_ = request;
    }
    ScreenCapturer::setKnownPixelScale(pixelScale, id);
    log_.info(ComponentLog::format("device screen #%u created %s (%s)", id, fit.description().c_str(),
                                   fit.isPortrait ? "portrait" : "landscape"));
    // The completion is moved away only on this path, which returns at once, so a failed attempt
    // leaves it intact for the next one or for the final failure call.
    onWork([id, fit, completion = std::move(completion)](DeviceScreenController& self) mutable {
      self.waitForOnline(id, fit, std::move(completion));
    });
    return;
  }
  completion(std::nullopt, Failure::createFailed);
}

// Runs on the work queue, as it blocks until the display is listed as online and its base width
// has been set.
void DeviceScreenController::waitForOnline(std::uint32_t id, DeviceScreenFit fit, EnsureCompletion completion) {
  const bool online = waitFor(onlineLimit, onlinePoll, [&] {
    const auto ids = onlineDisplays();
    return std::find(ids.begin(), ids.end(), id) != ids.end();
  });
  if (!online) {
    onMain([completion = std::move(completion)](DeviceScreenController& self) {
      // The release only starts here: its steps are queued, so the completion hears of the failure
      // before the display is gone.
      self.releaseDisplay(true, nullptr);
      completion(std::nullopt, Failure::neverOnline);
    });
    return;
  }
  // The display gets a pause between coming online and its first mode switch.
  env_.sleeper->sleepFor(onlineSettle);
  switchWidth(fit.baseWidth, id, fit);
  // No panel sits on a display of ours, so the top strip keeps its default height.
  std::optional<PlacedWindowRecord> carried;
  {
    std::lock_guard guard(stateLock_);
    // The record is taken out before placing. If it stayed in placed_, placeOnWork would first
    // send the window home and remove its journal entry.
    carried = std::exchange(placed_, std::nullopt);
  }
  if (carried) placeOnWork(carried->pid, carried->appID.str(), carried->windowID, carried);
  onMain([id, completion = std::move(completion)](DeviceScreenController& self) {
    completion(id, std::nullopt);
    self.reportStatus();
  });
}

// Asks the helper for the mode and then trusts only the bounds the display reports; the helper's
// exit status is just logged.
void DeviceScreenController::switchWidth(int width, std::uint32_t id, const DeviceScreenFit& fit) {
  const auto height = static_cast<std::int64_t>(fit.size(width).height);
  int status = DisplayModeHelper::launchFailed;
  if (env_.helper) {
    // One pixel per point: the helper is asked for the same size twice.
    status = DisplayModeHelper::launchSetMode(*env_.helper, id, width, height, width, height, 0.0, *env_.launcher,
                                              helperLimit);
  }
  const bool confirmed = waitFor(confirmLimit, confirmPoll, [&] {
    const auto now = bounds(id);
    return now && static_cast<int>(now->width) == width;
  });
  if (confirmed) {
    std::lock_guard guard(stateLock_);
    currentWidth_ = width;
  }
  log_.info(ComponentLog::format("device screen #%u → %ld pt wide (helper exit %d, %s)", id, static_cast<long>(width),
                                 status, confirmed ? "ok" : "not confirmed"));
  if (!confirmed) {
    const auto now = bounds(id);
    std::lock_guard guard(stateLock_);
    // After an unconfirmed switch the width the display really has is stored, or 0 when it is no
    // longer listed, so later comparisons in placeOnWork start from the real state.
    currentWidth_ = static_cast<int>(now ? now->width : 0);
  }
}

// MARK: Release and teardown

void DeviceScreenController::releaseDisplay(bool keepPlacement, std::function<void()> then) {
  // The steps alternate between the queues: windows leave on the work queue, the display is
  // destroyed on the main queue, its disappearance is awaited on the work queue, and `then` runs
  // on the main queue. Without a display, `then` runs at once.
  const auto id = displayID();
  if (!id) {
    if (then) then();
    return;
  }
  onWork([id = *id, keepPlacement, then = std::move(then)](DeviceScreenController& self) mutable {
    if (!keepPlacement) self.restorePlacedOnWork();
    // Windows go to the primary display, or to the first other one when this screen is itself
    // primary. If no other display is online, the target remains this screen.
    std::uint32_t target = id;
    const auto displays = self.env_.displays->onlineDisplays();
    const auto main = std::find_if(displays.begin(), displays.end(), [](const auto& d) { return d.primary; });
    if (main != displays.end() && main->id != id) {
      target = main->id;
    } else {
      for (const auto& display : displays) {
        if (display.id != id) {
          target = display.id;
          break;
        }
      }
    }
    std::set<std::uint32_t> except;
    // With keepPlacement set, the placed window is still recorded here and is left out, because
    // placeOnWork will move it to the next screen. Otherwise the record is already empty and
    // nothing is excepted.
    if (const auto placed = self.placedWindow()) except.insert(placed->windowID);
    self.env_.placer->evacuate(id, target, except);
    self.env_.placer->bringPointerHome(id, target);
    self.onMain([id, then = std::move(then)](DeviceScreenController& self) mutable {
      self.env_.displays->destroyVirtualDisplay(id);
      {
        std::lock_guard guard(self.displayLock_);
        // request_ is left as it is; the cleared ID and fit are what make placeOnWork answer that
        // the screen is not ready.
        self.displayID_.reset();
        self.fit_.reset();
      }
      ScreenCapturer::setKnownPixelScale(std::nullopt, id);
      self.log_.info(ComponentLog::format("device screen #%u released", id));
      self.onWork([id, then = std::move(then)](DeviceScreenController& self) mutable {
        {
          std::lock_guard guard(self.stateLock_);
          // Cleared on the work queue, where switchWidth also runs, so it cannot fall into the
          // middle of a switch.
          self.currentWidth_.reset();
        }
        // Waiting for the old display to leave the list keeps a following create from overlapping
        // with it. Running out of time is only logged, and `then` still runs.
        const bool gone = self.waitFor(releaseLimit, releasePoll, [&] {
          const auto ids = self.onlineDisplays();
          return std::find(ids.begin(), ids.end(), id) == ids.end();
        });
        if (!gone) {
          self.log_.error(
              ComponentLog::format("device screen #%u still online 10 s after release (display asleep?)", id));
        }
        self.onMain([then = std::move(then)](DeviceScreenController&) {
          if (then) then();
        });
      });
    });
  });
}

// Sends the window home, releases the screen, restores the other displays' modes, reports the
// status and last runs the requests that came in meanwhile.
void DeviceScreenController::teardown(std::function<void()> completion) {
  if (!env_.mainQueue->isCurrent()) {
    onMain([completion = std::move(completion)](DeviceScreenController& self) mutable {
      self.teardown(std::move(completion));
    });
    return;
  }
  // With no screen, or with a teardown already running, the completion is called at once and does
  // not wait for that teardown to end.
  if (!displayID() || tearingDown_) {
    if (completion) completion();
    return;
  }
  // Set before the release is queued, so an ensure arriving between its steps is held back.
  tearingDown_ = true;
  auto modes = otherModes_;
  releaseDisplay(false, [weak = weak_from_this(), modes = std::move(modes), completion = std::move(completion)]() mutable {
    auto self = weak.lock();
    if (!self) return;
    self->otherModes_.clear();
    self->onWork([modes = std::move(modes), completion = std::move(completion)](DeviceScreenController& self) mutable {
      // Comes after the release, since removing the screen can change the other displays' modes as
      // well.
      self.restoreModes(modes);
      self.onMain([completion = std::move(completion)](DeviceScreenController& self) {
        // Must be cleared before the held requests run, or ensure would only put them back on the
        // list.
        self.tearingDown_ = false;
        self.reportStatus();
        if (completion) completion();
        // The list is emptied before the loop because a completion may call teardown again, and a
        // later ensure in this loop would then append to the list being walked.
        auto pending = std::exchange(self.pendingEnsures_, {});
        for (auto& [request, done] : pending) self.ensure(request, std::move(done));
      });
    });
  });
}

// MARK: Placement

void DeviceScreenController::place(std::int32_t pid, const std::string& appID, std::optional<std::uint32_t> windowID,
                                   double waitForWindow, std::function<void(std::optional<std::string>)> completion) {
  if (!displayID()) {
    if (completion) completion(std::string(notReadyText));
    return;
  }
  onWork([pid, appID, windowID, waitForWindow, completion = std::move(completion)](DeviceScreenController& self) {
    // Only an unnamed window is waited for. If none appears in time, placeOnWork looks once more
    // and returns the error text.
    if (!windowID && waitForWindow > 0) {
      // The cap of an hour keeps a huge value from overflowing the conversion; 2.5 seconds become
      // 2500 ms.
      const auto limit = std::chrono::milliseconds(static_cast<std::int64_t>(std::min(waitForWindow, 3600.0) * 1000));
      self.waitFor(limit, windowPoll, [&] { return self.env_.placer->primaryWindow(pid).has_value(); });
    }
    const auto result = self.placeOnWork(pid, appID, windowID, std::nullopt);
    if (result) {
      self.log_.error(ComponentLog::format("could not place window %s of %s: %s",
                                           windowID ? std::to_string(*windowID).c_str() : "main", appID.c_str(),
                                           result->c_str()));
    }
    self.onMain([result, completion](DeviceScreenController& self) {
      if (completion) completion(result);
      self.reportStatus(result);
    });
  });
}

// Returns nothing on success, otherwise the text to show. It belongs on the work queue because it
// sleeps and waits. keepRecord is given when a window is carried to a rebuilt screen, so its
// original home is not replaced by wherever it stands now.
std::optional<std::string> DeviceScreenController::placeOnWork(std::int32_t pid, const std::string& appID,
                                                               std::optional<std::uint32_t> windowID,
                                                               std::optional<PlacedWindowRecord> keepRecord) {
  const auto id = displayID();
  const auto screenFit = fit();
  if (!id || !screenFit) return notReadyText;
  auto& placer = *env_.placer;
  if (!env_.windows->isAvailable()) return untrustedText;

  const auto window = windowID ? placer.element(pid, *windowID) : placer.primaryWindow(pid);
  const auto number = window ? placer.windowID(*window) : std::nullopt;
  if (!window || !number || *number == 0) return noWindowText;

  std::optional<std::uint32_t> placedNumber;
  {
    std::lock_guard guard(stateLock_);
    if (placed_) placedNumber = placed_->windowID;
  }
  // The window is already placed, so it is only brought forward and keeps its record and size.
  if (placedNumber == number && !keepRecord) {
    env_.windows->activate(*window);
    return std::nullopt;
  }
  // One window at a time: the earlier one goes home before the next is recorded.
  if (placedNumber) restorePlacedOnWork();

  PlacedWindowRecord record;
  if (keepRecord) {
    record = *keepRecord;
  } else {
    // Must be read before fill changes the window, as this frame is the one restore needs.
    auto made = placer.record(*window, pid, appID);
    if (!made) return unreadableText;
    record = std::move(*made);
    // A window already on the phone screen (left there by an earlier run) gets a home elsewhere.
    if (const auto screen = bounds(*id); screen && centreLiesIn(record.frame.rect(), *screen)) {
      std::uint32_t home = *id;
      const auto displays = env_.displays->onlineDisplays();
      const auto main = std::find_if(displays.begin(), displays.end(), [](const auto& d) { return d.primary; });
      if (main != displays.end() && main->id != *id) {
        home = main->id;
      } else {
        for (const auto& display : displays) {
          if (display.id != *id) {
            home = display.id;
            break;
          }
        }
      }
      record.frame = PlacedWindowRecord::CodableRect::from(placer.homeFrame(pid, *id, home));
    }
  }

  // The home is on disk before the window moves.
  {
    auto entries = env_.journal.load();
    // An older entry for the same window is dropped first, so the journal holds one home for each
    // window ID.
    std::erase_if(entries, [&](const auto& entry) { return entry.windowID == record.windowID; });
    entries.push_back(record);
    // If the home cannot be saved, the window is not moved.
    if (!env_.journal.save(entries)) return journalText;
  }
  {
    std::lock_guard guard(stateLock_);
    // From here on a failure still leaves the record in place, so restorePlacedOnWork can undo a
    // half-finished placement.
    placed_ = record;
  }
  placer.makeRegular(*window);

  // An earlier window may have left the screen at another width; each placement measures from the
  // base width.
  if (currentWidth() != screenFit->baseWidth) switchWidth(screenFit->baseWidth, *id, *screenFit);

  // Reads the bounds afresh on each call, since a width switch changes them. A 400 by 800 screen
  // at (1920, 0) with a 30 point strip gives (1920, 30) and 400 by 770.
  const auto usableArea = [&]() -> std::optional<Rect> {
    const auto screen = bounds(*id);
    if (!screen || screen->empty()) return std::nullopt;
    const double strip = menuBarHeight();
    return Rect{screen->x, screen->y + strip, screen->width, screen->height - strip};
  };
  auto area = usableArea();
  if (!area) return noBoundsText;
  const auto filled = placer.fill(*window, *area);
  if (!filled) return immovableText;

  const int current = currentWidth().value_or(screenFit->baseWidth);
  // Compares the size the window really took with the area offered, since a window may refuse to
  // shrink that far.
  const int wanted = screenFit->width({filled->width, filled->height}, {area->width, area->height}, current);
  if (wanted != current) {
    switchWidth(wanted, *id, *screenFit);
    // If the bounds cannot be read after the switch, the earlier area is used again.
    if (const auto wider = usableArea()) area = wider;
    placer.fill(*window, *area);
  }

  env_.windows->activate(*window);
  // Read after the last fill, because the button moves with the window.
  setCloseButtonRect(placer.closeButtonFrame(*window));

  // Changes the live record when there is one, else the local copy, and writes the journal after
  // the lock is released so that readers do not wait for the disk.
  const auto updateRecord = [&](const std::function<void(PlacedWindowRecord&)>& change) {
    PlacedWindowRecord updated;
    {
      std::lock_guard guard(stateLock_);
      if (placed_) {
        change(*placed_);
        updated = *placed_;
      } else {
        change(record);
        updated = record;
      }
    }
    journalReplace(updated);
  };
  if (const auto now = placer.frame(*window)) {
    updateRecord([&](PlacedWindowRecord& r) {
      r.placedWidth = now->width;
      r.placedHeight = now->height;
    });
  }

  // Zoom is sent as steps, so sending it twice would add up. A carried record with its steps set
  // is skipped: level 2 is sent once and recorded as 2, and a rebuilt screen sends nothing more.
  if (!(keepRecord && keepRecord->zoomSteps) && env_.fontZoom->supports(appID)) {
    const int level = env_.fontZoom->level(appID);
    if (level != 0) {
      env_.sleeper->sleepFor(zoomDelay);
      env_.fontZoom->send(level, pid);
    }
    updateRecord([&](PlacedWindowRecord& r) { r.zoomSteps = level; });
  }

  log_.info(ComponentLog::format("placed window %u of %s on device screen #%u at %ld pt", *number, appID.c_str(), *id,
                                 static_cast<long>(currentWidth().value_or(0))));
  return std::nullopt;
}

void DeviceScreenController::restorePlacedOnWork() {
  std::optional<PlacedWindowRecord> record;
  {
    std::lock_guard guard(stateLock_);
    // Taking the record out under the lock makes a second call do nothing.
    record = std::exchange(placed_, std::nullopt);
    closeButton_.reset();
  }
  if (!record) return;
  env_.placer->restore(*record);
  // Removed only after the restore, so if the process ends in between, the home is still in the
  // journal.
  journalRemove(record->windowID);
}

// Loads, changes and saves the whole list. Its callers run on the work queue, as do those of
// journalRemove, so their rounds do not overwrite each other.
bool DeviceScreenController::journalReplace(const PlacedWindowRecord& record) {
  auto entries = env_.journal.load();
  bool replaced = false;
  for (auto& entry : entries) {
    if (entry.windowID == record.windowID) {
      entry = record;
      replaced = true;
    }
  }
  if (!replaced) entries.push_back(record);
  return env_.journal.save(entries);
}

void DeviceScreenController::journalRemove(std::uint32_t windowID) {
  auto entries = env_.journal.load();
  std::erase_if(entries, [&](const auto& entry) { return entry.windowID == windowID; });
  env_.journal.save(entries);
}

// Sends the window home but leaves the screen up; the completion runs before the status report.
void DeviceScreenController::clearPlacement(std::function<void()> completion) {
  onWork([completion = std::move(completion)](DeviceScreenController& self) {
    self.restorePlacedOnWork();
    self.onMain([completion](DeviceScreenController& self) {
      if (completion) completion();
      self.reportStatus();
    });
  });
}

void DeviceScreenController::noteUserZoom(std::int64_t delta, std::int32_t pid) {
  onWork([delta, pid](DeviceScreenController& self) {
    std::optional<PlacedWindowRecord> updated;
    {
      std::lock_guard guard(self.stateLock_);
      // Zoom steps count only for the placed window's own process and for an app that fontZoom
      // supports.
      if (!self.placed_ || self.placed_->pid != pid || !self.env_.fontZoom->supports(self.placed_->appID.str())) return;
      self.placed_->zoomSteps = FontZoom::addingSteps(self.placed_->zoomSteps, delta);
      updated = self.placed_;
    }
    // Works on the copy, outside the lock. The level is stored by app, where placeOnWork looks it
    // up for the next placement.
    self.env_.fontZoom->setLevel(*updated->zoomSteps, updated->appID.str());
    self.journalReplace(*updated);
  });
}

// Runs on the caller's queue, unlike the other uses of the journal here.
int DeviceScreenController::recoverJournal() { return env_.journal.recover(*env_.placer); }

}  // namespace kelvarin
