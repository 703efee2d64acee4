#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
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
// `decode` never waits: when the decoder is behind, the frame is refused with `VideoDecodeStatus::behind`
// (the owner then waits for a key frame and asks for one). Behind means behind in time: the oldest frame
// still waiting was handed over more than `kMaxBacklogMicros` before the new one (both as stamped by the
// caller's clock), or `kMaxQueuedFrames` already wait. A burst that a working decoder clears in moments is
// taken whole, never cut into a broken reference chain: the frames that piled up while the decoder was
// being configured, those that arrive during a fresh decoder's slow first pictures, a relay connection's
// frames read together. The worker's thread owns the codec and the callbacks, so this object may be
// destroyed from inside its own callbacks.
class AvCodecVideoDecoder final : public VideoDecoderBackend {
 public:
  static constexpr std::uint64_t kMaxBacklogMicros = 500'000;
  // A bound on memory only; compressed frames are small.
  static constexpr std::size_t kMaxQueuedFrames = 64;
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
  // Whether `incoming` is taken, given the frames still waiting (oldest first).
  static Admission admit(const std::deque<Job>& pending, const Job& incoming);
  class Codec;

 private:
  AvCodecVideoDecoder(std::string engine, std::unique_ptr<Codec> codec);

  const std::string engine_;
  BoundedWorker<Job> worker_;
};

}  // namespace kelvarin::platform
