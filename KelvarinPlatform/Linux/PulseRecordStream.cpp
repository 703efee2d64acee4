#include "KelvarinPlatform/Linux/PulseRecordStream.h"

#include <atomic>
#include <cstdlib>
#include <deque>
#include <mutex>

#include "KelvarinPlatform/CaptureClock.h"
#include "KelvarinPlatform/Clock.h"
#include "KelvarinPlatform/DispatchQueue.h"
#include "KelvarinPlatform/Linux/PulseConnection.h"

namespace kelvarin::platform {

namespace {

// Time stamps follow the frame count; they jump back to the server's view only when the two drift apart
// by more than this.
constexpr std::int64_t kResyncMicros = 20'000;
// Buffers in a row whose reading must disagree before the count follows the server's clock: one late
// wake-up of this thread or the server's must not open a gap in the stamps.
constexpr int kResyncPatience = 3;

}  // namespace

struct PulseRecordStream::State {
  State(const PulseRecordSpec& spec, SerialQueue& queue, BufferHandler onBuffer, StopHandler onStopped)
      : spec(spec), queue(queue), onBuffer(std::move(onBuffer)), onStopped(std::move(onStopped)) {}

  ~State() { teardown(); }

  void open() {
    try {
      connection = std::make_unique<PulseConnection>(spec.server, spec.applicationName);
    } catch (const PulseConnection::Error& error) {
      throw AudioSourceError(error.what());
    }
    connection->setFailureHandler([this] { reportStopped(); });
    PulseConnection::Locked locked(*connection);
    pa_context* context = connection->context();

    PulseFloatFormat format;
    try {
      format = PulseFloatFormat::make(spec.sampleRate, spec.channels);
    } catch (const PulseConnection::Error& error) {
      throw AudioSourceError(error.what());
    }
    const pa_sample_spec& sampleSpec = format.spec;
    pa_proplist* properties = pa_proplist_new();
    for (const auto& [key, value] : spec.properties) pa_proplist_sets(properties, key.c_str(), value.c_str());
    stream = pa_stream_new_with_proplist(context, spec.streamName.c_str(), &sampleSpec, &format.map, properties);
    pa_proplist_free(properties);
    if (!stream) throw AudioSourceError("pa_stream_new failed: " + connection->errorText());
    pa_stream_set_state_callback(stream, &State::streamStateChanged, this);
    pa_stream_set_read_callback(stream, &State::readable, this);
    pa_stream_set_overflow_callback(stream, &State::overflowed, this);

    pa_buffer_attr attributes;
    attributes.maxlength = static_cast<std::uint32_t>(-1);
    attributes.tlength = static_cast<std::uint32_t>(-1);
    attributes.prebuf = static_cast<std::uint32_t>(-1);
    attributes.minreq = static_cast<std::uint32_t>(-1);
    attributes.fragsize = static_cast<std::uint32_t>(pa_usec_to_bytes(spec.fragmentMicros, &sampleSpec));
    const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_AUTO_TIMING_UPDATE |
                                                      PA_STREAM_INTERPOLATE_TIMING |
                                                      (spec.staysOnDevice ? PA_STREAM_DONT_MOVE : 0));
    if (pa_stream_connect_record(stream, spec.device.empty() ? nullptr : spec.device.c_str(), &attributes, flags) < 0) {
      throw AudioSourceError("pa_stream_connect_record failed: " + connection->errorText());
    }
    try {
      connection->await("pa_stream_connect_record", [this] {
        const pa_stream_state_t state = pa_stream_get_state(stream);
        return state == PA_STREAM_READY ? PulseConnection::Progress::ready
               : PA_STREAM_IS_GOOD(state) ? PulseConnection::Progress::waiting
                                          : PulseConnection::Progress::failed;
      });
    } catch (const PulseConnection::Error& error) {
      throw AudioSourceError(error.what());
    }
    running = true;
  }

  // Called with no lock of the loop held, never from the loop's own thread.
  void teardown() {
    if (connection) {
      {
        PulseConnection::Locked locked(*connection);
        if (stream) {
          pa_stream_set_state_callback(stream, nullptr, nullptr);
          pa_stream_set_read_callback(stream, nullptr, nullptr);
          pa_stream_set_overflow_callback(stream, nullptr, nullptr);
          pa_stream_disconnect(stream);
          pa_stream_unref(stream);
          stream = nullptr;
        }
      }
      connection.reset();
    }
    pendingCorks.clear();
  }

  // Runs `work` on the consumer's queue unless the stream was stopped by then. The loop thread never calls
  // the consumer directly, so the consumer may stop or drop the stream from its callbacks.
  void post(std::function<void()> work) {
    queue.async([live = live, work = std::move(work)] {
      if (live->load()) work();
    });
  }

  void reportStopped() {
    if (!running) return;
    running = false;
    post([handler = onStopped, reason = connection->errorText()] {
      if (handler) handler(reason);
    });
  }

  // ---- On the loop's thread ----

  static void streamStateChanged(pa_stream* stream, void* userdata) {
    auto* self = static_cast<State*>(userdata);
    if (!PA_STREAM_IS_GOOD(pa_stream_get_state(stream))) self->reportStopped();
    self->connection->signal();
  }

  static void overflowed(pa_stream*, void* userdata) {
    static_cast<State*>(userdata)->clock.restart();  // frames were lost
  }

  static void corked(pa_stream*, int success, void* userdata) {
    auto* self = static_cast<State*>(userdata);
    if (self->pendingCorks.empty()) return;
    auto completion = std::move(self->pendingCorks.front());
    self->pendingCorks.pop_front();
    std::optional<std::string> error;
    if (!success) error = "pa_stream_cork failed: " + self->connection->errorText();
    self->post([completion = std::move(completion), error] {
      if (completion) completion(error);
    });
  }

  static void readable(pa_stream* stream, std::size_t, void* userdata) { static_cast<State*>(userdata)->read(stream); }

  void read(pa_stream* from) {
    const std::size_t frameBytes = static_cast<std::size_t>(spec.channels) * sizeof(float);
    AudioSampleBuffer buffer;
    buffer.format = AudioSampleFormat::float32;
    buffer.sampleRate = spec.sampleRate;
    buffer.channels = spec.channels;
    while (pa_stream_readable_size(from) > 0) {
      const void* data = nullptr;
      std::size_t bytes = 0;
      if (pa_stream_peek(from, &data, &bytes) < 0 || bytes == 0) break;
      if (data) {
        const auto* begin = static_cast<const std::uint8_t*>(data);
        buffer.data.insert(buffer.data.end(), begin, begin + bytes);
      } else if (buffer.data.empty()) {
        clock.restart();  // frames are missing here: stamp what follows afresh
      } else {
        break;  // deliver what precedes the hole; the next read skips it
      }
      pa_stream_drop(from);
    }
    buffer.data.resize(buffer.data.size() / frameBytes * frameBytes);
    // What the server sent before it took a pause still arrives after it: a paused stream delivers none.
    if (buffer.data.empty() || !capturing) return;
    buffer.presentationTimeMicros = stamp(from, buffer);
    post([handler = onBuffer, buffer = std::move(buffer)]() mutable {
      if (handler) handler(std::move(buffer));
    });
  }

  // The monotonic time of the buffer's first frame, by the count of frames read as long as the server's
  // latency bears it out.
  std::uint64_t stamp(pa_stream* from, const AudioSampleBuffer& buffer) {
    pa_usec_t latency = 0;
    int negative = 0;
    if (pa_stream_get_latency(from, &latency, &negative) < 0 || negative) latency = 0;
    const auto now = static_cast<std::int64_t>(monotonicMicros());
    const std::int64_t measured =
        now - static_cast<std::int64_t>(latency) - static_cast<std::int64_t>(buffer.durationMicros());
    return static_cast<std::uint64_t>(std::max<std::int64_t>(clock.stamp(measured, buffer.frameCount()), 0));
  }

  const PulseRecordSpec spec;
  SerialQueue& queue;
  const BufferHandler onBuffer;
  const StopHandler onStopped;
  const std::shared_ptr<std::atomic<bool>> live = std::make_shared<std::atomic<bool>>(true);

  std::mutex stopMutex;
  bool stopped = false;

  std::unique_ptr<PulseConnection> connection;
  // Under the loop's lock:
  pa_stream* stream = nullptr;
  bool running = false;
  bool capturing = true;  // not paused
  std::deque<std::function<void(std::optional<std::string>)>> pendingCorks;
  CaptureClock clock{spec.sampleRate, kResyncMicros, kResyncPatience};
};

std::shared_ptr<PulseRecordStream> PulseRecordStream::open(const PulseRecordSpec& spec, SerialQueue& queue,
                                                           BufferHandler onBuffer, StopHandler onStopped) {
  auto state = std::make_unique<State>(spec, queue, std::move(onBuffer), std::move(onStopped));
  state->open();  // on failure the state is torn down as it goes
  return std::shared_ptr<PulseRecordStream>(new PulseRecordStream(std::move(state)));
}

PulseRecordStream::PulseRecordStream(std::unique_ptr<State> state) : state_(std::move(state)) {}

PulseRecordStream::~PulseRecordStream() { stop(); }

void PulseRecordStream::setCapturing(bool capturing, std::function<void(std::optional<std::string>)> completion) {
  std::lock_guard lock(state_->stopMutex);
  if (state_->stopped) return;  // a stopped stream calls back no more
  PulseConnection::Locked locked(*state_->connection);
  pa_operation* operation = pa_stream_cork(state_->stream, capturing ? 0 : 1, &State::corked, state_.get());
  if (operation) {
    state_->pendingCorks.push_back(std::move(completion));
    pa_operation_unref(operation);
    state_->capturing = capturing;
    if (capturing) state_->clock.restart();  // a gap follows: stamp the next buffer from the server's view
  } else {
    std::string error = "pa_stream_cork failed: " + state_->connection->errorText();
    state_->post([completion = std::move(completion), error] {
      if (completion) completion(error);
    });
  }
}

void PulseRecordStream::stop() {
  std::lock_guard lock(state_->stopMutex);
  if (state_->stopped) return;
  state_->stopped = true;
  state_->live->store(false);
  state_->teardown();
}

}  // namespace kelvarin::platform
