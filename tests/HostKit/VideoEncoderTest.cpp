/*
 * Drives VideoEncoder against a fake factory that records the compressors it is asked to open, and
 * checks settings, fallbacks, keyframes and packet contents. The configuration becomes compressor
 * settings at start(); pictures go in through encode(), and packets come back through
 * onEncodedFrame, where the fixture stores them. Nothing is encoded before start() or after
 * stop(), and reconfigure() closes one compressor and opens another. Refusals are scripted before
 * start(), one status for each open attempt, and refused attempts appear in the records too.
 */
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "KelvarinCore/SystemLog.h"
#include "KelvarinHostKit/VideoEncoder.h"
#include "KelvarinPlatform/Fake/FakeVideoEncoderFactory.h"
#include "KelvarinPlatform/Fake/ManualClock.h"

namespace kelvarin {
namespace {

using platform::FakeVideoEncoderFactory;
using platform::VideoCodecKind;
using platform::VideoEncoderFactory;
using platform::VideoEncoderProfile;
using platform::VideoEncoderProperty;

// Later expectations are worked out from these values, so changing one here means redoing the
// numbers in the tests that keep it.
VideoEncoder::Configuration config(VideoCodec codec = VideoCodec::h264) {
  VideoEncoder::Configuration c;
  c.codec = codec;
  c.width = 320;
  c.height = 240;
  c.frameRate = 60;
  c.bitrate = 2'000'000;
  c.keyframeIntervalSeconds = 10.0;
  c.preferLowLatencyRateControl = true;
  c.requireHardware = true;
  return c;
}

// Captures the encoder's system-log lines for the test's lifetime.
class LogCapture {
 public:
  LogCapture() {
    SystemLog::setSink([this](SystemLog::Level, std::string_view, std::string_view category, std::string_view m) {
      std::lock_guard guard(mutex_);
      // The message is only a view, so it is copied to outlast the call.
      if (category == "encoder") lines_.emplace_back(m);
    });
  }
  // The sink holds this object's address, so it has to be replaced before the mutex and the lines
  // are destroyed.
  ~LogCapture() { SystemLog::setSink({}); }
  bool contains(const std::string& line) const {
    std::lock_guard guard(mutex_);
    for (const auto& l : lines_) {
      if (l == line) return true;
    }
    return false;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

// factory and clock are declared before encoder because the encoder is built from them;
// destruction runs the other way round, so they also outlast the fixture's hold on it.
struct Fixture {
  FakeVideoEncoderFactory factory;
  ManualClock clock{5'000'000};
  std::shared_ptr<VideoEncoder> encoder;
  std::mutex mutex;
  std::vector<VideoEncoder::EncodedFrame> frames;
  platform::PixelBuffer picture = platform::PixelBuffer::allocate(platform::PixelFormat::NV12, 16, 16);

  explicit Fixture(VideoEncoder::Configuration c = config()) {
    encoder = std::make_shared<VideoEncoder>(c, factory, clock);
    // The callback keeps the fixture's address. The mutex member rules out copying and moving, so
    // that address holds for the fixture's whole life.
    encoder->onEncodedFrame = [this](const VideoEncoder::EncodedFrame& f) {
      std::lock_guard guard(mutex);
      frames.push_back(f);
    };
  }
  // Encodes and waits for the packet, which the back end hands out on its own thread.
  void encode(std::uint64_t pts) {
    encoder->encode(picture, pts);
    // Once the packets are in, the tests read frames without taking the mutex, so they should
    // encode through this helper.
    factory.waitForPackets();
  }
};

TEST(VideoEncoderTest, FirstFrameIsForcedAndCarriesParameterSetsInWireLayout) {
  Fixture f;
  f.encode(1000);  // no compressor yet: nothing
  EXPECT_TRUE(f.frames.empty());
  f.encoder->start();
  f.encoder->start();  // no-op
  ASSERT_EQ(f.factory.records().size(), 1u);
  // With the clock at 4,000 microseconds, the frame stamped 1,000 took 3.0 ms, and the one stamped
  // 9,000 is held at 0.0.
  f.clock.set(4'000);
  f.encode(1000);
  f.encode(2000);
  f.encode(9000);  // later than now: no negative duration

  // This is a copy. Submissions made later do not show in it, so the check after requestKeyframe()
  // asks the factory again.
  const auto record = f.factory.records().at(0);
  // Three for four encodes: the one before start() was dropped, not queued.
  ASSERT_EQ(record.submissions.size(), 3u);
  EXPECT_TRUE(record.submissions[0].forceKeyframe);
  EXPECT_FALSE(record.submissions[1].forceKeyframe);

  ASSERT_EQ(f.frames.size(), 3u);
  // Refers into the frames vector, so it must not be used after another encode, which may move the
  // elements.
  const auto& key = f.frames[0];
  EXPECT_TRUE(key.isKeyframe);
  ASSERT_TRUE(key.parameterSets);
  EXPECT_EQ(*key.parameterSets, (std::vector<Bytes>{{0x67, 0x4D, 0x00, 0x1F, 0xAB}, {0x68, 0xEE, 0x3C, 0x80}}));
  // Four bytes of length, here 4, stand before the four bytes of the unit itself.
  EXPECT_EQ(key.data, (Bytes{0, 0, 0, 4, 0x65, 0x88, 0x84, 1}));  // no parameter sets inside the sample
  EXPECT_EQ(key.presentationTimeMicros, 1000u);
  EXPECT_DOUBLE_EQ(key.encodeDurationMillis, 3.0);
  EXPECT_EQ(key.width, 320);
  EXPECT_FALSE(f.frames[1].isKeyframe);
  EXPECT_FALSE(f.frames[1].parameterSets);
  EXPECT_DOUBLE_EQ(f.frames[2].encodeDurationMillis, 0.0);
  EXPECT_TRUE(f.encoder->emittedParameterSets());

  // The request takes effect on the next encode, and that keyframe brings its parameter sets
  // again.
  f.encoder->requestKeyframe();
  f.encode(3000);
  EXPECT_TRUE(f.factory.records()[0].submissions.back().forceKeyframe);
  EXPECT_TRUE(f.frames.back().parameterSets);
}

TEST(VideoEncoderTest, KeyframeIntervalProfilesAndLimits) {
  struct Case {
    double seconds;
    int expectedFrames;
  };
  // Seconds are cut to a whole number, held to 1..3600 and multiplied by the frame rate: 1.9
  // becomes 1 and gives 60, 0.5 and -3 are raised to 1, and 1e300 stops at 3600, which gives
  // 216,000.
  for (const Case c : {Case{10.0, 600}, Case{0.5, 60}, Case{1.9, 60}, Case{-3, 60}, Case{1e300, 60 * 3600}}) {
    auto cfg = config();
    cfg.keyframeIntervalSeconds = c.seconds;
    EXPECT_EQ(VideoEncoder::settingsFor(cfg).maxKeyframeInterval, c.expectedFrames) << c.seconds;
  }
  auto cfg = config();
  auto s = VideoEncoder::settingsFor(cfg);
  EXPECT_EQ(s.profile, VideoEncoderProfile::h264Main);
  EXPECT_EQ(s.sourceFormat, platform::PixelFormat::NV12);
  // 2,000,000 bits a second divided by 8.
  EXPECT_EQ(s.dataRateLimitBytesPerSecond, 250'000);
  EXPECT_TRUE(s.speedOverQuality);

  // The same cfg is changed step by step, so yuv444 is still set when hdr10 is added below.
  cfg.colorMode = VideoColorMode::yuv444;
  s = VideoEncoder::settingsFor(cfg);
  EXPECT_EQ(s.profile, VideoEncoderProfile::h264High);
  EXPECT_EQ(s.sourceFormat, platform::PixelFormat::BGRA);
  EXPECT_FALSE(s.speedOverQuality);

  cfg.codec = VideoCodec::h265;
  cfg.dynamicRange = VideoDynamicRange::hdr10;  // hdr10 wins over yuv444
  s = VideoEncoder::settingsFor(cfg);
  EXPECT_EQ(s.profile, VideoEncoderProfile::hevcMain10);
  EXPECT_EQ(s.sourceFormat, platform::PixelFormat::P010);
  EXPECT_TRUE(s.tenBit && s.hdr10ColorTags);
}

// The floor is 500,000: an update to 300,000 is raised to it and 500,001 passes unchanged, while
// the 100,000 set before start() is used as it stands.
TEST(VideoEncoderTest, BitrateFloorAppliesOnlyToUpdates) {
  auto cfg = config();
  cfg.bitrate = 100'000;
  Fixture f(cfg);
  f.encoder->updateBitrate(300'000);  // no compressor: nothing
  EXPECT_EQ(f.encoder->configuration().bitrate, 100'000);
  f.encoder->start();
  EXPECT_EQ(f.factory.records()[0].settings.averageBitRate, 100'000);
  f.encoder->updateBitrate(300'000);
  f.encoder->updateBitrate(500'001);
  const auto record = f.factory.records()[0];
  EXPECT_EQ(record.bitrates, (std::vector<std::int64_t>{500'000, 500'001}));
  // 500,001 / 8 is cut to 62,500, so both updates give the same byte limit.
  EXPECT_EQ(record.dataRateLimits, (std::vector<std::int64_t>{62'500, 62'500}));
  EXPECT_EQ(f.encoder->configuration().bitrate, 500'001);
}

TEST(VideoEncoderTest, Av1FallsBackToHevcAfterLowLatencyRetry) {
  // Declared before the fixture, so it is destroyed after it and still catches lines logged while
  // the encoder goes away.
  LogCapture log;
  Fixture f(config(VideoCodec::av1));
  // Each status is used up by one attempt: -5 refuses AV1 with low-latency rate control and -7
  // refuses AV1 without it. The third attempt, HEVC, has no status left and succeeds.
  f.factory.scriptOpenStatuses({-5, -7});
  f.encoder->start();
  const auto records = f.factory.records();
  ASSERT_EQ(records.size(), 3u);
  EXPECT_TRUE(records[0].settings.lowLatencyRateControl);
  EXPECT_FALSE(records[1].settings.lowLatencyRateControl);
  EXPECT_EQ(records[2].settings.codec, VideoCodecKind::hevc);
  // The fallback does not turn low-latency control back on, but it still asks for hardware.
  EXPECT_FALSE(records[2].settings.lowLatencyRateControl);
  EXPECT_TRUE(records[2].settings.hardwareAccelerated);
  EXPECT_TRUE(log.contains("video encoder open failed (-5); retrying without low-latency rate control"));
  EXPECT_TRUE(log.contains("AV1 encoder unavailable (-7); falling back to HEVC"));
  EXPECT_TRUE(log.contains("encoder ready: H265 yuv420 sdr8 320x240 @60fps 2000 kbps"));
  f.encode(1);
  ASSERT_EQ(f.frames.size(), 1u);
  // Frames name the codec that is really running, so a receiver does not go by the one first asked
  // for.
  EXPECT_EQ(f.frames[0].codec, VideoCodec::h265);
  EXPECT_EQ(f.frames[0].parameterSets->size(), 3u);  // VPS, SPS, PPS
}

TEST(VideoEncoderTest, CreationAndPropertyFailures) {
  {
    Fixture f(config(VideoCodec::av1));
    // All three attempts are refused, and the error carries the last status, not the first.
    f.factory.scriptOpenStatuses({-1, -2, -3});
    try {
      f.encoder->start();
      FAIL() << "start succeeded";
    } catch (const VideoEncoder::EncoderError& e) {
      EXPECT_EQ(e.description(), "video encoder open failed (-3)");
    }
    EXPECT_EQ(f.encoder->configuration().codec, VideoCodec::h265);  // stays rewritten
    EXPECT_FALSE(f.encoder->isRunning());
  }
  {
    LogCapture log;
    Fixture f;
    // Both properties are optional, so start() goes on after either. An unsupported property and a
    // failing one differ only in the log line.
    f.factory.scriptPropertyStatuses({{VideoEncoderProperty::realTime, VideoEncoderFactory::kPropertyUnsupported},
                                      {VideoEncoderProperty::dataRateLimits, -22}});
    f.encoder->start();
    EXPECT_TRUE(f.encoder->isRunning());
    EXPECT_TRUE(log.contains("encoder does not support RealTime; using default"));
    EXPECT_TRUE(log.contains("optional encoder property DataRateLimits failed (-22); continuing"));
  }
  {
    Fixture f;
    // The average bit rate is required, unlike the two above: its failure ends start(), and the
    // compressor already opened has to be closed.
    f.factory.scriptPropertyStatuses({{VideoEncoderProperty::averageBitRate, -22}});
    EXPECT_THROW(f.encoder->start(), VideoEncoder::EncoderError);
    EXPECT_FALSE(f.encoder->isRunning());
    EXPECT_TRUE(f.factory.records()[0].closed);
  }
  {
    auto cfg = config();
    // The cast makes the shift happen in 64 bits. A width this large is turned down before the
    // factory is asked, hence no record.
    cfg.width = std::int64_t{1} << 33;
    Fixture f(cfg);
    EXPECT_THROW(f.encoder->start(), VideoEncoder::EncoderError);
    EXPECT_TRUE(f.factory.records().empty());
  }
}

TEST(VideoEncoderTest, Main444FallsBackToMainWhenRefused) {
  auto cfg = config(VideoCodec::h265);
  cfg.colorMode = VideoColorMode::yuv444;
  // With low-latency control off there is no retry without it, so the single refusal leads
  // straight to the other profile.
  cfg.preferLowLatencyRateControl = false;
  Fixture f(cfg);
  f.factory.scriptOpenStatuses({-9});
  f.encoder->start();
  const auto records = f.factory.records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records.front().settings.profile, VideoEncoderProfile::hevcMain444);
  EXPECT_EQ(records.back().settings.profile, VideoEncoderProfile::hevcMain);
  EXPECT_TRUE(f.encoder->isRunning());
}

TEST(VideoEncoderTest, ReconfigureRestartsWithKeyframeAndKeepsRateWhenAbsent) {
  Fixture f;
  f.encoder->start();
  f.encode(1);
  f.encode(2);
  // Absent values keep the current frame rate and bit rate; only the size changes.
  f.encoder->reconfigure(640, 360, std::nullopt, std::nullopt);
  auto records = f.factory.records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_TRUE(records[0].closed);
  EXPECT_EQ(records[1].settings.width, 640);
  EXPECT_EQ(records[1].settings.frameRate, 60);
  EXPECT_EQ(records[1].settings.averageBitRate, 2'000'000);
  // The new compressor has sent nothing yet, so the flag starts over with it.
  EXPECT_FALSE(f.encoder->emittedParameterSets());
  f.encode(3);
  // A decoder cannot carry on from the old stream at a new size, so the first picture has to be a
  // keyframe.
  EXPECT_TRUE(f.factory.records()[1].submissions[0].forceKeyframe);
  EXPECT_TRUE(f.frames.back().isKeyframe && f.frames.back().parameterSets);

  f.encoder->reconfigure(800, 600, 30, 1'000'000);
  EXPECT_EQ(f.encoder->configuration().frameRate, 30);
  EXPECT_EQ(f.factory.records()[2].settings.averageBitRate, 1'000'000);

  f.encoder->stop();
  // A second stop() finds nothing running and must do no harm.
  f.encoder->stop();
  EXPECT_TRUE(f.factory.records()[2].closed);
  f.encode(4);  // after stop: nothing
  EXPECT_EQ(f.factory.records()[2].submissions.size(), 0u);
}

// A refinement is recorded apart from ordinary submissions, yet it delivers a frame of its own,
// and not as a keyframe.
TEST(VideoEncoderTest, RefinementCapsOnePictureOrDoesNothing) {
  Fixture f;
  f.encoder->encodeRefinement(f.picture, 10, 18);  // no compressor
  f.encoder->start();
  f.encode(1);
  f.encoder->encodeRefinement(f.picture, 10, 18);
  auto record = f.factory.records()[0];
  EXPECT_EQ(record.refinements, std::vector<int>{18});
  EXPECT_EQ(record.submissions.size(), 1u);  // not counted as a submitted frame
  ASSERT_EQ(f.frames.size(), 2u);
  EXPECT_FALSE(f.frames[1].isKeyframe);

  f.factory.setRefinementSupported(false);
  // Without support the call is dropped and not turned into an ordinary encode, so the count of
  // refinements stays at one.
  f.encoder->encodeRefinement(f.picture, 20, 24);
  EXPECT_EQ(f.factory.records()[0].refinements.size(), 1u);
}

TEST(VideoEncoderTest, Av1SamplesDropTemporalDelimitersAndCarryAv1C) {
  Fixture f(config(VideoCodec::av1));
  f.encoder->start();
  f.encode(1);
  f.encode(2);
  ASSERT_EQ(f.frames.size(), 2u);
  const auto& key = f.frames[0];
  ASSERT_TRUE(key.parameterSets);
  ASSERT_EQ(key.parameterSets->size(), 1u);
  const Bytes& av1C = key.parameterSets->front();
  // The record has four fixed bytes; anything beyond them is the sequence header.
  ASSERT_GT(av1C.size(), 4u);
  EXPECT_EQ(av1C[0], 0x81);
  EXPECT_EQ(av1C[1], 0x08);  // profile 0, level 8
  EXPECT_EQ(av1C[2], 0x0E);  // 4:2:0, chroma sample position 2
  EXPECT_EQ(key.data[0], 0x0A);  // the sequence header stays; the temporal delimiter is gone
  EXPECT_EQ(f.frames[1].data, (Bytes{0x32, 0x02, 2, 0x55}));
  EXPECT_FALSE(f.frames[1].parameterSets);

  // Without a sequence header the one parameter set is empty, never absent.
  const auto none = VideoEncoder::parameterSets(VideoCodec::av1, Bytes{0x32, 0x01, 7});
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, std::vector<Bytes>{Bytes{}});
}

TEST(VideoEncoderTest, SupportedCodecsMeanRealTimeEncoders) {
  FakeVideoEncoderFactory factory;
  EXPECT_EQ(VideoEncoder::supportedCodecs(factory), std::vector<VideoCodec>{VideoCodec::h264});
  EXPECT_FALSE(VideoEncoder::supportsHDR10(factory));
  factory.setRealTimeCodecs({VideoCodecKind::hevc, VideoCodecKind::av1});
  // H.264 is listed although the factory was not given it, and the order is AV1, H.265, H.264
  // whatever order the codecs were set in.
  EXPECT_EQ(VideoEncoder::supportedCodecs(factory),
            (std::vector<VideoCodec>{VideoCodec::av1, VideoCodec::h265, VideoCodec::h264}));
  EXPECT_TRUE(VideoEncoder::supportsHDR10(factory));
}

}  // namespace
}  // namespace kelvarin
