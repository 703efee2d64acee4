// kelvarin-host as a whole program on a private X desktop: start-up lines, admission of a scripted
// controller whose input moves the desktop's pointer, the termination signals, and the exit statuses.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "DesktopEnvironment.h"
#include "DesktopWaits.h"
#include "Host/ScriptedController.h"
#include "HostProcess/HostProgram.h"
#include "BuildPaths.h"
#include "StandInProgram.h"

namespace kelvarin::test {
namespace {

using Stream = HostProgram::Stream;
using Kind = ControlKind;
// Handed to the host as its access code, sent by the scripted controller, and expected in the
// start-up line, so the three must stay the same.
constexpr const char* kProgramCode = "314159";

// Waits for the three start-up lines; the ports the host bound.
HostPorts expectStartUp(HostProgram& host) {
  // Each wait searches the output from its beginning, so these checks prove that the lines appear
  // but not in which order. A missing line is recorded as a failure and the function carries on;
  // callers then stop on a zero control port.
  const auto banner = host.waitForLine(
      Stream::out, R"(Kelvarin host v7\.1\.0 starting \(codecs: [a-z0-9,]+, color: yuv420, range: sdr8, mac: .+\))",
      kHostLineLimit);
  EXPECT_TRUE(banner) << host.text(Stream::out) << host.text(Stream::err);
  const HostPorts ports = waitForPorts(host);
  EXPECT_TRUE(host.waitForLine(Stream::out, std::string("ACCESS CODE: ") + kProgramCode + R"(  \(share this with your controller\))",
                               kHostLineLimit));
  return ports;
}

class HostProgramTest : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture for each test, so no two tests share a desktop. It outlives
  // the hosts, which are locals of the test bodies and are destroyed first.
  kelvarin::testing::DesktopEnvironment desktop{kelvarin::testing::DesktopEnvironment::Options{.width = 1280, .height = 720}};
};

// Each turn runs one host through its whole life: start-up, admission of a controller, one pointer
// move, a signal, the closing notice and the exit. The desktop is shared by the three turns, the
// host is not.
TEST_F(HostProgramTest, AdmitsTheControllerInjectsItsInputAndEndsCleanlyOnEachSignal) {
  const struct {
    int number;
    // False drops "--headless" from the arguments, so the SIGHUP turn also covers a host started
    // without that flag.
    bool headlessFlag;
  } signals[] = {{SIGTERM, true}, {SIGINT, true}, {SIGHUP, false}};
  for (const auto& s : signals) {
    SCOPED_TRACE("signal " + std::to_string(s.number));
    auto arguments = headlessHostArguments(kProgramCode);
    // "--headless" is the first element that headlessHostArguments puts in the list.
    if (!s.headlessFlag) arguments.erase(arguments.begin());
    HostProgram host(KELVARIN_HOST_PROGRAM, arguments, desktop.display());
    const HostPorts ports = expectStartUp(host);
    ASSERT_NE(ports.control, 0);

    ScriptedController controller(ports.control, {.accessCode = kProgramCode, .deviceName = "Process Test"});
    const auto result = controller.waitFor(Kind::authResult);
    // Stops here when no answer came, since the next line reads through `result`.
    ASSERT_TRUE(result);
    ASSERT_TRUE(result->get<Kind::authResult>().accepted);
    // The controller's own port differs from run to run, so the pattern accepts whatever digits
    // stand there.
    EXPECT_TRUE(host.waitForLine(Stream::out, R"(direct controller connected from 127\.0\.0\.1:\d+ \(primaryUDP=true\))",
                                 kHostLineLimit));
    EXPECT_TRUE(host.waitForLine(Stream::out, R"(E2EE established with 'Process Test' \(access=fullControl, viewers=1\) from .+)",
                                 kHostLineLimit));

    // Full control reaches the desktop: the middle of the picture is the middle of the 1280 × 720 screen.
    const double x = s.number == SIGTERM ? 0.5 : 0.25;
    // Positions are sent as fractions of the picture, not as pixels.
    controller.send(ControlMessage::input({.kind = InputEvent::Kind::mouseMove, .x = x, .y = 0.5}));
    // On the 1280 × 720 screen, x = 0.5 gives column 640 and x = 0.25 gives column 320; y = 0.5
    // gives row 360 in both cases.
    const std::pair<int, int> expected{static_cast<int>(1280 * x), 360};
    // The move passes through the connection and the host before it reaches the X server, so the
    // pointer is polled instead of read once.
    EXPECT_TRUE(eventually([&] { return pointerPosition(desktop.display()) == expected; }, hostWait));

    host.signal(s.number);
    // The controller is still connected when the signal goes out, which is what lets it receive
    // the notice.
    const auto notice = controller.waitFor(Kind::sessionClosed);
    ASSERT_TRUE(notice);
    EXPECT_EQ(notice->get<Kind::sessionClosed>().reason, "对方电脑上的 Kelvarin 正在重启");
    EXPECT_TRUE(notice->get<Kind::sessionClosed>().reconnect);
    // Zero shows that the host handled the signal and left by itself. Had the signal killed it,
    // waitForExit would give 143 for SIGTERM, 130 for SIGINT or 129 for SIGHUP.
    EXPECT_EQ(host.waitForExit(kHostLineLimit), 0);
    // The process has ended, so its output is complete and a limit of zero is enough. For SIGTERM
    // the line reads "signal 15".
    EXPECT_TRUE(host.waitForLine(Stream::out,
                                 "shutting down \\(signal " + std::to_string(s.number) + "\\); restoring display state",
                                 std::chrono::seconds(0)))
        << host.text(Stream::out);
  }
}

// The first host takes a port the system picked, and the second is told to use that same one. Its
// media port stays 0, so the control port is the one the two compete for.
TEST_F(HostProgramTest, ASecondHostOnTheSameControlPortEndsWithStatusThree) {
  HostProgram first(KELVARIN_HOST_PROGRAM, headlessHostArguments(kProgramCode), desktop.display());
  const HostPorts ports = expectStartUp(first);
  ASSERT_NE(ports.control, 0);

  auto arguments = headlessHostArguments(kProgramCode);
  arguments[4] = std::to_string(ports.control);  // --control-port
  HostProgram second(KELVARIN_HOST_PROGRAM, arguments, desktop.display());
  // Waiting for the exit first means the two line checks below look at finished output.
  EXPECT_EQ(second.waitForExit(kHostLineLimit), 3) << second.text(Stream::out) << second.text(Stream::err);
  EXPECT_TRUE(second.waitForLine(Stream::err,
                                 "control port " + std::to_string(ports.control) +
                                     R"( unavailable \(.+\); is another kelvarin-host running\? exiting)",
                                 std::chrono::seconds(0)))
      << second.text(Stream::err);
  EXPECT_TRUE(second.waitForLine(Stream::out, R"(shutting down \(control port unavailable\); restoring display state)",
                                 std::chrono::seconds(0)));
  // The first host is unaffected.
  EXPECT_EQ(first.waitForExit(std::chrono::milliseconds(0)), std::nullopt);
}

TEST_F(HostProgramTest, APortAnotherProgramHoldsEndsTheHostWithStatusThree) {
  // Held by sockets of this test; whichever of the two listeners cannot have its port ends the host the
  // same way, after putting the desktop back.
  const struct {
    // The socket type has to fit the listener: a stream socket occupies a TCP port and a datagram
    // socket a UDP port, and neither blocks the same number in the other protocol.
    int type;
    const char* option;
    const char* listener;
    const char* protocol;
  } cases[] = {{SOCK_STREAM, "--control-port", "control", "tcp"}, {SOCK_DGRAM, "--media-port", "media", "udp"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.protocol);
    // Stays open until the host has exited and its output is checked; closing it sooner would free
    // the port and let the host start.
    const int held = ::socket(AF_INET, c.type, 0);
    ASSERT_GE(held, 0);
    // The port is left at zero, so bind picks a free one and the test cannot collide with
    // something already running.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(held, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    if (c.type == SOCK_STREAM) {
      // Datagram sockets do not support listen, so the UDP case skips it.
      ASSERT_EQ(::listen(held, 1), 0);
    }
    socklen_t length = sizeof address;
    // Reads back the port that bind chose; it is stored in network byte order, hence the ntohs
    // below.
    ASSERT_EQ(::getsockname(held, reinterpret_cast<sockaddr*>(&address), &length), 0);
    const std::string port = std::to_string(ntohs(address.sin_port));

    auto arguments = headlessHostArguments(kProgramCode);
    // Finds the option by name and then overwrites the element after it, which is its value. The
    // assertion keeps that write inside the list.
    const auto option = std::find(arguments.begin(), arguments.end(), c.option);
    ASSERT_NE(option, arguments.end());
    *(option + 1) = port;
    HostProgram host(KELVARIN_HOST_PROGRAM, arguments, desktop.display());
    EXPECT_EQ(host.waitForExit(kHostLineLimit), 3) << host.text(Stream::out) << host.text(Stream::err);
    EXPECT_TRUE(host.waitForLine(Stream::err,
                                 std::string(c.listener) + " port " + port + " unavailable \\(cannot bind " + c.protocol +
                                     " 127\\.0\\.0\\.1:" + port + ": .+\\); is another kelvarin-host running\\? exiting",
                                 std::chrono::seconds(0)))
        << host.text(Stream::err);
    EXPECT_TRUE(host.waitForLine(Stream::out,
                                 "shutting down \\(" + std::string(c.listener) + " port unavailable\\); restoring display state",
                                 std::chrono::seconds(0)))
        << host.text(Stream::out);
    ::close(held);
  }
}

// A child that inherited a listening socket would keep the port occupied after the host is gone.
// The test looks at this twice: at the descriptors the app was given, and at whether a second host
// can bind the same ports while the app lives.
TEST_F(HostProgramTest, AProgramLaunchedThroughTheHostKeepsNoneOfItsPortsFromTheNextHost) {
  // An installed app that stays running after the host that launched it has gone.
  const kelvarin::testing::TemporaryFolder data;
  // Desktop entries are looked up in the "applications" folder of each XDG data folder.
  std::filesystem::create_directories(data.path() / "applications");
  kelvarin::testing::StandInProgram app(data.path(), "stand-in-app");
  // The stream is a temporary, closed at the end of this statement, so the entry is fully written
  // before the host starts. Its file name without ".desktop" is the ID the controller launches
  // below.
  std::ofstream(data.path() / "applications" / "kelvarin-stand-in.desktop")
      << "[Desktop Entry]\nType=Application\nName=Stand-in\nExec=" << app.path().string() << "\n";
  // The test's folder comes before the system's, and the entry replaces whatever XDG_DATA_DIRS the
  // test itself was run with.
  const std::vector<std::string> environment{"XDG_DATA_DIRS=" + data.path().string() + ":/usr/share"};

  // Held by pointer so that this host can be destroyed in the middle of the test, before the
  // second one starts.
  auto first = std::make_unique<HostProgram>(KELVARIN_HOST_PROGRAM, headlessHostArguments(kProgramCode),
                                             desktop.display(), environment);
  const HostPorts ports = expectStartUp(*first);
  ASSERT_NE(ports.control, 0);
  {
    ScriptedController controller(ports.control, {.accessCode = kProgramCode, .deviceName = "Launcher"});
    const auto result = controller.waitFor(Kind::authResult);
    ASSERT_TRUE(result && result->get<Kind::authResult>().accepted);
    controller.send(ControlMessage::appAction({.action = AppAction::launch, .appID = Text("kelvarin-stand-in")}));
    // Waits inside the block because leaving it destroys the controller, and the launch has to be
    // seen through first.
    ASSERT_TRUE(app.waitUntilRunning(kHostLineLimit)) << first->text(Stream::out);
  }
  EXPECT_EQ(app.describeBeyondStandardStreams(), "") << "descriptors the launched program was given";

  // The host stops as a user or a login unit restarts it, and the next one starts on the same ports at
  // once, while the app still runs.
  first->signal(SIGTERM);
  // The first host must be gone before the second starts, or it would hold the ports itself and
  // the result would say nothing about the app.
  ASSERT_EQ(first->waitForExit(kHostLineLimit), 0);
  first.reset();
  // The default port 0 would let the second host bind anywhere and pass without proving anything,
  // so both ports are set to the earlier ones.
  auto arguments = headlessHostArguments(kProgramCode);
  *(std::find(arguments.begin(), arguments.end(), "--control-port") + 1) = std::to_string(ports.control);
  *(std::find(arguments.begin(), arguments.end(), "--media-port") + 1) = std::to_string(ports.media);
  HostProgram second(KELVARIN_HOST_PROGRAM, arguments, desktop.display(), environment);
  const HostPorts again = waitForPorts(second);
  EXPECT_EQ(again.control, ports.control) << second.text(Stream::err);
  EXPECT_EQ(again.media, ports.media);
  // A limit of zero is a single look: the second host must still be running after it announced its
  // ports.
  EXPECT_EQ(second.waitForExit(std::chrono::milliseconds(0)), std::nullopt) << second.text(Stream::err);
}

// headlessHostArguments appends its extra entries at the end, so "--render-ui-preview" is the last
// argument and no value follows it.
TEST_F(HostProgramTest, AOneShotModeWithoutItsFolderEndsWithAnErrorInsteadOfStartingAHost) {
  // On a desktop, where a host could start: a missing value is a mistake, said and ended on.
  HostProgram host(KELVARIN_HOST_PROGRAM, headlessHostArguments(kProgramCode, {"--render-ui-preview"}),
                   desktop.display());
  EXPECT_EQ(host.waitForExit(kHostLineLimit), 1) << host.text(Stream::out);
  EXPECT_TRUE(host.waitForLine(Stream::err, "kelvarin-host: --render-ui-preview needs a folder", std::chrono::seconds(0)))
      << host.text(Stream::err);
  // A plain search of the whole text finds the words anywhere in a line, where waitForLine would
  // need a pattern for the complete line.
  EXPECT_EQ(host.text(Stream::out).find("listening on"), std::string::npos) << host.text(Stream::out);
  EXPECT_EQ(host.text(Stream::out).find("ACCESS CODE"), std::string::npos) << host.text(Stream::out);
}

// Uses no fixture, so no private desktop is started for these tests.
TEST(HostProgramWithoutDesktopTest, WithoutAnXDisplayTheHostSaysSoAndExits) {
  // Headless or not: there is no screen to share either way. An unreachable display is no display.
  const struct {
    bool headless;
    // An empty string leaves DISPLAY out of the host's environment altogether, while ":98765" sets
    // it to a display that cannot be reached.
    std::string display;
  } cases[] = {{true, ""}, {false, ""}, {true, ":98765"}};
  for (const auto& c : cases) {
    SCOPED_TRACE("display '" + c.display + "'" + (c.headless ? " headless" : ""));
    auto arguments = headlessHostArguments(kProgramCode);
    if (!c.headless) arguments.erase(arguments.begin());
    HostProgram host(KELVARIN_HOST_PROGRAM, arguments, c.display);
    // Status 1 tells this failure apart from an occupied port, which ends the host with 3.
    EXPECT_EQ(host.waitForExit(kHostLineLimit), 1);
    EXPECT_TRUE(host.waitForLine(Stream::err, "no X display: set DISPLAY, or run under a desktop session",
                                 std::chrono::seconds(0)))
        << host.text(Stream::err);
    EXPECT_EQ(host.text(Stream::out).find("listening on"), std::string::npos);
    EXPECT_EQ(host.text(Stream::out).find("Screen Recording"), std::string::npos) << host.text(Stream::out);
  }
}

// Every case is a run that must end by itself, with its status, its output stream and one complete
// line of that stream checked afterwards.
TEST(HostProgramWithoutDesktopTest, OneShotModesEndAtOnce) {
  // The service manager and the system unit folder are stand-ins: nothing here touches the machine.
  char pattern[] = "/tmp/kelvarin-system-units-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const std::string units = pattern;
  // /bin/true succeeds and /bin/false fails whatever arguments they get, so the outcome of both
  // tools is fixed.
  const std::vector<std::string> standIns{"KELVARIN_SYSTEM_UNIT_DIR=" + units, "KELVARIN_SYSTEMCTL=/bin/true",
                                          "KELVARIN_PRIVILEGE_TOOL=/bin/false"};
  const struct {
    std::vector<std::string> arguments;
    int status;
    Stream stream;
    // Used as a regular expression, which is why dots and brackets are escaped and "\\w+" stands
    // for the random end of the host's private folder.
    std::string line;
  } cases[] = {
      {{"--install-agent", "--uninstall-agent"}, 0, Stream::out,
       "Installed systemd user unit at /tmp/kelvarin-host-program-\\w+/\\.config/systemd/user/kelvarin-host\\.service"},
      {{"--uninstall-daemon"}, 0, Stream::out,
       "Removed pre-login systemd unit at " + units + "/kelvarin-host-daemon\\.service"},
      // No display is reachable before login: the pre-login service is refused, not installed to fail.
      {{"--install-daemon"}, 1, Stream::err,
       "Failed to install the pre-login systemd unit: no display can be reached before login on this system, .*"},
      {{"--install-agent", "-h"}, 0, Stream::out, "USAGE: kelvarin-host \\[options\\]"},
      // Without an X server there is no display to add a phone screen to.
      {{"--device-screen-selftest"}, 1, Stream::out, "create failed: 这台电脑不支持虚拟显示器"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    HostProgram host(KELVARIN_HOST_PROGRAM, c.arguments, "", standIns);
    EXPECT_EQ(host.waitForExit(kHostLineLimit), c.status);
    EXPECT_TRUE(host.waitForLine(c.stream, c.line, std::chrono::seconds(0))) << host.text(c.stream);
    // Holds after every case: the uninstall leaves no unit behind, and the refused install must
    // not have written one before it failed.
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(units) / "kelvarin-host-daemon.service"));
    // With both flags given, installing wins: the line reports an installed unit and the file is
    // there.
    if (c.arguments == std::vector<std::string>{"--install-agent", "--uninstall-agent"}) {
      // Has to be checked while `host` is alive, because its destructor deletes the home folder
      // with the unit in it.
      EXPECT_TRUE(std::filesystem::exists(host.home() / ".config/systemd/user/kelvarin-host.service"));
    }
  }
  // The unit folder belongs to the test and is shared by all cases, so it goes after the last one;
  // a HostProgram removes just its own folder.
  std::filesystem::remove_all(units);
}

}  // namespace
}  // namespace kelvarin::test
