/*
 * Plays interleaved floats on a PulseAudio stream and sets up virtual microphones from server
 * modules. Written audio goes into a queue, and a fill step moves it to the server, run both by
 * the writer and by the server's write callback on the connection's event thread. Two locks guard
 * this: the sink's mutex orders the owner's calls, and the connection's loop lock covers the
 * stream and its queue. They are taken in that order, and the callbacks run with the loop lock
 * alone. Opening replaces an earlier stream, while the connection is kept for reuse until it
 * breaks.
 */
#include "KelvarinPlatform/Linux/PulseAudioSink.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "KelvarinPlatform/Clock.h"
#include "KelvarinPlatform/Linux/PulseConnection.h"

namespace kelvarin::platform {

namespace {

constexpr const char* kStreamName = "Playback";

// Module arguments are parsed by the server: names and descriptions that could end a quoted value or start
// another argument are refused rather than escaped.
bool isPlainName(const std::string& name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
           c == '.';
  });
}
// Spaces and punctuation other than quotes and backslashes pass. The cast matters where char is
// signed: without it the bytes of non-ASCII UTF-8 text would be negative and be refused as control
// characters.
bool isPlainDescription(const std::string& text) {
  return !text.empty() && std::none_of(text.begin(), text.end(), [](char c) {
    return c == '\'' || c == '"' || c == '\\' || static_cast<unsigned char>(c) < 0x20;
  });
}

// Loads one module and returns its index. With the loop locked.
std::uint32_t loadModule(PulseConnection& server, const std::string& name, const std::string& arguments) {
  // The callback writes into this stack object. awaitOperation leaves only with the operation done
  // or cancelled, so no callback arrives after the return.
  struct Result {
    PulseConnection* server;
    std::uint32_t index = PA_INVALID_INDEX;
  } result{&server};
  auto loaded = [](pa_context*, std::uint32_t index, void* userdata) {
    auto* r = static_cast<Result*>(userdata);
    r->index = index;
    r->server->signal();
  };
  server.awaitOperation("pa_context_load_module",
                        pa_context_load_module(server.context(), name.c_str(), arguments.c_str(), loaded, &result));
  // The operation also counts as done when the server refuses the module; only the index, still
  // invalid, tells the two apart.
  if (result.index == PA_INVALID_INDEX) {
    throw PulseConnection::Error("pa_context_load_module failed: " + name + ": " + server.errorText());
  }
  return result.index;
}

// Unloads one module, waiting for the server's answer. With the loop locked; never throws.
void unloadModule(PulseConnection& server, std::uint32_t index) {
  // The success flag is ignored: the caller only needs to know that the server has answered, so
  // that the next unload comes after this one.
  auto done = [](pa_context*, int, void* userdata) { static_cast<PulseConnection*>(userdata)->signal(); };
  try {
    server.awaitOperation("pa_context_unload_module",
                          pa_context_unload_module(server.context(), index, done, &server));
  } catch (const PulseConnection::Error&) {
    // A broken connection leaves the module to the server; nothing more can be done from here.
  }
}

class PulseVirtualMicrophone final : public VirtualAudioDevice {
 public:
  PulseVirtualMicrophone(std::shared_ptr<PulseConnection> server, AudioOutputDevice output, std::uint32_t sinkModule,
                         std::uint32_t sourceModule)
      : server_(std::move(server)), output_(std::move(output)), sinkModule_(sinkModule), sourceModule_(sourceModule) {}
  ~PulseVirtualMicrophone() override {
    PulseConnection::Locked locked(*server_);
    // Without a connection there is no one to ask, and waiting for an answer would only fail.
    if (!server_->isConnected()) return;
    unloadModule(*server_, sourceModule_);  // the source reads the sink's monitor: it goes first
    unloadModule(*server_, sinkModule_);
  }
  const AudioOutputDevice& output() const override { return output_; }

 private:
  // Shared, so the device can outlive the sink that made it and still unload its modules. The loop
  // lock in the destructor ends before this reference is released, which matters if it is the last
  // one.
  std::shared_ptr<PulseConnection> server_;
  AudioOutputDevice output_;
  std::uint32_t sinkModule_;
  std::uint32_t sourceModule_;
};

}  // namespace

// The open stream. Everything here is used with the loop locked (callbacks hold it by themselves).
struct PulseAudioSink::Playback {
  // Plain back pointer, used to reach the hand-over handler; the sink disconnects the stream
  // before it goes away.
  PulseAudioSink* owner = nullptr;
  std::shared_ptr<PulseConnection> server;  // the stream's connection, kept while the stream lives
  pa_stream* stream = nullptr;
  int sampleRate = 0;
  int channels = 0;
  float gain = 1.0f;
  std::vector<float> queued;       // interleaved frames not yet handed over, from `head` on
  std::size_t head = 0;            // first sample of `queued` still waiting
  std::uint64_t headFrame = 0;     // index of the frame at `head` among all written frames
  std::uint64_t writtenFrames = 0;
  // Holds the scaled copy when the gain is not 1, so the queue keeps the audio as written; a
  // member so that its memory is reused.
  std::vector<float> scratch;

  // head counts samples, the result counts frames: 1920 queued stereo samples with head at 960
  // leave 480 frames.
  std::size_t waitingFrames() const { return (queued.size() - head) / static_cast<std::size_t>(channels); }

  bool isPlaying() const { return stream && pa_stream_get_state(stream) == PA_STREAM_READY; }

  // Takes frames off the front, whether played or discarded, and keeps headFrame in step so that
  // frame numbers still follow what was written. The caller must not pass more than
  // waitingFrames(). Mostly only head moves: with 10000 samples queued, head at 4800 stays, but at
  // 5760 it is past both half and 4096, and the used part is erased.
  void dropFrames(std::size_t frames) {
    head += frames * static_cast<std::size_t>(channels);
    headFrame += frames;
    if (head == queued.size()) {
      queued.clear();
      head = 0;
    } else if (head > queued.size() / 2 && head > 4096) {  // keep the buffer from growing at the front
      queued.erase(queued.begin(), queued.begin() + static_cast<std::ptrdiff_t>(head));
      head = 0;
    }
  }

  // Gives 0 as long as the stream has no timing data from the server, and also for a negative
  // latency.
  std::uint64_t serverLatencyMicros() const {
    pa_usec_t latency = 0;
    int negative = 0;
    if (!stream || pa_stream_get_latency(stream, &latency, &negative) < 0 || negative) return 0;
    return latency;
  }

  // Hands the server as much waiting audio as it asked for.
  void fill() {
    if (!isPlaying()) return;
    const std::size_t frameBytes = static_cast<std::size_t>(channels) * sizeof(float);
    // An all-ones size is how libpulse reports an error here; taken as a number it would pass for
    // endless room.
    const std::size_t writable = pa_stream_writable_size(stream);
    if (writable == static_cast<std::size_t>(-1)) return;
    // In stereo a frame is 8 bytes: a request for 7680 bytes allows 960 frames, but with 400
    // waiting only 400 go out.
    const std::size_t frames = std::min(writable / frameBytes, waitingFrames());
    if (frames == 0) return;
    const std::size_t samples = frames * static_cast<std::size_t>(channels);
    const float* data = queued.data() + head;
    // The gain is applied at hand-over, so a volume change reaches audio still in the queue but
    // not what the server already holds.
    if (gain != 1.0f) {
      scratch.assign(data, data + samples);
      for (float& sample : scratch) sample *= gain;
      data = scratch.data();
    }
    // Filled in before the write: dropFrames moves headFrame on, and a latency read afterwards
    // would include these frames themselves.
    HandOver handOver{headFrame, frames, 0, 0};
    if (owner->onHandOver) {
      handOver.latencyMicros = serverLatencyMicros();
      handOver.atMicros = monotonicMicros();
    }
    // With no free callback libpulse copies the data, so queue and scratch may change right after.
    // If the write fails nothing is dropped, and the same frames are offered next time.
    if (pa_stream_write(stream, data, samples * sizeof(float), nullptr, 0, PA_SEEK_RELATIVE) < 0) return;
    dropFrames(frames);
    if (owner->onHandOver) owner->onHandOver(handOver);
  }

  static void writable(pa_stream*, std::size_t, void* userdata) { static_cast<Playback*>(userdata)->fill(); }
  // Wakes the thread waiting in open, which then looks at the state itself.
  static void stateChanged(pa_stream*, void* userdata) { static_cast<Playback*>(userdata)->server->signal(); }

  // The callbacks go first, since they carry a pointer to this object, which is destroyed soon
  // after. Clearing the stream pointer makes a second call harmless. Needs the loop lock.
  void disconnect() {
    if (!stream) return;
    pa_stream_set_state_callback(stream, nullptr, nullptr);
    pa_stream_set_write_callback(stream, nullptr, nullptr);
    pa_stream_disconnect(stream);
    pa_stream_unref(stream);
    stream = nullptr;
  }
};

PulseAudioSink::PulseAudioSink(std::string server, std::string applicationName)
    : server_(std::move(server)), applicationName_(std::move(applicationName)) {}

PulseAudioSink::~PulseAudioSink() {
  std::lock_guard lock(mutex_);
  closeLocked();
}

std::shared_ptr<PulseConnection> PulseAudioSink::connection() {
  try {
    // The member is moved out, so if connecting throws it stays empty and the next call tries
    // afresh. An open stream holds its own reference to the connection it was made on.
    connection_ = PulseConnection::reuseOrConnect(std::move(connection_), server_, applicationName_);
  } catch (const PulseConnection::Error& error) {
    throw AudioSinkError(error.what());
  }
  return connection_;
}

std::vector<AudioOutputDevice> PulseAudioSink::outputDevices() {
  std::lock_guard lock(mutex_);
  auto server = connection();
  PulseConnection::Locked locked(*server);
  struct Collect {
    PulseConnection* server;
    std::vector<AudioOutputDevice> devices;
  } collect{server.get()};
  // Called once per sink with eol at 0, then once more with eol set and no sink; only that last
  // call wakes the waiting thread.
  auto sinkInfo = [](pa_context*, const pa_sink_info* info, int eol, void* userdata) {
    auto* c = static_cast<Collect*>(userdata);
    if (eol == 0 && info) {
      c->devices.push_back({info->name ? info->name : "", info->description ? info->description : "",
                            info->sample_spec.channels});
    }
    if (eol != 0) c->server->signal();
  };
  try {
    server->awaitOperation("pa_context_get_sink_info_list",
                           pa_context_get_sink_info_list(server->context(), sinkInfo, &collect));
  } catch (const PulseConnection::Error& error) {
    throw AudioSinkError(error.what());
  }
  return collect.devices;
}

std::unique_ptr<VirtualAudioDevice> PulseAudioSink::createVirtualMicrophone(const VirtualMicrophoneSpec& spec) {
  // Checked before any lock or connection, so bad names never reach the server.
  if (!isPlainName(spec.outputName) || !isPlainName(spec.inputName) || !isPlainDescription(spec.outputDescription) ||
      !isPlainDescription(spec.inputDescription)) {
    throw AudioSinkError("pa_context_load_module failed: names must be plain words and descriptions unquoted");
  }
  std::lock_guard lock(mutex_);
  auto server = connection();
  PulseConnection::Locked locked(*server);
  try {
    // The sink has to exist first, because the source names the sink's monitor as its master.
    const std::uint32_t sinkModule =
        loadModule(*server, "module-null-sink",
                   "sink_name=" + spec.outputName + " sink_properties='device.description=\"" +
                       spec.outputDescription + "\"'");
    std::uint32_t sourceModule = PA_INVALID_INDEX;
    try {
      sourceModule = loadModule(*server, "module-remap-source",
                                "master=" + spec.outputName + ".monitor source_name=" + spec.inputName +
                                    " source_properties='device.description=\"" + spec.inputDescription + "\"'");
    } catch (const PulseConnection::Error&) {
      // Takes the sink back, which would otherwise stay on the server with no object to unload it.
      unloadModule(*server, sinkModule);
      throw;
    }
    return std::make_unique<PulseVirtualMicrophone>(
        server, AudioOutputDevice{spec.outputName, spec.outputDescription, 2}, sinkModule, sourceModule);
  } catch (const PulseConnection::Error& error) {
    throw AudioSinkError(error.what());
  }
}

void PulseAudioSink::open(const AudioPlaybackSpec& spec) {
  std::lock_guard lock(mutex_);
  // The old stream ends before anything can fail, so a failed open leaves the sink closed.
  closeLocked();
  auto server = connection();
  PulseConnection::Locked locked(*server);

  PulseFloatFormat format;
  try {
    format = PulseFloatFormat::make(spec.sampleRate, spec.channels);
  } catch (const PulseConnection::Error& error) {
    throw AudioSinkError(error.what());
  }
  const pa_sample_spec& sampleSpec = format.spec;
  auto playback = std::make_unique<Playback>();
  playback->owner = this;
  playback->server = server;
  playback->sampleRate = spec.sampleRate;
  playback->channels = spec.channels;
  // Takes over a volume set while no stream was open.
  playback->gain = volume_;

  pa_proplist* properties = pa_proplist_new();
  // Only a wish: a server that applies no such filter plays the stream without it.
  if (spec.echoCancellationReference) pa_proplist_sets(properties, "filter.want", "echo-cancel");
  playback->stream = pa_stream_new_with_proplist(server->context(), kStreamName, &sampleSpec, &format.map, properties);
  // The stream has its own copy of the properties by now.
  pa_proplist_free(properties);
  if (!playback->stream) throw AudioSinkError("pa_stream_new failed: " + server->errorText());
  // Both callbacks are in place before connecting, so no state change or request for audio is
  // missed.
  pa_stream_set_state_callback(playback->stream, &Playback::stateChanged, playback.get());
  pa_stream_set_write_callback(playback->stream, &Playback::writable, playback.get());

  pa_buffer_attr attributes;
  // The largest value asks the server to choose, here and for the fields below other than tlength.
  attributes.maxlength = static_cast<std::uint32_t>(-1);
  // For 100000 microseconds of 48 kHz stereo floats this is 38400 bytes.
  attributes.tlength = static_cast<std::uint32_t>(pa_usec_to_bytes(spec.targetLatencyMicros, &sampleSpec));
  attributes.prebuf = static_cast<std::uint32_t>(-1);
  attributes.minreq = static_cast<std::uint32_t>(-1);
  attributes.fragsize = static_cast<std::uint32_t>(-1);
  // The first flag makes the target cover the device's latency as well as the stream's buffer. The
  // other two keep timing data fresh and interpolated, so latency can be read without a round trip
  // to the server.
  const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_AUTO_TIMING_UPDATE |
                                                    PA_STREAM_INTERPOLATE_TIMING);
  const char* device = spec.device ? spec.device->c_str() : nullptr;
  try {
    if (pa_stream_connect_playback(playback->stream, device, &attributes, flags, nullptr, nullptr) < 0) {
      throw PulseConnection::Error("pa_stream_connect_playback failed: " + server->errorText());
    }
    // The wait lets go of the loop lock while it sleeps, so the stream's callbacks can run before
    // this returns.
    server->await("pa_stream_connect_playback", [&] {
      const pa_stream_state_t state = pa_stream_get_state(playback->stream);
      return state == PA_STREAM_READY ? PulseConnection::Progress::ready
             : PA_STREAM_IS_GOOD(state) ? PulseConnection::Progress::waiting
                                        : PulseConnection::Progress::failed;
    });
  } catch (const PulseConnection::Error& error) {
    // Must come before the exception leaves, as that destroys the object the callbacks point to.
    playback->disconnect();
    throw AudioSinkError(error.what());
  }
  playback_ = std::move(playback);
}

// Stays true after the server has ended the stream, until close or a new open.
bool PulseAudioSink::isOpen() const {
  std::lock_guard lock(mutex_);
  return playback_ != nullptr;
}

void PulseAudioSink::write(std::span<const float> interleaved) {
  std::lock_guard lock(mutex_);
  if (!playback_) return;
  PulseConnection::Locked locked(*playback_->server);
  Playback& playback = *playback_;
  if (!playback.isPlaying()) return;  // the server ended the stream: nothing will take the audio
  // An incomplete last frame is cut off, which keeps the queue a whole number of frames: 5 stereo
  // floats count as 2 frames.
  const std::size_t frames = interleaved.size() / static_cast<std::size_t>(playback.channels);
  const std::size_t samples = frames * static_cast<std::size_t>(playback.channels);
  playback.queued.insert(playback.queued.end(), interleaved.begin(),
                         interleaved.begin() + static_cast<std::ptrdiff_t>(samples));
  playback.writtenFrames += frames;
  // The server may have asked while the queue was empty and need not ask again, so the new audio
  // is offered at once.
  playback.fill();
}

// Sums both places where audio waits: 4800 queued frames at 48 kHz are 100000 microseconds, to
// which the server's latency is added.
std::uint64_t PulseAudioSink::queuedMicros() const {
  std::lock_guard lock(mutex_);
  if (!playback_) return 0;
  PulseConnection::Locked locked(*playback_->server);
  return static_cast<std::uint64_t>(playback_->waitingFrames()) * 1'000'000 /
             static_cast<std::uint64_t>(playback_->sampleRate) +
         playback_->serverLatencyMicros();
}

// Reaches only the sink's own queue; audio already handed over still plays. 20000 microseconds at
// 48 kHz are 960 frames.
void PulseAudioSink::discardOldest(std::uint64_t micros) {
  std::lock_guard lock(mutex_);
  if (!playback_) return;
  PulseConnection::Locked locked(*playback_->server);
  const auto frames = static_cast<std::size_t>(micros * static_cast<std::uint64_t>(playback_->sampleRate) / 1'000'000);
  playback_->dropFrames(std::min(frames, playback_->waitingFrames()));
}

void PulseAudioSink::setVolume(float volume) {
  std::lock_guard lock(mutex_);
  // Values outside 0 to 1 are clamped, and NaN or infinity means full volume.
  volume_ = std::isfinite(volume) ? std::clamp(volume, 0.0f, 1.0f) : 1.0f;
  if (!playback_) return;
  PulseConnection::Locked locked(*playback_->server);
  playback_->gain = volume_;
}

void PulseAudioSink::close() {
  std::lock_guard lock(mutex_);
  closeLocked();
}

void PulseAudioSink::closeLocked() {
  if (!playback_) return;
  {
    // The inner block ends the loop lock before the reset. Playback may hold the last reference to
    // the connection, and tearing that down with its own lock held would hang or leave the lock
    // pointing at a freed object.
    PulseConnection::Locked locked(*playback_->server);
    playback_->disconnect();
  }
  playback_.reset();
}

}  // namespace kelvarin::platform
