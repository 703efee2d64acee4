#pragma once

#include <pulse/pulseaudio.h>

#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

namespace kelvarin::platform {

// One connection to a PulseAudio server (or PipeWire's PulseAudio service) with its own event thread: a
// threaded main loop and a context. Streams and operations made on `context()` call back on that thread
// with the loop locked; everyone else takes the lock with `Locked`.
class PulseConnection {
 public:
  // How long connecting, and each operation waited for, may take.
  static constexpr std::chrono::milliseconds defaultLimit{5000};

  // A failed step: "pa_context_connect failed: Connection refused".
  class Error : public std::runtime_error {
   public:
    using std::runtime_error::runtime_error;
  };

  // `server` is a server string ("unix:/run/user/1000/pulse/native"); empty means the user's own server
  // (PULSE_SERVER, then the session's). A server is never spawned. Throws Error.
  PulseConnection(const std::string& server, const std::string& applicationName);
  ~PulseConnection();
  PulseConnection(const PulseConnection&) = delete;
  PulseConnection& operator=(const PulseConnection&) = delete;

  // `current` when it is still connected, else a new connection. Throws Error.
  static std::shared_ptr<PulseConnection> reuseOrConnect(std::shared_ptr<PulseConnection> current,
                                                         const std::string& server, const std::string& applicationName);

  pa_threaded_mainloop* loop() const { return loop_; }
  pa_context* context() const { return context_; }
  pa_mainloop_api* api() const { return pa_threaded_mainloop_get_api(loop_); }

  // Holds the loop's lock for its scope. Never on the loop's own thread.
  class Locked {
   public:
    explicit Locked(const PulseConnection& connection) : loop_(connection.loop_) { pa_threaded_mainloop_lock(loop_); }
    ~Locked() { pa_threaded_mainloop_unlock(loop_); }
    Locked(const Locked&) = delete;
    Locked& operator=(const Locked&) = delete;

   private:
    pa_threaded_mainloop* loop_;
  };

  // Whether the context is still connected. With the loop locked (or from its thread).
  bool isConnected() const;
  // The context's last error as text. With the loop locked.
  std::string errorText() const;
  // Set before anything can fail; called on the loop's thread when the connection breaks.
  void setFailureHandler(std::function<void()> handler);

  enum class Progress { waiting, ready, failed };
  // With the loop locked: waits for callbacks until `progress` says ready. A failure, a broken connection or
  // the time limit ends it with Error("<step> failed: <reason>").
  void await(const char* step, const std::function<Progress()>& progress, std::chrono::milliseconds limit = defaultLimit);
  // With the loop locked: waits until `operation` completed (its callback wakes the loop with `signal`), then
  // releases it. A null operation fails at once with the context's error.
  void awaitOperation(const char* step, pa_operation* operation, std::chrono::milliseconds limit = defaultLimit);
  // Wakes whoever waits in `await`. From callbacks on the loop's thread.
  void signal() const { pa_threaded_mainloop_signal(loop_, 0); }

 private:
  [[noreturn]] void fail(const std::string& text);
  void teardown();
  static void contextStateChanged(pa_context* context, void* userdata);

  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
  std::function<void()> onFailure_;
  bool failureReported_ = false;
};

// A stream format of interleaved 32-bit float with its default channel map.
struct PulseFloatFormat {
  pa_sample_spec spec{};
  pa_channel_map map{};
  // The format for this rate and channel count; throws PulseConnection::Error("pa_stream_new failed: …") when
  // the server could not take it.
  static PulseFloatFormat make(int sampleRate, int channels);
};

}  // namespace kelvarin::platform
