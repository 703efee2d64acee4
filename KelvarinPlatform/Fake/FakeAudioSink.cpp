/*
 * Keeps audio in memory for tests: write appends samples both to a lasting log and to a waiting
 * buffer, and play or discardOldest takes them off that buffer's front. The last entry of opens_
 * describes the current stream, and its channel count and rate turn samples into frames and time.
 * An error text set beforehand makes the matching call throw until it is cleared with an empty
 * optional. One mutex guards the shared state, which virtual devices also change when they are
 * destroyed.
 */
#include "KelvarinPlatform/Fake/FakeAudioSink.h"

#include <algorithm>

namespace kelvarin::platform {

class FakeAudioSink::Virtual final : public VirtualAudioDevice {
 public:
  Virtual(FakeAudioSink& owner, VirtualMicrophoneSpec spec)
      : owner_(owner), spec_(std::move(spec)), output_{spec_.outputName, spec_.outputDescription, 2} {}
  // Takes the owner's mutex and edits its lists, so the sink must outlive each device it created.
  // Removal goes by value, not position, because setOutputDevices may have replaced the list
  // meanwhile.
  ~Virtual() override {
    std::lock_guard lock(owner_.mutex_);
    auto& devices = owner_.devices_;
    devices.erase(std::remove(devices.begin(), devices.end(), output_), devices.end());
    auto& virtuals = owner_.virtuals_;
    virtuals.erase(std::remove_if(virtuals.begin(), virtuals.end(),
                                  [&](const VirtualMicrophoneSpec& v) { return v.outputName == spec_.outputName; }),
                   virtuals.end());
  }
  const AudioOutputDevice& output() const override { return output_; }

 private:
  FakeAudioSink& owner_;
  // Must stay declared before output_, which the constructor builds from this member after the
  // parameter was moved from.
  VirtualMicrophoneSpec spec_;
  AudioOutputDevice output_;
};

void FakeAudioSink::setOutputDevices(std::vector<AudioOutputDevice> devices) {
  std::lock_guard lock(mutex_);
  devices_ = std::move(devices);
}

void FakeAudioSink::failOutputDevices(std::optional<std::string> error) {
  std::lock_guard lock(mutex_);
  devicesError_ = std::move(error);
}

void FakeAudioSink::failOpen(std::optional<std::string> error) {
  std::lock_guard lock(mutex_);
  openError_ = std::move(error);
}

void FakeAudioSink::failVirtualMicrophone(std::optional<std::string> error) {
  std::lock_guard lock(mutex_);
  virtualError_ = std::move(error);
}

std::vector<float> FakeAudioSink::play(std::size_t frames) {
  std::lock_guard lock(mutex_);
  if (opens_.empty() || !open_) return {};
  const auto channels = static_cast<std::size_t>(std::max(opens_.back().spec.channels, 1));
  // Samples are interleaved, so with 2 channels 480 frames ask for 960 samples; if only 600 wait,
  // those 600 are returned.
  const std::size_t samples = std::min(frames * channels, waiting_.size());
  std::vector<float> played(waiting_.begin(), waiting_.begin() + static_cast<std::ptrdiff_t>(samples));
  waiting_.erase(waiting_.begin(), waiting_.begin() + static_cast<std::ptrdiff_t>(samples));
  return played;
}

std::vector<FakeAudioSink::Open> FakeAudioSink::opens() const {
  std::lock_guard lock(mutex_);
  return opens_;
}

std::vector<float> FakeAudioSink::written() const {
  std::lock_guard lock(mutex_);
  return written_;
}

std::size_t FakeAudioSink::writeCount() const {
  std::lock_guard lock(mutex_);
  return writes_;
}

std::size_t FakeAudioSink::waitingFrames() const {
  std::lock_guard lock(mutex_);
  if (opens_.empty()) return 0;
  return waiting_.size() / static_cast<std::size_t>(std::max(opens_.back().spec.channels, 1));
}

std::vector<float> FakeAudioSink::volumes() const {
  std::lock_guard lock(mutex_);
  return volumes_;
}

std::vector<VirtualMicrophoneSpec> FakeAudioSink::virtualMicrophones() const {
  std::lock_guard lock(mutex_);
  return virtuals_;
}

std::vector<AudioOutputDevice> FakeAudioSink::outputDevices() {
  std::lock_guard lock(mutex_);
  if (devicesError_) throw AudioSinkError(*devicesError_);
  return devices_;
}

std::unique_ptr<VirtualAudioDevice> FakeAudioSink::createVirtualMicrophone(const VirtualMicrophoneSpec& spec) {
  {
    std::lock_guard lock(mutex_);
    if (virtualError_) throw AudioSinkError(*virtualError_);
    devices_.push_back({spec.outputName, spec.outputDescription, 2});
    virtuals_.push_back(spec);
  }
  return std::make_unique<Virtual>(*this, spec);
}

void FakeAudioSink::open(const AudioPlaybackSpec& spec) {
  std::lock_guard lock(mutex_);
  // Opening again without close ends the previous stream first. This happens even when the open
  // then fails, which leaves nothing open, an empty waiting buffer and no new record.
  if (open_) opens_.back().closed = true;
  open_ = false;
  waiting_.clear();
  if (openError_) throw AudioSinkError(*openError_);
  opens_.push_back({spec, false});
  open_ = true;
}

bool FakeAudioSink::isOpen() const {
  std::lock_guard lock(mutex_);
  return open_;
}

void FakeAudioSink::write(std::span<const float> interleaved) {
  std::lock_guard lock(mutex_);
  // Samples written while closed are dropped and not counted.
  if (!open_) return;
  ++writes_;
  written_.insert(written_.end(), interleaved.begin(), interleaved.end());
  waiting_.insert(waiting_.end(), interleaved.begin(), interleaved.end());
}

std::uint64_t FakeAudioSink::queuedMicros() const {
  std::lock_guard lock(mutex_);
  if (!open_) return 0;
  const auto& spec = opens_.back().spec;
  const auto frames = waiting_.size() / static_cast<std::size_t>(std::max(spec.channels, 1));
  // Multiplies before dividing to keep the fraction: 480 frames at 48,000 Hz give 10,000
  // microseconds, where dividing first would give 0.
  return static_cast<std::uint64_t>(frames) * 1'000'000 / static_cast<std::uint64_t>(std::max(spec.sampleRate, 1));
}

void FakeAudioSink::discardOldest(std::uint64_t micros) {
  std::lock_guard lock(mutex_);
  if (!open_) return;
  const auto& spec = opens_.back().spec;
  // Rounds down to whole frames so the channels stay aligned: 30 microseconds at 48,000 Hz is 1.44
  // frames, so one is dropped.
  const auto frames = static_cast<std::size_t>(micros * static_cast<std::uint64_t>(spec.sampleRate) / 1'000'000);
  const std::size_t samples = std::min(frames * static_cast<std::size_t>(spec.channels), waiting_.size());
  waiting_.erase(waiting_.begin(), waiting_.begin() + static_cast<std::ptrdiff_t>(samples));
}

void FakeAudioSink::setVolume(float volume) {
  std::lock_guard lock(mutex_);
  volumes_.push_back(volume);
}

void FakeAudioSink::close() {
  std::lock_guard lock(mutex_);
  // The flag check lets close be repeated without touching an earlier record. The written log and
  // volumes survive for the test to inspect.
  if (open_) opens_.back().closed = true;
  open_ = false;
  waiting_.clear();
}

}  // namespace kelvarin::platform
