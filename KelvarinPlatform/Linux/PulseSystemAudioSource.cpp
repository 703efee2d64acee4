#include "KelvarinPlatform/Linux/PulseSystemAudioSource.h"

#include <pulse/pulseaudio.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <optional>

#include "KelvarinPlatform/Clock.h"
#include "KelvarinPlatform/DispatchQueue.h"

namespace kelvarin::platform {

namespace {

// The monitor of whatever output is the default when capture starts.
constexpr const char* kDefaultMonitor = "@DEFAULT_MONITOR@";
constexpr const char* kStreamName = "System audio capture";
// The server delivers about this much per read: small enough for low latency, large enough to keep the
// wake-ups cheap (one 20 ms Opus packet).
constexpr pa_usec_t kFragmentMicros = 20'000;
// Connecting and starting the record stream must finish within this.
constexpr auto kStartLimit = std::chrono::seconds(5);
// Time stamps follow the frame count; they jump back to the server's view only when the two drift apart
// by more than this.
constexpr std::int64_t kResyncMicros = 20'000;

std::string errorText(pa_context* context) { return pa_strerror(pa_context_errno(context)); }

class PulseAudioStream final : public AudioStream {
 public:
  PulseAudioStream(const AudioCaptureSpec& spec, SerialQueue& queue, SystemAudioSource::BufferHandler onBuffer,
                   SystemAudioSource::StopHandler onStopped)
      : spec_(spec), queue_(queue), onBuffer_(std::move(onBuffer)), onStopped_(std::move(onStopped)) {}

  ~PulseAudioStream() override { stop(); }

  // Connects and starts recording; throws AudioSourceError with the failed step.
  void open(const std::string& server, const std::string& applicationName) {
    loop_ = pa_threaded_mainloop_new();
    if (!loop_) throw AudioSourceError("pa_threaded_mainloop_new failed");
    context_ = pa_context_new(pa_threaded_mainloop_get_api(loop_), applicationName.c_str());
    if (!context_) fail("pa_context_new failed");
    pa_context_set_state_callback(context_, &PulseAudioStream::contextStateChanged, this);
    if (pa_context_connect(context_, server.empty() ? nullptr : server.c_str(), PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
      fail("pa_context_connect failed: " + errorText(context_));
    }
    if (pa_threaded_mainloop_start(loop_) < 0) fail("pa_threaded_mainloop_start failed");

    pa_threaded_mainloop_lock(loop_);
    struct Unlock {
      pa_threaded_mainloop* loop;
      ~Unlock() { pa_threaded_mainloop_unlock(loop); }
    } unlock{loop_};
    const auto limit = std::chrono::duration_cast<std::chrono::microseconds>(kStartLimit).count();
    pa_time_event* timer = pa_context_rttime_new(context_, pa_rtclock_now() + static_cast<pa_usec_t>(limit),
                                                 &PulseAudioStream::startTimedOut, this);
    struct CancelTimer {
      pa_mainloop_api* api;
      pa_time_event* timer;
      ~CancelTimer() {
        if (timer) api->time_free(timer);
      }
    } cancelTimer{pa_threaded_mainloop_get_api(loop_), timer};

    awaitReady("pa_context_connect", [this] {
      const pa_context_state_t state = pa_context_get_state(context_);
      return state == PA_CONTEXT_READY ? Progress::ready : PA_CONTEXT_IS_GOOD(state) ? Progress::waiting : Progress::failed;
    });

    pa_sample_spec sampleSpec{PA_SAMPLE_FLOAT32NE, static_cast<std::uint32_t>(spec_.sampleRate),
                              static_cast<std::uint8_t>(spec_.channels)};
    if (!pa_sample_spec_valid(&sampleSpec)) fail("pa_stream_new failed: invalid sample format");
    pa_channel_map map;
    if (!pa_channel_map_init_auto(&map, sampleSpec.channels, PA_CHANNEL_MAP_DEFAULT)) {
      fail("pa_stream_new failed: no channel map for " + std::to_string(spec_.channels) + " channels");
    }
    stream_ = pa_stream_new(context_, kStreamName, &sampleSpec, &map);
    if (!stream_) fail("pa_stream_new failed: " + errorText(context_));
    pa_stream_set_state_callback(stream_, &PulseAudioStream::streamStateChanged, this);
    pa_stream_set_read_callback(stream_, &PulseAudioStream::readable, this);
    pa_stream_set_overflow_callback(stream_, &PulseAudioStream::overflowed, this);

    pa_buffer_attr attributes;
    attributes.maxlength = static_cast<std::uint32_t>(-1);
    attributes.tlength = static_cast<std::uint32_t>(-1);
    attributes.prebuf = static_cast<std::uint32_t>(-1);
    attributes.minreq = static_cast<std::uint32_t>(-1);
    attributes.fragsize = static_cast<std::uint32_t>(pa_usec_to_bytes(kFragmentMicros, &sampleSpec));
    const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_AUTO_TIMING_UPDATE |
                                                      PA_STREAM_INTERPOLATE_TIMING);
    if (pa_stream_connect_record(stream_, kDefaultMonitor, &attributes, flags) < 0) {
      fail("pa_stream_connect_record failed: " + errorText(context_));
    }
    awaitReady("pa_stream_connect_record", [this] {
      const pa_stream_state_t state = pa_stream_get_state(stream_);
      return state == PA_STREAM_READY ? Progress::ready : PA_STREAM_IS_GOOD(state) ? Progress::waiting : Progress::failed;
    });
    running_ = true;
  }

  void setCapturing(bool capturing, std::function<void(std::optional<std::string>)> completion) override {
    std::lock_guard lock(stopMutex_);
    if (stopped_) return;  // a stopped stream calls back no more
    pa_threaded_mainloop_lock(loop_);
    pa_operation* operation = pa_stream_cork(stream_, capturing ? 0 : 1, &PulseAudioStream::corked, this);
    if (operation) {
      pendingCorks_.push_back(std::move(completion));
      pa_operation_unref(operation);
      capturing_ = capturing;
      if (capturing) anchorMicros_.reset();  // a gap follows: stamp the next buffer from the server's view
    } else {
      std::string error = "pa_stream_cork failed: " + errorText(context_);
      post([completion = std::move(completion), error] {
        if (completion) completion(error);
      });
    }
    pa_threaded_mainloop_unlock(loop_);
  }

  void stop() override {
    std::lock_guard lock(stopMutex_);
    if (stopped_) return;
    stopped_ = true;
    live_->store(false);
    teardown();
  }

 private:
  // Ends a failed open; the owner drops the stream, whose destructor frees what was made.
  [[noreturn]] static void fail(const std::string& text) { throw AudioSourceError(text); }

  enum class Progress { waiting, ready, failed };

  // With the loop locked, waits for the state callbacks until `progress` says ready; a failure or the start
  // limit ends the open with `step`'s name.
  template <typename ProgressFunction>
  void awaitReady(const char* step, ProgressFunction progress) {
    for (;;) {
      const Progress now = progress();
      if (now == Progress::ready) return;
      if (now == Progress::failed) fail(std::string(step) + " failed: " + errorText(context_));
      if (timedOut_) fail(std::string(step) + " failed: timed out");
      pa_threaded_mainloop_wait(loop_);
    }
  }

  // Called with no lock of the loop held (it takes it itself), never from the loop's own thread.
  void teardown() {
    if (loop_) {
      pa_threaded_mainloop_lock(loop_);
      if (stream_) {
        pa_stream_set_state_callback(stream_, nullptr, nullptr);
        pa_stream_set_read_callback(stream_, nullptr, nullptr);
        pa_stream_set_overflow_callback(stream_, nullptr, nullptr);
        pa_stream_disconnect(stream_);
        pa_stream_unref(stream_);
        stream_ = nullptr;
      }
      if (context_) {
        pa_context_set_state_callback(context_, nullptr, nullptr);
        pa_context_disconnect(context_);
        pa_context_unref(context_);
        context_ = nullptr;
      }
      pa_threaded_mainloop_unlock(loop_);
      pa_threaded_mainloop_stop(loop_);
      pa_threaded_mainloop_free(loop_);
      loop_ = nullptr;
    }
    pendingCorks_.clear();
  }

  // Runs `work` on the consumer's queue unless the stream was stopped by then. The loop thread never calls
  // the consumer directly, so the consumer may stop or drop the stream from its callbacks.
  void post(std::function<void()> work) {
    queue_.async([live = live_, work = std::move(work)] {
      if (live->load()) work();
    });
  }

  void reportStopped() {
    if (!running_) return;
    running_ = false;
    post([handler = onStopped_, reason = errorText(context_)] {
      if (handler) handler(reason);
    });
  }

  // ---- On the loop's thread ----

  static void contextStateChanged(pa_context* context, void* userdata) {
    auto* self = static_cast<PulseAudioStream*>(userdata);
    if (!PA_CONTEXT_IS_GOOD(pa_context_get_state(context))) self->reportStopped();
    pa_threaded_mainloop_signal(self->loop_, 0);
  }

  static void streamStateChanged(pa_stream* stream, void* userdata) {
    auto* self = static_cast<PulseAudioStream*>(userdata);
    if (!PA_STREAM_IS_GOOD(pa_stream_get_state(stream))) self->reportStopped();
    pa_threaded_mainloop_signal(self->loop_, 0);
  }

  static void startTimedOut(pa_mainloop_api*, pa_time_event*, const struct timeval*, void* userdata) {
    auto* self = static_cast<PulseAudioStream*>(userdata);
    self->timedOut_ = true;
    pa_threaded_mainloop_signal(self->loop_, 0);
  }

  static void overflowed(pa_stream*, void* userdata) {
    static_cast<PulseAudioStream*>(userdata)->anchorMicros_.reset();  // frames were lost
  }

  static void corked(pa_stream*, int success, void* userdata) {
    auto* self = static_cast<PulseAudioStream*>(userdata);
    if (self->pendingCorks_.empty()) return;
    auto completion = std::move(self->pendingCorks_.front());
    self->pendingCorks_.pop_front();
    std::optional<std::string> error;
    if (!success) error = "pa_stream_cork failed: " + errorText(self->context_);
    self->post([completion = std::move(completion), error] {
      if (completion) completion(error);
    });
  }

  static void readable(pa_stream* stream, std::size_t, void* userdata) {
    static_cast<PulseAudioStream*>(userdata)->read(stream);
  }

  void read(pa_stream* stream) {
    const std::size_t frameBytes = static_cast<std::size_t>(spec_.channels) * sizeof(float);
    AudioSampleBuffer buffer;
    buffer.format = AudioSampleFormat::float32;
    buffer.sampleRate = spec_.sampleRate;
    buffer.channels = spec_.channels;
    while (pa_stream_readable_size(stream) > 0) {
      const void* data = nullptr;
      std::size_t bytes = 0;
      if (pa_stream_peek(stream, &data, &bytes) < 0 || bytes == 0) break;
      if (data) {
        const auto* begin = static_cast<const std::uint8_t*>(data);
        buffer.data.insert(buffer.data.end(), begin, begin + bytes);
      } else if (buffer.data.empty()) {
        anchorMicros_.reset();  // frames are missing here: stamp what follows afresh
      } else {
        break;  // deliver what precedes the hole; the next read skips it
      }
      pa_stream_drop(stream);
    }
    buffer.data.resize(buffer.data.size() / frameBytes * frameBytes);
    // What the server sent before it took the pause still arrives after it: a paused stream delivers none.
    if (buffer.data.empty() || !capturing_) return;
    buffer.presentationTimeMicros = stamp(stream, buffer);
    post([handler = onBuffer_, buffer = std::move(buffer)]() mutable {
      if (handler) handler(std::move(buffer));
    });
  }

  // The monotonic time of the buffer's first frame: the previous buffer's end, unless the server's latency
  // says otherwise by more than kResyncMicros.
  std::uint64_t stamp(pa_stream* stream, const AudioSampleBuffer& buffer) {
    pa_usec_t latency = 0;
    int negative = 0;
    if (pa_stream_get_latency(stream, &latency, &negative) < 0 || negative) latency = 0;
    const auto now = static_cast<std::int64_t>(monotonicMicros());
    const std::int64_t measured = now - static_cast<std::int64_t>(latency) - static_cast<std::int64_t>(buffer.durationMicros());
    std::int64_t time = measured;
    bool followsCount = false;
    if (anchorMicros_) {
      const std::int64_t expected = *anchorMicros_ + static_cast<std::int64_t>(framesSinceAnchor_ * 1'000'000 /
                                                                               static_cast<std::uint64_t>(spec_.sampleRate));
      if (std::llabs(expected - measured) <= kResyncMicros) {
        time = expected;
        followsCount = true;
      }
    }
    if (!followsCount) {
      if (lastStamp_ && time <= *lastStamp_) time = *lastStamp_ + 1;  // never step back behind the last buffer
      anchorMicros_ = time;
      framesSinceAnchor_ = 0;
    }
    framesSinceAnchor_ += static_cast<std::uint64_t>(buffer.frameCount());
    lastStamp_ = time;
    return static_cast<std::uint64_t>(std::max<std::int64_t>(time, 0));
  }

  const AudioCaptureSpec spec_;
  SerialQueue& queue_;
  const SystemAudioSource::BufferHandler onBuffer_;
  const SystemAudioSource::StopHandler onStopped_;
  const std::shared_ptr<std::atomic<bool>> live_ = std::make_shared<std::atomic<bool>>(true);

  std::mutex stopMutex_;
  bool stopped_ = false;

  pa_threaded_mainloop* loop_ = nullptr;
  // Under the loop's lock:
  pa_context* context_ = nullptr;
  pa_stream* stream_ = nullptr;
  bool timedOut_ = false;
  bool running_ = false;
  std::deque<std::function<void(std::optional<std::string>)>> pendingCorks_;
  std::optional<std::int64_t> anchorMicros_;
  bool capturing_ = true;  // under the loop's lock
  std::uint64_t framesSinceAnchor_ = 0;
  std::optional<std::int64_t> lastStamp_;
};

}  // namespace

PulseSystemAudioSource::PulseSystemAudioSource(std::string server, std::string applicationName)
    : server_(std::move(server)), applicationName_(std::move(applicationName)) {}

std::shared_ptr<AudioStream> PulseSystemAudioSource::start(const AudioCaptureSpec& spec, SerialQueue& queue,
                                                           BufferHandler onBuffer, StopHandler onStopped) {
  auto stream = std::make_shared<PulseAudioStream>(spec, queue, std::move(onBuffer), std::move(onStopped));
  stream->open(server_, applicationName_);  // on failure the stream is torn down as it goes
  return stream;
}

}  // namespace kelvarin::platform
