/*
 * Drives a VideoDecoder against a fake back end to check when it accepts frames, what it passes
 * on, and how it moves between its primary decoder and the software one. A test scripts how opens
 * and frames will turn out, configures the decoder and then feeds samples; frames beyond the
 * script decode to pictures. Fixture gathers pictures, errors, fallback states and log lines from
 * the callbacks under one mutex. Its decode() flushes, so per-frame results can be read right
 * after it, while a switch caused by failing frames finishes on another queue and has to be waited
 * for.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "KelvarinCore/SystemLog.h"
#include "KelvarinCore/VideoDecoder.h"
#include "KelvarinPlatform/DispatchQueue.h"
#include "KelvarinPlatform/Fake/FakeVideoDecoderFactory.h"
#include "KelvarinPlatform/Fake/ManualClock.h"
#include "KelvarinProtocol/KelvarinError.h"

namespace kelvarin {
namespace {

using platform::FakeVideoDecoderFactory;
using Outcome = platform::FakeVideoDecoderFactory::Outcome;
using platform::VideoDecodeStatus;

// An upper limit, not a delay: the waits end as soon as their condition holds.
constexpr auto kWait = std::chrono::seconds(20);

// The smallest stream setup the tests accept: a 4-byte NAL length, matching the prefix in kSample,
// and one SPS followed by one PPS. Tests change single fields of it, and removing the last
// parameter set leaves it without a PPS.
VideoConfig h264Config() {
  VideoConfig c;
  c.codec = VideoCodec::h264;
  c.width = 320;
  c.height = 240;
  c.nalUnitHeaderLength = 4;
  c.parameterSets = {{0x67, 0x4D, 0x00, 0x1F}, {0x68, 0xEE, 0x3C, 0x80}};
  c.frameRate = 60;
  return c;
}

// One NAL unit behind a 4-byte big-endian length of 3. The same bytes serve as key and delta
// frame, since the flag passed to decode tells them apart.
const Bytes kSample{0, 0, 0, 3, 0x65, 0x88, 0x84};

// Order matters: factory and clock come before the decoder that is built on them, and the
// callbacks write into the members below it. Tests that read the lists without the mutex do so
// after decode() has flushed or a wait has returned.
struct Fixture {
  FakeVideoDecoderFactory factory;
  ManualClock clock;
  std::shared_ptr<VideoDecoder> decoder = std::make_shared<VideoDecoder>(factory, clock);
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<VideoDecoder::DecodedFrame> frames;
  std::vector<std::int32_t> errors;
  std::vector<bool> fallbackStates;
  std::vector<std::string> log;

  Fixture() {
    decoder->onDecodedFrame = [this](const VideoDecoder::DecodedFrame& f) {
      std::lock_guard guard(mutex);
      frames.push_back(f);
    };
    decoder->onDecodeError = [this](std::int32_t s) {
      std::lock_guard guard(mutex);
      errors.push_back(s);
    };
    // The one callback that notifies, because a switch reports from another queue; pictures and
    // errors are already in when decode() returns from its flush.
    decoder->onFallbackStateChanged = [this](bool software) {
      std::lock_guard guard(mutex);
      fallbackStates.push_back(software);
      changed.notify_all();
    };
    SystemLog::setSink([this](SystemLog::Level, std::string_view, std::string_view category, std::string_view m) {
      std::lock_guard guard(mutex);
      // Keeps the decoder's own lines, so messages from other categories cannot disturb the counts
      // and matches below.
      if (category == "decoder") log.emplace_back(m);
    });
  }
  ~Fixture() {
    // A switch of decoders can still be finishing on the decoder's own queue after its test saw it happen,
    // reading this fixture's clock and factory: it ends before they go.
    decoder.reset();
    DispatchQueue::settleAll(kWait);
    // Removed last, because the sink writes into this fixture and a switch that is still finishing
    // may log until the queues have settled.
    SystemLog::setSink({});
  }

  // Decodes, waits for the back end's answer (it comes on the back end's thread) and swallows what
  // decode throws; returns whether it threw.
  bool decode(bool key) {
    // True means the call itself refused the frame, as with a closed gate or a rejected outcome. A
    // failure the back end reports through its callback still gives false and shows up in errors.
    bool threw = false;
    try {
      decoder->decode(kSample, 100, key);
    } catch (const std::exception&) {
      threw = true;
    }
    decoder->flush();
    return threw;
  }
  bool waitForFallbackStates(std::size_t count) {
    std::unique_lock guard(mutex);
    return changed.wait_for(guard, kWait, [&] { return fallbackStates.size() >= count; });
  }
  bool logged(const std::string& line) {
    std::lock_guard guard(mutex);
    return std::find(log.begin(), log.end(), line) != log.end();
  }
  // Matches by prefix, so a line that ends with a count of held-back ones is included; logged()
  // needs the whole line to be equal.
  long linesStartingWith(const std::string& text) {
    std::lock_guard guard(mutex);
    return std::count_if(log.begin(), log.end(), [&](const std::string& line) { return line.starts_with(text); });
  }
};

TEST(VideoDecoderTest, RefusesFramesBeforeConfigurationAndDeltaFramesBeforeAKeyframe) {
  Fixture f;
  try {
    f.decoder->decode(kSample, 1, true);
    // Reached when nothing was thrown; FAIL() then returns from the test.
    FAIL();
  } catch (const KelvarinError& e) {
    EXPECT_EQ(e.description(), "video decoder failure: frame arrived before the codec configuration");
  }
  f.decoder->configure(h264Config(), false);
  EXPECT_TRUE(f.decoder->isConfigured());
  EXPECT_TRUE(f.logged("decoder configured for 320x240 H264 yuv420 sdr8 [HW cpu]"));
  try {
    f.decoder->decode(kSample, 1, false);
    FAIL();
  } catch (const VideoDecoder::DecoderError& e) {
    EXPECT_EQ(e.description(), "waiting for a keyframe; delta frame skipped");
  }
  // A delta frame skipped while waiting for a key frame is thrown to the caller but not reported
  // through onDecodeError.
  EXPECT_TRUE(f.errors.empty());
  EXPECT_FALSE(f.decode(true));
  EXPECT_FALSE(f.decode(false));
  ASSERT_EQ(f.frames.size(), 2u);
  EXPECT_EQ(f.frames[0].presentationTimeMicros, 100u);
  EXPECT_EQ(f.frames[0].pixelBuffer.format, platform::PixelFormat::NV12);

  // The back end gets Annex-B built from the configuration and each sample.
  const auto record = f.factory.records().at(0);
  // Each parameter set gets the start code 0, 0, 0, 1 in front: two sets of 4 bytes become 16.
  EXPECT_EQ(record.settings.extradata, (Bytes{0, 0, 0, 1, 0x67, 0x4D, 0x00, 0x1F, 0, 0, 0, 1, 0x68, 0xEE, 0x3C, 0x80}));
  // The start code takes the place of the 4-byte length, so the sample stays 7 bytes long.
  EXPECT_EQ(record.frames.at(0), (Bytes{0, 0, 0, 1, 0x65, 0x88, 0x84}));

  // Closes the gate although frames were decoding well, so the next delta frame is refused.
  f.decoder->resynchronize();
  EXPECT_TRUE(f.decode(false));
}

TEST(VideoDecoderTest, StatusOutsideTheSetClosesTheGateWithoutCounting) {
  Fixture f;
  f.decoder->configure(h264Config(), false);
  // The back end takes the frame and fails it later, so decode() below does not throw; the error
  // arrives through the callback.
  f.factory.scriptOutcomes({Outcome::failure(VideoDecodeStatus::badData)});
  EXPECT_FALSE(f.decode(true));
  EXPECT_EQ(f.errors, std::vector<std::int32_t>{VideoDecodeStatus::badData});
  EXPECT_TRUE(f.logged("decode callback failed (bad data)"));
  EXPECT_TRUE(f.decode(false));  // gate closed again
  // A key frame opens the gate again, and with the script used up it decodes to a picture.
  EXPECT_FALSE(f.decode(true));

  // A synchronous failure is recorded and thrown.
  f.factory.scriptOutcomes({Outcome::rejected(VideoDecodeStatus::malfunction)});
  try {
    f.decoder->decode(kSample, 1, true);
    FAIL();
  } catch (const VideoDecoder::DecoderError& e) {
    EXPECT_EQ(e.description(), "video decoding failed (decoder malfunction)");
  }
  EXPECT_EQ(f.errors.back(), VideoDecodeStatus::malfunction);

  // A back end too far behind drops the frame: the stream restarts at a key frame, which the client asks
  // for (from the thrown error and onDecodeError); nothing counts towards the switch.
  EXPECT_FALSE(f.decode(true));
  // Follows a good key frame, so the gate is open and the delta frame below reaches the back end,
  // where it is rejected.
  f.factory.scriptOutcomes({Outcome::rejected(VideoDecodeStatus::behind)});
  try {
    f.decoder->decode(kSample, 2, false);
    FAIL();
  } catch (const VideoDecoder::DecoderError& e) {
    EXPECT_EQ(e.errorCase(), VideoDecoder::DecoderError::Case::decode);
    EXPECT_EQ(e.status(), VideoDecodeStatus::behind);
  }
  EXPECT_EQ(f.errors.back(), VideoDecodeStatus::behind);
  EXPECT_TRUE(f.decode(false));
  EXPECT_FALSE(f.decoder->isUsingSoftwareFallback());
}

TEST(VideoDecoderTest, FramesFailingToDecodeWriteAFewLinesPerInterval) {
  // A peer decides how many frames fail: 30 key frames the decoder refuses, one interval.
  Fixture f;
  f.decoder->configure(h264Config(), false);
  // 30 for the loop and one for the frame after the interval. Bad data closes the gate each time,
  // so key frames are needed for every failure to reach the back end.
  f.factory.scriptOutcomes(std::vector<Outcome>(31, Outcome::failure(VideoDecodeStatus::badData)));
  for (int i = 0; i < 30; ++i) EXPECT_FALSE(f.decode(true));
  EXPECT_EQ(f.errors.size(), 30u) << "each failure still counts";
  // Ten lines are written per interval, which leaves 20 of the 30 for the count in the next
  // interval's first line.
  EXPECT_EQ(f.linesStartingWith("decode callback failed (bad data)"), 10);

  // The next interval's first line says how many were held back.
  f.clock.advance(LogRateLimiter::defaultIntervalMicros);
  // The clock moves by hand, so the new interval begins exactly here and not by elapsed time.
  EXPECT_FALSE(f.decode(true));
  EXPECT_TRUE(f.logged("decode callback failed (bad data) (20 more like this held back)"));
}

TEST(VideoDecoderTest, SixFailuresInARowSwitchToSoftwareAndBack) {
  Fixture f;
  f.decoder->configure(h264Config(), false);
  // Five failures, a picture (resets the count), then six in a row.
  std::vector<Outcome> script(5, Outcome::failure(VideoDecodeStatus::malfunction));
  script.push_back(Outcome::picture());
  for (int i = 0; i < 6; ++i) script.push_back(Outcome::failure(VideoDecodeStatus::malfunction));
  f.factory.scriptOutcomes(script);
  // Takes the five failures and the picture from the script.
  for (int i = 0; i < 6; ++i) EXPECT_FALSE(f.decode(true));
  EXPECT_EQ(f.factory.records().size(), 1u);
  // Without the reset by the picture, the first of these would be the sixth failure and a second
  // decoder would be recorded.
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(f.decode(i == 0));  // fallback-worthy failures keep the gate open
  EXPECT_EQ(f.factory.records().size(), 1u);
  EXPECT_FALSE(f.decode(false));  // the sixth
  // The new decoder is made on another queue, so the sixth decode() can return before the switch
  // is done.
  ASSERT_TRUE(f.waitForFallbackStates(1));
  EXPECT_EQ(f.fallbackStates, std::vector<bool>{true});
  EXPECT_FALSE(f.decoder->primaryDecodesOnHardware()) << "the fake's primary decodes on the processor";
  EXPECT_TRUE(f.logged("consecutive HW decode failures (6); switching to software fallback"));
  // 5 before the picture and 6 after it: the reset affects the count towards a switch, not the
  // reporting.
  EXPECT_EQ(f.errors.size(), 11u);
  const auto records = f.factory.records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_TRUE(records[1].settings.software);
  EXPECT_TRUE(f.decoder->isUsingSoftwareFallback());

  // Software failing too: back to the primary decoder.
  f.factory.scriptOutcomes(std::vector<Outcome>(6, Outcome::failure(VideoDecodeStatus::notReady)));
  for (int i = 0; i < 6; ++i) f.decode(i == 0);
  ASSERT_TRUE(f.waitForFallbackStates(2));
  // true reports the move to software, false the return to the primary decoder.
  EXPECT_EQ(f.fallbackStates, (std::vector<bool>{true, false}));
  EXPECT_TRUE(f.logged("software decoder failing too; returning to hardware decoder"));
}

TEST(VideoDecoderTest, AConfigurationWhileASwitchIsUnderWayDoesNotStartASecondOne) {
  Fixture f;
  // With an engine named, the fake's primary counts as hardware; the test before this one shows
  // the default does not.
  f.factory.setPrimaryEngine("vaapi");
  f.decoder->configure(h264Config(), false);
  EXPECT_TRUE(f.decoder->primaryDecodesOnHardware());
  // The switch to software is held while the fallback decoder is being made.
  f.factory.holdSoftwareOpens(true);
  f.factory.scriptOutcomes(std::vector<Outcome>(6, Outcome::failure(VideoDecodeStatus::malfunction)));
  // The sixth failure starts the switch, which then stays unfinished because software opens are
  // held.
  for (int i = 0; i < 6; ++i) f.decode(i == 0);
  // Meanwhile the host sends its configuration again, and the new primary decoder fails six times too.
  f.decoder->configure(h264Config(), false);
  f.factory.scriptOutcomes(std::vector<Outcome>(6, Outcome::failure(VideoDecodeStatus::malfunction)));
  for (int i = 0; i < 6; ++i) f.decode(i == 0);
  f.factory.holdSoftwareOpens(false);
  ASSERT_TRUE(f.waitForFallbackStates(1));
  // The log is counted directly under the lock; calling logged() here would lock the same mutex
  // twice.
  std::lock_guard guard(f.mutex);
  EXPECT_EQ(std::count(f.log.begin(), f.log.end(), "consecutive HW decode failures (6); switching to software fallback"), 1)
      << "one switch at a time";
}

TEST(VideoDecoderTest, FailedRebuildKeepsDecoderAndClosesGate) {
  Fixture f;
  f.decoder->configure(h264Config(), false);
  // The software decoder fails to open, so after six failures there is nothing to switch to.
  f.factory.scriptSoftwareOpens({VideoDecodeStatus::unsupportedData});
  f.factory.scriptOutcomes(std::vector<Outcome>(6, Outcome::failure(VideoDecodeStatus::unsupportedData)));
  for (int i = 0; i < 6; ++i) f.decode(i == 0);
  // The rebuild runs on its own queue; wait for its log line.
  const std::string line = "decoder fallback unavailable (video decoder could not be opened (stream not supported)); keeping current decoder";
  // One deadline covers both loops, the wait for the log line and the wait for the gate.
  const auto deadline = std::chrono::steady_clock::now() + kWait;
  while (!f.logged(line) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(f.logged(line));
  EXPECT_FALSE(f.decoder->isUsingSoftwareFallback());
  while (std::chrono::steady_clock::now() < deadline) {  // the gate closes at the end of the rebuild task
    // The script is used up, so delta frames decode without a throw until the gate closes; the
    // first one refused ends the loop.
    if (f.decode(false)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(f.decode(false));
}

TEST(VideoDecoderTest, PrimaryCreationFailureFallsBackToSoftwareBgra) {
  Fixture f;
  f.factory.scriptPrimaryOpens({VideoDecodeStatus::notReady});
  VideoConfig c = h264Config();
  c.dynamicRange = VideoDynamicRange::hdr10;
  f.decoder->configure(c, false);
  EXPECT_TRUE(f.logged("HW decoder creation failed (decoder not ready); falling back to software/BGRA decoder"));
  // No wait is needed: this fallback happens inside configure(), not on the rebuild queue.
  EXPECT_EQ(f.fallbackStates, std::vector<bool>{true});
  const auto records = f.factory.records();
  // Failed opens are recorded too: the first entry is the primary that was refused, with the HDR
  // format P010, the second the software decoder with BGRA.
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].settings.outputFormat, platform::PixelFormat::P010);
  EXPECT_EQ(records[1].settings.outputFormat, platform::PixelFormat::BGRA);

  // Forced software that fails throws without a second attempt.
  Fixture g;
  // The true passed to configure below asks for software from the start, so there is no other
  // decoder to try and the error reaches the caller.
  g.factory.scriptSoftwareOpens({-3});
  EXPECT_THROW(g.decoder->configure(h264Config(), true), VideoDecoder::DecoderError);
  EXPECT_EQ(g.factory.records().size(), 1u);
  EXPECT_FALSE(g.decoder->isConfigured());
}

TEST(VideoDecoderTest, ChecksWhatAPeerConfiguresAndSends) {
  Fixture f;
  // Applies one change to a valid configuration and tells whether it was refused as a bad format
  // description. A DecoderError of another kind gives false, so a refusal for the wrong reason
  // fails the check.
  auto bad = [&](auto mutate) {
    VideoConfig c = h264Config();
    mutate(c);
    try {
      f.decoder->configure(c, false);
      return false;
    } catch (const VideoDecoder::DecoderError& e) {
      return e.errorCase() == VideoDecoder::DecoderError::Case::formatDescription;
    }
  };
  EXPECT_TRUE(bad([](VideoConfig& c) { c.nalUnitHeaderLength = 3; }));
  EXPECT_TRUE(bad([](VideoConfig& c) { c.nalUnitHeaderLength = 0; }));
  EXPECT_TRUE(bad([](VideoConfig& c) { c.width = c.height = 65'536; }));
  EXPECT_TRUE(bad([](VideoConfig& c) { c.height = -1; }));
  EXPECT_TRUE(bad([](VideoConfig& c) { c.parameterSets.pop_back(); }));  // no PPS
  EXPECT_TRUE(bad([](VideoConfig& c) { c.parameterSets.push_back(Bytes(70'000, 0x67)); }));
  EXPECT_TRUE(bad([](VideoConfig& c) {
    c.codec = VideoCodec::av1;
    c.parameterSets = {Bytes(5000, 0x81)};
  }));
  // None of the refused configurations left the decoder set up.
  EXPECT_FALSE(f.decoder->isConfigured());

  f.decoder->configure(h264Config(), false);
  // A length running past the sample is bad data: reported, gate closed, thrown.
  try {
    // The prefix claims 9 bytes and one follows. The gate stays closed although the frame is
    // marked as a key frame.
    f.decoder->decode(Bytes{0, 0, 0, 9, 0x65}, 1, true);
    FAIL();
  } catch (const VideoDecoder::DecoderError& e) {
    EXPECT_EQ(e.status(), VideoDecodeStatus::badData);
  }
  EXPECT_EQ(f.errors, std::vector<std::int32_t>{VideoDecodeStatus::badData});
  EXPECT_TRUE(f.decode(false));
  // Refused configurations opened no decoder, so record 0 belongs to the valid one, and the broken
  // sample did not reach it.
  EXPECT_EQ(f.factory.records()[0].frames.size(), 0u);
}

TEST(VideoDecoderTest, Av1ConfigurationAndOutputFormats) {
  Fixture f;
  VideoConfig c;
  c.codec = VideoCodec::av1;
  c.width = 8;
  c.height = 4;
  // An empty parameter set is accepted for AV1 and gives empty extradata.
  c.parameterSets = {Bytes{}};
  f.decoder->configure(c, false);
  auto record = f.factory.records().back();
  EXPECT_TRUE(record.settings.extradata.empty());
  // The stream says 8x4, but the back end is opened with 16x16.
  EXPECT_EQ(record.settings.width, 16);
  EXPECT_EQ(record.settings.height, 16);
  EXPECT_EQ(f.decoder->codec(), VideoCodec::av1);

  c.colorMode = VideoColorMode::yuv444;
  c.parameterSets = {{0x81, 0x08, 0x0C, 0x00}};
  f.decoder->configure(c, false);
  record = f.factory.records().back();
  EXPECT_EQ(record.settings.outputFormat, platform::PixelFormat::BGRA);
  // AV1 parameter data is passed on unchanged, without the start codes H.264 gets.
  EXPECT_EQ(record.settings.extradata, (Bytes{0x81, 0x08, 0x0C, 0x00}));
  // AV1 samples go through as they are.
  EXPECT_FALSE(f.decode(true));
  // The first four bytes are kept, whereas for H.264 the same sample has them replaced by a start
  // code.
  EXPECT_EQ(f.factory.records().back().frames.at(0), kSample);
}

TEST(VideoDecoderTest, SupportedCodecs) {
  FakeVideoDecoderFactory factory;
  EXPECT_EQ(VideoDecoder::supportedCodecs(factory),
            (std::vector<VideoCodec>{VideoCodec::av1, VideoCodec::h265, VideoCodec::h264}));
  EXPECT_TRUE(VideoDecoder::supportsHDR10(factory));
  // With H.264 alone, the list shrinks to that codec and HDR10 support goes as well.
  factory.setDecodableCodecs({platform::VideoCodecKind::h264});
  EXPECT_EQ(VideoDecoder::supportedCodecs(factory), std::vector<VideoCodec>{VideoCodec::h264});
  EXPECT_FALSE(VideoDecoder::supportsHDR10(factory));
}

}  // namespace
}  // namespace kelvarin
