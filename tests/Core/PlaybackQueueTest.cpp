#include "KelvarinCore/PlaybackQueue.h"

#include <gtest/gtest.h>

#include <vector>

#include "KelvarinPlatform/Fake/FakeAudioSink.h"
#include "KelvarinPlatform/Fake/ManualClock.h"

namespace kelvarin {
namespace {

constexpr std::size_t kBlockFrames = 960;  // 20 ms at 48 kHz, mono

class PlaybackQueueTest : public ::testing::Test {
 protected:
  void SetUp() override { sink.open({.sampleRate = 48000, .channels = 1}); }
  // One 20 ms block whose samples all hold `value`.
  void write(float value) {
    const std::vector<float> block(kBlockFrames, value);
    queue.write(block);
  }
  // 20 ms pass: the device plays a block and the next one arrives.
  void tick(float value) {
    clock.advance(20'000);
    sink.play(kBlockFrames);
    write(value);
  }

  platform::FakeAudioSink sink;
  ManualClock clock;
  PlaybackQueue queue{sink, clock};
};

TEST_F(PlaybackQueueTest, ABurstIsCutToTheCapKeepingTheNewest) {
  for (int i = 1; i <= 15; ++i) write(static_cast<float>(i));  // 300 ms at once
  EXPECT_EQ(sink.waitingFrames(), 10 * kBlockFrames);
  const auto waiting = sink.play(10 * kBlockFrames);
  EXPECT_EQ(waiting.front(), 6.0f);
  EXPECT_EQ(waiting.back(), 15.0f);
}

TEST_F(PlaybackQueueTest, AQueueThatNeverRunsLowIsCutBackToWhatJitterNeeds) {
  for (int i = 0; i < 8; ++i) write(0);  // 160 ms built up while the device was slow to start
  // Then audio arrives as fast as it plays: the delay would stay. The first second still saw the empty
  // queue of the start; the second one never runs low.
  for (int i = 0; i < 99; ++i) tick(1);
  EXPECT_EQ(sink.waitingFrames(), 8 * kBlockFrames);
  tick(2);
  EXPECT_EQ(sink.waitingFrames(), PlaybackQueue::standingKeepMicros * 48 / 1000 + kBlockFrames);
  // The newest audio stayed; from here the queue holds steady at its new length.
  for (int i = 0; i < 100; ++i) tick(3);
  EXPECT_EQ(sink.waitingFrames(), PlaybackQueue::standingKeepMicros * 48 / 1000 + kBlockFrames);
}

TEST_F(PlaybackQueueTest, AQueueThatJitterEmptiesNowAndThenKeepsItsLength) {
  for (int i = 0; i < 7; ++i) write(0);
  // Every 800 ms the link holds back four blocks and then delivers them at once: the queue dips to 60 ms
  // each time, so the length it has covers real gaps.
  for (int cycle = 0; cycle < 5; ++cycle) {
    for (int i = 0; i < 36; ++i) tick(1);
    for (int i = 0; i < 4; ++i) {
      clock.advance(20'000);
      sink.play(kBlockFrames);
    }
    for (int i = 0; i < 4; ++i) write(1);
  }
  EXPECT_EQ(sink.waitingFrames(), 7 * kBlockFrames);
}

}  // namespace
}  // namespace kelvarin
