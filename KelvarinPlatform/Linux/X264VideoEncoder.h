#pragma once

#include <memory>

#include "KelvarinPlatform/Linux/QueuedVideoEncoder.h"
#include "KelvarinPlatform/Linux/SwsFrameConverter.h"

extern "C" {
#include <x264.h>
}

namespace kelvarin::platform {

// H.264 through libx264's own interface: zero-latency tuning, no scene-cut or intra-refresh key frames,
// SPS/PPS in band before every IDR, live bitrate changes, and one picture at a forced quantiser for
// refinement (which libavcodec's wrapper cannot do). Runs on a QueuedVideoEncoder's worker thread.
class X264VideoEncoder final : public QueuedVideoEncoder::Codec {
 public:
  static VideoEncoderFactory::Opened open(const VideoEncoderSettings& settings,
                                          std::function<void(EncodedPacket)> onPacket);
  X264VideoEncoder(const VideoEncoderSettings& settings, std::function<void(EncodedPacket)> onPacket);
  ~X264VideoEncoder() override;

  bool supportsRefinement() const override { return true; }

 private:
  int encodeFrame(const PixelBuffer& frame, std::uint64_t pts, bool forceKeyframe, int forcedQP) override;
  int applyBitrate(std::int64_t averageBitRate, std::int64_t dataRateLimitBytesPerSecond) override;
  void finish() override;
  void deliver(x264_nal_t* nals, int size, const x264_picture_t& out);

  VideoEncoderSettings settings_;
  x264_t* encoder_ = nullptr;
  SwsFrameConverter converter_;
  PixelBuffer scratch_;  // NV12 at the encoder's size, for frames that need converting
};

}  // namespace kelvarin::platform
