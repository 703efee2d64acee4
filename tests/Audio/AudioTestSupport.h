/*
 * Gives the audio tests a recorder for log messages and generators for PCM whose content is known
 * in advance. The recorder holds the process-wide log sink from construction to destruction and
 * guards its entries with a mutex, while the generators are pure functions of their arguments.
 */
#pragma once

#include <chrono>
#include <cmath>
#include <cstring>
#include <functional>
#include <mutex>
#include <numbers>
#include <string>
#include <thread>
#include <vector>

#include "Support/Eventually.h"
#include "KelvarinCore/SystemLog.h"
#include "KelvarinPlatform/AudioSampleBuffer.h"

namespace kelvarin::testing {

// Collects what the components write to the system log.
class LogRecorder {
 public:
  struct Entry {
    SystemLog::Level level;
    std::string subsystem, category, message;
    bool operator==(const Entry&) const = default;
  };
  // The sink captures this object, which is why copying is disabled. Keep one recorder alive at a
  // time, since destroying any of them clears the sink.
  LogRecorder() {
    SystemLog::setSink([this](SystemLog::Level level, std::string_view subsystem, std::string_view category,
                              std::string_view message) {
      std::lock_guard lock(mutex_);
      // The views are copied into strings, as the entries outlive the call.
      entries_.push_back({level, std::string(subsystem), std::string(category), std::string(message)});
    });
  }
  ~LogRecorder() { SystemLog::setSink({}); }
  LogRecorder(const LogRecorder&) = delete;
  LogRecorder& operator=(const LogRecorder&) = delete;

  // Returns a copy, so callers can loop over it without holding the lock.
  std::vector<Entry> entries() const {
    std::lock_guard lock(mutex_);
    return entries_;
  }
  // How many entries carry exactly this message.
  int count(const std::string& message) const {
    std::lock_guard lock(mutex_);
    int n = 0;
    for (const auto& entry : entries_) n += entry.message == message;
    return n;
  }
  // How many entries start with `prefix`.
  int countStartingWith(const std::string& prefix) const {
    std::lock_guard lock(mutex_);
    int n = 0;
    // Searching from position 0 backwards tests the start only, without scanning the whole
    // message.
    for (const auto& entry : entries_) n += entry.message.rfind(prefix, 0) == 0;
    return n;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Entry> entries_;
};

inline constexpr auto waitLimit = std::chrono::seconds(20);
using test::eventually;


// A sine tone as interleaved PCM, every channel the same; `firstFrame` continues an earlier buffer.
inline platform::AudioSampleBuffer toneBuffer(int frames, int channels, int sampleRate, double frequency, float amplitude,
                                              std::uint64_t firstFrame = 0,
                                              platform::AudioSampleFormat format = platform::AudioSampleFormat::float32) {
  platform::AudioSampleBuffer buffer;
  buffer.format = format;
  buffer.sampleRate = sampleRate;
  buffer.channels = channels;
  // Without a rate the sine is computed for 48 kHz, while the buffer still reports the rate it was
  // given.
  const double rate = sampleRate > 0 ? sampleRate : 48000;
  const std::size_t sampleBytes = static_cast<std::size_t>(platform::bytesPerSample(format));
  buffer.data.resize(static_cast<std::size_t>(frames) * static_cast<std::size_t>(channels) * sampleBytes);
  for (int i = 0; i < frames; ++i) {
    // Taken from the absolute frame number, so consecutive buffers join without a jump. At 1,000
    // Hz and 48 kHz, frame 12 is a quarter period, the peak.
    const double phase = 2 * std::numbers::pi * frequency * static_cast<double>(firstFrame + static_cast<std::uint64_t>(i)) / rate;
    const float value = amplitude * static_cast<float>(std::sin(phase));
    for (int c = 0; c < channels; ++c) {
      auto* at = buffer.data.data() + (static_cast<std::size_t>(i) * static_cast<std::size_t>(channels) + c) * sampleBytes;
      if (format == platform::AudioSampleFormat::float32) {
        std::memcpy(at, &value, sizeof value);
      } else {
        // 0.5 becomes 16,384. The amplitude must stay within 1, or the value no longer fits 16
        // bits.
        const auto sample = static_cast<std::int16_t>(std::lround(value * 32767.0f));
        std::memcpy(at, &sample, sizeof sample);
      }
    }
  }
  return buffer;
}

// A block of signed 16-bit little-endian PCM whose every sample is `value`.
inline std::vector<std::uint8_t> pcmBlock(std::size_t bytes, std::int16_t value) {
  std::vector<std::uint8_t> block(bytes);
  // With an odd size the last byte stays zero.
  for (std::size_t i = 0; i + 1 < bytes; i += 2) {
    // Low byte first: -2 is 0xFFFE and is stored as FE FF.
    block[i] = static_cast<std::uint8_t>(static_cast<std::uint16_t>(value) & 0xFF);
    block[i + 1] = static_cast<std::uint8_t>(static_cast<std::uint16_t>(value) >> 8);
  }
  return block;
}

}  // namespace kelvarin::testing
