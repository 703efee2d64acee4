/*
 * Hands out in-memory streams and plays scripted frames, stops and errors through them. The emit
 * functions and stopWithError pick the newest stream not yet stopped and post work to its queue,
 * where the stopped flag is checked again before a handler runs. One mutex guards the script, the
 * counters and the stream records; it is not recursive, so stream handlers and post are called
 * with it released. post counts the work handed to queues, and flush uses those counts to tell
 * when everything has settled.
 */
#include "KelvarinPlatform/Fake/FakeScreenSource.h"

#include <algorithm>
#include <cstring>

#include "KelvarinPlatform/DispatchQueue.h"

namespace kelvarin::platform {

// owner and queue are plain pointers, so both must outlive the stream's use. record is guarded by
// the owner's mutex_. Posted work holds a shared pointer, which keeps the stream alive until the
// work has run.
struct FakeScreenSource::Stream final : ScreenStream, std::enable_shared_from_this<Stream> {
  FakeScreenSource* owner = nullptr;
  SerialQueue* queue = nullptr;
  StreamRecord record;
  SampleHandler onSample;
  StopHandler onStopped;

  // As the desktop's stream does: applied on the stream's queue, completion there too.
  void update(const CaptureSpec& spec, std::function<void(std::optional<std::string>)> completion) override {
    if (owner->onUpdate) owner->onUpdate(spec);
    owner->post(*queue, [self = shared_from_this(), spec, completion = std::move(completion)] {
      std::optional<std::string> error;
      {
        std::lock_guard lock(self->owner->mutex_);
        // Checked when the work runs, not when update was called, so a stop in between makes a
        // queued update complete with this error and go unrecorded.
        if (self->record.stopped) {
          error = "the stream has stopped";
        } else {
          self->record.updates.push_back(spec);
          self->record.spec = spec;
          // With a scripted failure the update is still listed and still becomes the current spec;
          // the completion just gets the error.
          error = self->owner->updateError_;
        }
      }
      if (completion) completion(error);
    });
  }
  // Nothing is delivered once it returns: waits for work in progress on the queue, as the desktop's does.
  void stop() override {
    {
      std::lock_guard lock(owner->mutex_);
      record.stopped = true;
    }
    // The flag is set first, so work still queued finds it and delivers nothing; the empty sync
    // then returns after what was queued earlier. On the stream's own queue, as when a handler
    // calls stop, the wait would block on itself, so it is skipped.
    if (!queue->isCurrent()) queue->sync([] {});
  }
  bool stopped() const {
    std::lock_guard lock(owner->mutex_);
    return record.stopped;
  }
  void requestFrame() override {
    bool answer = false;
    {
      std::lock_guard lock(owner->mutex_);
      ++record.frameRequests;
      answer = owner->answerFrameRequests_ && !record.stopped;
    }
    if (answer) owner->emitFrame(shared_from_this(), 0, 0);
  }
};

void FakeScreenSource::answerFrameRequests(bool answer) {
  std::lock_guard lock(mutex_);
  answerFrameRequests_ = answer;
}

void FakeScreenSource::setAccess(bool granted) {
  std::lock_guard lock(mutex_);
  access_ = granted;
}
void FakeScreenSource::setDisplays(std::vector<ScreenDisplay> displays) {
  std::lock_guard lock(mutex_);
  displays_ = std::move(displays);
}
void FakeScreenSource::setWindows(std::vector<ScreenWindow> windows) {
  std::lock_guard lock(mutex_);
  windows_ = std::move(windows);
}
void FakeScreenSource::failDisplays(std::optional<std::string> error) {
  std::lock_guard lock(mutex_);
  displaysError_ = std::move(error);
}
void FakeScreenSource::failWindows(std::optional<std::string> error) {
  std::lock_guard lock(mutex_);
  windowsError_ = std::move(error);
}
void FakeScreenSource::failStart(std::optional<std::string> error) {
  std::lock_guard lock(mutex_);
  startError_ = std::move(error);
}
void FakeScreenSource::failUpdates(std::optional<std::string> error) {
  std::lock_guard lock(mutex_);
  updateError_ = std::move(error);
}

std::shared_ptr<FakeScreenSource::Stream> FakeScreenSource::running() const {
  std::lock_guard lock(mutex_);
  // Stopped streams stay in the list for streams() to report, so the search skips them: with three
  // started and the third stopped, the second is returned.
  for (auto it = streams_.rbegin(); it != streams_.rend(); ++it) {
    if (!(*it)->record.stopped) return *it;
  }
  return nullptr;
}

bool FakeScreenSource::emitFrame(int width, int height) {
  auto stream = running();
  if (!stream) return false;
  emitFrame(stream, width, height);
  return true;
}

// Size and format are read when the work runs, so an update queued earlier already applies. Each
// dimension falls back by itself: width 640 and height 0 on a 1920 by 1080 spec give 640 by 1080.
void FakeScreenSource::emitFrame(const std::shared_ptr<Stream>& stream, int width, int height) {
  post(*stream->queue, [stream, width, height] {
    if (stream->stopped()) return;
    CaptureSpec spec;
    {
      std::lock_guard lock(stream->owner->mutex_);
      spec = stream->record.spec;
    }
    ScreenSample sample;
    sample.buffer =
        PixelBuffer::allocate(spec.format, width > 0 ? width : spec.width, height > 0 ? height : spec.height);
    stream->onSample(std::move(sample));
  });
}

bool FakeScreenSource::emitSample(FrameStatus status, bool withBuffer) {
  auto stream = running();
  if (!stream) return false;
  post(*stream->queue, [stream, status, withBuffer] {
    if (stream->stopped()) return;
    ScreenSample sample;
    sample.status = status;
    if (withBuffer) {
      std::lock_guard lock(stream->owner->mutex_);
      const CaptureSpec& spec = stream->record.spec;
      sample.buffer = PixelBuffer::allocate(spec.format, spec.width, spec.height);
    }
    stream->onSample(std::move(sample));
  });
  return true;
}

bool FakeScreenSource::stopWithError(const std::string& reason) {
  auto stream = running();
  if (!stream) return false;
  post(*stream->queue, [stream, reason] {
    {
      std::lock_guard lock(stream->owner->mutex_);
      // Testing and setting the flag under one lock means onStopped runs at most once, even when
      // two calls queued work for the same stream, and not at all if stop() came first.
      if (stream->record.stopped) return;
      stream->record.stopped = true;  // the desktop ended it: nothing more comes
    }
    if (stream->onStopped) stream->onStopped(reason);
  });
  return true;
}

void FakeScreenSource::post(SerialQueue& queue, std::function<void()> work) {
  // Counts as outstanding until it has run, or was dropped with a queue that went away.
  struct Outstanding {
    explicit Outstanding(FakeScreenSource& o) : owner(o) {
      std::lock_guard lock(owner.mutex_);
      ++owner.posted_;
      ++owner.outstanding_;
    }
    ~Outstanding() {
      std::lock_guard lock(owner.mutex_);
      --owner.outstanding_;
      owner.settled_.notify_all();
    }
    FakeScreenSource& owner;
  };
  // outstanding_ rises before the work is queued and falls when the last copy of the closure is
  // destroyed, so work dropped unrun cannot leave flush waiting. Sharing the Outstanding makes
  // copies of the closure count as one.
  queue.async([work = std::move(work), outstanding = std::make_shared<Outstanding>(*this)] { work(); });
}

// Must not be called from work posted here: that work is itself outstanding, so the count could
// not reach 0.
void FakeScreenSource::flush() {
  // What runs on a queue may post more (a capturer hands an update on through its queue, whose stream
  // applies it on the queue again): until nothing new was posted, run what the running streams' queues
  // hold, then wait for every posted piece of work.
  for (;;) {
    std::vector<SerialQueue*> queues;
    std::uint64_t postedBefore = 0;
    {
      std::lock_guard lock(mutex_);
      postedBefore = posted_;
      for (const auto& stream : streams_) {
        if (!stream->record.stopped && std::find(queues.begin(), queues.end(), stream->queue) == queues.end()) {
          queues.push_back(stream->queue);
        }
      }
    }
    for (SerialQueue* queue : queues) queue->sync([] {});
    std::unique_lock lock(mutex_);
    settled_.wait(lock, [&] { return outstanding_ == 0; });
    // If posted_ was 5 when the round began and the work posted a sixth piece, 6 differs from 5
    // and another round runs; the loop ends once a round adds nothing.
    if (posted_ == postedBefore) return;
  }
}

std::vector<FakeScreenSource::StreamRecord> FakeScreenSource::streams() const {
  std::lock_guard lock(mutex_);
  std::vector<StreamRecord> records;
  for (const auto& stream : streams_) records.push_back(stream->record);
  return records;
}

int FakeScreenSource::displayQueries() const {
  std::lock_guard lock(mutex_);
  return displayQueries_;
}

int FakeScreenSource::windowQueries() const {
  std::lock_guard lock(mutex_);
  return windowQueries_;
}

bool FakeScreenSource::hasAccess() {
  std::lock_guard lock(mutex_);
  return access_;
}

std::vector<ScreenDisplay> FakeScreenSource::displays() {
  std::lock_guard lock(mutex_);
  // Counted before the throw, so a failed query counts too.
  ++displayQueries_;
  if (displaysError_) throw ScreenSourceError(*displaysError_);
  return displays_;
}

std::vector<ScreenWindow> FakeScreenSource::windows() {
  // Runs before the lock is taken, so the hook can call setWindows and change what this very query
  // returns.
  if (onWindowQuery) onWindowQuery();
  std::lock_guard lock(mutex_);
  ++windowQueries_;
  if (windowsError_) throw ScreenSourceError(*windowsError_);
  return windows_;
}

std::optional<ScreenWindow> FakeScreenSource::window(std::uint32_t windowID) {
  std::lock_guard lock(mutex_);
  for (const auto& window : windows_) {
    if (window.id == windowID) return window;
  }
  return std::nullopt;
}

PixelBuffer FakeScreenSource::captureStill(const CaptureSpec& spec) {
  std::lock_guard lock(mutex_);
  if (startError_) throw ScreenSourceError(*startError_);
  stills_.push_back(spec);
  auto buffer = PixelBuffer::allocate(PixelFormat::BGRA, spec.width, spec.height);
  // Clears whole rows, stride times height, so padding bytes and alpha are 0 as well. The buffer
  // is BGRA whatever format the spec names.
  std::memset(buffer.planes[0].data, 0, static_cast<std::size_t>(buffer.planes[0].stride) * spec.height);
  return buffer;
}

std::vector<CaptureSpec> FakeScreenSource::stills() const {
  std::lock_guard lock(mutex_);
  return stills_;
}

std::shared_ptr<ScreenStream> FakeScreenSource::start(const CaptureSpec& spec, SerialQueue& queue,
                                                      SampleHandler onSample, StopHandler onStopped) {
  std::lock_guard lock(mutex_);
  if (startError_) throw ScreenSourceError(*startError_);
  auto stream = std::make_shared<Stream>();
  stream->owner = this;
  stream->queue = &queue;
  stream->record.spec = spec;
  stream->onSample = std::move(onSample);
  stream->onStopped = std::move(onStopped);
  // The list keeps its own reference, so a stream whose caller drops the pointer still counts as
  // running until it is stopped.
  streams_.push_back(stream);
  return stream;
}

}  // namespace kelvarin::platform
