#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kelvarin::testing {

// Plays a sine tone into an output of a sound server (its default one unless `device` names a sink) from its
// own thread until stopped.
class TonePlayer {
 public:
  // Throws std::runtime_error when the server refuses the playback stream.
  TonePlayer(const std::string& server, double frequency, float amplitude, const std::string& device = {});
  ~TonePlayer();
  TonePlayer(const TonePlayer&) = delete;
  TonePlayer& operator=(const TonePlayer&) = delete;

  void stop();

  struct State;

 private:
  std::unique_ptr<State> state_;
};

// Plays silence into the default output of a sound server from its own thread, with tone bursts on request,
// and tells when each burst's first sample is heard: when it was written plus the playback latency the
// server reported just before.
class ToneBurstPlayer {
 public:
  ToneBurstPlayer(const std::string& server, double frequency, float amplitude);
  ~ToneBurstPlayer();
  ToneBurstPlayer(const ToneBurstPlayer&) = delete;
  ToneBurstPlayer& operator=(const ToneBurstPlayer&) = delete;

  // Plays a burst of `length` next and returns, once its first sample was written, the monotonic time
  // (microseconds) at which it will be heard. Throws std::runtime_error when playback failed.
  std::uint64_t burst(std::chrono::milliseconds length);

  struct State;

 private:
  std::unique_ptr<State> state_;
};

// Records a source of a sound server (a microphone, or "<sink>.monitor") as 48 kHz float from its own thread.
class SourceRecorder {
 public:
  static constexpr int sampleRate = 48000;

  // Throws std::runtime_error when the server refuses the record stream.
  SourceRecorder(const std::string& server, const std::string& device, int channels = 1);
  ~SourceRecorder();
  SourceRecorder(const SourceRecorder&) = delete;
  SourceRecorder& operator=(const SourceRecorder&) = delete;

  // The newest `frames` frames of the first channel, or fewer when not that many were recorded.
  std::vector<float> tail(std::size_t frames) const;
  // Every frame of the first channel since `firstFrame`.
  std::vector<float> since(std::size_t firstFrame) const;
  std::size_t frames() const;

  struct State;

 private:
  std::unique_ptr<State> state_;
};

}  // namespace kelvarin::testing
