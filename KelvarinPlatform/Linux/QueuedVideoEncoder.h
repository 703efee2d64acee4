#pragma once

#include <cstdint>
#include <functional>
#include <future>
#include <memory>

#include "KelvarinPlatform/BoundedWorker.h"
#include "KelvarinPlatform/VideoEncoderBackend.h"

namespace kelvarin::platform {

// The encoder back end shared by the libavcodec and libx264 compressors: a handle to one worker thread that
// owns the compressor (a `Codec`) and the packet callback. `submit` queues and returns; a small queue of
// frames (two) keeps latency bounded: when a third arrives, the oldest frame not yet started is dropped and
// a key frame it was to force moves to the newer one. Bitrate changes and refinements are never dropped and
// run in order between frames (a newer bitrate change replaces one still waiting). Packets go out on the
// worker's thread. The handle may be closed or destroyed from inside the packet callback.
class QueuedVideoEncoder final : public VideoEncoderBackend {
 public:
  static constexpr std::size_t kMaxQueuedFrames = 2;
  // Frames, one bitrate change and the refinements of blocked callers.
  static constexpr std::size_t kMaxQueuedJobs = 8;

  // One compressor, used only on the worker's thread (and destroyed there).
  class Codec {
   public:
    explicit Codec(std::function<void(EncodedPacket)> onPacket) : onPacket_(std::move(onPacket)) {}
    virtual ~Codec() = default;
    virtual bool supportsRefinement() const = 0;
    // Encodes one picture and hands its packets to emit(). `forcedQP` < 0 leaves the quantiser to rate control.
    virtual int encodeFrame(const PixelBuffer& frame, std::uint64_t pts, bool forceKeyframe, int forcedQP) = 0;
    virtual int applyBitrate(std::int64_t averageBitRate, std::int64_t dataRateLimitBytesPerSecond) = 0;
    // Hands out whatever the compressor still holds, then releases it.
    virtual void finish() = 0;

   protected:
    void emit(EncodedPacket packet) const {
      if (onPacket_) onPacket_(std::move(packet));
    }

   private:
    std::function<void(EncodedPacket)> onPacket_;
  };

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

  explicit QueuedVideoEncoder(std::unique_ptr<Codec> codec);
  // Drops the frames not yet started; use completeFramesAndClose() to encode them first.
  ~QueuedVideoEncoder() override = default;

  int submit(PixelBuffer frame, std::uint64_t presentationTimeMicros, bool forceKeyframe) override;
  int setBitrate(std::int64_t averageBitRate, std::int64_t dataRateLimitBytesPerSecond) override;
  bool supportsRefinement() const override { return supportsRefinement_; }
  // Refused from the worker's own thread, which cannot wait for itself.
  int refine(PixelBuffer frame, std::uint64_t presentationTimeMicros, int maxFrameQP) override;
  // From the worker's own thread (inside the packet callback) it returns at once and the worker drains
  // by itself after the job in hand.
  void completeFramesAndClose() override;

  // What a full queue does with a job; exposed for tests.
  static Admission admit(std::deque<Job>& pending, Job& incoming);

 private:
  class Runner;
  const bool supportsRefinement_;
  BoundedWorker<Job> worker_;
};

}  // namespace kelvarin::platform
