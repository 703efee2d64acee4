// The phone-screen self-test's readings of the desktop and its verdicts, on fakes.
#include <gtest/gtest.h>

#include "KelvarinHost/DeviceScreenSelfTest.h"
#include "KelvarinPlatform/Fake/FakeDisplayConfig.h"
#include "KelvarinPlatform/Fake/FakeWindowSystem.h"

namespace kelvarin {
namespace {

namespace SelfTest = DeviceScreenSelfTest;
using platform::InputRect;
using platform::WindowType;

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
  EXPECT_EQ(SelfTest::displaysText(taken.displays), "[7: \"1920x1080px1920@60.0\"]");
  EXPECT_TRUE(SelfTest::isOnline(displays, 8));
  EXPECT_FALSE(SelfTest::isOnline(displays, 9));
  EXPECT_EQ(SelfTest::currentFrame(windows, 6), (InputRect{5, 5, 50, 50}));
  EXPECT_EQ(SelfTest::currentFrame(windows, 99), std::nullopt);
}

TEST(DeviceScreenSelfTestTest, TextForms) {
  EXPECT_EQ(SelfTest::fingerprint({.width = 540, .height = 1045, .pixelWidth = 1080, .refreshRate = 120}),
            "540x1045px1080@120.0");
  EXPECT_EQ(SelfTest::fingerprint({.width = 1920, .height = 1080, .pixelWidth = 1920, .refreshRate = 59.94}),
            "1920x1080px1920@59.94");
  EXPECT_EQ(SelfTest::rectText(InputRect{1920, 30, 980, 1867.5}), "(1920.0, 30.0, 980.0, 1867.5)");
  EXPECT_EQ(SelfTest::rectText(std::nullopt), "?");
  EXPECT_EQ(SelfTest::displaysText({}), "[:]");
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

TEST(DeviceScreenSelfTestTest, AScreenshotMustBeTwiceTheWindowWithinFourPixelsAndMoreThan10000Bytes) {
  EXPECT_TRUE(SelfTest::screenshotIsSharp(1956, 10001, 980));
  EXPECT_TRUE(SelfTest::screenshotIsSharp(1956, 10001, 980.9)) << "the width in points is truncated";
  EXPECT_FALSE(SelfTest::screenshotIsSharp(1955, 10001, 980));
  EXPECT_FALSE(SelfTest::screenshotIsSharp(1960, 10000, 980));
}

}  // namespace
}  // namespace kelvarin
