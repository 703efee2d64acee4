// The phone screen on a fake desktop: fake displays, windows and helper, a clock that only the
// controller's own waits move.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "KelvarinHostKit/DeviceScreenController.h"
#include "Support/Eventually.h"
#include "KelvarinHostKit/ScreenCapturer.h"
#include "KelvarinHostKit/DisplayModeHelper.h"
#include "KelvarinPlatform/Fake/FakeDisplayConfig.h"
#include "KelvarinPlatform/Fake/FakeInputSink.h"
#include "KelvarinPlatform/Fake/FakeProcessTable.h"
#include "KelvarinPlatform/Fake/FakeWindowSystem.h"
#include "KelvarinPlatform/Fake/ManualClock.h"
#include "KelvarinPlatform/Fake/RecordingSleeper.h"
#include "HostKit/InProcessModeHelper.h"
#include "StateFolderFixture.h"

namespace kelvarin {
namespace {

using namespace std::chrono;
using platform::WindowInfo;
using Failure = DeviceScreenController::Failure;

constexpr std::uint32_t mainDisplay = 1;
constexpr std::int32_t editorPID = 500;
constexpr platform::WindowID editorWindow = 0x600001;
const std::string editorID = "code";
const DeviceScreenRequest phone{.kind = DeviceScreenKind::phone, .widthPoints = 390, .heightPoints = 844};
const DeviceScreenRequest phoneLandscape{.kind = DeviceScreenKind::phone, .widthPoints = 844, .heightPoints = 390};

struct PhoneDesk : ::testing::Test {
  PhoneDesk() {
    platform::DisplayMode full{.width = 1920, .height = 1080, .pixelWidth = 1920, .pixelHeight = 1080,
                               .refreshRate = 60};
    platform::DisplayMode small{.width = 1280, .height = 720, .pixelWidth = 1280, .pixelHeight = 720,
                                .refreshRate = 60};
    displays.addDisplay(mainDisplay, {full, small}, 0);
    displays.setVirtualDisplayRoom({.supported = true, .spareOutput = true, .freeWidth = 4000, .freeHeight = 4000});
    windows.displaySource = [this] {
      std::vector<platform::WindowDisplay> list;
      for (const auto& d : displays.onlineDisplays()) {
        list.push_back({d.id,
                        {static_cast<double>(d.x), static_cast<double>(d.y), static_cast<double>(d.width),
                         static_cast<double>(d.height)},
                        d.primary});
      }
      return list;
    };
    windows.add({.id = editorWindow, .pid = editorPID, .title = "main.cpp", .className = "code",
                 .frame = {100, 100, 1000, 700}, .isViewable = true, .acceptsClose = true});
    processes.processes[editorPID] = {"/usr/share/code/code", 1};
    sleeper.onSleep = [this](microseconds waited) { clock.advance(static_cast<std::uint64_t>(waited.count())); };
    controller = makeController();
  }

  std::shared_ptr<DeviceScreenController> makeController() {
    return DeviceScreenController::create({.displays = &displays,
                                           .windows = &windows,
                                           .placer = &placer,
                                           .fontZoom = &zoom,
                                           .journal = PlacementJournal(folder.path()),
                                           .launcher = &helper,
                                           .helper = std::filesystem::path("/opt/kelvarin/kelvarin-host"),
                                           .sleeper = &sleeper,
                                           .clock = &clock,
                                           .mainQueue = &mainQueue});
  }

  // A work item may still hold the controller for a moment after its last report, and an expired weak
  // pointer only says its destructor has begun, wherever that runs. As the host does, the work ends
  // first and the controller then ends here, before the desk it works on goes.
  ~PhoneDesk() override {
    if (controller) controller->finishPendingWork();
    EXPECT_TRUE(test::releaseHere(controller));
  }

  // Pumps the main queue until `done` holds.
  void pumpUntil(const std::function<bool()>& done) {
    const auto deadline = steady_clock::now() + seconds(20);
    while (!done() && steady_clock::now() < deadline) mainQueue.runFor(milliseconds(10));
    ASSERT_TRUE(done());
  }

  struct Outcome {
    std::optional<std::uint32_t> id;
    std::optional<Failure> failure;
  };
  Outcome ensure(const DeviceScreenRequest& request) {
    std::optional<Outcome> outcome;
    controller->ensure(request, [&](auto id, auto failure) { outcome = Outcome{id, failure}; });
    pumpUntil([&] { return outcome.has_value(); });
    return outcome.value_or(Outcome{});
  }
  std::optional<std::string> place(std::optional<std::uint32_t> window = std::nullopt, double wait = 0) {
    bool done = false;
    std::optional<std::string> result;
    controller->place(editorPID, editorID, window, wait, [&](auto text) {
      result = text;
      done = true;
    });
    pumpUntil([&] { return done; });
    return result;
  }
  void teardown() {
    bool done = false;
    controller->teardown([&] { done = true; });
    pumpUntil([&] { return done; });
  }
  platform::OnlineDisplay online(std::uint32_t id) {
    for (const auto& d : displays.onlineDisplays()) {
      if (d.id == id) return d;
    }
    return {};
  }
  WindowInfo window(platform::WindowID id) { return windows.window(id).value_or(WindowInfo{}); }
  std::vector<PlacedWindowRecord> journal() { return PlacementJournal(folder.path()).load(); }

  testing::ScratchFolder folder;
  MainQueue mainQueue;
  platform::FakeDisplayConfig displays;
  testing::InProcessModeHelper helper{displays};
  platform::FakeWindowSystem windows;
  platform::FakeInputSink input;
  platform::FakeProcessTable processes;
  platform::RecordingSleeper sleeper;
  ManualClock clock;
  platform::ManualWallClock wallClock{sys_days(2026y / March / 1)};
  FontZoom zoom{folder.path(), windows, input, sleeper, {"code"}};
  LeftBehindLedger ledger{folder.path(), wallClock, windows, zoom, sleeper,
                          [] { return std::vector<LeftBehindLedger::RunningApp>{{editorPID, editorID}}; },
                          {"code"}};
  WindowPlacer placer{windows, processes, zoom, ledger, sleeper, wallClock};
  std::shared_ptr<DeviceScreenController> controller;
};

TEST_F(PhoneDesk, SameShapeEnsuresShareOneScreen) {
  const auto first = ensure(phone);
  ASSERT_TRUE(first.id);
  EXPECT_EQ(first.failure, std::nullopt);
  ASSERT_EQ(displays.creations().size(), 1u);
  const auto spec = displays.creations()[0].spec;
  EXPECT_EQ(spec.name, "Kelvarin 手机屏");
  ASSERT_EQ(spec.modes.size(), 55u);
  EXPECT_EQ(spec.modes.front(), (platform::VirtualDisplaySize{1080, 2337, 60}));
  EXPECT_EQ(spec.modes[spec.initialMode], (platform::VirtualDisplaySize{540, 1169, 60}));
  EXPECT_EQ(spec.widthMillimetres, 173);
  EXPECT_EQ(spec.heightMillimetres, 397);
  // The helper is asked for the base width at one pixel per point.
  ASSERT_FALSE(helper.calls().empty());
  EXPECT_EQ(helper.calls()[0], (std::vector<std::string>{"--set-display-mode", std::to_string(*first.id), "540", "1169",
                                                         "540", "1169", "0.0"}));
  EXPECT_EQ(controller->currentWidth(), 540);
  EXPECT_EQ(ScreenCapturer::knownPixelScale(*first.id), 1.0) << "captured at one pixel per point";

  // 400 × 866 is the same shape within 0.01 of ratio: the screen is kept and the request replaced.
  const DeviceScreenRequest close{.kind = DeviceScreenKind::phone, .widthPoints = 400, .heightPoints = 866};
  const auto second = ensure(close);
  EXPECT_EQ(second.id, first.id);
  EXPECT_EQ(displays.creations().size(), 1u);
  EXPECT_EQ(controller->request(), close);
  const auto status = controller->status();
  EXPECT_TRUE(status.active);
  EXPECT_EQ(status.widthPoints, 540);
  EXPECT_EQ(status.heightPoints, 1169);

  displays.setVirtualDisplayRoom({});
  EXPECT_TRUE(controller->isSupported()) << "a live screen is supported whatever the room";
}

TEST_F(PhoneDesk, FailuresReachTheCompletion) {
  // A tablet's screen is named for it; the first attempt failing leaves the second to make it.
  displays.failNextCreation(platform::VirtualDisplayResult::Failure::display);
  displays.failNextCreation(platform::VirtualDisplayResult::Failure::display);
  const auto tablet = ensure({.kind = DeviceScreenKind::tablet, .widthPoints = 820, .heightPoints = 1180});
  EXPECT_TRUE(tablet.id);
  ASSERT_EQ(displays.creations().size(), 1u);
  EXPECT_EQ(displays.creations()[0].spec.name, "Kelvarin 平板屏");
  teardown();

  // Both attempts failing (each tries the spare output, then a monitor).
  for (int i = 0; i < 4; ++i) displays.failNextCreation(platform::VirtualDisplayResult::Failure::display);
  EXPECT_EQ(ensure(phone).failure, Failure::createFailed);
  EXPECT_EQ(DeviceScreenController::describe(Failure::createFailed), "创建手机屏失败");

  // A screen that never shows up is released after 6 s on the clock.
  displays.setCreatedDisplaysStayOffline(true);
  const auto start = clock.nowMicros();
  const auto never = ensure(phone);
  EXPECT_EQ(never.failure, Failure::neverOnline);
  EXPECT_EQ(DeviceScreenController::describe(Failure::neverOnline), "手机屏没有上线");
  EXPECT_GE(clock.nowMicros() - start, 6'000'000u);
  EXPECT_LT(clock.nowMicros() - start, 6'200'000u + 10'200'000u);
  pumpUntil([&] { return !controller->displayID(); });
  EXPECT_FALSE(displays.destroyed().empty());

  displays.setVirtualDisplayRoom({.supported = false});
  EXPECT_EQ(ensure(phone).failure, Failure::unsupported);
}

TEST_F(PhoneDesk, PlacementJournalsFillsAndWidensToTheFirstWidthThatHolds) {
  ASSERT_EQ(place(), std::string("手机屏还没准备好"));
  const auto id = *ensure(phone).id;
  // The editor will not be narrower than 980.
  windows.minimumSizes[editorWindow] = {980, 300};
  // Every wait after a move sees the window's home on disk already.
  std::atomic<bool> movedBeforeJournal{false};
  sleeper.onSleep = [this, &movedBeforeJournal](microseconds waited) {
    clock.advance(static_cast<std::uint64_t>(waited.count()));
    if (window(editorWindow).frame != platform::InputRect{100, 100, 1000, 700} && journal().empty()) {
      movedBeforeJournal = true;
    }
  };
  EXPECT_EQ(place(), std::nullopt);
  EXPECT_FALSE(movedBeforeJournal);

  EXPECT_EQ(controller->currentWidth(), 980);
  EXPECT_EQ(online(id).width, 980);
  const auto placedFrame = window(editorWindow).frame;
  EXPECT_EQ(placedFrame.x, online(id).x);
  EXPECT_EQ(placedFrame.y, 30) << "below the top strip";
  EXPECT_EQ(placedFrame.width, 980);
  EXPECT_EQ(placedFrame.height, online(id).height - 30);

  const auto entries = journal();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].windowID, editorWindow);
  EXPECT_EQ(entries[0].frame.rect(), (platform::InputRect{100, 100, 1000, 700}));
  EXPECT_EQ(entries[0].placedWidth, 980);
  EXPECT_EQ(entries[0].zoomSteps, 2);
  EXPECT_EQ(controller->placedWindow()->windowID, editorWindow);
  EXPECT_EQ(controller->closeButtonRect(), std::nullopt) << "window managers draw their own close buttons";

  // Two zoom-in steps after the move; a user delta of 10⁹ is held, and the level kept within its range.
  auto keys = input.take();
  EXPECT_EQ(std::count(keys.begin(), keys.end(), "key 24 down"), 2);
  controller->noteUserZoom(1'000'000'000, editorPID);
  controller->noteUserZoom(5, editorPID + 1);  // another process: ignored
  bool cleared = false;
  controller->clearPlacement([&] { cleared = true; });
  pumpUntil([&] { return cleared; });
  EXPECT_EQ(zoom.level(editorID), FontZoom::maxLevel);
  keys = input.take();
  EXPECT_LE(std::count(keys.begin(), keys.end(), "key 27 down"), FontZoom::maxStepsPerSend);
  EXPECT_GT(std::count(keys.begin(), keys.end(), "key 27 down"), 0);
  EXPECT_EQ(window(editorWindow).frame, (platform::InputRect{100, 100, 1000, 700}));
  EXPECT_TRUE(journal().empty());
  EXPECT_EQ(controller->placedWindow(), std::nullopt);
}

TEST_F(PhoneDesk, PlacingThePlacedWindowAgainOnlyRaisesIt) {
  ensure(phone);
  EXPECT_EQ(place(), std::nullopt);
  const auto before = journal();
  input.take();
  windows.take();
  EXPECT_EQ(place(editorWindow), std::nullopt);
  EXPECT_EQ(windows.take(), std::vector<std::string>{"activate " + std::to_string(editorWindow)});
  EXPECT_TRUE(input.take().empty());
  EXPECT_EQ(journal(), before);
}

TEST_F(PhoneDesk, PlacementFailuresLeaveTheWindowAlone) {
  ensure(phone);
  windows.available = false;
  EXPECT_EQ(place(), std::string("这台电脑没有给 Kelvarin 辅助功能权限，无法移动窗口"));
  windows.available = true;
  EXPECT_EQ(place(0x999), std::string("找不到这个窗口"));

  // No journal, no move.
  std::filesystem::permissions(folder.path(), std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
  const bool readOnly = ::access(folder.path().c_str(), W_OK) != 0;  // root writes anyway
  if (readOnly) {
    EXPECT_EQ(place(), std::string("无法记录窗口原位，没有移动它"));
    EXPECT_EQ(window(editorWindow).frame, (platform::InputRect{100, 100, 1000, 700}));
  }
  std::filesystem::permissions(folder.path(), std::filesystem::perms::owner_all);
}

TEST_F(PhoneDesk, WaitingForTheMainWindowRunsOnTheClock) {
  ensure(phone);
  windows.remove(editorWindow);
  // The window opens while the controller waits for it, three seconds in.
  const auto start = clock.nowMicros();
  bool opened = false;  // only the work queue's waits touch it
  sleeper.onSleep = [this, start, &opened](microseconds waited) {
    clock.advance(static_cast<std::uint64_t>(waited.count()));
    if (!opened && clock.nowMicros() - start >= 3'000'000) {
      opened = true;
      windows.add({.id = editorWindow, .pid = editorPID, .title = "late", .frame = {10, 10, 600, 400},
                   .isViewable = true});
    }
  };
  EXPECT_EQ(place(std::nullopt, 10), std::nullopt);
  EXPECT_EQ(controller->placedWindow()->windowID, editorWindow);
  EXPECT_LT(clock.nowMicros() - start, 10'000'000u);
}

TEST_F(PhoneDesk, RotationReplacesTheScreenAndCarriesThePlacedWindowOver) {
  const auto portrait = *ensure(phone).id;
  ASSERT_EQ(place(), std::nullopt);
  const auto record = journal().at(0);
  input.take();

  const auto landscape = ensure(phoneLandscape);
  ASSERT_TRUE(landscape.id);
  EXPECT_NE(*landscape.id, portrait);
  EXPECT_EQ(displays.destroyed(), std::vector<std::uint32_t>{portrait});
  EXPECT_EQ(online(*landscape.id).width, 1136);
  // The window is on the new screen; its journal entry is the first placement's, zoom included.
  const auto frame = window(editorWindow).frame;
  EXPECT_GE(frame.x, online(*landscape.id).x);
  ASSERT_EQ(journal().size(), 1u);
  EXPECT_EQ(journal()[0].frame, record.frame);
  EXPECT_EQ(journal()[0].placedAt, record.placedAt);
  EXPECT_EQ(journal()[0].zoomSteps, 2);
  EXPECT_TRUE(input.take().empty()) << "no second zoom for a carried-over window";
  EXPECT_EQ(controller->placedWindow()->windowID, editorWindow);
}

TEST_F(PhoneDesk, TeardownPutsEverythingBackAndThenRunsTheEnsuresThatWaited) {
  const auto id = *ensure(phone).id;
  ASSERT_EQ(place(), std::nullopt);
  // A stray window on the phone screen and the pointer there; the main display switched meanwhile.
  windows.add({.id = 0x700001, .pid = 600, .title = "stray", .frame = {static_cast<double>(online(id).x) + 10, 100, 300, 300},
               .isViewable = true});
  windows.pointer = platform::InputPoint{static_cast<double>(online(id).x) + 20, 20};
  displays.setMode(mainDisplay, displays.modes(mainDisplay)->at(1));

  std::vector<std::string> order;
  controller->teardown([&] { order.push_back("teardown"); });
  controller->ensure(phone, [&](auto, auto) { order.push_back("first"); });
  controller->ensure(phoneLandscape, [&](auto, auto) { order.push_back("second"); });
  pumpUntil([&] { return order.size() == 3; });
  EXPECT_EQ(order, (std::vector<std::string>{"teardown", "first", "second"}));

  EXPECT_EQ(window(editorWindow).frame, (platform::InputRect{100, 100, 1000, 700}));
  EXPECT_LT(window(0x700001).frame.x + 150, 1920) << "moved off the screen";
  // The pointer goes to the centre of the main display as it is then (still switched).
  EXPECT_EQ(windows.pointer, (platform::InputPoint{640, 360}));
  EXPECT_EQ(displays.currentMode(mainDisplay)->width, 1920) << "the mode from before the phone screen is back";
  EXPECT_EQ(displays.destroyed().front(), id);
  EXPECT_TRUE(journal().empty());
  EXPECT_EQ(ScreenCapturer::knownPixelScale(id), std::nullopt);
}

TEST_F(PhoneDesk, AHungHelperIsLoggedAndTheWidthIsWhatTheDisplayReports) {
  const auto id = *ensure(phone).id;
  helper.hangs = true;
  windows.minimumSizes[editorWindow] = {980, 300};
  const auto start = clock.nowMicros();
  EXPECT_EQ(place(), std::nullopt);
  EXPECT_EQ(controller->currentWidth(), 540) << "not confirmed: the width the display reports";
  EXPECT_EQ(online(id).width, 540);
  // The 2 s confirmation wait ran on the clock.
  EXPECT_GE(clock.nowMicros() - start, 2'000'000u);
}

TEST_F(PhoneDesk, WithThePhoneScreenAsMainDisplayWindowsLeaveForAnotherDisplay) {
  const auto id = *ensure(phone).id;
  displays.setPrimary(id);
  windows.add({.id = 0x700001, .pid = 600, .title = "stray", .frame = {static_cast<double>(online(id).x) + 10, 100, 300, 300},
               .isViewable = true});
  teardown();
  const auto frame = window(0x700001).frame;
  EXPECT_LT(frame.x + frame.width / 2, 1920);
}

TEST_F(PhoneDesk, RecoverJournalPutsBackWhatACrashLeft) {
  EXPECT_EQ(controller->recoverJournal(), 0);
  EXPECT_FALSE(std::filesystem::exists(folder.path() / "placed-windows.json"));
  const auto id = *ensure(phone).id;
  ASSERT_EQ(place(), std::nullopt);
  // A new controller (the next start) finds the journal.
  auto next = DeviceScreenController::create({.displays = &displays,
                                              .windows = &windows,
                                              .placer = &placer,
                                              .fontZoom = &zoom,
                                              .journal = PlacementJournal(folder.path()),
                                              .launcher = &helper,
                                              .sleeper = &sleeper,
                                              .clock = &clock,
                                              .mainQueue = &mainQueue});
  EXPECT_EQ(next->recoverJournal(), 1);
  next.reset();
  EXPECT_EQ(window(editorWindow).frame, (platform::InputRect{100, 100, 1000, 700}));
  EXPECT_TRUE(journal().empty());
  (void)id;
}

// The owner waits for the wait in progress before it lets go: the controller then ends with the owner's
// reference, not later on its own thread, working on a desk the owner has destroyed meanwhile.
TEST_F(PhoneDesk, WorkInProgressNoLongerHoldsTheControllerOnceItsOwnerWaitedForIt) {
  displays.setCreatedDisplaysStayOffline(true);
  std::mutex mutex;
  std::condition_variable changed;
  bool waiting = false;
  bool released = false;
  // The first wait for the new screen holds until it is let go, looking every millisecond; the screen
  // never comes, and the wait goes on to its limit.
  sleeper.onSleep = [&](microseconds waited) {
    std::unique_lock lock(mutex);
    waiting = true;
    changed.notify_all();
    while (!released) changed.wait_for(lock, milliseconds(1));
    clock.advance(static_cast<std::uint64_t>(waited.count()));
  };
  controller->ensure(phone, [](auto, auto) {});
  pumpUntil([&] {
    std::lock_guard lock(mutex);
    return waiting;
  });

  // Let go without a wake-up: an owner that did not wait for the work would let go of the controller
  // long before the wait looks again.
  {
    std::lock_guard lock(mutex);
    released = true;
  }
  controller->finishPendingWork();
  const std::weak_ptr<DeviceScreenController> watched = controller;
  controller.reset();
  EXPECT_TRUE(watched.expired()) << "the wait still held the controller after its owner let go";
  // The desk goes with the fixture: nothing may still use it.
  while (!watched.expired()) std::this_thread::yield();
}

}  // namespace
}  // namespace kelvarin
