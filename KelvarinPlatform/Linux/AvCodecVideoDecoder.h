#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "KelvarinPlatform/BoundedWorker.h"
#include "KelvarinPlatform/VideoDecoderBackend.h"

struct AVCodec;

namespace kelvarin::platform {

// One libavcodec decoder (h264, hevc, libdav1d for AV1) on a worker thread of its own with a small queue.
// Low-delay mode, so each frame comes out of the call that took it. The primary instance decodes on VAAPI
// when a device opens, otherwise on the CPU; the software instance always on the CPU. Pictures are
// converted to the requested format (NV12, P010 or BGRA) with one swscale pass.
//
// `decode` never waits: when the decoder is `kMaxQueuedFrames` behind, the frame is refused with
// `VideoDecodeStatus::behind` (the owner then waits for a key frame and asks for one). The worker's thread
// owns the codec and the callbacks, so this object may be destroyed from inside its own callbacks.
class AvCodecVideoDecoder final : public VideoDecoderBackend {
 public:
  static constexpr std::size_t kMaxQueuedFrames = 4;
  static constexpr int kOutputPoolSize = 6;

  static VideoDecoderFactory::Opened open(const VideoDecoderSettings& settings, VideoDecoderFactory::Callbacks callbacks);
  // The decoder libavcodec would use for a codec, or nullptr when none is built in.
  static const AVCodec* findDecoder(VideoCodecKind codec);
  // libavcodec's error for a failed decode call in the decoder's status numbering.
  static int statusFor(int averror);

  int decode(std::vector<std::uint8_t> frame, std::uint64_t pts, std::uint64_t submittedAtMicros) override;
  void waitForPendingFrames() override;
  std::string engine() const override;

  struct Job {
    std::vector<std::uint8_t> data;
    std::uint64_t pts = 0;
    std::uint64_t submittedAt = 0;
  };
  class Codec;

 private:
  AvCodecVideoDecoder(std::string engine, std::unique_ptr<Codec> codec);

  const std::string engine_;
  BoundedWorker<Job> worker_;
};

}  // namespace kelvarin::platform
