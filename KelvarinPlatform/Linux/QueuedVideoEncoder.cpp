/*
 * Puts a video compressor behind a bounded worker queue. Frames and bitrate changes are queued
 * without waiting for their outcome, while a refinement blocks until the compressor has answered;
 * each reports 0 or a negative errno value when it cannot be queued. As jobs arrive, admit decides
 * which waiting ones they displace, and Runner, which owns the compressor, carries out the rest.
 */
#include "KelvarinPlatform/Linux/QueuedVideoEncoder.h"

#include <algorithm>
#include <cerrno>

namespace kelvarin::platform {
namespace {

constexpr int kClosedStatus = -EPIPE;
constexpr int kBusyStatus = -EBUSY;
constexpr int kWouldWaitForItselfStatus = -EDEADLK;

int statusOf(BoundedWorker<QueuedVideoEncoder::Job>::Submitted submitted) {
  using Submitted = BoundedWorker<QueuedVideoEncoder::Job>::Submitted;
  switch (submitted) {
    case Submitted::queued: return 0;
    case Submitted::refused: return kBusyStatus;
    case Submitted::closed: break;
  }
  return kClosedStatus;
}

}  // namespace

// Runs the jobs against the compressor it owns.
class QueuedVideoEncoder::Runner final : public BoundedWorker<Job>::Handler {
 public:
  explicit Runner(std::unique_ptr<Codec> codec) : codec_(std::move(codec)) {}
  // Only a refinement hands its result back. A plain frame's status is dropped here, so 0 from
  // submit means queued, not encoded.
  void perform(Job& job) override {
    switch (job.kind) {
      case Job::Kind::frame: codec_->encodeFrame(job.frame, job.pts, job.forceKeyframe, -1); break;
      case Job::Kind::refine: job.done->set_value(codec_->encodeFrame(job.frame, job.pts, false, job.forcedQP)); break;
      case Job::Kind::bitrate: codec_->applyBitrate(job.bitrate, job.limit); break;
    }
  }
  void finish() override { codec_->finish(); }

 private:
  std::unique_ptr<Codec> codec_;
};

Admission QueuedVideoEncoder::admit(std::deque<Job>& pending, Job& incoming) {
  const auto isFrame = [](const Job& j) { return j.kind == Job::Kind::frame; };
  switch (incoming.kind) {
    case Job::Kind::frame:
      if (static_cast<std::size_t>(std::count_if(pending.begin(), pending.end(), isFrame)) >= kMaxQueuedFrames) {
        const auto oldest = std::find_if(pending.begin(), pending.end(), isFrame);
        // The evicted frame's keyframe request passes to the new one, or it would be lost. If the
        // limit were 2 with A and B waiting, C would evict A, inherit its flag and leave B.
        incoming.forceKeyframe = incoming.forceKeyframe || oldest->forceKeyframe;
        pending.erase(oldest);
      }
      break;
    case Job::Kind::bitrate:
      // Only the newest bitrate matters, so older ones still waiting are discarded.
      std::erase_if(pending, [](const Job& j) { return j.kind == Job::Kind::bitrate; });
      break;
    // Nothing is displaced for a refinement, nor is one ever evicted: a caller is blocked on its
    // result.
    case Job::Kind::refine: break;
  }
  return Admission::accept;
}

// The codec must be asked about refinement before the move empties it, so supportsRefinement_ has
// to be declared ahead of worker_: members initialize in declaration order.
QueuedVideoEncoder::QueuedVideoEncoder(std::unique_ptr<Codec> codec)
    : supportsRefinement_(codec->supportsRefinement()),
      worker_("encoder", kMaxQueuedJobs, admit, std::make_unique<Runner>(std::move(codec))) {}

int QueuedVideoEncoder::submit(PixelBuffer frame, std::uint64_t pts, bool forceKeyframe) {
  if (frame.empty()) return -EINVAL;
  Job job;
  job.frame = std::move(frame);
  job.pts = pts;
  job.forceKeyframe = forceKeyframe;
  return statusOf(worker_.submit(std::move(job)));
}

int QueuedVideoEncoder::setBitrate(std::int64_t averageBitRate, std::int64_t limit) {
  Job job;
  job.kind = Job::Kind::bitrate;
  job.bitrate = averageBitRate;
  job.limit = limit;
  return statusOf(worker_.submit(std::move(job)));
}

int QueuedVideoEncoder::refine(PixelBuffer frame, std::uint64_t pts, int maxFrameQP) {
  if (!supportsRefinement_) return -ENOSYS;
  if (frame.empty()) return -EINVAL;
  // On the worker's own thread, waiting would block the one thread that can run the job.
  if (worker_.isCurrent()) return kWouldWaitForItselfStatus;
  Job job;
  job.kind = Job::Kind::refine;
  job.frame = std::move(frame);
  job.pts = pts;
  job.forcedQP = maxFrameQP;
  job.done = std::make_shared<std::promise<int>>();
  // The future is taken before the job, and the promise with it, moves into the queue.
  auto result = job.done->get_future();
  if (const int status = statusOf(worker_.submit(std::move(job))); status != 0) return status;
  try {
    return result.get();
  } catch (const std::future_error&) {
    return kClosedStatus;  // closed before the refinement ran
  }
}

void QueuedVideoEncoder::completeFramesAndClose() { worker_.drainAndClose(); }

}  // namespace kelvarin::platform
