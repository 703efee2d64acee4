// Real encoders through VideoEncoder, real decoders through VideoDecoder: what the host sends, the client
// must show. Small pictures and few frames keep these quick on a two-core machine.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <map>
#include <mutex>
#include <random>
#include <vector>

#include "KelvarinCore/VideoDecoder.h"
#include "KelvarinHostKit/VideoEncoder.h"
#include "KelvarinPlatform/Linux/LinuxVideoDecoderFactory.h"
#include "KelvarinPlatform/Linux/LinuxVideoEncoderFactory.h"
#include "KelvarinProtocol/BigEndian.h"
#include "KelvarinProtocol/H26xBitstream.h"

namespace kelvarin {
namespace {

using platform::PixelBuffer;
using platform::PixelFormat;

constexpr auto kWait = std::chrono::seconds(20);
constexpr double kMinimumPsnr = 30.0;
constexpr std::uint64_t kFrameMicros = 33'333;

// A picture with edges, gradients and a square that moves with `index`, so delta frames carry motion.
PixelBuffer testPicture(int width, int height, int index) {
  PixelBuffer p = PixelBuffer::allocate(PixelFormat::NV12, width, height);
  for (int y = 0; y < height; ++y) {
    std::uint8_t* row = p.planes[0].data + y * p.planes[0].stride;
    for (int x = 0; x < width; ++x) {
      int v = 16 + ((x * 3 + y * 2) % 200);
      if (((x / 16) + (y / 16)) % 2 == 0) v = 16 + (v - 16) / 2;
      const int sx = (index * 4) % width;
      if (x >= sx && x < sx + 40 && y >= 60 && y < 100) v = 230;
      row[x] = static_cast<std::uint8_t>(v);
    }
  }
  for (int y = 0; y < p.planes[1].height; ++y) {
    std::uint8_t* row = p.planes[1].data + y * p.planes[1].stride;
    for (int x = 0; x < p.planes[1].width; ++x) {
      row[2 * x] = static_cast<std::uint8_t>(64 + (x * 2) % 128);
      row[2 * x + 1] = static_cast<std::uint8_t>(64 + (y * 3) % 128);
    }
  }
  return p;
}

// Fine noise of `amplitude` levels: expensive to code, so the bitrate decides the size.
PixelBuffer noisePicture(int width, int height, unsigned seed, unsigned amplitude = 220) {
  PixelBuffer p = PixelBuffer::allocate(PixelFormat::NV12, width, height);
  std::mt19937 random(seed);
  for (int i = 0; i < 2; ++i) {
    const auto& plane = p.planes[static_cast<std::size_t>(i)];
    const int bytes = i == 0 ? plane.width : plane.width * 2;
    for (int y = 0; y < plane.height; ++y) {
      for (int x = 0; x < bytes; ++x) plane.data[y * plane.stride + x] = static_cast<std::uint8_t>(16 + random() % amplitude);
    }
  }
  return p;
}

// PSNR of a decoded picture's luma (NV12, P010 or grey BGRA) against an NV12 source's luma.
double lumaPsnr(const PixelBuffer& decoded, const PixelBuffer& source) {
  double squared = 0;
  for (int y = 0; y < source.height; ++y) {
    for (int x = 0; x < source.width; ++x) {
      double value = decoded.planes[0].data[y * decoded.planes[0].stride + x];
      if (decoded.format == PixelFormat::P010) {
        value = reinterpret_cast<const std::uint16_t*>(decoded.planes[0].data + y * decoded.planes[0].stride)[x] / 256.0;
      } else if (decoded.format == PixelFormat::BGRA) {
        value = 16 + decoded.planes[0].data[y * decoded.planes[0].stride + 4 * x + 1] * 219.0 / 255.0;
      }
      const double d = value - source.planes[0].data[y * source.planes[0].stride + x];
      squared += d * d;
    }
  }
  const double mse = squared / (double(source.width) * source.height);
  return mse == 0 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 / mse);
}

// The VideoConfig a host announces for an encoder's key frame.
VideoConfig configFor(const VideoEncoder::EncodedFrame& key) {
  VideoConfig config;
  config.codec = key.codec;
  config.width = key.width;
  config.height = key.height;
  config.nalUnitHeaderLength = H26xBitstream::kSampleLengthFieldSize;
  config.parameterSets = key.parameterSets.value_or(std::vector<Bytes>{});
  config.frameRate = 30;
  config.colorMode = key.colorMode;
  config.dynamicRange = key.dynamicRange;
  return config;
}

// One encoder and one decoder wired as host and client would be.
class RoundTrip {
 public:
  RoundTrip(VideoCodec codec, int width, int height, std::int64_t bitrate) {
    VideoEncoder::Configuration c;
    c.codec = codec;
    c.width = width;
    c.height = height;
    c.frameRate = 30;
    c.bitrate = bitrate;
    c.keyframeIntervalSeconds = 10.0;
    c.preferLowLatencyRateControl = true;
    encoder_ = std::make_shared<VideoEncoder>(c, encoderFactory_);
    encoder_->onEncodedFrame = [this](const VideoEncoder::EncodedFrame& f) {
      std::lock_guard guard(mutex_);
      encoded_.push_back(f);
      changed_.notify_all();
    };
    decoder_ = std::make_shared<VideoDecoder>(decoderFactory_);
    decoder_->onDecodedFrame = [this](const VideoDecoder::DecodedFrame& f) {
      std::lock_guard guard(mutex_);
      decoded_[f.presentationTimeMicros] = f.pixelBuffer;
      changed_.notify_all();
    };
    decoder_->onDecodeError = [this](std::int32_t status) {
      std::lock_guard guard(mutex_);
      decodeErrors_.push_back(status);
    };
    encoder_->start();
  }

  // Encodes one frame and waits for its compressed form (frames are given one at a time so none is dropped).
  const VideoEncoder::EncodedFrame& encode(const PixelBuffer& picture, std::uint64_t pts) {
    std::unique_lock guard(mutex_);
    const std::size_t before = encoded_.size();
    guard.unlock();
    encoder_->encode(picture, pts);
    guard.lock();
    EXPECT_TRUE(changed_.wait_for(guard, kWait, [&] { return encoded_.size() > before; }));
    return encoded_.back();
  }
  const VideoEncoder::EncodedFrame& refine(const PixelBuffer& picture, std::uint64_t pts, int maxQP) {
    const std::size_t before = encoded().size();
    encoder_->encodeRefinement(picture, pts, maxQP);  // waits for its frame
    std::lock_guard guard(mutex_);
    EXPECT_GT(encoded_.size(), before);
    return encoded_.back();
  }

  // Configures the decoder from the first key frame, as the client does from the VideoConfig message, and
  // decodes the frames one at a time (a decoder given more than it can hold drops them).
  void decodeAll() {
    const auto frames = encoded();
    ASSERT_FALSE(frames.empty());
    ASSERT_TRUE(frames[0].parameterSets);
    decoder_->configure(configFor(frames[0]), false);
    for (const auto& f : frames) {
      decoder_->decode(f.data, f.presentationTimeMicros, f.isKeyframe);
      decoder_->flush();
    }
  }

  std::vector<VideoEncoder::EncodedFrame> encoded() {
    std::lock_guard guard(mutex_);
    return encoded_;
  }
  std::map<std::uint64_t, PixelBuffer> decoded() {
    std::lock_guard guard(mutex_);
    return decoded_;
  }
  std::vector<std::int32_t> decodeErrors() {
    std::lock_guard guard(mutex_);
    return decodeErrors_;
  }
  VideoEncoder& encoder() { return *encoder_; }
  VideoDecoder& decoder() { return *decoder_; }

 private:
  platform::LinuxVideoEncoderFactory encoderFactory_;
  platform::LinuxVideoDecoderFactory decoderFactory_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<VideoEncoder::EncodedFrame> encoded_;
  std::map<std::uint64_t, PixelBuffer> decoded_;
  std::vector<std::int32_t> decodeErrors_;
  std::shared_ptr<VideoEncoder> encoder_;
  std::shared_ptr<VideoDecoder> decoder_;
};

// Every NAL unit of a sample is length-prefixed and inside the sample, and none is a parameter set.
void expectWireLayout(VideoCodec codec, const Bytes& sample) {
  std::size_t at = 0;
  while (at < sample.size()) {
    ASSERT_LE(at + 4, sample.size());
    const std::size_t length = BigEndian::read32(sample.data() + at);
    ASSERT_GT(length, 0u);
    ASSERT_LE(at + 4 + length, sample.size());
    EXPECT_FALSE(H26xBitstream::isParameterSet(codec, ByteView(sample).subspan(at + 4, length)));
    at += 4 + length;
  }
}

struct CodecCase {
  VideoCodec codec;
  int width;
  int height;
  int frames;
};

class VideoCodecRoundTripTest : public testing::TestWithParam<CodecCase> {};

TEST_P(VideoCodecRoundTripTest, EncodesAndDecodesAboveThirtyDecibels) {
  const CodecCase c = GetParam();
  RoundTrip trip(c.codec, c.width, c.height, 1'500'000);
  std::vector<PixelBuffer> sources;
  const int forcedAt = c.frames / 2;
  for (int i = 0; i < c.frames; ++i) {
    sources.push_back(testPicture(c.width, c.height, i));
    if (i == forcedAt) trip.encoder().requestKeyframe();
    trip.encode(sources.back(), 1'000'000 + i * kFrameMicros);
  }
  const auto frames = trip.encoded();
  ASSERT_EQ(frames.size(), static_cast<std::size_t>(c.frames));
  for (int i = 0; i < c.frames; ++i) {
    const auto& f = frames[static_cast<std::size_t>(i)];
    EXPECT_EQ(f.codec, c.codec);
    EXPECT_EQ(f.presentationTimeMicros, 1'000'000 + i * kFrameMicros);
    const bool key = i == 0 || i == forcedAt;
    EXPECT_EQ(f.isKeyframe, key) << "frame " << i;
    EXPECT_EQ(f.parameterSets.has_value(), key) << "frame " << i;
    if (c.codec != VideoCodec::av1) expectWireLayout(c.codec, f.data);
  }
  // Every key frame of one encoder repeats the same parameter sets, so the stream is announced once.
  EXPECT_EQ(*frames[0].parameterSets, *frames[static_cast<std::size_t>(forcedAt)].parameterSets);
  if (c.codec == VideoCodec::av1) {
    ASSERT_EQ(frames[0].parameterSets->size(), 1u);
    EXPECT_EQ(frames[0].parameterSets->front().at(0), 0x81);
    EXPECT_EQ(frames[1].data.at(0) >> 3 & 0x0F, 6);  // a frame OBU first: no temporal delimiter
  }

  trip.decodeAll();
  EXPECT_TRUE(trip.decodeErrors().empty());
  const auto decoded = trip.decoded();
  ASSERT_EQ(decoded.size(), static_cast<std::size_t>(c.frames));
  for (int i = 0; i < c.frames; ++i) {
    const auto it = decoded.find(1'000'000 + i * kFrameMicros);
    ASSERT_NE(it, decoded.end());
    ASSERT_EQ(it->second.format, PixelFormat::NV12);
    ASSERT_EQ(it->second.width, c.width);
    EXPECT_GT(lumaPsnr(it->second, sources[static_cast<std::size_t>(i)]), kMinimumPsnr) << "frame " << i;
  }
  EXPECT_FALSE(trip.decoder().isUsingSoftwareFallback());
}

INSTANTIATE_TEST_SUITE_P(Codecs, VideoCodecRoundTripTest,
                         testing::Values(CodecCase{VideoCodec::h264, 320, 240, 30},
                                         CodecCase{VideoCodec::h265, 256, 144, 10},
                                         CodecCase{VideoCodec::av1, 256, 144, 10}),
                         [](const auto& info) { return std::string(toString(info.param.codec)); });

class VideoCodecBitrateTest : public testing::TestWithParam<VideoCodec> {};

TEST_P(VideoCodecBitrateTest, LoweringTheBitrateShrinksFrames) {
  constexpr int kFramesPerPhase = 15;
  constexpr unsigned kNoise = 16;  // within what every encoder can fit into the lower rate
  RoundTrip trip(GetParam(), 256, 144, 3'000'000);
  auto meanBytes = [&](int from) {
    const auto frames = trip.encoded();
    double total = 0;
    for (std::size_t i = static_cast<std::size_t>(from) + 5; i < frames.size(); ++i) total += frames[i].data.size();
    return total / double(frames.size() - static_cast<std::size_t>(from) - 5);
  };
  for (int i = 0; i < kFramesPerPhase; ++i) trip.encode(noisePicture(256, 144, i, kNoise), 1'000'000 + i * kFrameMicros);
  const double before = meanBytes(0);
  trip.encoder().updateBitrate(300'000);  // floored at 500 kbit/s
  for (int i = kFramesPerPhase; i < 2 * kFramesPerPhase; ++i) {
    trip.encode(noisePicture(256, 144, i, kNoise), 1'000'000 + i * kFrameMicros);
  }
  const double after = meanBytes(kFramesPerPhase);
  EXPECT_LT(after, before * 0.5) << before << " → " << after << " bytes per frame";
}

INSTANTIATE_TEST_SUITE_P(Codecs, VideoCodecBitrateTest, testing::Values(VideoCodec::h264, VideoCodec::h265, VideoCodec::av1),
                         [](const auto& info) { return std::string(toString(info.param)); });

TEST(VideoCodecRefinementTest, RefinedStillPictureIsSharperThanAnOrdinaryFrame) {
  // Two identical streams of a still screen at a tight bitrate; the seventh picture is an ordinary frame in
  // one and a refinement in the other.
  constexpr int kWidth = 320, kHeight = 240, kStillFrames = 6;
  constexpr std::int64_t kTightBitrate = 200'000;
  // x264 holds the data-rate ceiling even against a forced quantiser, so the gain is bounded by the budget.
  constexpr double kMinimumGain = 0.5;  // dB
  const PixelBuffer still = testPicture(kWidth, kHeight, 3);
  const std::uint64_t lastPts = 1'000'000 + kStillFrames * kFrameMicros;
  auto seventhPicturePsnr = [&](bool refine) {
    RoundTrip trip(VideoCodec::h264, kWidth, kHeight, kTightBitrate);
    for (int i = 0; i < kStillFrames; ++i) trip.encode(still, 1'000'000 + i * kFrameMicros);
    const auto& last = refine ? trip.refine(still, lastPts, 18) : trip.encode(still, lastPts);
    EXPECT_FALSE(last.isKeyframe);
    EXPECT_FALSE(last.parameterSets);
    trip.decodeAll();
    const auto decoded = trip.decoded();
    EXPECT_EQ(decoded.size(), static_cast<std::size_t>(kStillFrames + 1));
    return decoded.count(lastPts) ? lumaPsnr(decoded.at(lastPts), still) : 0.0;
  };
  const double ordinary = seventhPicturePsnr(false);
  const double refined = seventhPicturePsnr(true);
  EXPECT_GT(refined, ordinary + kMinimumGain) << ordinary << " dB → " << refined << " dB";
}

TEST(VideoCodecRefinementTest, OtherEncodersReportNoRefinement) {
  RoundTrip trip(VideoCodec::h265, 256, 144, 1'000'000);
  trip.encode(testPicture(256, 144, 0), 1);
  trip.encoder().encodeRefinement(testPicture(256, 144, 0), 2, 18);
  EXPECT_EQ(trip.encoded().size(), 1u);
}

TEST(VideoCodecSupportTest, RealTimeCodecListAndDecoders) {
  platform::LinuxVideoEncoderFactory encoders;
  const auto codecs = VideoEncoder::supportedCodecs(encoders);
  ASSERT_FALSE(codecs.empty());
  EXPECT_EQ(codecs.back(), VideoCodec::h264);
  platform::LinuxVideoDecoderFactory decoders;
  EXPECT_EQ(VideoDecoder::supportedCodecs(decoders),
            (std::vector<VideoCodec>{VideoCodec::av1, VideoCodec::h265, VideoCodec::h264}));
}

}  // namespace
}  // namespace kelvarin

namespace kelvarin {
namespace {

// The client may drop its decoder (or the host its encoder) from inside a callback; the last reference
// then goes away on the codec's own thread, which must not tear itself down under its feet.
TEST(VideoCodecLifetimeTest, EncoderAndDecoderMayBeReleasedFromTheirOwnCallbacks) {
  constexpr int kWidth = 160, kHeight = 96;
  platform::LinuxVideoEncoderFactory encoders;
  platform::LinuxVideoDecoderFactory decoders;
  VideoEncoder::Configuration c;
  c.width = kWidth;
  c.height = kHeight;
  c.frameRate = 30;
  c.bitrate = 500'000;
  c.keyframeIntervalSeconds = 10;

  std::mutex mutex;
  std::condition_variable changed;
  std::vector<VideoEncoder::EncodedFrame> frames;
  bool decoded = false;

  auto encoder = std::make_shared<VideoEncoder>(c, encoders);
  std::shared_ptr<VideoEncoder> owner = encoder;
  encoder->onEncodedFrame = [&](const VideoEncoder::EncodedFrame& f) {
    std::lock_guard guard(mutex);
    frames.push_back(f);
    owner.reset();
    changed.notify_all();
  };
  encoder->start();
  encoder->encode(testPicture(kWidth, kHeight, 0), 1);
  encoder.reset();  // the callback holds the last reference
  {
    std::unique_lock guard(mutex);
    ASSERT_TRUE(changed.wait_for(guard, kWait, [&] { return !frames.empty(); }));
  }

  auto decoder = std::make_shared<VideoDecoder>(decoders);
  std::shared_ptr<VideoDecoder> decoderOwner = decoder;
  decoder->onDecodedFrame = [&](const VideoDecoder::DecodedFrame&) {
    std::lock_guard guard(mutex);
    decoderOwner.reset();
    decoded = true;
    changed.notify_all();
  };
  decoder->configure(configFor(frames[0]), false);
  decoder->decode(frames[0].data, 1, true);
  decoder.reset();
  std::unique_lock guard(mutex);
  EXPECT_TRUE(changed.wait_for(guard, kWait, [&] { return decoded; }));
}

// Garbage that gets past the length checks reaches the real decoder and comes back as a failure or a
// (concealed) picture, never as a crash.
TEST(VideoCodecLifetimeTest, CorruptSamplesFailCleanly) {
  RoundTrip trip(VideoCodec::h264, 160, 96, 500'000);
  trip.encode(testPicture(160, 96, 0), 1);
  trip.encode(testPicture(160, 96, 1), 2);
  auto frames = trip.encoded();
  trip.decoder().configure(configFor(frames[0]), false);
  Bytes corrupt = frames[0].data;
  for (std::size_t i = 5; i < corrupt.size(); i += 3) corrupt[i] ^= 0x5A;
  try {
    trip.decoder().decode(corrupt, 1, true);
  } catch (const VideoDecoder::DecoderError&) {  // a scrambled length field: bad data, thrown
  }
  Bytes truncated = frames[1].data;
  truncated.resize(truncated.size() / 2);
  EXPECT_THROW(trip.decoder().decode(truncated, 2, false), VideoDecoder::DecoderError);  // past the end, or gated
  trip.decoder().flush();
  trip.decoder().decode(frames[0].data, 3, true);
  trip.decoder().flush();
  EXPECT_EQ(trip.decoded().count(3), 1u);
}

}  // namespace
}  // namespace kelvarin

namespace kelvarin {
namespace {

// The same picture in another capture format: P010 (luma in the top ten bits) or grey BGRA.
PixelBuffer convertTestPicture(const PixelBuffer& nv12, PixelFormat format) {
  PixelBuffer out = PixelBuffer::allocate(format, nv12.width, nv12.height);
  for (int y = 0; y < nv12.height; ++y) {
    const std::uint8_t* luma = nv12.planes[0].data + y * nv12.planes[0].stride;
    for (int x = 0; x < nv12.width; ++x) {
      if (format == PixelFormat::P010) {
        auto* row = reinterpret_cast<std::uint16_t*>(out.planes[0].data + y * out.planes[0].stride);
        row[x] = static_cast<std::uint16_t>(luma[x] << 8);
      } else {
        std::uint8_t* px = out.planes[0].data + y * out.planes[0].stride + 4 * x;
        const auto full = static_cast<std::uint8_t>(std::clamp((luma[x] - 16) * 255 / 219, 0, 255));
        px[0] = px[1] = px[2] = full;
        px[3] = 255;
      }
    }
  }
  if (format == PixelFormat::P010) {
    for (int y = 0; y < out.planes[1].height; ++y) {
      auto* row = reinterpret_cast<std::uint16_t*>(out.planes[1].data + y * out.planes[1].stride);
      for (int x = 0; x < out.planes[1].width * 2; ++x) row[x] = 512 << 6;  // neutral chroma
    }
  }
  return out;
}

struct FormatCase {
  VideoCodec codec;
  VideoColorMode colorMode;
  VideoDynamicRange dynamicRange;
  PixelFormat source;
  PixelFormat decoded;
};

class VideoCodecFormatTest : public testing::TestWithParam<FormatCase> {};

TEST_P(VideoCodecFormatTest, CaptureFormatsRoundTrip) {
  const FormatCase c = GetParam();
  constexpr int kWidth = 256, kHeight = 144, kCount = 3;
  platform::LinuxVideoEncoderFactory encoders;
  platform::LinuxVideoDecoderFactory decoders;
  VideoEncoder::Configuration config;
  config.codec = c.codec;
  config.colorMode = c.colorMode;
  config.dynamicRange = c.dynamicRange;
  config.width = kWidth;
  config.height = kHeight;
  config.frameRate = 30;
  config.bitrate = 2'000'000;
  config.keyframeIntervalSeconds = 10;
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<VideoEncoder::EncodedFrame> frames;
  std::vector<PixelBuffer> pictures;
  auto encoder = std::make_shared<VideoEncoder>(config, encoders);
  encoder->onEncodedFrame = [&](const VideoEncoder::EncodedFrame& f) {
    std::lock_guard guard(mutex);
    frames.push_back(f);
    changed.notify_all();
  };
  auto decoder = std::make_shared<VideoDecoder>(decoders);
  decoder->onDecodedFrame = [&](const VideoDecoder::DecodedFrame& f) {
    std::lock_guard guard(mutex);
    pictures.push_back(f.pixelBuffer);
    changed.notify_all();
  };
  encoder->start();
  std::vector<PixelBuffer> sources;
  for (int i = 0; i < kCount; ++i) {
    sources.push_back(testPicture(kWidth, kHeight, i));
    encoder->encode(convertTestPicture(sources.back(), c.source), 1 + i);
    std::unique_lock guard(mutex);
    ASSERT_TRUE(changed.wait_for(guard, kWait, [&] { return frames.size() > static_cast<std::size_t>(i); }));
  }
  decoder->configure(configFor(frames[0]), false);
  for (const auto& f : frames) {
    decoder->decode(f.data, f.presentationTimeMicros, f.isKeyframe);
    decoder->flush();
  }
  std::lock_guard guard(mutex);
  ASSERT_EQ(pictures.size(), static_cast<std::size_t>(kCount));
  for (int i = 0; i < kCount; ++i) {
    EXPECT_EQ(pictures[static_cast<std::size_t>(i)].format, c.decoded);
    EXPECT_GT(lumaPsnr(pictures[static_cast<std::size_t>(i)], sources[static_cast<std::size_t>(i)]), kMinimumPsnr);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Formats, VideoCodecFormatTest,
    testing::Values(FormatCase{VideoCodec::h265, VideoColorMode::yuv420, VideoDynamicRange::hdr10, PixelFormat::P010,
                               PixelFormat::P010},
                    FormatCase{VideoCodec::h264, VideoColorMode::yuv444, VideoDynamicRange::sdr8, PixelFormat::BGRA,
                               PixelFormat::BGRA},
                    FormatCase{VideoCodec::h265, VideoColorMode::yuv444, VideoDynamicRange::sdr8, PixelFormat::BGRA,
                               PixelFormat::BGRA}),
    [](const auto& info) {
      return std::string(toString(info.param.codec)) + "_" + std::string(toString(info.param.colorMode)) + "_" +
             std::string(toString(info.param.dynamicRange));
    });

}  // namespace
}  // namespace kelvarin

// libx265 3.5 leaks a few kilobytes of its frame filter on every encoder it closes; that is its own, not ours.
extern "C" const char* __lsan_default_suppressions() { return "leak:libx265.so\n"; }
