#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "KelvarinHostKit/PrivacyScreenController.h"
#include "KelvarinPlatform/Fake/FakePrivacyCurtain.h"

namespace kelvarin {
namespace {

using Calls = std::vector<std::string>;

class PrivacyScreenControllerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    controller = PrivacyScreenController::create(curtain, queue);
    controller->onStateChanged = [this](bool up) {
      std::lock_guard guard(mutex);
      reports.push_back(up);
    };
  }
  // Everything queued so far has run.
  void settle() { queue.sync([] {}); }
  std::vector<bool> takeReports() {
    std::lock_guard guard(mutex);
    return std::exchange(reports, {});
  }

  // Before the queue: work still on it when a test ends reports into them while the queue winds down.
  std::mutex mutex;
  std::vector<bool> reports;
  platform::FakePrivacyCurtain curtain;
  DispatchQueue queue{"com.kelvarin.test.main"};
  std::shared_ptr<PrivacyScreenController> controller;
};

TEST_F(PrivacyScreenControllerTest, RaisingTwiceRebuildsOneWindowPerScreenAndReportsEachTime) {
  controller->enable();
  controller->enable();
  settle();
  EXPECT_EQ(takeReports(), (std::vector<bool>{true, true}));
  EXPECT_TRUE(controller->isEnabled());
  EXPECT_EQ(curtain.windowsUp(), 2);
  // The second raise tore the first down (escape key included) and built new windows.
  EXPECT_EQ(controller->curtainWindowIDs(), (std::set<std::uint32_t>{102, 103}));
  // The key is taken before the windows go up, so their label can say whether it lifts them.
  EXPECT_EQ(curtain.take(), (Calls{"lower", "watch escape", "raise " + std::string(PrivacyScreenController::label),
                                   "stop watching escape", "lower", "watch escape",
                                   "raise " + std::string(PrivacyScreenController::label)}));
  EXPECT_EQ(controller->currentLabel(), PrivacyScreenController::label);

  // After two screens became one, the next raise builds one window.
  curtain.monitors = 1;
  controller->enable();
  settle();
  EXPECT_EQ(controller->curtainWindowIDs().size(), 1u);
}

TEST_F(PrivacyScreenControllerTest, LoweringReportsOnlyWhenItWasUp) {
  controller->disable();
  settle();
  EXPECT_TRUE(takeReports().empty());

  controller->enable();
  controller->disable();
  settle();
  EXPECT_EQ(takeReports(), (std::vector<bool>{true, false}));
  EXPECT_FALSE(controller->isEnabled());
  EXPECT_TRUE(controller->curtainWindowIDs().empty());
  EXPECT_EQ(curtain.windowsUp(), 0);
  EXPECT_FALSE(curtain.pressEscape());  // the key is given back with the curtain
}

TEST_F(PrivacyScreenControllerTest, TheLocalEscapeLowersItFromTheCurtainsThread) {
  controller->enable();
  settle();
  ASSERT_TRUE(curtain.pressEscape());
  settle();
  EXPECT_EQ(takeReports(), (std::vector<bool>{true, false}));
  EXPECT_FALSE(controller->isEnabled());
  EXPECT_EQ(curtain.windowsUp(), 0);
}

TEST_F(PrivacyScreenControllerTest, NothingCoveredIsReportedDownNotUpAndGivesTheKeyBack) {
  curtain.monitors = 0;
  controller->onNotice = [](const std::string&) { ADD_FAILURE() << "no curtain, nothing to tell"; };
  controller->enable();
  settle();
  EXPECT_EQ(takeReports(), (std::vector<bool>{false}));
  EXPECT_FALSE(controller->isEnabled());
  EXPECT_TRUE(controller->curtainWindowIDs().empty());
  EXPECT_TRUE(controller->currentLabel().empty());
  EXPECT_FALSE(curtain.pressEscape());

  // Nor when the key is another program's.
  curtain.escapeAvailable = false;
  controller->enable();
  settle();
  EXPECT_EQ(takeReports(), (std::vector<bool>{false}));
}

TEST_F(PrivacyScreenControllerTest, AKeyAnotherProgramHoldsChangesTheLabelAndIsToldAtEachRaise) {
  std::vector<std::string> notices;
  controller->onNotice = [&](const std::string& text) {
    // After the state, so a controller's last word is why it alone can lift the curtain.
    EXPECT_EQ(takeReports(), (std::vector<bool>{true}));
    notices.push_back(text);
  };
  curtain.monitors = 1;
  curtain.escapeAvailable = false;
  controller->enable();
  settle();
  EXPECT_TRUE(controller->isEnabled());
  EXPECT_EQ(controller->currentLabel(), PrivacyScreenController::labelWithoutEscape);
  EXPECT_EQ(curtain.take(), (Calls{"lower", "watch escape",
                                   "raise " + std::string(PrivacyScreenController::labelWithoutEscape)}));
  EXPECT_EQ(notices, (std::vector<std::string>{PrivacyScreenController::escapeUnavailableNotice}));
  EXPECT_FALSE(curtain.pressEscape());

  // Raised again: told again. Lowered: nothing more to tell.
  controller->enable();
  controller->disable();
  settle();
  EXPECT_EQ(notices.size(), 2u);
  EXPECT_TRUE(controller->currentLabel().empty());

  // The key is free again: the usual label, and no notice.
  curtain.escapeAvailable = true;
  controller->enable();
  settle();
  EXPECT_EQ(controller->currentLabel(), PrivacyScreenController::label);
  EXPECT_EQ(notices.size(), 2u);
  EXPECT_TRUE(curtain.pressEscape());
}

// Viewers switching the curtain while the main queue is busy leave one change waiting, the newest, which
// names who asked for it; a change of the host's own between them keeps its place and is not undone by a
// viewer's earlier one.
TEST_F(PrivacyScreenControllerTest, AViewersWaitingChangeGivesWayToTheNextButNeverJumpsTheHostsOwn) {
  std::vector<std::pair<std::string, std::string>> lines;  // requester, line
  controller->onLogLine = [&](LogRateLimiter::Writer, const std::string& requester, std::string line) {
    lines.emplace_back(requester, std::move(line));
  };
  std::promise<void> busy;
  queue.async([done = busy.get_future().share()] { done.wait(); });
  controller->request(true, "A");
  controller->request(false, "B");
  controller->request(true, "A");
  controller->disable();
  controller->request(false, "C");
  controller->request(true, "B");
  busy.set_value();
  settle();

  EXPECT_EQ(takeReports(), (std::vector<bool>{true, false, true}));
  EXPECT_TRUE(controller->isEnabled());
  const std::string up = "privacy screen enabled across 2 display(s)";
  EXPECT_EQ(lines, (std::vector<std::pair<std::string, std::string>>{
                       {"A", up}, {"", "privacy screen disabled"}, {"B", up}}));

  // Nothing waits: the next request is a change of its own.
  controller->request(false, "C");
  settle();
  EXPECT_EQ(takeReports(), (std::vector<bool>{false}));
  EXPECT_EQ(lines.back(), (std::pair<std::string, std::string>{"C", "privacy screen disabled"}));
}

}  // namespace
}  // namespace kelvarin
