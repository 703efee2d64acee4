// HostAgent: the phone screen's side of app actions — placing an app's window on the screen, the
// window actions that keep it usable, following the questions an app asks, and close-button taps.

#include <algorithm>
#include <chrono>
#include <thread>

#include "KelvarinCore/Log.h"
#include "KelvarinHost/HostAgent.h"
#include "KelvarinPlatform/Sleeper.h"

namespace kelvarin {

namespace {

// The polls are pauses between two looks on a wait thread. The waits below are plain seconds,
// turned into clock time by micros().
constexpr auto appPoll = std::chrono::milliseconds(200);
constexpr auto windowPoll = std::chrono::milliseconds(100);
constexpr auto askingPoll = std::chrono::milliseconds(250);
constexpr double launchWait = 30;
constexpr double runningWait = 10;
constexpr double newWindowWait = 10;
constexpr double closeWait = 5;
constexpr double quitWait = 10;
// Once the app asked something, the user may take this much longer to answer.
constexpr double answerWait = 120;
constexpr double closeButtonSlack = 4;

// Gives a span that can be added to now(), which counts in microseconds: 0.25 becomes 250000, and
// fractions of a microsecond are cut off. The argument must not be negative, since the result is
// unsigned.
std::uint64_t micros(double seconds) { return static_cast<std::uint64_t>(seconds * 1'000'000); }

// The fallback keeps messages to the viewer readable when the app is absent or its name is empty.
std::string displayName(const std::optional<RemoteAppCatalogService::RunningApp>& app) {
  return app && !app->name.empty() ? app->name : "这个 App";
}

}  // namespace

// Runs a blocking wait on a queue of its own, so its sleeps hold up neither the main queue nor
// another wait. Queues whose wait is over stay in the list until the next call collects them here.
void HostAgent::startPhoneScreenWait(std::function<void()> wait) {
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::vector<std::unique_ptr<DispatchQueue>> finished;
  {
    std::lock_guard guard(phoneScreenWaitsLock_);
    for (auto& [queue, over] : phoneScreenWaits_) {
      // A queue calling from its own thread is left in the list, because a thread cannot join
      // itself. Moving the pointer out leaves null behind, which is the mark the erase below looks
      // for.
      if (*over && !queue->isCurrent()) finished.push_back(std::move(queue));
    }
    std::erase_if(phoneScreenWaits_, [](const auto& entry) { return !entry.first; });
    auto& queue = phoneScreenWaits_.emplace_back(std::make_unique<DispatchQueue>("com.kelvarin.host.phone-screen"), done).first;
    // The flag is shared between the list entry and the task, and is set only after wait() has
    // returned, so an unfinished wait is not collected above.
    queue->async([wait = std::move(wait), done] {
      wait();
      *done = true;
    });
  }
  // Their threads have ended their work; joined outside the lock.
  finished.clear();
}

// Each delay counts from this call, not from the one before: {0.1, 0.6} looks after 100 ms and
// again after 600 ms. The later look catches windows that settle slowly, and an unchanged list is
// not sent twice.
void HostAgent::pushAppListAfter(std::initializer_list<double> seconds) {
  for (const double delay : seconds) {
    mainQueue_.asyncAfter(std::chrono::microseconds(micros(delay)), [weak = weak_from_this()] {
      if (auto self = weak.lock()) self->pushAppListIfChanged();
    });
  }
}

// Takes the shortest way to a window: a window named in the request is placed directly, then an
// app that already has a window, and otherwise the app is started or activated and a wait thread
// takes over. All three end in the same completion.
void HostAgent::placeOnDeviceScreen(const AppActionRequest& request, const std::shared_ptr<ViewerSession>& viewer) {
  const std::string appID = request.appID.str();
  const auto app = services_.appCatalog->runningApp(appID);
  const std::weak_ptr<HostAgent> weakSelf = weak_from_this();
  const std::weak_ptr<ViewerSession> weakViewer = viewer;
  // Text means failure and goes to the viewer if it is still there. The app list is looked at
  // again in either case. Both references are weak, so a long wait keeps neither the viewer nor
  // the agent alive through this callback.
  auto completion = [weakSelf, weakViewer](std::optional<std::string> text) {
    if (text) {
      if (auto viewer = weakViewer.lock()) viewer->send(ControlMessage::error(Text(*text)));
    }
    if (auto self = weakSelf.lock()) self->pushAppListAfter({0.1, 0.6});
  };
  auto& screen = *services_.deviceScreen;
  if (app) {
    if (request.action == AppAction::activateWindow && request.windowID) {
      screen.place(app->pid, appID, request.windowID, 0, completion);
      return;
    }
    auto& placer = *services_.windowPlacer;
    if (!placer.standardWindowIDs(app->pid).empty() || placer.hasPrimaryWindow(app->pid)) {
      screen.place(app->pid, appID, std::nullopt, 0, completion);
      return;
    }
  }
  // Not running (launch), or running without a window (activate): start it, then wait for its window.
  const AppAction action = app ? AppAction::activate : AppAction::launch;
  services_.appCatalog->perform({.action = action, .appID = request.appID, .windowID = std::nullopt});
  const std::optional<std::int32_t> runningPID = app ? std::optional(app->pid) : std::nullopt;
  startPhoneScreenWait([weakSelf, appID, runningPID, completion] {
    std::optional<std::int32_t> pid = runningPID;
    std::optional<std::uint64_t> deadline;
    // Skipped when the app was already running. The look comes before the deadline check, so an
    // app that shows up on the last pass still counts. After 30 seconds the loop ends with pid
    // empty, which the main-queue step reports as not opened.
    while (!pid) {
      const auto self = weakSelf.lock();
      if (!self) return;
      if (!deadline) deadline = self->now() + micros(launchWait);
      if (const auto started = self->services_.appCatalog->runningApp(appID)) {
        pid = started->pid;
        break;
      }
      if (self->now() >= *deadline) break;
      platform::SystemSleeper::shared().sleepFor(appPoll);
    }
    const auto self = weakSelf.lock();
    if (!self) return;
    // Placement goes back to the main queue. A fresh launch gets 30 seconds for its window on top
    // of the time spent waiting for the process; an app that was already running gets 10.
    self->mainQueue_.async([weakSelf, appID, pid, launched = !runningPID, completion] {
      const auto self = weakSelf.lock();
      if (!self || !pid) return completion(std::string("这个 App 没有打开"));
      self->services_.deviceScreen->place(*pid, appID, std::nullopt, launched ? launchWait : runningWait, completion);
    });
  });
}

// For an app that is not running, the request is simply passed on and its error reported.
// Otherwise a new window is brought to the phone screen, while close and quit first release the
// placed window if it is concerned, then follow whatever the app asks.
void HostAgent::phoneScreenWindowAction(const AppActionRequest& request, const std::shared_ptr<ViewerSession>& viewer) {
  const std::string appID = request.appID.str();
  const auto app = services_.appCatalog->runningApp(appID);
  if (!app) {
    if (const auto text = services_.appCatalog->perform(request)) viewer->send(ControlMessage::error(Text(*text)));
    return;
  }
  const std::int32_t pid = app->pid;
  const std::string name = displayName(app);
  const std::weak_ptr<HostAgent> weakSelf = weak_from_this();
  auto& screen = *services_.deviceScreen;

  switch (request.action) {
    case AppAction::newWindow: {
      // Taken before the action, or the new window could already be among the old ones. With {11,
      // 12} before and {11, 12, 15} later, 15 is the one placed.
      const auto before = services_.windowPlacer->standardWindowIDs(pid);
      if (const auto text = services_.appCatalog->perform(request)) {
        viewer->send(ControlMessage::error(Text(*text)));
        return;
      }
      startPhoneScreenWait([weakSelf, viewer, pid, appID, name, before] {
        std::optional<std::uint64_t> deadline;
        while (true) {
          const auto self = weakSelf.lock();
          if (!self) return;
          if (!deadline) deadline = self->now() + micros(newWindowWait);
          for (const auto id : self->services_.windowPlacer->standardWindowIDs(pid)) {
            if (before.count(id)) continue;
            self->mainQueue_.async([weakSelf, pid, appID, id] {
              if (const auto self = weakSelf.lock()) {
                self->services_.deviceScreen->place(pid, appID, id, 0, [weakSelf](auto) {
                  if (const auto self = weakSelf.lock()) self->pushAppListIfChanged();
                });
              }
            });
            return;
          }
          if (self->now() >= *deadline) {
            self->mainQueue_.async(
                [viewer, name] { viewer->send(ControlMessage::error(Text(name + " 没有打开新窗口"))); });
            return;
          }
          platform::SystemSleeper::shared().sleepFor(windowPoll);
        }
      });
      break;
    }
    case AppAction::closeWindow: {
      const auto placed = screen.placedWindow();
      const std::optional<std::uint32_t> placedID = placed ? placed->windowID : std::nullopt;
      // Compares two optionals: a request for window 7 matches only if 7 is the placed one. Two
      // empty values are equal as well, so that case also goes through clearPlacement.
      const bool targetsPlaced = request.windowID == placedID;
      auto close = [weakSelf, request, viewer, pid, appID, name] {
        const auto self = weakSelf.lock();
        if (!self) return;
        if (const auto text = self->services_.appCatalog->perform(request)) {
          viewer->send(ControlMessage::error(Text(*text)));
          return;
        }
        self->startPhoneScreenWait([weakSelf, request, viewer, pid, appID, name] {
          const auto until = [weakSelf, request, pid] {
            const auto self = weakSelf.lock();
            // Without a window ID there is nothing to watch for, so the follow-up ends at once. It
            // also ends when the window is gone or no authenticated viewer is left to answer.
            if (!self || !request.windowID) return true;
            if (!self->services_.windowPlacer->standardWindowIDs(pid).count(*request.windowID)) return true;
            return self->allAuthenticatedSessions().empty();
          };
          followAskingWindows(weakSelf, pid, appID, until, closeWait, [viewer, name] {
            viewer->send(ControlMessage::error(Text(name + " 的窗口没有关闭（可能没有响应）")));
          });
        });
      };
      if (targetsPlaced) {
        screen.clearPlacement(close);
      } else {
        close();
      }
      break;
    }
    case AppAction::quit: {
      const auto placed = screen.placedWindow();
      auto quit = [weakSelf, request, viewer, pid, appID, name] {
        const auto self = weakSelf.lock();
        if (!self) return;
        if (const auto text = self->services_.appCatalog->perform(request)) {
          viewer->send(ControlMessage::error(Text(*text)));
        }
        self->startPhoneScreenWait([weakSelf, viewer, pid, appID, name] {
          const auto until = [weakSelf, appID, pid] {
            const auto self = weakSelf.lock();
            if (!self) return true;
            const auto running = self->services_.appCatalog->runningApp(appID);
            // The process is compared, not just the app: if 400 was asked to quit and the app now
            // runs as 512, the quit has succeeded.
            return !running || running->pid != pid;
          };
          followAskingWindows(weakSelf, pid, appID, until, quitWait, [viewer, name] {
            viewer->send(ControlMessage::error(Text(name + " 还没有退出。可以在它的菜单里选“强制退出”。")));
          });
        });
      };
      // Matched by app rather than by window, since quitting takes down whichever of its windows
      // is placed.
      if (placed && placed->appID == appID) {
        screen.clearPlacement(quit);
      } else {
        quit();
      }
      break;
    }
    default:
      if (const auto text = services_.appCatalog->perform(request)) viewer->send(ControlMessage::error(Text(*text)));
      break;
  }
  pushAppListAfter({0.3, 1.0});
}

// Blocks its thread until the condition holds or time runs out, so it belongs on a wait queue.
// Meanwhile, windows in which the app asks something are brought to the phone screen, where the
// viewer can answer them.
void HostAgent::followAskingWindows(const std::weak_ptr<HostAgent>& agent, std::int32_t pid, const std::string& appID,
                                    const std::function<bool()>& until, double timeout, std::function<void()> onTimeout) {
  std::optional<std::uint64_t> deadline;
  std::set<std::uint32_t> seen;
  bool asked = false;
  if (until()) return;
  while (true) {
    {
      // Held for one look only: the agent may end while the app is still asking.
      const auto self = agent.lock();
      if (!self) return;
      if (!deadline) deadline = self->now() + micros(timeout);
      for (const auto& window : self->services_.windowPlacer->askingWindows(pid)) {
        // A window is handled on first sight only, not moved again at each 250 ms look.
        if (!seen.insert(window.windowID).second) continue;
        // Set before the screen check: a question counts even when there is no phone screen to
        // show it on, and it rules out the timeout message.
        asked = true;
        const auto screen = self->services_.deviceScreen->displayID();
        if (!screen) continue;
        if (window.isDialog) {
          self->services_.windowPlacer->center(pid, window.windowID, *screen);
        } else {
          self->mainQueue_.async([agent, pid, appID, id = window.windowID] {
            if (const auto self = agent.lock()) self->services_.deviceScreen->place(pid, appID, id, 0, nullptr);
          });
        }
      }
      if (!asked && self->now() > *deadline) {
        self->mainQueue_.async(std::move(onTimeout));
        return;
      }
      // After a question the limit is counted from the same start: 5 + 120 = 125 seconds for a
      // close, 130 for a quit. It then ends without a message.
      if (self->now() > *deadline + micros(answerWait)) return;
    }
    platform::SystemSleeper::shared().sleepFor(askingPoll);
    if (until()) return;
  }
}

std::optional<RemoteAppCatalogService::FrontWindow> HostAgent::frontmostWindow(std::uint32_t excludingDisplay) {
  const auto excluded = inputSink_.displayBounds(excludingDisplay).value_or(DisplayBounds{});
  return services_.appCatalog->frontmostWindow(excluded, services_.privacyScreen->curtainWindowIDs());
}

bool HostAgent::interceptCloseButton(const InputEvent& event, const std::shared_ptr<ViewerSession>& viewer) {
  // The exchange reads and clears the flag in one step, so one tap swallows one release. Other
  // events leave the flag alone.
  if (event.kind == InputEvent::Kind::mouseUp && swallowNextMouseUp_.exchange(false)) return true;
  if (event.kind != InputEvent::Kind::mouseDown || event.button.value_or(0) != 0) return false;
  auto& screen = *services_.deviceScreen;
  if (!viewer->wantsDeviceScreen || !screen.displayID()) return false;
  const auto button = screen.closeButtonRect();
  const auto placed = screen.placedWindow();
  if (!button || !placed || !event.x || !event.y) return false;
  const DisplayBounds bounds = referenceDisplayBounds();
  // Event positions are fractions of the reference display: 0.5 on a display starting at 1000 and
  // 400 wide gives 1200.
  const double x = bounds.x + *event.x * bounds.width;
  const double y = bounds.y + *event.y * bounds.height;
  // The slack widens the target on all sides, edges included: a button at x 100, 14 wide, takes
  // taps from 96 to 118.
  if (x < button->x - closeButtonSlack || x > button->x + button->width + closeButtonSlack ||
      y < button->y - closeButtonSlack || y > button->y + button->height + closeButtonSlack) {
    return false;
  }
  swallowNextMouseUp_ = true;
  logFromPeer(Log::info, "close button", *viewer,
              "close button of the phone-screen window tapped: restoring it, then closing");
  // Passing the placed window's own ID makes the close match the placement, so the window is
  // released from the phone screen before it is closed.
  phoneScreenWindowAction({.action = AppAction::closeWindow, .appID = Text(placed->appID), .windowID = placed->windowID},
                          viewer);
  return true;
}

}  // namespace kelvarin
