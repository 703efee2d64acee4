// The capturer's own queues hold it while their work runs. Its owner stops it and waits for that work, so
// letting go of it ends it on the owner's thread: never later on a capture thread, reading a screen source
// the owner has destroyed meanwhile (as the host's teardown does right after).

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include "KelvarinHostKit/ScreenCapturer.h"
#include "KelvarinPlatform/Fake/FakeScreenSource.h"
#include "KelvarinPlatform/Fake/ManualClock.h"
#include "Support/Eventually.h"

namespace kelvarin {
namespace {

using platform::CaptureSpec;
using platform::FakeScreenSource;
using platform::ScreenDisplay;
using platform::ScreenSource;
using platform::ScreenStream;
using platform::ScreenWindow;

constexpr auto limit = std::chrono::seconds(30);

// The fake desktop, except that a window query, once it has begun, waits until it is let go.
class HeldWindowQuery final : public ScreenSource {
 public:
  explicit HeldWindowQuery(FakeScreenSource& desktop) : desktop_(desktop) {}

  bool hasAccess() override { return desktop_.hasAccess(); }
  std::vector<ScreenDisplay> displays() override { return desktop_.displays(); }
  std::vector<ScreenWindow> windows() override {
    std::unique_lock lock(mutex_);
    inQuery_ = true;
    changed_.notify_all();
    changed_.wait(lock, [&] { return released_; });
    inQuery_ = false;
    return desktop_.windows();
  }
  std::shared_ptr<ScreenStream> start(const CaptureSpec& spec, SerialQueue& queue, SampleHandler onSample,
                                      StopHandler onStopped) override {
    return desktop_.start(spec, queue, std::move(onSample), std::move(onStopped));
  }

  bool waitForQuery() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return inQuery_; });
  }
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }

 private:
  FakeScreenSource& desktop_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool inQuery_ = false;
  bool released_ = false;
};

TEST(ScreenCapturerTeardown, WorkInFlightNoLongerHoldsTheCapturerOnceItsOwnerWaitedForIt) {
  FakeScreenSource desktop;
  ScreenDisplay main;
  main.id = 1;
  main.width = 1280;
  main.height = 720;
  main.isMain = true;
  desktop.setDisplays({main});
  ManualClock clock{1'000'000};

  // The query ends only once the owner has stopped the capturer and begins to wait for its work, so an
  // owner that did not wait would usually get there first; several rounds make that all but certain.
  constexpr int rounds = 20;
  for (int round = 0; round < rounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    HeldWindowQuery source(desktop);
    auto capturer = std::make_shared<ScreenCapturer>(ScreenCapturer::Configuration{}, source, clock);
    const std::weak_ptr<ScreenCapturer> watched = capturer;
    capturer->warmUp();
    ASSERT_TRUE(source.waitForQuery());

    capturer->stop();
    source.release();
    capturer->finishPendingWork();
    capturer.reset();
    const bool endedWithItsOwner = watched.expired();
    EXPECT_TRUE(endedWithItsOwner) << "the warm-up still held the capturer after its owner let go";

    // The source goes with this round: nothing may still read it.
    ASSERT_TRUE(test::eventually([&] { return watched.expired(); }, limit));
    if (!endedWithItsOwner) break;
  }
}

}  // namespace
}  // namespace kelvarin
