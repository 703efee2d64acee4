/*
 * Checks how VirtualDisplayManager creates, replaces and removes its one virtual display on a fake
 * display configuration. A request is first clamped to a permitted size; the room the fake reports
 * then decides whether the display can be made and by which strategy. The manager holds at most
 * one display: creating again removes the old one first, and its destructor removes the last.
 * Failures come out as KelvarinError, whose text the tests compare, and the fake keeps lists of
 * creations and removals.
 */
#include "KelvarinHostKit/VirtualDisplayManager.h"

#include <gtest/gtest.h>

#include "KelvarinPlatform/Fake/FakeDisplayConfig.h"
#include "KelvarinProtocol/KelvarinError.h"

namespace kelvarin {
namespace {

using platform::FakeDisplayConfig;
using platform::VirtualDisplayResult;
using platform::VirtualDisplaySize;
using platform::VirtualDisplayStrategy;

// Turns the outcome into text, so one comparison covers it. No expected message reads "created",
// so an unwanted success fails the test as well.
std::string creationError(VirtualDisplayManager& manager, std::int64_t width = 1920, std::int64_t height = 1080) {
  try {
    manager.createVirtualDisplay(width, height, 60, false, "Kelvarin Virtual Display");
  } catch (const KelvarinError& error) {
    return error.description();
  }
  return "created";
}

// Each test makes its manager in its own body, so the manager is destroyed before displays_, which
// its destructor still needs.
class VirtualDisplayManagerTest : public ::testing::Test {
 protected:
  VirtualDisplayManagerTest() {
    // This display stays online throughout, so a count of 2 means a virtual one exists and 1 means
    // it is gone.
    displays_.addDisplay(1, {{.width = 1920, .height = 1080, .pixelWidth = 1920, .pixelHeight = 1080}}, 0);
    // Room for the largest permitted size, 5120 x 2880, with an output to spare; tests narrow it
    // to force other paths.
    displays_.setVirtualDisplayRoom({.supported = true, .spareOutput = true, .freeWidth = 8000, .freeHeight = 4000});
  }

  FakeDisplayConfig displays_;
};

TEST(VirtualDisplayClampTest, SizesAreEvenAndHeldToTheirRanges) {
  using Size = VirtualDisplayManager::Size;
  // Odd sizes go down to the even number below. Width is held to 800..5120, height to 600..2880
  // and the rate to 30..120.
  EXPECT_EQ(VirtualDisplayManager::clamped(801, 601, 24), (Size{800, 600, 30}));
  EXPECT_EQ(VirtualDisplayManager::clamped(6000, 4000, 240), (Size{5120, 2880, 120}));
  EXPECT_EQ(VirtualDisplayManager::clamped(1921, 1081, 24), (Size{1920, 1080, 30}));
  // Zero and negative values are raised to the lower bounds like any other small number.
  EXPECT_EQ(VirtualDisplayManager::clamped(-5, 0, -60), (Size{800, 600, 30}));
}

TEST_F(VirtualDisplayManagerTest, CreatesTheClampedDisplayWithItsModes) {
  VirtualDisplayManager manager(displays_);
  ASSERT_TRUE(manager.isSupported());
  // 2561 x 1441 becomes 2560 x 1440. The true argument adds a mode of half that size, 1280 x 720,
  // which is listed first.
  const auto status = manager.createVirtualDisplay(2561, 1441, 60, true, "Studio");
  ASSERT_TRUE(status.displayID);
  EXPECT_TRUE(status.active);
  EXPECT_EQ(status.width, 2560);
  EXPECT_EQ(status.height, 1440);
  EXPECT_EQ(status.error, std::nullopt);
  EXPECT_EQ(manager.activeDisplayID(), status.displayID);
  EXPECT_EQ(manager.activeWidth(), 2560);

  const auto creations = displays_.creations();
  ASSERT_EQ(creations.size(), 1u);
  EXPECT_EQ(creations[0].strategy, VirtualDisplayStrategy::spareOutput);
  EXPECT_EQ(creations[0].spec.name, "Studio");
  EXPECT_EQ(creations[0].spec.modes, (std::vector<VirtualDisplaySize>{{1280, 720, 60}, {2560, 1440, 60}}));
  // Shown at its full size.
  EXPECT_EQ(creations[0].spec.initialMode, 1u);

  // Without that argument there is a single mode, and the rate of 24 is raised to 30.
  manager.createVirtualDisplay(1920, 1080, 24, false, "Plain");
  EXPECT_EQ(displays_.creations()[1].spec.modes, (std::vector<VirtualDisplaySize>{{1920, 1080, 30}}));
}

TEST_F(VirtualDisplayManagerTest, CreatingAgainRemovesTheFirstBeforeMakingTheNext) {
  VirtualDisplayManager manager(displays_);
  const auto first = manager.createVirtualDisplay(1920, 1080, 60, false, "A");
  const auto second = manager.createVirtualDisplay(1280, 800, 60, false, "B");
  EXPECT_EQ(displays_.destroyed(), (std::vector<std::uint32_t>{*first.displayID}));
  EXPECT_NE(second.displayID, first.displayID);
  // Display 1 and B: the first virtual display does not stay beside the second.
  EXPECT_EQ(displays_.onlineDisplays().size(), 2u);

  const auto destroyed = manager.destroyVirtualDisplay();
  EXPECT_EQ(destroyed, (VirtualDisplayStatus{.active = false}));
  EXPECT_EQ(manager.activeDisplayID(), std::nullopt);
  EXPECT_EQ(manager.activeWidth(), 0);
  EXPECT_EQ(displays_.destroyed().size(), 2u);
  // Nothing live: nothing to remove.
  EXPECT_EQ(manager.destroyVirtualDisplay(), (VirtualDisplayStatus{.active = false}));
  EXPECT_EQ(displays_.destroyed().size(), 2u);
}

TEST_F(VirtualDisplayManagerTest, FallsBackToADeclaredDisplayWhenNoOutputCanBeLit) {
  VirtualDisplayManager manager(displays_);
  displays_.failNextCreation(VirtualDisplayResult::Failure::display);
  const auto status = manager.createVirtualDisplay(1920, 1080, 60, false, "X");
  ASSERT_TRUE(status.displayID);
  // The refused attempt with the spare output leaves no record, so the one creation listed is the
  // second try, made within the same call.
  ASSERT_EQ(displays_.creations().size(), 1u);
  EXPECT_EQ(displays_.creations()[0].strategy, VirtualDisplayStrategy::monitor);

  displays_.setVirtualDisplayRoom({.supported = true, .spareOutput = false, .freeWidth = 3000, .freeHeight = 2000});
  // With no spare output the monitor strategy is used although no failure was scripted.
  manager.createVirtualDisplay(1920, 1080, 60, false, "Y");
  EXPECT_EQ(displays_.creations()[1].strategy, VirtualDisplayStrategy::monitor);
}

TEST_F(VirtualDisplayManagerTest, FailuresLeaveNoDisplayAndSayWhy) {
  VirtualDisplayManager manager(displays_);
  manager.createVirtualDisplay(1920, 1080, 60, false, "old");
  ASSERT_EQ(displays_.onlineDisplays().size(), 2u);

  // Too large for the room left: the old display is gone all the same.
  displays_.setVirtualDisplayRoom({.supported = true, .spareOutput = false, .freeWidth = 1000, .freeHeight = 1000});
  // The default request of 1920 x 1080 exceeds the 1000 x 1000 set above both ways.
  EXPECT_EQ(creationError(manager), "virtual display unavailable: 创建虚拟显示器失败");
  EXPECT_EQ(manager.activeDisplayID(), std::nullopt);
  // The old display is removed before the new one is tried and is not brought back after the
  // failure.
  EXPECT_EQ(displays_.onlineDisplays().size(), 1u);

  displays_.setVirtualDisplayRoom({.supported = true, .spareOutput = false, .freeWidth = 4000, .freeHeight = 4000});
  // There is no spare output here, so the failure meets the monitor strategy and ends the call
  // instead of leading to another try.
  displays_.failNextCreation(VirtualDisplayResult::Failure::modes);
  EXPECT_EQ(creationError(manager), "virtual display unavailable: 虚拟显示器的显示模式不可用");
  displays_.failNextCreation(VirtualDisplayResult::Failure::noID);
  EXPECT_EQ(creationError(manager), "virtual display unavailable: 系统未分配有效的虚拟显示器 ID");

  // A live display's room counts as free: it is replaced.
  displays_.setVirtualDisplayRoom({.supported = true, .spareOutput = false, .freeWidth = 4000, .freeHeight = 4000});
  manager.createVirtualDisplay(1920, 1080, 60, false, "live");
  displays_.setVirtualDisplayRoom({.supported = true, .spareOutput = false, .freeWidth = 100, .freeHeight = 4000});
  // Only 100 points of width are free, below the minimum of 800, but the live display would give
  // back its 1920.
  EXPECT_TRUE(manager.isSupported());
  // Removed so that the checks below judge the free room alone.
  manager.destroyVirtualDisplay();

  // No room for even the smallest display: not supported.
  displays_.setVirtualDisplayRoom({.supported = true, .spareOutput = false, .freeWidth = 799, .freeHeight = 4000});
  // 799 is one short of the smallest permitted width.
  EXPECT_FALSE(manager.isSupported());
  // Ample room and a spare output count for nothing when the server lacks support.
  displays_.setVirtualDisplayRoom({.supported = false, .spareOutput = true, .freeWidth = 8000, .freeHeight = 8000});
  EXPECT_FALSE(manager.isSupported());
  EXPECT_EQ(creationError(manager), "virtual display unavailable: 这台电脑的 X 服务器不支持虚拟显示器");
  EXPECT_EQ(manager.activeDisplayID(), std::nullopt);
}

TEST_F(VirtualDisplayManagerTest, DestroyingTheManagerRemovesItsDisplay) {
  {
    // The inner scope ends the manager's life while displays_ is still there to be asked.
    VirtualDisplayManager manager(displays_);
    manager.createVirtualDisplay(1920, 1080, 60, false, "A");
  }
  EXPECT_EQ(displays_.onlineDisplays().size(), 1u);
}

}  // namespace
}  // namespace kelvarin
