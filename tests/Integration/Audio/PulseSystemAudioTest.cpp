#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <mutex>
#include <future>
#include <numbers>
#include <optional>
#include <thread>

#include "Support/Eventually.h"
#include "DesktopEnvironment.h"
#include "KelvarinHostKit/ScreenCapturer.h"
#include "KelvarinPlatform/DispatchQueue.h"
#include "KelvarinPlatform/Linux/PulseSystemAudioSource.h"
#include "KelvarinPlatform/Linux/X11ScreenSource.h"
#include "AudioAnalysis.h"
#include "PulseAudioServer.h"
#include "TonePlayer.h"

namespace kelvarin {
namespace {

using platform::AudioSampleBuffer;
using platform::AudioSampleFormat;
using testing::PulseAudioServer;
using testing::TonePlayer;
using testing::goertzel;
using testing::rms;
using testing::zeroCrossingFrequency;

using namespace std::chrono_literals;

constexpr double kToneFrequency = 1000;
constexpr float kToneAmplitude = 0.5f;
constexpr int kChannels = 2;
constexpr int kWindowFrames = static_cast<int>(testing::kAnalysisWindow);

// Buffers as they arrive, with the time and thread they arrived on.
class BufferSink {
 public:
  void add(AudioSampleBuffer buffer) {
    std::lock_guard lock(mutex_);
    arrivals_.push_back(monotonicMicros());
    threads_.push_back(std::this_thread::get_id());
    buffers_.push_back(std::move(buffer));
  }
  std::vector<AudioSampleBuffer> buffers() const {
    std::lock_guard lock(mutex_);
    return buffers_;
  }
  std::vector<std::uint64_t> arrivals() const {
    std::lock_guard lock(mutex_);
    return arrivals_;
  }
  std::vector<std::thread::id> threads() const {
    std::lock_guard lock(mutex_);
    return threads_;
  }
  std::size_t count() const {
    std::lock_guard lock(mutex_);
    return buffers_.size();
  }
  // The newest `frames` frames of the left channel, or fewer when not that many arrived.
  std::vector<float> tail(int frames) const {
    std::lock_guard lock(mutex_);
    std::vector<float> out;
    for (auto it = buffers_.rbegin(); it != buffers_.rend() && static_cast<int>(out.size()) < frames; ++it) {
      for (int i = it->frameCount() - 1; i >= 0 && static_cast<int>(out.size()) < frames; --i) {
        out.push_back(it->sample(static_cast<std::size_t>(i * it->channels)));
      }
    }
    std::reverse(out.begin(), out.end());
    return out;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<AudioSampleBuffer> buffers_;
  std::vector<std::uint64_t> arrivals_;
  std::vector<std::thread::id> threads_;
};

bool hasTone(const std::vector<float>& window) {
  return static_cast<int>(window.size()) == kWindowFrames && rms(window) > 0.2;
}

using test::eventually;

// Whether a window holds the steady tone: its level, its frequency by zero crossings, and its energy at
// 1 kHz rather than next to it.
bool isCleanTone(const std::vector<float>& window) {
  if (static_cast<int>(window.size()) != kWindowFrames) return false;
  const double at = goertzel(window, kToneFrequency, testing::kToneRate);
  return std::abs(rms(window) - kToneAmplitude / std::numbers::sqrt2) <= 0.05 &&
         std::abs(zeroCrossingFrequency(window, testing::kToneRate) - kToneFrequency) <= 10 &&
         at > 100 * goertzel(window, 700, testing::kToneRate) && at > 100 * goertzel(window, 1300, testing::kToneRate);
}

// Waits until the newest 0.3 s hold the steady tone. A window may catch the start of the tone or a moment
// the player on a busy machine fell behind (silence in the output, captured as such); the capture is right
// once a window holds the clean tone. Shows what was wrong with the last window when none did.
void expectTone(const BufferSink& sink) {
  if (eventually([&] { return isCleanTone(sink.tail(kWindowFrames)); })) return;
  const auto window = sink.tail(kWindowFrames);
  ASSERT_EQ(static_cast<int>(window.size()), kWindowFrames);
  EXPECT_NEAR(rms(window), kToneAmplitude / std::numbers::sqrt2, 0.05);
  EXPECT_NEAR(zeroCrossingFrequency(window, testing::kToneRate), kToneFrequency, 10);
  const double at = goertzel(window, kToneFrequency, testing::kToneRate);
  EXPECT_GT(at, 100 * goertzel(window, 700, testing::kToneRate));
  EXPECT_GT(at, 100 * goertzel(window, 1300, testing::kToneRate));
}

class PulseSystemAudioTest : public ::testing::Test {
 protected:
  void SetUp() override {
    try {
      server = std::make_unique<PulseAudioServer>();
    } catch (const std::exception& error) {
      FAIL() << error.what();
    }
    source = std::make_unique<platform::PulseSystemAudioSource>(server->server());
  }
  void TearDown() override {
    if (stream) stream->stop();
  }

  void startCapture() {
    stream = source->start(platform::AudioCaptureSpec{}, queue,
                           [this](AudioSampleBuffer buffer) { sink.add(std::move(buffer)); },
                           [this](std::string reason) {
                             std::lock_guard lock(stopMutex);
                             stopReason = reason;
                           });
  }

  std::unique_ptr<PulseAudioServer> server;
  std::unique_ptr<platform::PulseSystemAudioSource> source;
  DispatchQueue queue{"test.audio"};
  BufferSink sink;
  std::shared_ptr<platform::AudioStream> stream;
  std::mutex stopMutex;
  std::optional<std::string> stopReason;
};

TEST_F(PulseSystemAudioTest, ToneOnTheDefaultOutputIsCapturedWithItsFormatAndTimes) {
  startCapture();
  TonePlayer tone(server->server(), kToneFrequency, kToneAmplitude);
  ASSERT_TRUE(eventually([&] { return hasTone(sink.tail(kWindowFrames)); }))
      << "no tone in " << sink.count() << " buffers";
  ASSERT_TRUE(eventually([&] {  // a little more, so the window holds only the steady tone
    return hasTone(sink.tail(kWindowFrames)) && sink.count() > 5;
  }));
  expectTone(sink);

  const auto buffers = sink.buffers();
  const auto arrivals = sink.arrivals();
  for (std::size_t i = 0; i < buffers.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(buffers[i].sampleRate, testing::kToneRate);
    EXPECT_EQ(buffers[i].channels, kChannels);
    EXPECT_EQ(buffers[i].format, AudioSampleFormat::float32);
    EXPECT_GT(buffers[i].frameCount(), 0);
    // Stamped on the monotonic clock, before it arrived and not long before.
    EXPECT_LE(buffers[i].presentationTimeMicros, arrivals[i]);
    EXPECT_GT(buffers[i].presentationTimeMicros + 2'000'000, arrivals[i]);
    if (i > 0) {
      // Each buffer starts where the previous one ended, give or take the re-anchoring margin.
      const auto previousEnd = buffers[i - 1].presentationTimeMicros + buffers[i - 1].durationMicros();
      EXPECT_GT(buffers[i].presentationTimeMicros, buffers[i - 1].presentationTimeMicros);
      EXPECT_NEAR(static_cast<double>(buffers[i].presentationTimeMicros), static_cast<double>(previousEnd), 25'000);
    }
  }
  // Both channels carry the tone.
  const auto& last = buffers.back();
  double left = 0, right = 0;
  for (int i = 0; i < last.frameCount(); ++i) {
    left += std::abs(last.sample(static_cast<std::size_t>(2 * i)));
    right += std::abs(last.sample(static_cast<std::size_t>(2 * i + 1)));
  }
  EXPECT_GT(right, 0.5 * left);
  EXPECT_GT(left, 0.5 * right);
}

TEST_F(PulseSystemAudioTest, SilenceGivesSilentBuffersAndNoTone) {
  startCapture();
  // The monitor of an output that plays nothing still runs: it delivers silence.
  ASSERT_TRUE(eventually([&] { return static_cast<int>(sink.tail(kWindowFrames).size()) == kWindowFrames; }));
  for (const auto& buffer : sink.buffers()) {
    for (std::size_t i = 0; i < static_cast<std::size_t>(buffer.frameCount() * buffer.channels); ++i) {
      ASSERT_LT(std::abs(buffer.sample(i)), 1e-4f) << "sample " << i;
    }
  }
  const auto window = sink.tail(kWindowFrames);
  EXPECT_LT(goertzel(window, kToneFrequency, testing::kToneRate), 1e-8);
}

TEST_F(PulseSystemAudioTest, PausedCaptureDeliversNothingAndResumesWithLaterTimes) {
  startCapture();
  TonePlayer tone(server->server(), kToneFrequency, kToneAmplitude);
  ASSERT_TRUE(eventually([&] { return hasTone(sink.tail(kWindowFrames)); }));

  std::promise<std::optional<std::string>> paused;
  stream->setCapturing(false, [&](std::optional<std::string> error) { paused.set_value(error); });
  auto pausedResult = paused.get_future();
  ASSERT_EQ(pausedResult.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(pausedResult.get(), std::nullopt);
  queue.sync([] {});  // what was read before the pause has been delivered
  const auto countWhenPaused = sink.count();
  const auto lastBeforePause = sink.buffers().back().presentationTimeMicros;
  std::this_thread::sleep_for(300ms);
  queue.sync([] {});
  EXPECT_EQ(sink.count(), countWhenPaused);

  const auto resumedAt = monotonicMicros();
  std::promise<std::optional<std::string>> resumed;
  stream->setCapturing(true, [&](std::optional<std::string> error) { resumed.set_value(error); });
  auto resumedResult = resumed.get_future();
  ASSERT_EQ(resumedResult.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(resumedResult.get(), std::nullopt);
  ASSERT_TRUE(eventually([&] { return sink.count() > countWhenPaused + 3; }));
  const auto buffers = sink.buffers();
  // The gap shows in the times: the first buffer after resuming is not stamped as if no time had passed.
  EXPECT_GT(buffers[countWhenPaused].presentationTimeMicros, lastBeforePause + 250'000);
  EXPECT_GT(buffers[countWhenPaused].presentationTimeMicros + 2'000'000, resumedAt);
  ASSERT_TRUE(eventually([&] { return hasTone(sink.tail(kWindowFrames)) && sink.count() > countWhenPaused + 20; }));
  expectTone(sink);
}

// A recording device that appears later becomes the server's default source (the host's own virtual
// microphone does): the capture must stay on the output's monitor, or the host would send the controller's
// voice back in place of its sound.
TEST_F(PulseSystemAudioTest, CaptureStaysOnTheOutputWhenAMicrophoneBecomesTheDefaultSource) {
  TonePlayer tone(server->server(), kToneFrequency, kToneAmplitude);
  startCapture();
  ASSERT_TRUE(eventually([&] { return isCleanTone(sink.tail(kWindowFrames)); }));
  server->loadModule("module-null-sink", "sink_name=silent_output");
  server->loadModule("module-remap-source", "master=silent_output.monitor source_name=new_microphone");
  // After a second of capture since the change, what is captured is still the tone (a window where the
  // player on a busy machine fell behind may hold a gap; had capture moved to the new source, none would
  // hold the tone).
  const auto before = sink.count();
  ASSERT_TRUE(eventually([&] { return sink.count() >= before + 50; }));
  expectTone(sink);
  std::lock_guard lock(stopMutex);
  EXPECT_FALSE(stopReason.has_value()) << *stopReason;
}

TEST_F(PulseSystemAudioTest, StopEndsDelivery) {
  startCapture();
  ASSERT_TRUE(eventually([&] { return sink.count() >= 3; })) << "the monitor of an idle output delivers silence";
  stream->stop();
  const auto count = sink.count();
  std::this_thread::sleep_for(200ms);
  queue.sync([] {});
  EXPECT_EQ(sink.count(), count);
}

TEST_F(PulseSystemAudioTest, ServerGoingAwayIsReported) {
  startCapture();
  server->kill();
  EXPECT_TRUE(eventually([&] {
    std::lock_guard lock(stopMutex);
    return stopReason.has_value();
  }));
}

TEST(PulseSystemAudioStartTest, MissingServerFailsWithTheStep) {
  platform::PulseSystemAudioSource source("unix:/nonexistent/kelvarin/native");
  DispatchQueue queue("test.audio");
  try {
    source.start(platform::AudioCaptureSpec{}, queue, [](AudioSampleBuffer) {}, [](std::string) {});
    FAIL() << "started without a server";
  } catch (const platform::AudioSourceError& error) {
    EXPECT_EQ(std::string(error.what()).rfind("pa_context_connect failed: ", 0), 0u) << error.what();
  }
}

// The capturer on a real desktop and sound server: system audio reaches its callback on the audio queue
// while the screen is captured, and stops with the capture.
TEST(ScreenCapturerSystemAudioTest, DeliversTheDesktopsSoundWhileCapturing) {
  std::unique_ptr<testing::DesktopEnvironment> desktop;
  std::unique_ptr<PulseAudioServer> server;
  try {
    desktop = std::make_unique<testing::DesktopEnvironment>();
    server = std::make_unique<PulseAudioServer>();
  } catch (const std::exception& error) {
    FAIL() << error.what();
  }
  platform::X11ScreenSource screen(desktop->display());
  platform::PulseSystemAudioSource audio;  // the default server: PULSE_SERVER names the private one
  auto capturer = std::make_shared<ScreenCapturer>(ScreenCapturer::Configuration{.frameRate = 30, .capturesAudio = true},
                                                   screen, audio, MonotonicClock::shared());
  BufferSink sink;
  std::atomic<int> frames{0};
  capturer->onFrame = [&](const CapturedFrame&) { ++frames; };
  capturer->onAudioSampleBuffer = [&](const AudioSampleBuffer& buffer) { sink.add(buffer); };
  capturer->start();
  TonePlayer tone(server->server(), kToneFrequency, kToneAmplitude);
  ASSERT_TRUE(eventually([&] { return hasTone(sink.tail(kWindowFrames)) && sink.count() > 5; }))
      << sink.count() << " buffers";
  expectTone(sink);
  EXPECT_GE(frames.load(), 1);
  const auto threads = sink.threads();
  EXPECT_TRUE(std::all_of(threads.begin(), threads.end(), [&](auto id) { return id == threads.front(); }));
  EXPECT_NE(threads.front(), std::this_thread::get_id());

  capturer->stop();
  const auto count = sink.count();
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(sink.count(), count);
}

}  // namespace
}  // namespace kelvarin
