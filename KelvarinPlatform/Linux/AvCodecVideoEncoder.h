#pragma once

#include <vector>

#include "KelvarinPlatform/Linux/QueuedVideoEncoder.h"
#include "KelvarinPlatform/Linux/SwsFrameConverter.h"

struct AVCodecContext;
struct AVFrame;
struct AVPacket;
struct AVBufferRef;

namespace kelvarin::platform {

// HEVC (libx265), AV1 (libaom) and the VAAPI hardware encoders through libavcodec. Frames leave with no
// delay (x265 frame-threads=1, libaom lag-in-frames=0), forced key frames are IDRs with the parameter sets
// (or sequence header) in band. These encoders mostly ignore a bitrate change while running, so a change
// of a fifth or more reopens the encoder (the next frame is then a key frame). Runs on a QueuedVideoEncoder's
// worker thread.
class AvCodecVideoEncoder final : public QueuedVideoEncoder::Codec {
 public:
  enum class Engine { software, vaapi };
  static constexpr double kReopenBitrateChange = 0.2;

  static VideoEncoderFactory::Opened open(const VideoEncoderSettings& settings, Engine engine,
                                          std::function<void(EncodedPacket)> onPacket);
  // The libavcodec encoder name for a codec on an engine.
  static const char* encoderName(VideoCodecKind codec, Engine engine);
  AvCodecVideoEncoder(const VideoEncoderSettings& settings, Engine engine, std::function<void(EncodedPacket)> onPacket);
  ~AvCodecVideoEncoder() override;

  bool supportsRefinement() const override { return false; }

 private:

  int openContext(std::vector<VideoEncoderFactory::PropertyStatus>* report);
  int configureContext(std::vector<VideoEncoderFactory::PropertyStatus>* report);
  void closeContext();
  int drain();
  int encodeFrame(const PixelBuffer& frame, std::uint64_t pts, bool forceKeyframe, int forcedQP) override;
  int applyBitrate(std::int64_t averageBitRate, std::int64_t dataRateLimitBytesPerSecond) override;
  void finish() override;

  VideoEncoderSettings settings_;
  Engine engine_;
  AVCodecContext* context_ = nullptr;
  AVBufferRef* device_ = nullptr;
  AVFrame* frame_ = nullptr;
  AVFrame* hardwareFrame_ = nullptr;
  AVPacket* packet_ = nullptr;
  SwsFrameConverter converter_;
  bool forceNextKeyframe_ = false;
};

}  // namespace kelvarin::platform
