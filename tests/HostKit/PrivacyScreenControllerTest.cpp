#include <gtest/gtest.h>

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

  platform::FakePrivacyCurtain curtain;
  DispatchQueue queue{"com.kelvarin.test.main"};
  std::shared_ptr<PrivacyScreenController> controller;
  std::mutex mutex;
  std::vector<bool> reports;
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
  EXPECT_EQ(curtain.take(), (Calls{"lower", "raise " + std::string(PrivacyScreenController::label), "watch escape",
                                   "stop watching escape", "lower",
                                   "raise " + std::string(PrivacyScreenController::label), "watch escape"}));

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

TEST_F(PrivacyScreenControllerTest, NothingCoveredIsReportedDownNotUp) {
  curtain.monitors = 0;
  controller->enable();
  settle();
  EXPECT_EQ(takeReports(), (std::vector<bool>{false}));
  EXPECT_FALSE(controller->isEnabled());
  EXPECT_TRUE(controller->curtainWindowIDs().empty());

  // A key another program holds leaves only the remote switch to lift it.
  curtain.monitors = 1;
  curtain.escapeAvailable = false;
  controller->enable();
  settle();
  EXPECT_EQ(takeReports(), (std::vector<bool>{true}));
  EXPECT_FALSE(curtain.pressEscape());
  controller->disable();
  settle();
  EXPECT_EQ(takeReports(), (std::vector<bool>{false}));
}

}  // namespace
}  // namespace kelvarin
