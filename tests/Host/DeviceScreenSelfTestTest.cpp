// The phone-screen self-test's readings of the desktop and its verdicts, and its report of a run, on
// fakes.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include "HostKit/InProcessModeHelper.h"
#include "HostKit/StateFolderFixture.h"
#include "KelvarinHost/DeviceScreenSelfTest.h"
#include "KelvarinPlatform/Fake/FakeDisplayConfig.h"
#include "KelvarinPlatform/Fake/FakeInputSink.h"
#include "KelvarinPlatform/Fake/FakeProcessTable.h"
#include "KelvarinPlatform/Fake/FakeScreenSource.h"
#include "KelvarinPlatform/Fake/FakeWindowSystem.h"

namespace kelvarin {
namespace {

namespace SelfTest = DeviceScreenSelfTest;
using platform::InputRect;
using platform::WindowType;

// Process 42 plays the self-test itself, and each window differs in the one property that decides
// whether it is kept. Windows 1, 2 and 6 stay: a process id of 0 is no reason to drop a window,
// and dialogs count as ordinary.
TEST(DeviceScreenSelfTestTest, TheSnapshotKeepsOtherProcessesOrdinaryWindowsAndEveryDisplaysMode) {
  platform::FakeWindowSystem windows;
  windows.add({.id = 1, .pid = 100, .frame = {0, 0, 800, 600}});
  windows.add({.id = 2, .pid = 0, .frame = {10, 10, 300, 200}});   // process unknown: kept
  windows.add({.id = 3, .pid = 42, .frame = {0, 0, 400, 300}});    // the self-test's own
  windows.add({.id = 4, .pid = 100, .type = WindowType::other});   // a panel
  windows.add({.id = 5, .pid = 100, .isAbove = true});             // kept above
  windows.add({.id = 6, .pid = 100, .frame = {5, 5, 50, 50}, .type = WindowType::dialog});
  platform::FakeDisplayConfig displays;
  displays.addDisplay(7, {{.width = 1920, .height = 1080, .pixelWidth = 1920, .pixelHeight = 1080, .refreshRate = 60}}, 0);
  displays.addDisplay(8, {{.width = 1280, .height = 800, .pixelWidth = 2560, .pixelHeight = 1600, .refreshRate = 59.94}},
                      std::nullopt);  // no current mode

  const auto taken = SelfTest::snapshot(windows, displays, 42);
  std::vector<std::uint32_t> ids;
  for (const auto& [id, frame] : taken.windows) ids.push_back(id);
  EXPECT_EQ(ids, (std::vector<std::uint32_t>{1, 2, 6}));
  EXPECT_EQ(taken.windows.at(1), (InputRect{0, 0, 800, 600}));
  // Display 8 has no current mode, so it is left out of the text although it still counts as
  // online below.
  EXPECT_EQ(SelfTest::displaysText(taken.displays), "[7: \"1920x1080px1920@60.0\"]");
  EXPECT_TRUE(SelfTest::isOnline(displays, 8));
  EXPECT_FALSE(SelfTest::isOnline(displays, 9));
  EXPECT_EQ(SelfTest::currentFrame(windows, 6), (InputRect{5, 5, 50, 50}));
  EXPECT_EQ(SelfTest::currentFrame(windows, 99), std::nullopt);
}

// A fingerprint joins the size in points, the pixel width and the refresh rate; the pixel height
// is not part of it. Whole numbers keep one decimal, so 120 prints as 120.0, while 59.94 stays as
// it is.
TEST(DeviceScreenSelfTestTest, TextForms) {
  EXPECT_EQ(SelfTest::fingerprint({.width = 540, .height = 1045, .pixelWidth = 1080, .refreshRate = 120}),
            "540x1045px1080@120.0");
  EXPECT_EQ(SelfTest::fingerprint({.width = 1920, .height = 1080, .pixelWidth = 1920, .refreshRate = 59.94}),
            "1920x1080px1920@59.94");
  EXPECT_EQ(SelfTest::rectText(InputRect{1920, 30, 980, 1867.5}), "(1920.0, 30.0, 980.0, 1867.5)");
  EXPECT_EQ(SelfTest::rectText(std::nullopt), "?");
  EXPECT_EQ(SelfTest::displaysText({}), "[:]");
  // Displays are listed by ascending id, whatever order they were given in.
  EXPECT_EQ(SelfTest::displaysText({{2, "b"}, {1, "a"}}), "[1: \"a\", 2: \"b\"]");
}

TEST(DeviceScreenSelfTestTest, OnlyDecimalIntegersOfTheModeAnswerAreKept) {
  const struct {
    std::string answer;
    std::vector<std::int64_t> integers;
  } cases[] = {
      {"540 1045 540 1045", {540, 1045, 540, 1045}},
      {"  540   1045\t1080 2090 ", {540, 1045, 1080, 2090}},
      {"+5 -3 x 1.5 7a 8", {5, -3, 8}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(SelfTest::integersIn(c.answer), c.integers) << c.answer;
}

// Position and size are compared value by value, not as a sum: window 1 changes by one point in
// all four values and still counts as unmoved. Only windows present in both snapshots can be
// reported.
TEST(DeviceScreenSelfTestTest, AWindowMovedByMoreThanAPointCounts) {
  SelfTest::Snapshot before;
  before.windows = {{1, {100, 100, 500, 400}}, {2, {0, 0, 300, 300}}, {3, {50, 50, 200, 200}}, {4, {0, 0, 10, 10}}};
  SelfTest::Snapshot after;
  after.windows = {{1, {101, 99, 501, 401}},   // exactly a point: still
                   {2, {0, 0, 301.5, 300}},    // a point and a half wider
                   {3, {50, 48.5, 200, 200}},  // a point and a half up
                   {5, {0, 0, 10, 10}}};       // appeared (4 went): neither counts
  EXPECT_EQ(SelfTest::movedWindows(before, after), (std::vector<std::uint32_t>{2, 3}));
}

// A window 980 points wide should give 1960 pixels, so 1956 is just within the tolerance and 1955
// is one pixel too far. A width of 980.9 is cut to 980 first; doubled as it stands it would be
// 1961.8, and 1956 would fail. Exactly 10000 bytes is too few even when the width matches
// perfectly.
TEST(DeviceScreenSelfTestTest, AScreenshotMustBeTwiceTheWindowWithinFourPixelsAndMoreThan10000Bytes) {
  EXPECT_TRUE(SelfTest::screenshotIsSharp(1956, 10001, 980));
  EXPECT_TRUE(SelfTest::screenshotIsSharp(1956, 10001, 980.9)) << "the width in points is truncated";
  EXPECT_FALSE(SelfTest::screenshotIsSharp(1955, 10001, 980));
  EXPECT_FALSE(SelfTest::screenshotIsSharp(1960, 10000, 980));
}

// A desktop of fakes the whole run can go through: one display, room for a phone screen, the mode
// helper in-process, and the "client" a window that is already there.
struct SelfTestDesk {
  static constexpr std::int32_t clientPID = 4242;

  SelfTestDesk() {
    displays.addDisplay(1, {{.width = 1920, .height = 1080, .pixelWidth = 1920, .pixelHeight = 1080, .refreshRate = 60}},
                        0);
    displays.setVirtualDisplayRoom({.supported = true, .spareOutput = true, .freeWidth = 4000, .freeHeight = 4000});
    // The list is built from the fake display configuration on each call, so a display added
    // during a run shows up for the window system too. The lambda holds `this`, so a desk must not
    // be copied or moved.
    windows.displaySource = [this] {
      std::vector<platform::WindowDisplay> list;
      for (const auto& d : displays.onlineDisplays()) {
        list.push_back({d.id, {double(d.x), double(d.y), double(d.width), double(d.height)}, d.primary});
      }
      return list;
    };
    // The helper reports the process id that owns the window added below, so the run can take that
    // window for the one its client opened.
    helper.spawnedPID = clientPID;
    windows.add({.id = 0x700001, .pid = clientPID, .title = "Kelvarin", .className = "kelvarin-client",
                 .frame = {200, 100, 1120, 760}, .isViewable = true});
  }

  // The run's status and everything it printed.
  std::pair<int, std::string> run() {
    char* text = nullptr;
    std::size_t size = 0;
    std::FILE* out = ::open_memstream(&text, &size);
    SelfTest::Desktop desktop{displays, windows, screen, input, processes, helper, folder.path(),
                              "/opt/kelvarin/kelvarin-host"};
    const int status = SelfTest::runOn(desktop, out);
    // The stream sets `text` and `size` on a flush or close, so it must be closed before they are
    // read. The buffer then belongs to the caller and is freed once copied.
    std::fclose(out);
    std::string printed(text, size);
    std::free(text);
    return {status, printed};
  }

  testing::ScratchFolder folder;
  platform::FakeDisplayConfig displays;
  // The helper is built from `displays`, so it must be declared after it.
  testing::InProcessModeHelper helper{displays};
  platform::FakeWindowSystem windows;
  platform::FakeScreenSource screen;
  platform::FakeInputSink input;
  platform::FakeProcessTable processes;
};

// Trailing newlines are skipped before the line start is looked up: "a\nb\n\n" gives "b". Text
// without an inner newline is returned from its beginning, and empty or newline-only text gives an
// empty string.
std::string lastLine(const std::string& text) {
  const auto end = text.find_last_not_of('\n');
  if (end == std::string::npos) return "";
  const auto start = text.rfind('\n', end);
  return text.substr(start == std::string::npos ? 0 : start + 1, end - (start == std::string::npos ? 0 : start + 1) + 1);
}

// Without virtual display support the run cannot create its screen and stops there. It must still
// return 1 and close with the failure summary, counting that one failure.
TEST(DeviceScreenSelfTestRunTest, AnEarlyEndStillSaysTheRunFailed) {
  SelfTestDesk desk;
  desk.displays.setVirtualDisplayRoom({.supported = false});
  const auto [status, printed] = desk.run();
  EXPECT_EQ(status, 1);
  // The newlines on both sides require the message to stand on a line of its own. The reason says
  // that this computer does not support virtual displays.
  EXPECT_NE(printed.find("\ncreate failed: 这台电脑不支持虚拟显示器\n"), std::string::npos) << printed;
  EXPECT_EQ(lastLine(printed), "SELFTEST FAILED: 1") << printed;
}

TEST(DeviceScreenSelfTestRunTest, FailedChecksAreCountedAndTheirValuesPrintedPlainly) {
  SelfTestDesk desk;
  // No window may be moved: the placement fails with its reason, and every later check still runs.
  desk.windows.available = false;
  const auto [status, printed] = desk.run();
  EXPECT_EQ(status, 1);
  // The reason in brackets says that the computer has not granted the accessibility permission, so
  // windows cannot be moved.
  EXPECT_NE(printed.find("  \u2717 window placed (这台电脑没有给 Kelvarin 辅助功能权限，无法移动窗口)\n"),
            std::string::npos)
      << printed;
  // A value that could not be read must not show up as a language's word for a missing one.
  for (const char* leftover : {"nil", "Optional"}) EXPECT_EQ(printed.find(leftover), std::string::npos) << printed;
  std::size_t failed = 0;
  // Each failed check prints one cross, so counting the crosses gives the number the summary must
  // state. Searching on from `at + 1` lands inside the multi-byte character just found, so it is
  // not counted twice.
  for (std::size_t at = printed.find("\u2717"); at != std::string::npos; at = printed.find("\u2717", at + 1)) ++failed;
  // Without this, a run that printed no cross could agree with a summary of zero failures.
  EXPECT_GT(failed, 0u);
  EXPECT_EQ(lastLine(printed), "SELFTEST FAILED: " + std::to_string(failed)) << printed;
}

}  // namespace
}  // namespace kelvarin
