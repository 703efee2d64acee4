/*
 * Plays microphone audio sent by a controller into a virtual audio device on the host, or into the
 * default output when there is none. `configure`, `enqueue` and `stop` only post work to `queue_`,
 * where the matching `...Locked` methods run. Configuring picks a device, builds a decoder and
 * opens the sink; payloads are then decoded and written through `playback_` until a stop or a
 * changed configuration. That state has no mutex, so it relies on `queue_` running one task at a
 * time; only the routed device's name has its own lock, for readers on other threads.
 */
#include "KelvarinHostKit/ReverseMicReceiver.h"

#include <algorithm>
#include <cctype>

namespace kelvarin {

namespace {

std::string lowerCased(std::string text) {
  // The lambda takes `unsigned char` because `std::tolower` is undefined for negative values,
  // which plain `char` can give for non-ASCII bytes.
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

// Matches a word anywhere in the text, ignoring the text's case; the words themselves must
// therefore be in lower case.
bool namesVirtualDevice(const std::string& text) {
  const std::string lower = lowerCased(text);
  return std::any_of(std::begin(ReverseMicReceiver::virtualDeviceWords), std::end(ReverseMicReceiver::virtualDeviceWords),
                     [&](std::string_view word) { return lower.find(word) != std::string::npos; });
}

}  // namespace

const platform::VirtualMicrophoneSpec& ReverseMicReceiver::virtualMicrophoneSpec() {
  static const platform::VirtualMicrophoneSpec spec{.outputName = "kelvarin_virtual_mic",
                                                    .outputDescription = "Kelvarin Virtual Microphone",
                                                    .inputName = "kelvarin_mic",
                                                    .inputDescription = "Kelvarin Microphone"};
  return spec;
}

// The sink is dereferenced here, so it must not be null.
ReverseMicReceiver::ReverseMicReceiver(platform::AudioDecoderFactory& decoders, std::shared_ptr<platform::AudioSink> sink,
                                       const Clock& clock)
    : decoders_(decoders), sink_(std::move(sink)), playback_(*sink_, clock) {}

ReverseMicReceiver::~ReverseMicReceiver() {
  // Queued work holds the receiver weakly, so stopping here races with nothing.
  stopLocked(true);
}

void ReverseMicReceiver::configure(const AudioConfig& config) {
  // The receiver must be owned by a `shared_ptr`: otherwise `weak_from_this` is empty and the task
  // does nothing. The config is copied because the caller's may be gone when the task runs.
  queue_.async([weak = weak_from_this(), config] {
    if (auto self = weak.lock()) self->configureLocked(config);
  });
}

void ReverseMicReceiver::enqueue(Bytes payload) {
  if (payload.empty()) return;
  queue_.async([weak = weak_from_this(), payload = std::move(payload)] {
    if (auto self = weak.lock()) self->enqueueLocked(payload);
  });
}

void ReverseMicReceiver::stop() {
  queue_.async([weak = weak_from_this()] {
    if (auto self = weak.lock()) self->stopLocked(true);
  });
}

std::string ReverseMicReceiver::routedDeviceName() const {
  std::lock_guard lock(nameMutex_);
  return routedDeviceName_;
}

// The first match in list order wins. A device with no output channels is passed over even if its
// name matches, and one with an empty name can still match by its description.
std::optional<platform::AudioOutputDevice> ReverseMicReceiver::findVirtualAudioOutputDevice(
    const std::vector<platform::AudioOutputDevice>& devices) {
  for (const auto& device : devices) {
    if (device.outputChannels <= 0) continue;
    if (device.name.empty() && device.description.empty()) continue;
    if (namesVirtualDevice(device.name) || namesVirtualDevice(device.description)) return device;
  }
  return std::nullopt;
}

std::optional<platform::AudioOutputDevice> ReverseMicReceiver::routeLocked() {
  std::vector<platform::AudioOutputDevice> devices;
  bool listed = false;
  try {
    devices = sink_->outputDevices();
    listed = true;
  } catch (const platform::AudioSinkError&) {
    // No list, so no server to find or make a virtual device on: the default output it is.
  }
  auto found = findVirtualAudioOutputDevice(devices);
  // A list that was read but holds no match, even an empty one, leads here. A microphone already
  // held is not made twice, while a failed creation leaves the field empty, so the next
  // configuration tries again.
  if (!found && listed && !virtualMicrophone_) {
    try {
      virtualMicrophone_ = sink_->createVirtualMicrophone(virtualMicrophoneSpec());
      found = virtualMicrophone_->output();
    } catch (const platform::AudioSinkError& error) {
      log_.error(ComponentLog::format("virtual microphone unavailable, playing to the default output: %s", error.what()));
    }
  }
  // Taken only after the sink calls, so a reader of the name never waits for them.
  std::lock_guard lock(nameMutex_);
  if (found) {
    routedDeviceName_ = found->description.empty() ? found->name : found->description;
    log_.info(ComponentLog::format("reverse mic routed to virtual audio device: %s", routedDeviceName_.c_str()));
  } else {
    routedDeviceName_ = std::string(defaultOutputName);
  }
  return found;
}

void ReverseMicReceiver::configureLocked(const AudioConfig& config) {
  // Repeating the running configuration causes no gap in the sound. After a failed attempt
  // `isStarted_` is false, so the same configuration is tried again in full.
  if (isStarted_ && currentConfig_ == config) return;
  stopLocked(false);  // the virtual microphone stays: applications may be recording from it
  const auto device = routeLocked();
  if (!AudioPayloadDecoder::canMakeOutputFormat(config)) {
    log_.error(ComponentLog::format("failed to create reverse mic output format for %s", std::string(toString(config.codec)).c_str()));
    return;
  }
  std::unique_ptr<AudioPayloadDecoder> converter;
  try {
    converter = std::make_unique<AudioPayloadDecoder>(decoders_, config);
  } catch (const platform::AudioCodecError&) {
    log_.error(ComponentLog::format("failed to create reverse mic converter for %s", std::string(toString(config.codec)).c_str()));
    return;
  }
  try {
    sink_->open({.sampleRate = converter->sampleRate(),
                 .channels = converter->channels(),
                 .device = device ? std::optional<std::string>(device->name) : std::nullopt,
                 .targetLatencyMicros = playbackTargetMicros});
  } catch (const platform::AudioSinkError& error) {
    log_.error(ComponentLog::format("reverse mic engine start failed: %s", error.what()));
    return;
  }
  log_.info(ComponentLog::format("reverse mic receiver ready: %s %ldHz %uch -> %s", std::string(toString(config.codec)).c_str(),
                                 static_cast<long>(converter->sampleRate()), static_cast<unsigned>(converter->channels()),
                                 routedDeviceName().c_str()));
  // State is set only once the sink is open; each earlier return leaves the receiver stopped, and
  // payloads are dropped.
  converter_ = std::move(converter);
  currentConfig_ = config;
  isStarted_ = true;
  playback_.reset();
}

void ReverseMicReceiver::enqueueLocked(const Bytes& payload) {
  // Audio that comes before a successful configuration is discarded, not kept for later.
  if (!isStarted_ || !converter_ || !currentConfig_) return;
  const auto frames = converter_->decode(payload);
  if (frames.empty()) return;
  playback_.write(frames);
}

void ReverseMicReceiver::stopLocked(bool releaseVirtualDevice) {
  sink_->close();
  converter_.reset();
  currentConfig_.reset();
  isStarted_ = false;
  if (releaseVirtualDevice) virtualMicrophone_.reset();
}

}  // namespace kelvarin
