// The codec back ends' threading: callers are never held back by a busy codec, and a back end may be
// destroyed (or closed) from inside its own callback, on its own thread.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "KelvarinPlatform/Linux/AvCodecVideoDecoder.h"
#include "KelvarinPlatform/Linux/LinuxVideoDecoderFactory.h"
#include "KelvarinPlatform/Linux/LinuxVideoEncoderFactory.h"
#include "KelvarinPlatform/Linux/QueuedVideoEncoder.h"

namespace kelvarin::platform {
namespace {

using namespace std::chrono_literals;
constexpr auto kWait = 20s;
constexpr int kWidth = 160;
constexpr int kHeight = 96;

PixelBuffer picture(int index) {
  PixelBuffer p = PixelBuffer::allocate(PixelFormat::NV12, kWidth, kHeight);
  for (int y = 0; y < kHeight; ++y) {
    for (int x = 0; x < kWidth; ++x) p.planes[0].data[y * p.planes[0].stride + x] = static_cast<std::uint8_t>(16 + (x + y + index * 7) % 200);
  }
  for (int y = 0; y < p.planes[1].height; ++y) {
    for (int x = 0; x < p.planes[1].width * 2; ++x) p.planes[1].data[y * p.planes[1].stride + x] = 128;
  }
  return p;
}

VideoEncoderSettings h264Settings() {
  VideoEncoderSettings s;
  s.width = kWidth;
  s.height = kHeight;
  s.frameRate = 30;
  s.maxKeyframeInterval = 300;
  s.averageBitRate = 500'000;
  return s;
}

// A signal one thread raises and another waits for.
struct Event {
  std::mutex mutex;
  std::condition_variable changed;
  bool raised = false;
  void raise() {
    std::lock_guard guard(mutex);
    raised = true;
    changed.notify_all();
  }
  bool wait() {
    std::unique_lock guard(mutex);
    return changed.wait_for(guard, kWait, [&] { return raised; });
  }
};

// `count` frames of an H.264 stream, Annex-B with the parameter sets in band before the key frame.
std::vector<std::vector<std::uint8_t>> h264Stream(int count) {
  LinuxVideoEncoderFactory factory;
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::vector<std::uint8_t>> packets;
  auto opened = factory.open(h264Settings(), [&](EncodedPacket packet) {
    std::lock_guard guard(mutex);
    packets.push_back(std::move(packet.data));
    changed.notify_all();
  });
  EXPECT_EQ(opened.status, 0);
  for (int i = 0; i < count; ++i) {
    opened.backend->submit(picture(i), static_cast<std::uint64_t>(i + 1) * 33'333, i == 0);
    std::unique_lock guard(mutex);
    EXPECT_TRUE(changed.wait_for(guard, kWait, [&] { return packets.size() > static_cast<std::size_t>(i); }));
  }
  opened.backend->completeFramesAndClose();
  return packets;
}

VideoDecoderSettings h264DecoderSettings() {
  VideoDecoderSettings s;
  s.codec = VideoCodecKind::h264;
  s.width = kWidth;
  s.height = kHeight;
  s.software = true;
  s.outputFormat = PixelFormat::NV12;
  return s;
}

// The decoder thread is held in its first picture callback (a renderer that is slow, say) while seven more
// frames are handed over. `decode` never waits for it. Whether a frame is taken depends on how long the
// oldest waiting frame has waited, on the caller's clock: a burst, as when frames piled up while the
// decoder was being configured or a fresh decoder is slow to its first pictures, is taken whole and
// decoded; frames that find the decoder stuck for longer than the backlog limit are refused, so the
// client can restart at a key frame.
TEST(CodecBackEndTest, ABusyDecoderTakesABurstWholeAndRefusesOnlyWhenTooFarBehind) {
  const auto stream = h264Stream(8);
  ASSERT_EQ(stream.size(), 8u);
  constexpr int q = 0;
  constexpr int behind = VideoDecodeStatus::behind;
  constexpr std::uint64_t limit = AvCodecVideoDecoder::kMaxBacklogMicros;
  struct Case {
    const char* name;
    std::uint64_t spacingMicros;  // between the frames handed over while the decoder is stuck
    std::vector<int> statuses;
  };
  const Case cases[] = {
      {"a burst at one instant", 0, {q, q, q, q, q, q, q}},
      {"a burst at 60 frames a second", 16'667, {q, q, q, q, q, q, q}},
      // The first waiting frame is the reference: the fourth after it is more than the limit later.
      {"stuck for longer than the limit", limit / 3, {q, q, q, q, behind, behind, behind}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LinuxVideoDecoderFactory factory;
    Event firstPicture;
    Event release;
    std::atomic<int> pictures{0};
    VideoDecoderFactory::Callbacks callbacks;
    callbacks.onPicture = [&](DecodedPicture) {
      if (pictures++ == 0) {
        firstPicture.raise();
        release.wait();
      }
    };
    auto opened = factory.open(h264DecoderSettings(), callbacks);
    ASSERT_EQ(opened.status, 0);
    const std::uint64_t start = 1'000'000;
    ASSERT_EQ(opened.backend->decode(stream[0], 1, start), 0);
    ASSERT_TRUE(firstPicture.wait());

    auto statuses = std::async(std::launch::async, [&] {
      std::vector<int> results;
      for (std::size_t i = 1; i < stream.size(); ++i) {
        results.push_back(opened.backend->decode(stream[i], i + 1, start + i * c.spacingMicros));
      }
      return results;
    });
    const bool returned = statuses.wait_for(kWait) == std::future_status::ready;
    release.raise();
    ASSERT_TRUE(returned) << "decode waited for the busy decoder";
    const auto results = statuses.get();
    EXPECT_EQ(results, c.statuses);
    opened.backend->waitForPendingFrames();
    EXPECT_EQ(pictures.load(), 1 + static_cast<int>(std::count(results.begin(), results.end(), q)));
  }
}

// However close together frames come, the queue holds a bounded number of them.
TEST(CodecBackEndTest, DecoderQueueIsBoundedInFramesToo) {
  using Job = AvCodecVideoDecoder::Job;
  std::deque<Job> pending;
  for (std::size_t i = 0; i < AvCodecVideoDecoder::kMaxQueuedFrames; ++i) {
    const Job job{.data = {}, .pts = i, .submittedAt = 5};
    ASSERT_EQ(AvCodecVideoDecoder::admit(pending, job), Admission::accept) << i;
    pending.push_back(job);
  }
  EXPECT_EQ(AvCodecVideoDecoder::admit(pending, Job{.data = {}, .pts = 99, .submittedAt = 5}), Admission::refuse);
  // A clock that went back (a frame stamped before the oldest waiting one) is no sign of a backlog.
  pending.resize(1);
  EXPECT_EQ(AvCodecVideoDecoder::admit(pending, Job{.data = {}, .pts = 100, .submittedAt = 1}), Admission::accept);
}

// Raises its event when destroyed: captured by a callback, it tells that the back end let go of it.
struct Sentinel {
  std::shared_ptr<Event> released = std::make_shared<Event>();
  ~Sentinel() { released->raise(); }
};

// Both back ends, each owned by a test that hands the owning pointer to the back end's own callback.
struct Owner {
  std::mutex mutex;
  std::unique_ptr<VideoDecoderBackend> decoder;
  std::unique_ptr<VideoEncoderBackend> encoder;
  Event gone;
  template <class Backend>
  std::unique_ptr<Backend> take(std::unique_ptr<Backend>& slot) {
    std::lock_guard guard(mutex);
    return std::move(slot);
  }
};

// Runs `use` with the last reference to a decoder, inside the decoder's picture callback, then releases it
// there. Returns when the back end has let go of its callbacks.
void releaseDecoderInItsCallback(const std::vector<std::vector<std::uint8_t>>& stream,
                                 std::function<void(VideoDecoderBackend&)> use) {
  auto owner = std::make_shared<Owner>();
  auto sentinel = std::make_shared<Sentinel>();
  const auto released = sentinel->released;
  VideoDecoderFactory::Callbacks callbacks;
  callbacks.onPicture = [owner, sentinel, use](DecodedPicture) {
    auto last = owner->take(owner->decoder);
    if (!last) return;
    if (use) use(*last);
    last.reset();
    owner->gone.raise();
  };
  sentinel.reset();
  {
    LinuxVideoDecoderFactory factory;
    auto opened = factory.open(h264DecoderSettings(), std::move(callbacks));
    ASSERT_EQ(opened.status, 0);
    std::lock_guard guard(owner->mutex);  // both frames are in before the first callback can act
    owner->decoder = std::move(opened.backend);
    ASSERT_EQ(owner->decoder->decode(stream[0], 1, 1), 0);
    ASSERT_EQ(owner->decoder->decode(stream[1], 2, 2), 0);
  }
  EXPECT_TRUE(owner->gone.wait());
  EXPECT_TRUE(released->wait());
}

// The same with an encoder and its packet callback.
void releaseEncoderInItsCallback(std::function<void(VideoEncoderBackend&)> use) {
  auto owner = std::make_shared<Owner>();
  auto sentinel = std::make_shared<Sentinel>();
  const auto released = sentinel->released;
  {
    LinuxVideoEncoderFactory factory;
    auto opened = factory.open(h264Settings(), [owner, sentinel, use](EncodedPacket) {
      auto last = owner->take(owner->encoder);
      if (!last) return;
      if (use) use(*last);
      last.reset();
      owner->gone.raise();
    });
    sentinel.reset();
    ASSERT_EQ(opened.status, 0);
    std::lock_guard guard(owner->mutex);
    owner->encoder = std::move(opened.backend);
    ASSERT_EQ(owner->encoder->submit(picture(0), 1, true), 0);
    ASSERT_EQ(owner->encoder->submit(picture(1), 2, false), 0);
  }
  EXPECT_TRUE(owner->gone.wait());
  EXPECT_TRUE(released->wait());  // drained, closed, and the callback let go, all on the codec's thread
}

// The owner may drop its codec from inside the codec's callback (the last reference goes on the codec's
// thread). The thread must finish the call in hand without touching freed state (run under ASan), then
// end and let go of the callbacks by itself. An encoder is drained first, as its owner's stop() does.
TEST(CodecBackEndTest, BackEndsMayBeDestroyedFromTheirOwnCallbacks) {
  const auto stream = h264Stream(2);
  ASSERT_EQ(stream.size(), 2u);
  releaseDecoderInItsCallback(stream, nullptr);
  releaseEncoderInItsCallback([](VideoEncoderBackend& encoder) { encoder.completeFramesAndClose(); });
}

// Inside its own callback a back end cannot wait for itself: waiting for pending frames returns at once, a
// refinement (which waits for its picture) is refused.
TEST(CodecBackEndTest, CallsThatWouldWaitForTheirOwnThreadReturnAtOnce) {
  const auto stream = h264Stream(2);
  ASSERT_EQ(stream.size(), 2u);
  releaseDecoderInItsCallback(stream, [](VideoDecoderBackend& decoder) { decoder.waitForPendingFrames(); });
  std::atomic<int> refineStatus{0};
  releaseEncoderInItsCallback([&](VideoEncoderBackend& encoder) { refineStatus = encoder.refine(picture(9), 9, 18); });
  EXPECT_NE(refineStatus.load(), 0);
}

// The encoder's queue: two frames at most, the oldest waiting one makes room and hands its key-frame
// request on; bitrate changes and refinements are never dropped for frames, a newer bitrate replaces one
// still waiting.
TEST(CodecBackEndTest, EncoderQueueDropsTheOldestFrameButKeepsItsKeyframeRequest) {
  using Job = QueuedVideoEncoder::Job;
  using Kind = Job::Kind;
  const auto frame = [](std::uint64_t pts, bool key = false) {
    Job j;
    j.pts = pts;
    j.forceKeyframe = key;
    return j;
  };
  const auto bitrate = [](std::int64_t value) {
    Job j;
    j.kind = Kind::bitrate;
    j.bitrate = value;
    return j;
  };
  std::deque<Job> pending;
  pending.push_back(frame(1, true));
  pending.push_back(bitrate(1'000'000));
  pending.push_back(frame(2));
  Job third = frame(3);
  EXPECT_EQ(QueuedVideoEncoder::admit(pending, third), Admission::accept);
  ASSERT_EQ(pending.size(), 2u);
  EXPECT_EQ(pending[0].kind, Kind::bitrate);
  EXPECT_EQ(pending[1].pts, 2u);
  EXPECT_TRUE(third.forceKeyframe);  // frame 1's request moved to the newest frame

  pending.push_back(std::move(third));
  Job newer = bitrate(2'000'000);
  EXPECT_EQ(QueuedVideoEncoder::admit(pending, newer), Admission::accept);
  ASSERT_EQ(pending.size(), 2u);  // the waiting bitrate change was replaced
  EXPECT_EQ(pending[0].pts, 2u);
  EXPECT_EQ(pending[1].pts, 3u);

  Job refine;
  refine.kind = Kind::refine;
  EXPECT_EQ(QueuedVideoEncoder::admit(pending, refine), Admission::accept);
  EXPECT_EQ(pending.size(), 2u);
}

}  // namespace
}  // namespace kelvarin::platform
