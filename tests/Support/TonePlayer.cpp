/*
 * Plays and records 32-bit float audio through PulseAudio's blocking simple API, with one worker
 * thread per object. Each constructor opens its stream before starting the thread, so a refused
 * stream throws while no thread is running. Each destructor sets an atomic flag, joins the thread
 * and only then frees the stream, because the thread uses it until it returns. The flag is read
 * between blocking calls, so a stop takes effect once the call in progress returns. The burst
 * player and the recorder hand results to callers under a mutex, which their threads release
 * during blocking reads and writes.
 */
#include "TonePlayer.h"

#include <pulse/error.h>
#include <pulse/simple.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <numbers>
#include <stdexcept>
#include <thread>

namespace kelvarin::testing {

namespace {

constexpr int kToneSampleRate = 48000;
constexpr int kToneChannels = 2;
constexpr int kToneChunkFrames = 480;  // 10 ms per write
// 48000 / 10 frames * 2 channels * 4 bytes = 38400 bytes.
constexpr std::uint32_t kTonePlaybackBufferBytes = kToneSampleRate / 10 * kToneChannels * sizeof(float);  // 100 ms
// Bursts are written in 1 ms steps, so the onset falls on a write of its own.
constexpr int kBurstChunkFrames = 48;
// 960 frames or 7680 bytes: less queued audio means a shorter wait between asking for a burst and
// hearing it.
constexpr std::uint32_t kBurstPlaybackBufferBytes = kToneSampleRate / 50 * kToneChannels * sizeof(float);  // 20 ms
constexpr std::size_t kRecordChunkFrames = 240;  // 5 ms per read

// The steady clock does not jump when the wall clock is set, so onsets can be compared with other
// monotonic times on this machine.
std::uint64_t nowMicros() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch()).count());
}

pa_simple* openPlayback(const std::string& server, const std::string& device, std::uint32_t bufferBytes) {
  const pa_sample_spec spec{PA_SAMPLE_FLOAT32NE, kToneSampleRate, kToneChannels};
  pa_buffer_attr attributes;
  // The value -1 leaves a field to the server; only tlength, the amount queued ahead of the
  // speaker, is chosen here.
  attributes.maxlength = static_cast<std::uint32_t>(-1);
  attributes.tlength = bufferBytes;
  attributes.prebuf = static_cast<std::uint32_t>(-1);
  attributes.minreq = static_cast<std::uint32_t>(-1);
  attributes.fragsize = static_cast<std::uint32_t>(-1);
  int error = 0;
  pa_simple* playback = pa_simple_new(server.c_str(), "kelvarin-test-tone", PA_STREAM_PLAYBACK,
                                      device.empty() ? nullptr : device.c_str(), "tone", &spec, nullptr, &attributes,
                                      &error);
  if (!playback) throw std::runtime_error(std::string("tone: pa_simple_new failed: ") + pa_strerror(error));
  return playback;
}

// `frame` runs on across calls, which keeps the sine continuous from chunk to chunk. Phase is
// computed from the frame number instead of being summed up, so rounding errors do not accumulate.
// At 1000 Hz a cycle takes 48 frames, and frame 12 gives sin(pi/2), the full amplitude.
void fillTone(std::vector<float>& chunk, int frames, std::uint64_t& frame, double frequency, float amplitude) {
  chunk.resize(static_cast<std::size_t>(frames * kToneChannels));
  for (int i = 0; i < frames; ++i, ++frame) {
    const double phase = 2 * std::numbers::pi * frequency * static_cast<double>(frame) / kToneSampleRate;
    const float value = amplitude * static_cast<float>(std::sin(phase));
    for (int c = 0; c < kToneChannels; ++c) chunk[static_cast<std::size_t>(i * kToneChannels + c)] = value;
  }
}

}  // namespace

// ---- TonePlayer ---------------------------------------------------------------------------------------

struct TonePlayer::State {
  pa_simple* playback = nullptr;
  std::atomic<bool> stopping{false};
  std::thread thread;
};

TonePlayer::TonePlayer(const std::string& server, double frequency, float amplitude, const std::string& device)
    : state_(std::make_unique<State>()) {
  state_->playback = openPlayback(server, device, kTonePlaybackBufferBytes);
  state_->thread = std::thread([state = state_.get(), frequency, amplitude] {
    std::vector<float> chunk;
    std::uint64_t frame = 0;
    while (!state->stopping.load()) {
      fillTone(chunk, kToneChunkFrames, frame, frequency, amplitude);
      int writeError = 0;
      // The write blocks while the server's buffer is full, and that alone paces this loop. A
      // failed write ends the thread.
      if (pa_simple_write(state->playback, chunk.data(), chunk.size() * sizeof(float), &writeError) < 0) break;
    }
  });
}

TonePlayer::~TonePlayer() {
  stop();
  pa_simple_free(state_->playback);
}

// Can be called repeatedly: after the first join the thread is no longer joinable, so the
// destructor's own call does nothing more.
void TonePlayer::stop() {
  state_->stopping.store(true);
  if (state_->thread.joinable()) state_->thread.join();
}

// ---- ToneBurstPlayer ----------------------------------------------------------------------------------

struct ToneBurstPlayer::State {
  pa_simple* playback = nullptr;
  double frequency = 0;
  float amplitude = 0;
  std::mutex mutex;
  std::condition_variable changed;
  // A single slot: a request made before the thread takes the previous one replaces it.
  int pendingBurstFrames = 0;              // asked for, not yet started
  std::optional<std::uint64_t> onset;      // of the burst that started last
  bool failed = false;
  std::atomic<bool> stopping{false};
  std::thread thread;

  void run() {
    std::vector<float> chunk;
    std::uint64_t frame = 0;
    int burstLeft = 0;
    while (!stopping.load()) {
      bool starts = false;
      {
        std::lock_guard lock(mutex);
        // A request arriving during a burst waits until that burst has been written out. Resetting
        // `frame` starts every burst at phase zero.
        if (burstLeft == 0 && pendingBurstFrames > 0) {
          burstLeft = pendingBurstFrames;
          pendingBurstFrames = 0;
          frame = 0;
          starts = true;
        }
      }
      std::optional<std::uint64_t> onsetAt;
      if (burstLeft > 0) {
        const int frames = std::min(burstLeft, kBurstChunkFrames);
        fillTone(chunk, frames, frame, frequency, amplitude);
        burstLeft -= frames;
        if (starts) {
          int error = 0;
          // Asked before the write, the latency is the time until the next sample written is
          // heard. At time 5000000 with 20000 of latency the onset is 5020000; if the query fails,
          // the current time is used alone.
          const pa_usec_t latency = pa_simple_get_latency(playback, &error);
          onsetAt = nowMicros() + (latency == static_cast<pa_usec_t>(-1) ? 0 : latency);
        }
      } else {
        // Silence keeps the stream fed between bursts, so a burst joins a running stream.
        chunk.assign(static_cast<std::size_t>(kBurstChunkFrames * kToneChannels), 0.0f);
      }
      int writeError = 0;
      const bool written = pa_simple_write(playback, chunk.data(), chunk.size() * sizeof(float), &writeError) == 0;
      std::lock_guard lock(mutex);
      // `failed` is never cleared, so a waiting burst() wakes at once and later calls throw
      // without waiting.
      if (!written) {
        failed = true;
        changed.notify_all();
        return;
      }
      // Published only after the write succeeded, so a caller never gets an onset for samples that
      // were not accepted.
      if (onsetAt) {
        onset = onsetAt;
        changed.notify_all();
      }
    }
  }
};

ToneBurstPlayer::ToneBurstPlayer(const std::string& server, double frequency, float amplitude)
    : state_(std::make_unique<State>()) {
  state_->playback = openPlayback(server, {}, kBurstPlaybackBufferBytes);
  state_->frequency = frequency;
  state_->amplitude = amplitude;
  state_->thread = std::thread([state = state_.get()] { state->run(); });
}

ToneBurstPlayer::~ToneBurstPlayer() {
  state_->stopping.store(true);
  if (state_->thread.joinable()) state_->thread.join();
  pa_simple_free(state_->playback);
}

// Clearing the old onset and posting the request under one lock keeps an earlier burst's time from
// being returned. 20 ms becomes 960 frames, written as 20 chunks. It returns when the burst
// starts, not when it ends. The length must be positive: zero frames never start, and the wait
// runs into its ten-second limit.
std::uint64_t ToneBurstPlayer::burst(std::chrono::milliseconds length) {
  std::unique_lock lock(state_->mutex);
  state_->onset.reset();
  state_->pendingBurstFrames = static_cast<int>(length.count() * kToneSampleRate / 1000);
  if (!state_->changed.wait_for(lock, std::chrono::seconds(10), [&] { return state_->onset || state_->failed; }) ||
      state_->failed) {
    throw std::runtime_error("tone burst: playback failed");
  }
  return *state_->onset;
}

// ---- SourceRecorder -----------------------------------------------------------------------------------

struct SourceRecorder::State {
  pa_simple* record = nullptr;
  int channels = 1;
  mutable std::mutex mutex;
  // Only ever appended to, so an index stays the number of the same frame for the recorder's
  // lifetime.
  std::vector<float> samples;  // first channel
  std::atomic<bool> stopping{false};
  std::thread thread;
};

SourceRecorder::SourceRecorder(const std::string& server, const std::string& device, int channels)
    : state_(std::make_unique<State>()) {
  state_->channels = channels;
  const pa_sample_spec spec{PA_SAMPLE_FLOAT32NE, sampleRate, static_cast<std::uint8_t>(channels)};
  pa_buffer_attr attributes;
  attributes.maxlength = static_cast<std::uint32_t>(-1);
  attributes.tlength = static_cast<std::uint32_t>(-1);
  attributes.prebuf = static_cast<std::uint32_t>(-1);
  attributes.minreq = static_cast<std::uint32_t>(-1);
  // 960 bytes for mono, 1920 for stereo: small fragments make new samples available soon after
  // capture.
  attributes.fragsize = static_cast<std::uint32_t>(kRecordChunkFrames * sizeof(float) * static_cast<std::size_t>(channels));
  int error = 0;
  state_->record = pa_simple_new(server.c_str(), "kelvarin-test-recorder", PA_STREAM_RECORD, device.c_str(), "record",
                                 &spec, nullptr, &attributes, &error);
  if (!state_->record) throw std::runtime_error(std::string("recorder: pa_simple_new failed: ") + pa_strerror(error));
  state_->thread = std::thread([state = state_.get()] {
    std::vector<float> chunk(kRecordChunkFrames * static_cast<std::size_t>(state->channels));
    while (!state->stopping.load()) {
      int readError = 0;
      if (pa_simple_read(state->record, chunk.data(), chunk.size() * sizeof(float), &readError) < 0) break;
      std::lock_guard lock(state->mutex);
      // Samples are interleaved, so stepping by the channel count picks the first channel: with
      // two channels, indexes 0, 2, 4 and so on, 240 samples from 480 floats.
      for (std::size_t i = 0; i < chunk.size(); i += static_cast<std::size_t>(state->channels)) {
        state->samples.push_back(chunk[i]);
      }
    }
  });
}

SourceRecorder::~SourceRecorder() {
  state_->stopping.store(true);
  if (state_->thread.joinable()) state_->thread.join();
  pa_simple_free(state_->record);
}

std::vector<float> SourceRecorder::tail(std::size_t frames) const {
  std::lock_guard lock(state_->mutex);
  // Asking for 100 frames when 40 exist returns all 40; without the limit the iterator would fall
  // before the beginning.
  const std::size_t count = std::min(frames, state_->samples.size());
  return {state_->samples.end() - static_cast<std::ptrdiff_t>(count), state_->samples.end()};
}

std::vector<float> SourceRecorder::since(std::size_t firstFrame) const {
  std::lock_guard lock(state_->mutex);
  // A start at or past the end yields an empty result and keeps the iterator below in range.
  if (firstFrame >= state_->samples.size()) return {};
  return {state_->samples.begin() + static_cast<std::ptrdiff_t>(firstFrame), state_->samples.end()};
}

// A count taken here and later passed to since() selects just the frames stored after this call.
std::size_t SourceRecorder::frames() const {
  std::lock_guard lock(state_->mutex);
  return state_->samples.size();
}

}  // namespace kelvarin::testing
