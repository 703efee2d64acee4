// The capturer's own queues hold it while their work runs. Its owner stops it and waits for that work, so
// letting go of it ends it on the owner's thread: never later on a capture thread, reading a screen source
// the owner has destroyed meanwhile (as the host's teardown does right after).

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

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
  // Looks every millisecond whether it was let go.
  std::vector<ScreenWindow> windows() override {
    std::unique_lock lock(mutex_);
    inQuery_ = true;
    changed_.notify_all();
    while (!released_) changed_.wait_for(lock, std::chrono::milliseconds(1));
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
  // Without a wake-up: the query goes on only when it looks again.
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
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
  HeldWindowQuery source(desktop);

  auto capturer = std::make_shared<ScreenCapturer>(ScreenCapturer::Configuration{}, source, clock);
  const std::weak_ptr<ScreenCapturer> watched = capturer;
  capturer->warmUp();
  ASSERT_TRUE(source.waitForQuery());

  // An owner that did not wait for the query would let go of the capturer long before the query ends.
  capturer->stop();
  source.release();
  capturer->finishPendingWork();
  capturer.reset();
  EXPECT_TRUE(watched.expired()) << "the warm-up still held the capturer after its owner let go";

  // The source goes with this scope: nothing may still read it.
  EXPECT_TRUE(test::eventually([&] { return watched.expired(); }, limit));
}

}  // namespace
}  // namespace kelvarin
