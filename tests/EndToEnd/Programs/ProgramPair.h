#pragma once

// The two programs as a user meets them: a host on a private 1280 × 720 desktop showing the test
// pattern, and a controller on a second private desktop of 1642 × 1000 (so that its session window,
// 0.78 of the usable width, shows the stream at about 1:1). Both programs write their logs to files in
// private folders; every wait has a limit; every process is stopped by its PID.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "DesktopEnvironment.h"
#include "ProgramProcess.h"
#include "XDesktop.h"

namespace kelvarin::e2e {

using namespace std::chrono_literals;
using testing::ProgramProcess;
using Stream = ProgramProcess::Stream;

inline constexpr auto kLineLimit = 20s;
inline constexpr int kHostWidth = 1280, kHostHeight = 720;
inline constexpr const char* kWindowTitle = "Kelvarin — ";
// The part of a log line that names a peer: 'vm', "Built-in Display", …
inline constexpr const char* kName = "[^']*";

struct Ports {
  std::uint16_t control = 0, media = 0;
};

// A random six-digit access code.
std::string randomAccessCode();

// What the window shows at each bar's centre, and how far it is from the bars.
struct BarsCheck {
  bool found = false;       // a session window is on the screen
  bool matches = false;     // every bar within the tolerance
  double aspect = 0;        // the window's width ÷ height
  std::string description;  // the colours read, for a failure message
};

class ProgramPair : public ::testing::Test {
 protected:
  ProgramPair();

  // Starts the test pattern full screen on the host's desktop ("bars" with the moving counter strip, or
  // "clock"), optionally as the input probe; waits until it is on the screen.
  void showPattern(const std::string& pattern = "bars", bool probe = false, bool moving = true);
  // Starts a host with the standard arguments (ports 0 unless given) and `extra`; waits for its ports.
  std::unique_ptr<ProgramProcess> startHost(const std::vector<std::string>& extra = {}, Ports ports = {},
                                            const std::filesystem::path& folder = {});
  Ports waitForPorts(ProgramProcess& host);
  // Starts a client of `ports` with the standard arguments; `code` empty: no --access-code.
  // `desktop`: where its window opens (the client's desktop unless given).
  std::unique_ptr<ProgramProcess> startClient(Ports ports, const std::string& code,
                                              const std::vector<std::string>& extra = {},
                                              const std::vector<std::string>& environment = {},
                                              const testing::DesktopEnvironment* desktop = nullptr);
  // Starts a client with exactly these arguments (the standard environment; the client's desktop).
  std::unique_ptr<ProgramProcess> startClientWith(const std::vector<std::string>& arguments,
                                                  const std::vector<std::string>& environment = {},
                                                  const testing::DesktopEnvironment* desktop = nullptr);
  // Starts kelvarin-udp-proxy with `arguments` (after "--listen 127.0.0.1:0"); its port once it listens.
  std::pair<std::unique_ptr<ProgramProcess>, std::uint16_t> startProxy(std::uint16_t to,
                                                                       const std::vector<std::string>& arguments = {});

  // Reads the session window's picture once (on the client's desktop unless another screen is given).
  BarsCheck checkBars(testing::XDesktop* screen = nullptr);
  // Reads it until it shows the bars or the limit passes; the last reading.
  BarsCheck waitForBars(std::chrono::milliseconds limit = 20s, testing::XDesktop* screen = nullptr);
  // Whether the counter strip at the top of the picture changes within the limit.
  bool waitForMovingPicture(std::chrono::milliseconds limit = 10s);

  // Lines the probe printed so far, of the given event kinds ("buttonPress", "keyPress", …).
  std::vector<std::string> probeLines(const std::vector<std::string>& kinds) const;
  // Clicks button 3 at (1, 1) on the host's own desktop and waits until the probe reports it: every event
  // the controller caused before it has then been printed. The index of that line among all the probe's.
  int probeMarker();

  testing::DesktopEnvironment hostDesktop;
  testing::DesktopEnvironment clientDesktop;
  std::unique_ptr<testing::XDesktop> hostScreen;
  std::unique_ptr<testing::XDesktop> clientScreen;
  std::unique_ptr<ProgramProcess> pattern;
  std::string code = randomAccessCode();
};

// What a line of the input probe says: a pointer event's place (root coordinates) and button, a key
// event's keysym (as the probe's application reads it) and the modifier and button state; -1 and empty where
// the line has none.
struct ProbeEvent {
  int x = -1, y = -1, button = -1;
  std::string keysym;
  unsigned state = 0;
};
ProbeEvent parseProbe(const std::string& line);

// Waits for a line matching each pattern in turn (all within `limit`), then checks that they came in
// that order; adds a failure and returns false when not.
bool expectLinesInOrder(ProgramProcess& program, Stream stream, const std::vector<std::string>& patterns,
                        std::chrono::milliseconds limit = 40s);

// The JSON line a proxy printed on its way out (after SIGTERM); empty when none came.
std::string proxyReport(ProgramProcess& proxy);
// The unsigned number at `path` ("toHost.unsealed", "videoFrames") of such a report; -1 when absent.
long long reportNumber(const std::string& report, const std::string& path);

// The lines of a text file (none when it cannot be read).
std::vector<std::string> fileLines(const std::filesystem::path& path);

// "<stream> of <program>" with both its streams, for assertion messages.
std::string logs(const ProgramProcess& program);

}  // namespace kelvarin::e2e
