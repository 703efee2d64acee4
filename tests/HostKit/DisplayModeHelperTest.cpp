/*
 * Tests both sides of a helper that reads or sets a display mode in a process of its own. On the
 * inner side, command-line arguments go in and an exit status and printed line come out, with a
 * fake display behind them. On the outer side, describeMode and launchSetMode start the program
 * through a fake launcher and turn its status, output, timeout or failed start into a result.
 */
#include "KelvarinHostKit/DisplayModeHelper.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>

#include "KelvarinPlatform/Fake/FakeDisplayConfig.h"
#include "KelvarinPlatform/Fake/FakeProcessLauncher.h"

namespace kelvarin {
namespace {

using platform::DisplayMode;
using platform::FakeDisplayConfig;
using platform::ModeSwitchResult;

DisplayMode mode(std::int64_t width, std::int64_t height, std::int64_t pixelWidth, std::int64_t pixelHeight,
                 double rate) {
  return {.width = width, .height = height, .pixelWidth = pixelWidth, .pixelHeight = pixelHeight, .refreshRate = rate};
}

class DisplayModeHelperTest : public ::testing::Test {
 protected:
  // The three 1280 × 800 modes differ only in rate and are listed out of order, so the tests can
  // tell the nearest rate from the first listed. The display starts at 1512 × 982.
  DisplayModeHelperTest() {
    displays_->addDisplay(5, {mode(1512, 982, 3024, 1964, 60), mode(1280, 800, 1280, 800, 60),
                              mode(1280, 800, 1280, 800, 120), mode(1280, 800, 1280, 800, 80)},
                          0);
  }

  // The helper's exit status and what it printed.
  std::pair<std::optional<int>, std::string> run(std::vector<std::string> arguments) {
    // The program's own path comes first, as in argv.
    arguments.insert(arguments.begin(), "/usr/bin/kelvarin-host");
    std::FILE* output = std::tmpfile();
    // The count covers one run. The helper gets its display configuration through the callback, so
    // a count of 0 means that the arguments were turned down before any display was opened.
    opened_ = 0;
    const auto status = DisplayModeHelper::runIfRequested(
        arguments,
        [this] {
          ++opened_;
          return displays_;
        },
        output);
    // The stream was just written, so it has to be repositioned before it can be read.
    std::rewind(output);
    std::string printed;
    char buffer[256];
    while (const auto n = std::fread(buffer, 1, sizeof buffer, output)) printed.append(buffer, n);
    std::fclose(output);
    return {status, printed};
  }

  // Shared with the helper through the callback; the fixture keeps its own share to inspect the
  // display after the run.
  std::shared_ptr<FakeDisplayConfig> displays_ = std::make_shared<FakeDisplayConfig>();
  int opened_ = 0;
};

TEST_F(DisplayModeHelperTest, GetPrintsTheCurrentModeLine) {
  EXPECT_EQ(run({"--get-display-mode", "5"}), (std::pair<std::optional<int>, std::string>{0, "1512 982 3024 1964\n"}));
  // Other arguments may come before the option, a plus sign is accepted, and the first of two
  // requests is the one answered.
  EXPECT_EQ(run({"--headless", "--get-display-mode", "+5", "--get-display-mode", "6"}).second, "1512 982 3024 1964\n");
  // An unknown display is still a helper request: status 2 and no output, not an empty status.
  EXPECT_EQ(run({"--get-display-mode", "6"}), (std::pair<std::optional<int>, std::string>{2, ""}));
}

// An empty status means that the arguments asked for no helper run. Numbers must read in full:
// 4294967296 is one past 32 bits, and a leading space, a fraction in a size or a missing rate each
// spoil the request.
TEST_F(DisplayModeHelperTest, ArgumentsThatDoNotReadAreNoHelperRequest) {
  const std::vector<std::vector<std::string>> notRequests{
      {},
      {"--headless"},
      {"--get-display-mode"},
      {"--get-display-mode", "abc"},
      {"--get-display-mode", "-1"},
      {"--get-display-mode", "4294967296"},
      {"--get-display-mode", ""},
      {"--get-display-mode", " 5"},
      {"--set-display-mode", "5", "1280", "800", "1280", "800"},
      {"--set-display-mode", "5", "1280", "800", "1280", "800", "sixty"},
      {"--set-display-mode", "5", "1280", "800.0", "1280", "800", "60"},
      {"--set-display-mode", "5", "1280", "800", "1280", "800", " 60"},
      {"--set-display-mode", "-2", "1280", "800", "1280", "800", "60"},
  };
  for (const auto& arguments : notRequests) {
    EXPECT_EQ(run(arguments).first, std::nullopt) << ::testing::PrintToString(arguments);
  }
  EXPECT_EQ(opened_, 0);
  EXPECT_TRUE(displays_->switches().empty());
}

TEST_F(DisplayModeHelperTest, SetPicksTheClosestRateAmongModesOfExactlyThatSize) {
  struct Case {
    const char* rate;
    double expected;
  };
  // Listed 60, 120, 80: 100 is as near 120 as 80 and the earlier listed stays; 90 is nearest 80; 70 is
  // as near 60 as 80, so 60; 0 gives the lowest rate.
  for (const auto& c : {Case{"100", 120}, Case{"90", 80}, Case{"70", 60}, Case{"0.0", 60}, Case{"1e3", 120}}) {
    // The rate may have an exponent: 1e3 reads as 1000, which is nearest 120.
    EXPECT_EQ(run({"--set-display-mode", "5", "1280", "800", "1280", "800", c.rate}).first, 0) << c.rate;
    EXPECT_EQ(displays_->currentMode(5)->refreshRate, c.expected) << c.rate;
  }
  // "-0" reads as display 0, which does not exist.
  EXPECT_EQ(run({"--set-display-mode", "-0", "1280", "800", "1280", "800", "60"}).first, 2);
}

TEST_F(DisplayModeHelperTest, SetReportsMissingModesAndRefusals) {
  const std::size_t before = displays_->switches().size();
  // The size in points exists but not with 2560 × 1600 pixels. Both sizes must match, and no near
  // mode is used instead.
  EXPECT_EQ(run({"--set-display-mode", "5", "1280", "800", "2560", "1600", "60"}).first, 2);
  EXPECT_EQ(displays_->switches().size(), before);
  displays_->setModesUnreadable(5, true);
  EXPECT_EQ(run({"--set-display-mode", "5", "1280", "800", "1280", "800", "60"}).first, 2);
  displays_->setModesUnreadable(5, false);

  // The exit status comes from the kind of outcome, 3 for unavailable and 4 for refused, and not
  // from the code beside it, here 1 and then 2.
  displays_->failNextSwitch({ModeSwitchResult::Outcome::unavailable, 1});
  EXPECT_EQ(run({"--set-display-mode", "5", "1280", "800", "1280", "800", "60"}).first, 3);
  displays_->failNextSwitch({ModeSwitchResult::Outcome::refused, 2});
  EXPECT_EQ(run({"--set-display-mode", "5", "1280", "800", "1280", "800", "60"}).first, 4);
}

TEST_F(DisplayModeHelperTest, TheLaunchersRunTheHelperWithALimit) {
  platform::FakeProcessLauncher launcher;
  // Without a program path nothing is launched, so this call is not among the eight counted below.
  EXPECT_EQ(DisplayModeHelper::describeMode(std::nullopt, 5, launcher), std::nullopt);
  launcher.queueOutput({.exitStatus = 0, .standardOutput = "  1512 982 3024 1964\n"});
  EXPECT_EQ(DisplayModeHelper::describeMode("/opt/host", 5, launcher), "1512 982 3024 1964");
  launcher.queueOutput({.exitStatus = 2});
  // A helper that ran and printed nothing gives an empty string, which stays distinct from no
  // answer.
  EXPECT_EQ(DisplayModeHelper::describeMode("/opt/host", 6, launcher), "");
  // These bytes are not valid UTF-8, so the output is discarded although the status is 0.
  launcher.queueOutput({.exitStatus = 0, .standardOutput = "\xff\xfe"});
  EXPECT_EQ(DisplayModeHelper::describeMode("/opt/host", 5, launcher), std::nullopt);
  // Output from a helper that ran out of time may be cut short, so it is discarded too.
  launcher.queueOutput({.exitStatus = 137, .standardOutput = "1 2", .timedOut = true});
  EXPECT_EQ(DisplayModeHelper::describeMode("/opt/host", 5, launcher), std::nullopt);
  launcher.failNextLaunch(ENOENT);
  EXPECT_EQ(DisplayModeHelper::describeMode("/opt/host", 5, launcher), std::nullopt);

  launcher.queueOutput({.exitStatus = 4});
  EXPECT_EQ(DisplayModeHelper::launchSetMode("/opt/host", 5, 390, 844, 780, 1688, 0, launcher), 4);
  // A timeout has its own result, so the 137 is not passed on as the helper's exit status.
  launcher.queueOutput({.exitStatus = 137, .timedOut = true});
  EXPECT_EQ(DisplayModeHelper::launchSetMode("/opt/host", 5, 390, 844, 780, 1688, 59.94, launcher),
            DisplayModeHelper::timedOut);
  launcher.failNextLaunch(EACCES);
  EXPECT_EQ(DisplayModeHelper::launchSetMode("/opt/host", 5, 1, 1, 1, 1, 60, launcher), DisplayModeHelper::launchFailed);

  const auto calls = launcher.calls();
  // Five launches from describeMode and three from launchSetMode; the two that failed to start
  // count as well. Index 5 is therefore the first launchSetMode call.
  ASSERT_EQ(calls.size(), 8u);
  EXPECT_EQ(calls[0].arguments, (std::vector<std::string>{"--get-display-mode", "5"}));
  EXPECT_EQ(calls[5].arguments,
            (std::vector<std::string>{"--set-display-mode", "5", "390", "844", "780", "1688", "0.0"}));
  EXPECT_EQ(calls[6].arguments.back(), "59.94");
}

}  // namespace
}  // namespace kelvarin
