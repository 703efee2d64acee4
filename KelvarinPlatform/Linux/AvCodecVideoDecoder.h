#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "KelvarinPlatform/Linux/SwsFrameConverter.h"
#include "KelvarinPlatform/PixelBufferPool.h"
#include "KelvarinPlatform/VideoDecoderBackend.h"

struct AVCodecContext;
struct AVFrame;
struct AVPacket;
struct AVBufferRef;
struct AVCodec;

namespace kelvarin::platform {

// One libavcodec decoder (h264, hevc, libdav1d for AV1) on its own thread with a small queue. Low-delay
// mode, so each frame comes out of the call that took it. The primary instance decodes on VAAPI when a
// device opens, otherwise on the CPU; the software instance always on the CPU. Pictures are converted to
// the requested format (NV12, P010 or BGRA) with one swscale pass.
class AvCodecVideoDecoder final : public VideoDecoderBackend {
 public:
  static constexpr std::size_t kMaxQueuedFrames = 4;
  static constexpr int kOutputPoolSize = 6;

  static VideoDecoderFactory::Opened open(const VideoDecoderSettings& settings, VideoDecoderFactory::Callbacks callbacks);
  // The decoder libavcodec would use for a codec, or nullptr when none is built in.
  static const AVCodec* findDecoder(VideoCodecKind codec);
  // libavcodec's error for a failed decode call in the decoder's status numbering.
  static int statusFor(int averror);
  ~AvCodecVideoDecoder() override;

  int decode(std::vector<std::uint8_t> frame, std::uint64_t pts, std::uint64_t submittedAtMicros) override;
  void waitForPendingFrames() override;
  std::string engine() const override;

 private:
  struct Job {
    std::vector<std::uint8_t> data;
    std::uint64_t pts = 0;
    std::uint64_t submittedAt = 0;
  };

  AvCodecVideoDecoder(const VideoDecoderSettings& settings, VideoDecoderFactory::Callbacks callbacks);
  int openContext();
  void run();
  void decodeOne(const Job& job);
  void deliver(AVFrame* frame, const Job& job);

  VideoDecoderSettings settings_;
  VideoDecoderFactory::Callbacks callbacks_;
  AVCodecContext* context_ = nullptr;
  AVBufferRef* device_ = nullptr;
  AVPacket* packet_ = nullptr;
  AVFrame* frame_ = nullptr;
  AVFrame* transferFrame_ = nullptr;
  SwsFrameConverter converter_;
  PixelBufferPool pool_{kOutputPoolSize};

  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Job> jobs_;
  bool busy_ = false;
  bool closing_ = false;
  std::thread thread_;
};

}  // namespace kelvarin::platform
