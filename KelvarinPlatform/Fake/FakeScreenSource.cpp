#include "KelvarinPlatform/Fake/FakeScreenSource.h"

namespace kelvarin::platform {

struct FakeScreenSource::Stream final : ScreenStream {
  FakeScreenSource* owner = nullptr;
  StreamRecord record;
  SampleHandler onSample;
  StopHandler onStopped;

  void update(const CaptureSpec& spec, std::function<void(std::optional<std::string>)> completion) override {
    std::optional<std::string> error;
    {
      std::lock_guard lock(owner->mutex_);
      record.updates.push_back(spec);
      record.spec = spec;
      error = owner->updateError_;
    }
    if (completion) completion(error);
  }
  void stop() override {
    std::lock_guard lock(owner->mutex_);
    record.stopped = true;
  }
  void requestFrame() override {
    bool answer = false;
    {
      std::lock_guard lock(owner->mutex_);
      ++record.frameRequests;
      answer = owner->answerFrameRequests_ && !record.stopped;
    }
    if (answer) owner->emitFrame(*this, 0, 0);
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
  for (auto it = streams_.rbegin(); it != streams_.rend(); ++it) {
    if (!(*it)->record.stopped) return *it;
  }
  return nullptr;
}

bool FakeScreenSource::emitFrame(int width, int height) {
  auto stream = running();
  if (!stream) return false;
  emitFrame(*stream, width, height);
  return true;
}

void FakeScreenSource::emitFrame(Stream& stream, int width, int height) {
  CaptureSpec spec;
  {
    std::lock_guard lock(mutex_);
    spec = stream.record.spec;
  }
  ScreenSample sample;
  sample.buffer = PixelBuffer::allocate(spec.format, width > 0 ? width : spec.width, height > 0 ? height : spec.height);
  stream.onSample(std::move(sample));
}

bool FakeScreenSource::emitSample(FrameStatus status, bool withBuffer) {
  auto stream = running();
  if (!stream) return false;
  ScreenSample sample;
  sample.status = status;
  if (withBuffer) {
    std::lock_guard lock(mutex_);
    sample.buffer = PixelBuffer::allocate(stream->record.spec.format, stream->record.spec.width, stream->record.spec.height);
  }
  stream->onSample(std::move(sample));
  return true;
}

bool FakeScreenSource::stopWithError(const std::string& reason) {
  auto stream = running();
  if (!stream) return false;
  if (stream->onStopped) stream->onStopped(reason);
  return true;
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
  ++displayQueries_;
  if (displaysError_) throw ScreenSourceError(*displaysError_);
  return displays_;
}

std::vector<ScreenWindow> FakeScreenSource::windows() {
  std::lock_guard lock(mutex_);
  ++windowQueries_;
  if (windowsError_) throw ScreenSourceError(*windowsError_);
  return windows_;
}

std::shared_ptr<ScreenStream> FakeScreenSource::start(const CaptureSpec& spec, SerialQueue&, SampleHandler onSample,
                                                      StopHandler onStopped) {
  std::lock_guard lock(mutex_);
  if (startError_) throw ScreenSourceError(*startError_);
  auto stream = std::make_shared<Stream>();
  stream->owner = this;
  stream->record.spec = spec;
  stream->onSample = std::move(onSample);
  stream->onStopped = std::move(onStopped);
  streams_.push_back(stream);
  return stream;
}

}  // namespace kelvarin::platform
