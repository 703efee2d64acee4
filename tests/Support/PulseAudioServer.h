#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "DesktopEnvironment.h"

namespace kelvarin::testing {

// A private PulseAudio server for one test: runtime, state and home folders in a fresh temporary folder, no
// configuration from the system or the user, one null sink as the only (so default) output, and a socket that
// only this test knows, so tests may run in parallel. PULSE_SERVER points at it while the object lives. The
// constructor throws std::runtime_error with the server's log when it cannot start: a test that needs it must
// fail, not skip.
class PulseAudioServer {
 public:
  PulseAudioServer();
  ~PulseAudioServer();
  PulseAudioServer(const PulseAudioServer&) = delete;
  PulseAudioServer& operator=(const PulseAudioServer&) = delete;

  // "unix:<folder>/native"
  const std::string& server() const { return server_; }
  // The null sink's name; its monitor is the default monitor.
  static constexpr const char* sinkName = "kelvarin_null";
  // NAME=value settings that point a child process at this server.
  std::vector<std::string> environment() const;
  // Ends the server now, as a crash or a logout would.
  void kill();

  // Loads a module (as `pactl load-module` would) and returns its index; throws std::runtime_error.
  std::uint32_t loadModule(const std::string& name, const std::string& arguments);
  // Names of the loaded modules, the sinks and the sources, in the server's order.
  std::vector<std::string> modules() const;
  std::vector<std::string> sinks() const;
  std::vector<std::string> sources() const;
  // Names of the open playback streams (sink inputs) and recording streams (source outputs).
  std::vector<std::string> playbackStreams() const;
  std::vector<std::string> recordStreams() const;

 private:
  std::string folder_;
  std::string server_;
  ChildProcess daemon_;
  std::optional<std::string> previousServer_;
};

}  // namespace kelvarin::testing
