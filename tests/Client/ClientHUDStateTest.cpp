/*
 * Checks how long a toast stays, what counts as a change of the HUD state, how session phases
 * compare and what a file transfer says of itself. The toast tests work through HUDFixture: a
 * toast is shown on the main queue, the manual scheduler is moved forward by hand, and the text is
 * read back on the main queue. Together they fix a toast's life at 2600 ms, to the millisecond,
 * without any real waiting.
 */
#include <gtest/gtest.h>

#include "KelvarinClient/ClientHUDState.h"
#include "KelvarinPlatform/Fake/ManualTaskScheduler.h"

namespace kelvarin {
namespace {

using namespace std::chrono_literals;
using Phase = ClientSessionPhase;
using Item = ClientFileTransferManagerService::TransferItem;
using Status = TransferStatus;

struct HUDFixture {
  std::shared_ptr<DispatchQueue> main = std::make_shared<DispatchQueue>("test.main");
  ManualTaskScheduler scheduler;
  std::shared_ptr<ClientHUDState> hud = ClientHUDState::create(main, scheduler);

  void onMain(const std::function<void()>& work) { main->sync(work); }
  std::optional<std::string> toast() {
    std::optional<std::string> value;
    // The text is copied out while on the main queue; sync returns only after the block has run,
    // so the captured local is filled and still alive.
    main->sync([&] { value = hud->statusToast(); });
    return value;
  }
};

// The first toast would end at 2600 ms and the second, shown at 1000, at 3600. The checks fall at
// 2600, 3599 and 3600, which catches both a clearing by the older toast's time and one that comes
// a millisecond early.
TEST(ClientHUDStateTest, ANewerToastStaysItsFullTime) {
  HUDFixture f;
  f.onMain([&] { f.hud->showToast("first"); });
  f.scheduler.advance(1s);
  f.onMain([&] { f.hud->showToast("second"); });
  f.scheduler.advance(1600ms);  // the first toast's time is up; it leaves the second alone
  EXPECT_EQ(f.toast(), "second");
  f.scheduler.advance(999ms);
  EXPECT_EQ(f.toast(), "second");
  f.scheduler.advance(1ms);
  EXPECT_EQ(f.toast(), std::nullopt);
}

// Repeating the text already on screen does not lengthen its stay: the repeat at 1000 ms leaves
// the end at 2600, where a different text would have lasted until 3600.
TEST(ClientHUDStateTest, TheSameTextAgainIsClearedByTheFirstTimer) {
  HUDFixture f;
  f.onMain([&] { f.hud->showToast("same"); });
  f.scheduler.advance(1s);
  f.onMain([&] { f.hud->showToast("same"); });
  f.scheduler.advance(1599ms);
  EXPECT_EQ(f.toast(), "same");
  f.scheduler.advance(1ms);
  EXPECT_EQ(f.toast(), std::nullopt);
}

TEST(ClientHUDStateTest, ManyToastsShareOneTimerAndTheNewestStaysItsFullTime) {
  HUDFixture f;
  f.onMain([&] {
    for (int i = 0; i < 1000; ++i) f.hud->showToast("notice " + std::to_string(i));
  });
  EXPECT_EQ(f.scheduler.pendingCount(), 1u);
  EXPECT_EQ(f.toast(), "notice 999");
  f.scheduler.advance(1s);
  f.onMain([&] { f.hud->showToast("late"); });
  EXPECT_EQ(f.scheduler.pendingCount(), 1u);
  // 1000 + 2599 = 3599 ms, which passes the 2600 at which the burst's own time was up. The newer
  // text has to outlive that moment and end at 3600, with nothing left pending.
  f.scheduler.advance(2599ms);
  EXPECT_EQ(f.toast(), "late");
  f.scheduler.advance(1ms);
  EXPECT_EQ(f.toast(), std::nullopt);
  EXPECT_EQ(f.scheduler.pendingCount(), 0u);
  // A toast after that has its own time again.
  f.onMain([&] { f.hud->showToast("late"); });
  f.scheduler.advance(2599ms);
  EXPECT_EQ(f.toast(), "late");
  f.scheduler.advance(1ms);
  EXPECT_EQ(f.toast(), std::nullopt);
}

// The values a phase carries take part in the comparison, so a second attempt or another failure
// text is a different phase.
TEST(ClientHUDStateTest, PhasesCompareCaseAndValues) {
  EXPECT_NE(Phase::reconnecting(1, 2), Phase::reconnecting(1, 4));
  EXPECT_NE(Phase::reconnecting(1, 2), Phase::reconnecting(2, 2));
  EXPECT_EQ(Phase::reconnecting(3, 8), Phase::reconnecting(3, 8));
  EXPECT_EQ(Phase::failed("a"), Phase::failed("a"));
  EXPECT_NE(Phase::failed("a"), Phase::failed("b"));
  EXPECT_NE(Phase::live(), Phase::awaitingApproval());
  EXPECT_NE(Phase::failed(""), Phase::connecting());
}

TEST(ClientHUDStateTest, EveryChangeIsAnnouncedAndTransfersInProgressAreCounted) {
  HUDFixture f;
  int changes = 0;
  f.onMain([&] {
    f.hud->objectWillChange = [&] { ++changes; };
    EXPECT_EQ(f.hud->phase(), Phase::connecting());
    EXPECT_EQ(f.hud->targetFPS(), 60);
    EXPECT_TRUE(f.hud->hudVisible());
    f.hud->phase = Phase::live();
    f.hud->transfers = std::vector<Item>{{.id = "a", .status = Status::completed},
                                         {.id = "b", .status = Status::failed},
                                         {.id = "c", .status = Status::cancelled}};
    // Completed, failed and cancelled transfers are over and do not count; in the next list
    // pending counts as well as transferring, which gives 2.
    EXPECT_EQ(f.hud->activeTransferCount(), 0);
    f.hud->transfers = std::vector<Item>{{.id = "a", .status = Status::pending},
                                         {.id = "b", .status = Status::transferring},
                                         {.id = "c", .status = Status::completed}};
    EXPECT_EQ(f.hud->activeTransferCount(), 2);
    // A view calling an action the session has not installed does nothing.
    if (f.hud->onRetryNow) f.hud->onRetryNow();
  });
  // One for the phase and one for each of the two list assignments; reading values and the action
  // that is not installed add none.
  EXPECT_EQ(changes, 3);
}

TEST(ClientHUDStateTest, TransferItemNamesAndProgress) {
  const Item inFolder{.fileName = "a.txt", .relativePath = "docs/sub", .totalBytes = 10, .transferredBytes = 4};
  EXPECT_EQ(inFolder.displayName(), "docs/sub/a.txt");
  EXPECT_DOUBLE_EQ(inFolder.progress(), 0.4);
  const Item emptyFolderPath{.fileName = "b.txt", .relativePath = "", .totalBytes = 5, .transferredBytes = 9};
  EXPECT_EQ(emptyFolderPath.displayName(), "b.txt");
  // 9 of 5 bytes would be 1.8, so the result is held at 1.0. Where no sizes are given, as below,
  // the status decides: 1.0 when completed, 0.0 while transferring.
  EXPECT_DOUBLE_EQ(emptyFolderPath.progress(), 1.0);
  EXPECT_DOUBLE_EQ((Item{.status = Status::completed}.progress()), 1.0);
  EXPECT_DOUBLE_EQ((Item{.status = Status::transferring}.progress()), 0.0);

  // Once the receiver says where it saved a file, that name is shown (its folder stays the offered one).
  const struct {
    Item item;
    std::string shown;
  } saved[] = {
      {{.fileName = "hello.txt"}, "hello.txt"},
      {{.fileName = "hello.txt", .savedPath = "/home/u/Downloads/Kelvarin/hello (1).txt"}, "hello (1).txt"},
      {{.fileName = "a.txt", .relativePath = "docs", .savedPath = "/d/Kelvarin/docs/a (2).txt"}, "docs/a (2).txt"},
      {{.fileName = "a.txt", .savedPath = ""}, "a.txt"},
  };
  // Only the last part of savedPath is used, put behind the offered folder: docs and
  // /d/Kelvarin/docs/a (2).txt give docs/a (2).txt. An empty savedPath counts as none.
  for (const auto& c : saved) EXPECT_EQ(c.item.shownName(), c.shown) << c.shown;
}

}  // namespace
}  // namespace kelvarin
