#pragma once

// The host program as a process under test: its standard output and standard error go to files the
// test reads line by line; it is signalled and reaped by its PID, and its exit status checked. When it
// goes, a line of its output that names another system's things fails the test.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "DesktopEnvironment.h"

namespace kelvarin::test {

class HostProgram {
 public:
  enum class Stream { out, err };

  // Starts `path` with `arguments` and the caller's environment, where DISPLAY, HOME and the XDG folders
  // are replaced: DISPLAY by `display` (left out when empty), the others by a private folder; the
  // NAME=value entries of `extraEnvironment` are added, each in place of any entry of the same name.
  HostProgram(const std::string& path, const std::vector<std::string>& arguments, const std::string& display,
              const std::vector<std::string>& extraEnvironment = {});
  ~HostProgram();
  HostProgram(const HostProgram&) = delete;
  HostProgram& operator=(const HostProgram&) = delete;

  pid_t pid() const { return pid_; }
  const std::filesystem::path& home() const { return folder_; }

  // The first line of the stream that matches `pattern` (whole line, the log's time stamp and level
  // removed): the line and its groups; none when the limit passes or the process ended without one.
  using Match = std::vector<std::string>;
  std::optional<Match> waitForLine(Stream stream, const std::string& pattern, std::chrono::milliseconds limit);
  // Everything the stream holds so far.
  std::string text(Stream stream) const;
  // How many lines of the stream from its byte `from` on match `pattern` (as waitForLine matches) now.
  std::size_t countLines(Stream stream, const std::string& pattern, std::size_t from = 0) const;

  void signal(int number) const;
  // The exit status, or 128 + the signal that ended it; none when still running at the limit.
  std::optional<int> waitForExit(std::chrono::milliseconds limit);

 private:
  std::filesystem::path folder_;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// How long the process tests wait for one line or one exit.
inline constexpr std::chrono::seconds kHostLineLimit{30};
// The test desktop's size: the host streams it whole.
inline constexpr int kWidth = 1280, kHeight = 720;

// A headless host on loopback with ports of its own choosing, the given access code, no audio and 30 fps,
// followed by `extra`.
std::vector<std::string> headlessHostArguments(const std::string& accessCode, std::vector<std::string> extra = {});

// The ports the host bound, from its "listening on" line; zeros (with a failure recorded) when the line
// does not come within kHostLineLimit.
struct HostPorts {
  std::uint16_t control = 0;
  std::uint16_t media = 0;
};
HostPorts waitForPorts(HostProgram& host);
// The nine-digit code the relay registered the host under, from its "RELAY DEVICE ID" line; empty (with a failure
// recorded) when the line does not come within kHostLineLimit.
std::string waitForRelayDeviceID(HostProgram& host);

// The test pattern as an input probe over the whole test desktop, holding the keyboard focus and printing a
// line for every key, button and motion event it reads; ready when returned.
kelvarin::testing::ChildProcess startInputProbe(const kelvarin::testing::DesktopEnvironment& desktop);

// The pointer's place on an X display's root window; none when the display cannot be reached.
std::optional<std::pair<int, int>> pointerPosition(const std::string& display);
// What an X display holds down now: its pointer buttons (1 the left one) and the keycodes of its keys.
struct HeldDown {
  std::vector<int> buttons;
  std::vector<unsigned> keys;
  bool empty() const { return buttons.empty() && keys.empty(); }
};
// None when the display cannot be reached.
std::optional<HeldDown> heldDown(const std::string& display);

// The BT.709 video-range luma of the top-left `width` × `height` of an X display's screen, row by row,
// as real numbers; none when the display cannot be read.
std::optional<std::vector<double>> screenLuma(const std::string& display, int width, int height);

}  // namespace kelvarin::test
