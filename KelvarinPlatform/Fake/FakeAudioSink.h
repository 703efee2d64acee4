#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "KelvarinPlatform/AudioSink.h"

namespace kelvarin::platform {

// Playback for tests of the logic above it. Nothing is ever played on its own: written frames wait until
// the test calls `play`, so queue limits can be checked exactly. Records every open, write, volume and close.
class FakeAudioSink final : public AudioSink {
 public:
  struct Open {
    AudioPlaybackSpec spec;
    bool closed = false;
  };

  void setOutputDevices(std::vector<AudioOutputDevice> devices);
  void failOutputDevices(std::optional<std::string> error);
  void failOpen(std::optional<std::string> error);  // open throws this text
  // createVirtualMicrophone adds the device to the list while it lives, or throws this text.
  void failVirtualMicrophone(std::optional<std::string> error);

  // Takes `frames` of the oldest waiting audio as played and returns them.
  std::vector<float> play(std::size_t frames);

  std::vector<Open> opens() const;
  std::vector<float> written() const;  // everything ever written, in order
  std::size_t writeCount() const;
  std::size_t waitingFrames() const;
  std::vector<float> volumes() const;  // every setVolume, in order
  std::vector<VirtualMicrophoneSpec> virtualMicrophones() const;  // those that exist now

  std::vector<AudioOutputDevice> outputDevices() override;
  std::unique_ptr<VirtualAudioDevice> createVirtualMicrophone(const VirtualMicrophoneSpec& spec) override;
  void open(const AudioPlaybackSpec& spec) override;
  bool isOpen() const override;
  void write(std::span<const float> interleaved) override;
  std::uint64_t queuedMicros() const override;
  void discardOldest(std::uint64_t micros) override;
  void setVolume(float volume) override;
  void close() override;

 private:
  class Virtual;

  mutable std::mutex mutex_;
  std::vector<AudioOutputDevice> devices_;
  std::optional<std::string> devicesError_, openError_, virtualError_;
  std::vector<VirtualMicrophoneSpec> virtuals_;
  std::vector<Open> opens_;
  bool open_ = false;
  std::vector<float> written_;
  std::size_t writes_ = 0;
  std::vector<float> waiting_;
  std::vector<float> volumes_;
};

}  // namespace kelvarin::platform
