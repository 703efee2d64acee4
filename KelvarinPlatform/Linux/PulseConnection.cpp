/*
 * Owns a PulseAudio context with its event thread and turns the asynchronous API into blocking
 * steps. A caller locks the loop, starts a request and waits; callbacks on the event thread signal
 * the loop, and the waiter then checks its own condition again. Each wait has a time limit, and
 * failures are thrown as Error. Teardown has a fixed order, because the thread needs the lock to
 * finish.
 */
#include "KelvarinPlatform/Linux/PulseConnection.h"

#include <cstdint>

namespace kelvarin::platform {

namespace {

struct Deadline {
  pa_threaded_mainloop* loop;
  bool passed = false;
};

// Runs on the event thread. The signal is needed as well as the flag, or a waiter would sleep on
// past its limit.
void deadlinePassed(pa_mainloop_api*, pa_time_event*, const struct timeval*, void* userdata) {
  auto* deadline = static_cast<Deadline*>(userdata);
  deadline->passed = true;
  pa_threaded_mainloop_signal(deadline->loop, 0);
}

}  // namespace

PulseConnection::PulseConnection(const std::string& server, const std::string& applicationName) {
  loop_ = pa_threaded_mainloop_new();
  if (!loop_) throw Error("pa_threaded_mainloop_new failed");
  context_ = pa_context_new(api(), applicationName.c_str());
  if (!context_) fail("pa_context_new failed");
  pa_context_set_state_callback(context_, &PulseConnection::contextStateChanged, this);
  // The flag keeps libpulse from starting a server of its own when none is running.
  if (pa_context_connect(context_, server.empty() ? nullptr : server.c_str(), PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
    fail("pa_context_connect failed: " + errorText());
  }
  // Until here no second thread exists, so the setup above needs no lock.
  if (pa_threaded_mainloop_start(loop_) < 0) fail("pa_threaded_mainloop_start failed");
  try {
    Locked locked(*this);
    await("pa_context_connect", [this] {
      const pa_context_state_t state = pa_context_get_state(context_);
      return state == PA_CONTEXT_READY ? Progress::ready : PA_CONTEXT_IS_GOOD(state) ? Progress::waiting : Progress::failed;
    });
  } catch (const Error&) {
    // The destructor does not run after a throwing constructor. The lock taken inside the try
    // block is already released here, as teardown needs.
    teardown();
    throw;
  }
}

PulseConnection::~PulseConnection() { teardown(); }

std::shared_ptr<PulseConnection> PulseConnection::reuseOrConnect(std::shared_ptr<PulseConnection> current,
                                                                 const std::string& server,
                                                                 const std::string& applicationName) {
  if (current) {
    Locked locked(*current);
    if (current->isConnected()) return current;
  }
  // Outside the lock's scope, since dropping the last reference stops the loop.
  current.reset();
  return std::make_shared<PulseConnection>(server, applicationName);
}

void PulseConnection::fail(const std::string& text) {
  teardown();
  throw Error(text);
}

void PulseConnection::teardown() {
  if (!loop_) return;
  pa_threaded_mainloop_lock(loop_);
  if (context_) {
    // Disconnecting changes the context's state; without this a deliberate end would be reported
    // as a failure.
    pa_context_set_state_callback(context_, nullptr, nullptr);
    pa_context_disconnect(context_);
    pa_context_unref(context_);
    context_ = nullptr;
  }
  // Stopping joins the event thread, which needs the lock to finish, so it must be free by now.
  // For the same reason this must not run on that thread.
  pa_threaded_mainloop_unlock(loop_);
  pa_threaded_mainloop_stop(loop_);
  pa_threaded_mainloop_free(loop_);
  loop_ = nullptr;
}

bool PulseConnection::isConnected() const { return context_ && pa_context_get_state(context_) == PA_CONTEXT_READY; }

std::string PulseConnection::errorText() const { return pa_strerror(pa_context_errno(context_)); }

void PulseConnection::setFailureHandler(std::function<void()> handler) {
  Locked locked(*this);
  onFailure_ = std::move(handler);
}

void PulseConnection::contextStateChanged(pa_context* context, void* userdata) {
  auto* self = static_cast<PulseConnection*>(userdata);
  // The flag limits the handler to one call per connection. It runs on the event thread with the
  // loop locked.
  if (!PA_CONTEXT_IS_GOOD(pa_context_get_state(context)) && !self->failureReported_) {
    self->failureReported_ = true;
    if (self->onFailure_) self->onFailure_();
  }
  self->signal();
}

// The loop must be locked by the caller. Only the wait releases the lock, so no signal is lost
// between the check and the sleep. Progress is tested before the deadline: a step that finishes
// just as time runs out still succeeds.
void PulseConnection::await(const char* step, const std::function<Progress()>& progress,
                            std::chrono::milliseconds limit) {
  Deadline deadline{loop_};
  const auto micros = static_cast<pa_usec_t>(std::chrono::duration_cast<std::chrono::microseconds>(limit).count());
  pa_time_event* timer = pa_context_rttime_new(context_, pa_rtclock_now() + micros, &deadlinePassed, &deadline);
  // The timer points at the deadline on this stack, so it is freed on every way out, exceptions
  // included.
  struct FreeTimer {
    pa_mainloop_api* api;
    pa_time_event* timer;
    ~FreeTimer() {
      if (timer) api->time_free(timer);
    }
  } freeTimer{api(), timer};
  for (;;) {
    const Progress now = progress();
    if (now == Progress::ready) return;
    if (now == Progress::failed) throw Error(std::string(step) + " failed: " + errorText());
    if (deadline.passed) throw Error(std::string(step) + " failed: timed out");
    pa_threaded_mainloop_wait(loop_);
  }
}

void PulseConnection::awaitOperation(const char* step, pa_operation* operation, std::chrono::milliseconds limit) {
  if (!operation) throw Error(std::string(step) + " failed: " + errorText());
  struct Release {
    pa_operation* operation;
    ~Release() {
      // A wait that gave up must not leave the operation's callback pointing at the caller's stack.
      if (pa_operation_get_state(operation) == PA_OPERATION_RUNNING) pa_operation_cancel(operation);
      pa_operation_unref(operation);
    }
  } release{operation};
  await(
      step,
      [&] {
        // Done is tested first, so an answer that has arrived counts even if the connection broke
        // right after it.
        if (pa_operation_get_state(operation) == PA_OPERATION_DONE) return Progress::ready;
        if (pa_operation_get_state(operation) == PA_OPERATION_CANCELLED || !isConnected()) return Progress::failed;
        return Progress::waiting;
      },
      limit);
}

PulseFloatFormat PulseFloatFormat::make(int sampleRate, int channels) {
  PulseFloatFormat format;
  // The channel count is checked before it is narrowed to 8 bits, where 258 would turn into 2.
  if (sampleRate <= 0 || channels <= 0 || channels > static_cast<int>(PA_CHANNELS_MAX)) {
    throw PulseConnection::Error("pa_stream_new failed: invalid sample format");
  }
  format.spec = {PA_SAMPLE_FLOAT32NE, static_cast<std::uint32_t>(sampleRate), static_cast<std::uint8_t>(channels)};
  if (!pa_sample_spec_valid(&format.spec)) throw PulseConnection::Error("pa_stream_new failed: invalid sample format");
  if (!pa_channel_map_init_auto(&format.map, format.spec.channels, PA_CHANNEL_MAP_DEFAULT)) {
    throw PulseConnection::Error("pa_stream_new failed: no channel map for " + std::to_string(channels) + " channels");
  }
  return format;
}

}  // namespace kelvarin::platform
