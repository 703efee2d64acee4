#include "KelvarinPlatform/Linux/QueuedVideoEncoder.h"

#include <algorithm>
#include <cerrno>

namespace kelvarin::platform {
namespace {

constexpr int kClosedStatus = -EPIPE;

}  // namespace

QueuedVideoEncoder::QueuedVideoEncoder(std::function<void(EncodedPacket)> onPacket) : onPacket_(std::move(onPacket)) {}

void QueuedVideoEncoder::startThread() { thread_ = std::thread([this] { run(); }); }

void QueuedVideoEncoder::emit(EncodedPacket packet) const {
  if (onPacket_) onPacket_(std::move(packet));
}

bool QueuedVideoEncoder::push(Job job) {
  std::lock_guard guard(mutex_);
  if (closing_) return false;
  if (job.kind == Job::Kind::frame) {
    const auto frames = std::count_if(jobs_.begin(), jobs_.end(), [](const Job& j) { return j.kind == Job::Kind::frame; });
    if (static_cast<std::size_t>(frames) >= kMaxQueuedFrames) {
      const auto oldest = std::find_if(jobs_.begin(), jobs_.end(), [](const Job& j) { return j.kind == Job::Kind::frame; });
      job.forceKeyframe = job.forceKeyframe || oldest->forceKeyframe;
      jobs_.erase(oldest);
    }
  }
  jobs_.push_back(std::move(job));
  wake_.notify_one();
  return true;
}

int QueuedVideoEncoder::submit(PixelBuffer frame, std::uint64_t pts, bool forceKeyframe) {
  if (frame.empty()) return -EINVAL;
  Job job;
  job.frame = std::move(frame);
  job.pts = pts;
  job.forceKeyframe = forceKeyframe;
  return push(std::move(job)) ? 0 : kClosedStatus;
}

int QueuedVideoEncoder::setBitrate(std::int64_t averageBitRate, std::int64_t limit) {
  Job job;
  job.kind = Job::Kind::bitrate;
  job.bitrate = averageBitRate;
  job.limit = limit;
  return push(std::move(job)) ? 0 : kClosedStatus;
}

int QueuedVideoEncoder::refine(PixelBuffer frame, std::uint64_t pts, int maxFrameQP) {
  if (frame.empty()) return -EINVAL;
  Job job;
  job.kind = Job::Kind::refine;
  job.frame = std::move(frame);
  job.pts = pts;
  job.forcedQP = maxFrameQP;
  job.done = std::make_shared<std::promise<int>>();
  auto result = job.done->get_future();
  if (!push(std::move(job))) return kClosedStatus;
  return result.get();
}

void QueuedVideoEncoder::completeFramesAndClose() {
  {
    std::lock_guard guard(mutex_);
    if (closed_) return;
    closed_ = true;
    closing_ = true;
    wake_.notify_one();
  }
  if (!thread_.joinable()) return;
  if (thread_.get_id() == std::this_thread::get_id()) {
    // Closed from its own output callback. Owners release codecs off this thread (releaseOffThread), so
    // this is a last resort against joining ourselves.
    thread_.detach();
  } else {
    thread_.join();
  }
}

void QueuedVideoEncoder::run() {
  for (;;) {
    Job job;
    {
      std::unique_lock guard(mutex_);
      wake_.wait(guard, [&] { return closing_ || !jobs_.empty(); });
      if (jobs_.empty()) break;  // closing and drained
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    switch (job.kind) {
      case Job::Kind::frame: encodeFrame(job.frame, job.pts, job.forceKeyframe, -1); break;
      case Job::Kind::refine: job.done->set_value(encodeFrame(job.frame, job.pts, false, job.forcedQP)); break;
      case Job::Kind::bitrate: applyBitrate(job.bitrate, job.limit); break;
    }
  }
  finish();
}

}  // namespace kelvarin::platform
