#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "KelvarinPlatform/VideoEncoderBackend.h"

namespace kelvarin::platform {

// The encoder thread shared by the libavcodec and libx264 back ends. `submit` queues and returns; a
// small queue of frames (two) keeps latency bounded: when a third arrives, the oldest frame not yet
// started is dropped and a key frame it was to force moves to the newer one. Bitrate changes and
// refinements are never dropped and run in order between frames. Packets go out on the encoder thread.
class QueuedVideoEncoder : public VideoEncoderBackend {
 public:
  static constexpr std::size_t kMaxQueuedFrames = 2;

  int submit(PixelBuffer frame, std::uint64_t presentationTimeMicros, bool forceKeyframe) override;
  int setBitrate(std::int64_t averageBitRate, std::int64_t dataRateLimitBytesPerSecond) override;
  int refine(PixelBuffer frame, std::uint64_t presentationTimeMicros, int maxFrameQP) override;
  void completeFramesAndClose() override;

 protected:
  explicit QueuedVideoEncoder(std::function<void(EncodedPacket)> onPacket);
  // Subclasses start the thread once they are fully built, and call completeFramesAndClose() in their
  // destructor so no job runs against a half-destroyed encoder.
  void startThread();

  // Encodes one picture and hands its packets to emit(). `forcedQP` < 0 leaves the quantiser to rate control.
  virtual int encodeFrame(const PixelBuffer& frame, std::uint64_t pts, bool forceKeyframe, int forcedQP) = 0;
  virtual int applyBitrate(std::int64_t averageBitRate, std::int64_t dataRateLimitBytesPerSecond) = 0;
  // Hands out whatever the encoder still holds, then releases it.
  virtual void finish() = 0;

  void emit(EncodedPacket packet) const;

 private:
  struct Job {
    enum class Kind { frame, refine, bitrate } kind = Kind::frame;
    PixelBuffer frame;
    std::uint64_t pts = 0;
    bool forceKeyframe = false;
    int forcedQP = -1;
    std::int64_t bitrate = 0;
    std::int64_t limit = 0;
    std::shared_ptr<std::promise<int>> done;
  };

  void run();
  bool push(Job job);

  std::function<void(EncodedPacket)> onPacket_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Job> jobs_;
  bool closing_ = false;
  bool closed_ = false;
  std::thread thread_;
};

}  // namespace kelvarin::platform
