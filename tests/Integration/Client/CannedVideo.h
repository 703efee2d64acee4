#pragma once

// Canned video for a scripted host to stream: the test pattern's eight colour bars (or their mirror image)
// encoded as H.264 with libx264, the key frame first with its parameter sets, then delta frames.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

#include "KelvarinHostKit/VideoEncoder.h"
#include "KelvarinPlatform/Linux/LinuxVideoEncoderFactory.h"
#include "KelvarinPlatform/PixelBuffer.h"
#include "KelvarinProtocol/VideoConfig.h"
#include "TestPatternColours.h"

namespace kelvarin::test {

// The bars left to right (white … black), or right to left when `mirrored`.
inline platform::PixelBuffer colourBars(int width, int height, bool mirrored = false) {
  auto buffer = platform::PixelBuffer::allocate(platform::PixelFormat::BGRA, width, height);
  const auto& plane = buffer.plane(0);
  for (int y = 0; y < height; ++y) {
    auto* row = plane.data + static_cast<std::ptrdiff_t>(y) * plane.stride;
    for (int x = 0; x < width; ++x) {
      const int bar = x * 8 / width;
      const testing::Rgb& c = testing::kBars[mirrored ? 7 - bar : bar];
      row[4 * x + 0] = static_cast<std::uint8_t>(c.b);
      row[4 * x + 1] = static_cast<std::uint8_t>(c.g);
      row[4 * x + 2] = static_cast<std::uint8_t>(c.r);
      row[4 * x + 3] = 255;
    }
  }
  return buffer;
}

// One stream of the pictures in order, `framesEach` frames of each: only the first frame is a key frame, so
// the frames must be sent in order. Fewer frames than asked when the encoder fails.
inline std::vector<VideoEncoder::EncodedFrame> encodePictures(const std::vector<platform::PixelBuffer>& pictures,
                                                              int framesEach) {
  const auto limit = std::chrono::seconds(30);
  platform::LinuxVideoEncoderFactory factory;
  VideoEncoder::Configuration configuration;
  configuration.codec = VideoCodec::h264;
  configuration.width = pictures.front().width;
  configuration.height = pictures.front().height;
  configuration.frameRate = 30;
  configuration.bitrate = 4'000'000;
  configuration.keyframeIntervalSeconds = 10;
  configuration.preferLowLatencyRateControl = true;
  auto encoder = std::make_shared<VideoEncoder>(configuration, factory);
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<VideoEncoder::EncodedFrame> frames;
  encoder->onEncodedFrame = [&](const VideoEncoder::EncodedFrame& frame) {
    std::lock_guard guard(mutex);
    frames.push_back(frame);
    changed.notify_all();
  };
  encoder->start();
  std::size_t submitted = 0;
  // One at a time: the encoder's queue is short and drops what does not fit.
  for (const auto& picture : pictures) {
    for (int i = 0; i < framesEach; ++i, ++submitted) {
      encoder->encode(picture, 1'000'000 + static_cast<std::uint64_t>(submitted) * 33'333);
      std::unique_lock guard(mutex);
      if (!changed.wait_for(guard, limit, [&] { return frames.size() > submitted; })) break;
    }
  }
  encoder->stop();
  std::lock_guard guard(mutex);
  return frames;
}

// What the client's decoder is set up from for such a stream.
inline VideoConfig cannedVideoConfig(const std::vector<VideoEncoder::EncodedFrame>& frames, int width, int height) {
  VideoConfig config{.codec = VideoCodec::h264, .width = width, .height = height, .nalUnitHeaderLength = 4,
                     .frameRate = 30};
  if (!frames.empty() && frames.front().parameterSets) config.parameterSets = *frames.front().parameterSets;
  return config;
}

}  // namespace kelvarin::test
