// Font zoom, the left-behind ledger and the window placer on a fake desktop.
#include <gtest/gtest.h>

#include "KelvarinHostKit/FontZoom.h"
#include "KelvarinHostKit/LeftBehindLedger.h"
#include "KelvarinHostKit/PlacementJournal.h"
#include "KelvarinHostKit/WindowPlacer.h"
#include "KelvarinPlatform/Fake/FakeInputSink.h"
#include "KelvarinPlatform/Fake/FakeProcessTable.h"
#include "KelvarinPlatform/Fake/FakeWindowSystem.h"
#include "KelvarinPlatform/Fake/RecordingSleeper.h"
#include "StateFolderFixture.h"

namespace kelvarin {
namespace {

using namespace std::chrono;
using platform::WindowInfo;
using Strings = std::vector<std::string>;

// Each test builds its own Desktop, in which the real FontZoom, LeftBehindLedger and WindowPlacer
// run against fake windows, keys, processes, sleeps and a clock moved by hand. A test acts on one
// of the three, then checks window frames, the files in the shared scratch folder and what the
// fakes recorded. The placer is given the same zoom and ledger, so a restore can show up as key
// presses or as a ledger entry. Reading a recording with take() also empties it, so each check
// sees only what happened since the last one.
constexpr std::int32_t editorPID = 500;
constexpr platform::WindowID editorWindow = 0x600001;
const std::string editorID = "code";

// A main display and a phone screen right of it, one editor window on the main display.
struct Desktop {
  // The phone screen begins at x = 1920, where the main display ends, so a window's x alone tells
  // which of the two it is on.
  Desktop() {
    windows.displayList = {{1, {0, 0, 1920, 1080}, true}, {2, {1920, 0, 540, 1169}, false}};
    windows.add({.id = editorWindow, .pid = editorPID, .title = "main.cpp", .frame = {100, 100, 1000, 700},
                 .isViewable = true, .acceptsClose = true});
    processes.processes[editorPID] = {"/usr/share/code/code", 1};
  }

  testing::ScratchFolder folder;
  platform::FakeWindowSystem windows;
  platform::FakeInputSink input;
  platform::FakeProcessTable processes;
  platform::RecordingSleeper sleeper;
  platform::ManualWallClock clock{sys_days(2026y / March / 1)};
  // FontZoom is handed the fakes above it, and members are built in declaration order, so they
  // must stay declared before it. The same holds for the ledger and the placer below.
  FontZoom zoom{folder.path(), windows, input, sleeper, {"code", "dev.zed.Zed"}};
  // The closing list names only "code", while the zoom above supports two apps.
  // ZoomIsUndoneOnlyForAppsWhoseZoomComesBack relies on that difference.
  LeftBehindLedger ledger{folder.path(), clock, windows, zoom, sleeper,
                          [this] {
                            // The list is built anew on each call, so a test can replace `running`
                            // after construction. `running` is declared after the ledger, so this
                            // may be called only once the Desktop is complete.
                            std::vector<LeftBehindLedger::RunningApp> apps;
                            for (const auto& [pid, app] : running) apps.push_back({pid, app});
                            return apps;
                          },
                          {"code"}};
  WindowPlacer placer{windows, processes, zoom, ledger, sleeper, clock};
  std::map<std::int32_t, std::string> running{{editorPID, editorID}};
};

// The events expected for `count` presses. The modifier goes down and up again around each press,
// which makes four events per press.
Strings zoomKeys(int count, bool in) {
  const std::string key = in ? "24" : "27";
  Strings events;
  for (int i = 0; i < count; ++i) {
    events.insert(events.end(), {"modifier control down", "key " + key + " down", "key " + key + " up",
                                 "modifier control up"});
  }
  return events;
}

TEST(FontZoom, LevelsAreClampedStoredAndReadOnce) {
  Desktop d;
  EXPECT_EQ(d.zoom.level("code"), 2);
  EXPECT_EQ(d.zoom.level("org.gnome.gedit"), 2);  // outside the list: the default too
  EXPECT_TRUE(d.zoom.supports("dev.zed.Zed"));
  EXPECT_FALSE(d.zoom.supports("org.gnome.gedit"));
  d.zoom.setLevel(12, "code");
  EXPECT_EQ(d.zoom.level("code"), 8);
  d.zoom.setLevel(-9, "dev.zed.Zed");
  // Both values are stored already clamped, 12 as 8 and -9 as -4. The text is compared exactly, so
  // key order and spacing count too.
  EXPECT_EQ(testing::ScratchFolder::read(*d.zoom.url()), R"({"code":8,"dev.zed.Zed":-4})");
  // Another program's change after the first read is not seen by this run.
  testing::ScratchFolder::write(*d.zoom.url(), R"({"code":1})");
  EXPECT_EQ(d.zoom.level("code"), 8);
}

TEST(FontZoom, BadFileReadsEmptyAndIsReplaced) {
  // Three ways to be bad: valid JSON that is not an object, an object whose value is not a number,
  // and text that is not JSON at all.
  for (const char* text : {"[1,2]", R"({"code":"big"})", "not json"}) {
    SCOPED_TRACE(text);
    Desktop d;
    testing::ScratchFolder::write(d.folder.path() / "zoom.json", text);
    EXPECT_EQ(d.zoom.level("code"), 2);
    d.zoom.setLevel(3, "dev.zed.Zed");
    EXPECT_EQ(testing::ScratchFolder::read(d.folder.path() / "zoom.json"), R"({"dev.zed.Zed":3})");
  }
}

TEST(FontZoom, SendActivatesThenPressesSeventyMillisecondsApart) {
  Desktop d;
  // Zero steps must not even bring the app forward, or the focus would move for nothing.
  d.zoom.send(0, editorPID);
  EXPECT_TRUE(d.input.take().empty());
  EXPECT_TRUE(d.sleeper.take().empty());
  EXPECT_TRUE(d.windows.take().empty());

  d.zoom.send(-2, editorPID);
  // 6291457 is editorWindow, 0x600001, in decimal.
  EXPECT_EQ(d.windows.take(), Strings{"activate 6291457"});
  EXPECT_EQ(d.input.take(), zoomKeys(2, false));
  // One wait of 60 ms, then 70 ms for each of the two presses.
  EXPECT_EQ(d.sleeper.take(), (std::vector<microseconds>{60ms, 70ms, 70ms}));

  // A peer's absurd count sends at most 32 presses.
  d.zoom.send(1'000'000'000, editorPID);
  EXPECT_EQ(d.input.take(), zoomKeys(FontZoom::maxStepsPerSend, true));
  // The smallest int has no positive counterpart, so its size cannot be had by plain negation. It
  // still has to end at the limit, with four events per press.
  d.zoom.send(std::numeric_limits<int>::min(), editorPID);
  EXPECT_EQ(d.input.take().size(), 4u * FontZoom::maxStepsPerSend);
}

TEST(FontZoom, NoKeysWhenTheAppDoesNotComeForward) {
  Desktop d;
  d.windows.refusesActivation = true;
  d.zoom.send(3, editorPID);
  // Keys would land in whatever window has the focus.
  EXPECT_TRUE(d.input.take().empty());
  d.zoom.send(3, 999);  // a process without windows
  EXPECT_TRUE(d.input.take().empty());
}

TEST(FontZoom, AddingStepsSaturates) {
  EXPECT_EQ(FontZoom::addingSteps(std::nullopt, 3), 3);
  EXPECT_EQ(FontZoom::addingSteps(2, -5), -3);
  EXPECT_EQ(FontZoom::addingSteps(30, 1'000'000'000), 32);
  // A plain 64-bit sum would overflow here and in the next case, so the result has to be limited
  // without ever forming that sum.
  EXPECT_EQ(FontZoom::addingSteps(std::numeric_limits<int>::max(), std::numeric_limits<std::int64_t>::max()), 32);
  EXPECT_EQ(FontZoom::addingSteps(-32, std::numeric_limits<std::int64_t>::min()), -32);
}

// The record of the editor placed on the phone screen: `frame` is where it stood before, while the
// placed size is the screen's 540 points by 1169 - 30 = 1139. `placedAt` comes from the test's
// clock, so advancing that clock ages the record.
PlacedWindowRecord placedEditor(const Desktop& d) {
  PlacedWindowRecord record;
  record.pid = editorPID;
  record.appID = editorID;
  record.windowID = editorWindow;
  record.title = "main.cpp";
  record.frame = PlacedWindowRecord::CodableRect::from({100, 100, 1000, 700});
  record.placedAt = d.clock.now();
  record.placedWidth = 540;
  record.placedHeight = 1139;
  return record;
}

TEST(LeftBehindLedger, AddReplacesAndExpires) {
  Desktop d;
  auto record = placedEditor(d);
  record.placedWidth.reset();
  d.ledger.add(record);  // without a phone size it could never be recognised
  EXPECT_FALSE(std::filesystem::exists(*d.ledger.url()));

  d.ledger.add(placedEditor(d));
  d.clock.advance(hours(24 * 13));
  d.ledger.add(placedEditor(d));
  ASSERT_EQ(d.ledger.load().size(), 1u);
  EXPECT_EQ(d.ledger.load()[0].placedAt, d.clock.now());

  // Age counts from the second add. One second short of the lifetime the record is still held; at
  // exactly the lifetime it is gone.
  d.clock.advance(LeftBehindLedger::lifetime - 1s);
  EXPECT_FALSE(d.ledger.isEmpty());
  d.clock.advance(1s);
  EXPECT_TRUE(d.ledger.isEmpty());
}

TEST(LeftBehindLedger, SweepRecognisesTheReopenedWindowByAppAndSize) {
  struct Case {
    const char* name;
    // A width of 537 differs from the placed 540 by 3 and still matches, while 536.5 differs by
    // 3.5 and does not. The last case has the exact size but lies on display 2, which the sweep is
    // told to leave out.
    platform::InputRect reopened;
    bool putBack;
  } cases[] = {
      {"exact phone size", {300, 200, 540, 1139}, true},
      {"3 points narrower", {300, 200, 537, 1139}, true},
      {"3.5 points narrower", {300, 200, 536.5, 1139}, false},
      {"on the phone screen", {1920, 0, 540, 1139}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Desktop d;
    d.ledger.add(placedEditor(d));
    // The app was started anew: another process and another window number.
    d.windows.remove(editorWindow);
    d.processes.processes.erase(editorPID);
    d.running = {{777, editorID}};
    d.windows.add({.id = 0x700001, .pid = 777, .frame = c.reopened, .isViewable = true});
    d.ledger.sweep(2);
    EXPECT_EQ(d.windows.find(0x700001)->frame == (platform::InputRect{100, 100, 1000, 700}), c.putBack);
    // A record leaves the ledger only when its window was put back, and the file goes with the
    // last record. An unmatched one stays for a later sweep.
    EXPECT_EQ(d.ledger.isEmpty(), c.putBack);
    EXPECT_EQ(std::filesystem::exists(*d.ledger.url()), !c.putBack);
  }
}

TEST(LeftBehindLedger, ZoomIsUndoneOnlyForAppsWhoseZoomComesBack) {
  for (const std::string app : {"code", "dev.zed.Zed"}) {
    SCOPED_TRACE(app);
    Desktop d;
    d.running = {{editorPID, app}};
    auto record = placedEditor(d);
    record.appID = app;
    record.zoomSteps = 3;
    d.ledger.add(record);
    // The window has the placed size but is on the main display, as if it had been left behind
    // there.
    d.windows.find(editorWindow)->frame = {200, 150, 540, 1139};
    d.ledger.sweep(std::nullopt);
    const auto keys = d.input.take();
    // The three recorded steps are undone by three presses the other way for "code". The other app
    // gets no keys, though its frame is put back just the same.
    EXPECT_EQ(keys, app == "code" ? zoomKeys(3, false) : Strings{});
    EXPECT_EQ(d.windows.find(editorWindow)->frame, (platform::InputRect{100, 100, 1000, 700}));
  }
}

TEST(WindowPlacer, RestoreAndLeftBehind) {
  Desktop d;
  auto record = placedEditor(d);
  record.wasMinimized = true;
  record.zoomSteps = 2;
  d.windows.find(editorWindow)->frame = {1920, 30, 540, 1139};
  EXPECT_TRUE(d.placer.restore(record));
  const auto* window = d.windows.find(editorWindow);
  EXPECT_EQ(window->frame, (platform::InputRect{100, 100, 1000, 700}));
  EXPECT_TRUE(window->isMinimized);
  EXPECT_EQ(d.input.take(), zoomKeys(2, false));

  // Its app quit: the record goes to the ledger.
  d.processes.processes.erase(editorPID);
  // The fake window is still listed; only the process is missing, and that alone makes the restore
  // fail.
  EXPECT_FALSE(d.placer.restore(record));
  EXPECT_EQ(d.ledger.load().size(), 1u);
}

TEST(WindowPlacer, RestoreFullScreenAndJournalRecovery) {
  Desktop d;
  auto record = placedEditor(d);
  record.wasFullScreen = true;
  d.windows.find(editorWindow)->frame = {1920, 30, 540, 1139};
  const PlacementJournal journal(d.folder.path());
  ASSERT_TRUE(journal.save({record}));
  // Recovery restores through the placer, returns 1 for the one record and removes the file, so
  // the second call finds nothing to do.
  EXPECT_EQ(journal.recover(d.placer), 1);
  EXPECT_TRUE(d.windows.find(editorWindow)->isFullScreen);
  EXPECT_FALSE(std::filesystem::exists(*journal.url()));
  EXPECT_EQ(journal.recover(d.placer), 0);
}

TEST(WindowPlacer, FillTakesTheLargerFrameOfAWindowThatWillNotShrink) {
  Desktop d;
  const platform::InputRect area{1920, 30, 540, 1139};
  auto filled = d.placer.fill(editorWindow, area);
  ASSERT_TRUE(filled);
  EXPECT_EQ(*filled, area);
  EXPECT_EQ(d.sleeper.take(), std::vector<microseconds>{80ms});

  // The minimum width of 640 exceeds the area's 540, so the requested frame can never be reached.
  // fill then returns the frame the window really has.
  d.windows.minimumSizes[editorWindow] = {640, 400};
  filled = d.placer.fill(editorWindow, area);
  ASSERT_TRUE(filled);
  EXPECT_EQ(filled->width, 640);
  // Given up after the second attempt.
  EXPECT_EQ(d.sleeper.take(), (std::vector<microseconds>{80ms, 150ms}));
  EXPECT_FALSE(d.placer.fill(0x123, area));
}

TEST(WindowPlacer, HomeFrameCenterEvacuateAndPointer) {
  Desktop d;
  // The app lends its 1000 × 700 window's size.
  EXPECT_EQ(d.placer.homeFrame(editorPID, 2, 1), (platform::InputRect{460, 190, 1000, 700}));
  // With no other window: the default size, centred.
  d.windows.find(editorWindow)->frame = {1920, 0, 540, 1139};
  const auto home = d.placer.homeFrame(editorPID, 2, 1);
  // Rounded to whole points: 1431 wide and, below, 847 high.
  EXPECT_EQ(home.width, std::round(1840 / 0.9 * 0.7));
  EXPECT_EQ(home.height, std::round(960 / 0.85 * 0.75));

  d.windows.add({.id = 0x800001, .pid = 900, .frame = {2000, 100, 300, 300}, .isViewable = true});
  d.placer.evacuate(2, 1, {editorWindow});
  EXPECT_EQ(d.windows.find(editorWindow)->frame.x, 1920);  // the placed window stays
  EXPECT_LT(d.windows.find(0x800001)->frame.x, 1920);

  d.windows.add({.id = 0x800002, .pid = 900, .frame = {2000, 100, 300, 1200}, .type = platform::WindowType::dialog,
                 .isViewable = true});
  // A dialog taller than the phone screen keeps its top 30 points below the screen's top.
  d.placer.center(0x800002, 2);
  // Across, 1920 + (540 - 300) / 2 = 2040. Down, centring would give (1169 - 1200) / 2 = -15.5,
  // above the screen, so y is held at 30.
  EXPECT_EQ(d.windows.find(0x800002)->frame, (platform::InputRect{2040, 30, 300, 1200}));

  d.windows.pointer = platform::InputPoint{100, 100};
  // A pointer already on the main display is left alone; one on the phone screen goes to the main
  // display's centre, (960, 540).
  d.placer.bringPointerHome(2, 1);
  EXPECT_EQ(d.windows.pointer->x, 100);
  d.windows.pointer = platform::InputPoint{2000, 100};
  d.placer.bringPointerHome(2, 1);
  EXPECT_EQ(d.windows.pointer->x, 960);
  EXPECT_EQ(d.windows.pointer->y, 540);
}

}  // namespace
}  // namespace kelvarin
