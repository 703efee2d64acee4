// What the client's status panel says while the picture is not there yet, read from the panel itself as it
// is drawn (KELVARIN_STATUS_TRACE): a notice the host sends around the start of the stream is shown over the
// picture, never as a failed connection, while a stream that cannot start still says why; a relay that
// refuses the connection is named under every retry; a port that takes the connection and closes it before
// a host has said a word is tried again later each time, as a port that refuses it is.

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <thread>

#include "EndToEnd/Programs/ProgramPair.h"
#include "Eventually.h"

// After the test framework: X defines macros (None, Bool) that clash with it.
#include <X11/Xlib.h>
#include <X11/keysym.h>

namespace kelvarin::e2e {
namespace {

class StatusPanelTest : public ProgramPair {
 protected:
  void TearDown() override {
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
  }

  // The client's environment entry that traces its status panel into `trace`.
  std::string traceSetting() const { return "KELVARIN_STATUS_TRACE=" + trace.string(); }
  std::vector<std::string> traced() const { return fileLines(trace); }
  // Waits until the panel has said `line` (with `prefix`, a line that begins with it).
  bool waitForTraced(const std::string& line, std::chrono::milliseconds limit = kLineLimit, bool prefix = false) const {
    return test::eventually(
        [&] {
          const auto lines = traced();
          return std::any_of(lines.begin(), lines.end(),
                             [&](const std::string& l) { return prefix ? l.starts_with(line) : l == line; });
        },
        limit, 50ms);
  }
  std::string tracedText() const {
    std::string text = "status panel:\n";
    for (const auto& line : traced()) text += "  " + line + "\n";
    return text;
  }
  std::size_t tracedContaining(const std::string& part) const {
    const auto lines = traced();
    return static_cast<std::size_t>(
        std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(part) != std::string::npos; }));
  }

  // A TCP socket on a loopback port the system picks, listening with `listens` (a port bound but not listening
  // refuses every connection); its port. No socket when it could not be had.
  struct LoopbackPort {
    int socket = -1;
    std::uint16_t port = 0;
  };
  static LoopbackPort loopbackPort(bool listens) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return {};
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || (listens && ::listen(fd, 8) != 0) ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      ::close(fd);
      return {};
    }
    return {fd, ntohs(address.sin_port)};
  }

  std::filesystem::path folder = [] {
    char pattern[] = "/tmp/kelvarin-e2e-status-XXXXXX";
    return std::filesystem::path(::mkdtemp(pattern));
  }();
  std::filesystem::path trace = folder / "status.trace";
};

TEST_F(StatusPanelTest, ACurtainNoticeAtTheStartIsShownOverThePictureNotAsAFailedConnection) {
  showPattern("bars", false, /*moving=*/false);
  // Another program on the host's desktop holds Ctrl+Alt+Esc, as some desktops do.
  Display* holder = XOpenDisplay(hostDesktop.display().c_str());
  ASSERT_NE(holder, nullptr);
  XGrabKey(holder, XKeysymToKeycode(holder, XK_Escape), ControlMask | Mod1Mask, DefaultRootWindow(holder), True,
           GrabModeAsync, GrabModeAsync);
  XSync(holder, False);

  auto host = startHost({"--privacy-screen"});
  const Ports ports = waitForPorts(*host);
  ASSERT_NE(ports.control, 0);
  // A control path with some latency (400 ms each way): the host raises the curtain as it admits the
  // controller, well before the controller's request for the picture has come back.
  auto [link, linkPort] = startProxy(ports.control, {"--tcp", "--delay-ms", "400"});
  ASSERT_NE(linkPort, 0);
  auto client = startClient({linkPort, ports.media}, code, {}, {traceSetting()});
  EXPECT_TRUE(host->waitForLine(Stream::out, R"(privacy screen: Ctrl\+Alt\+Esc is held by another X client.*)", kLineLimit))
      << logs(*host);
  // The controller hears the notice, and shows the picture (the curtain stays out of it).
  EXPECT_TRUE(client->waitForLine(Stream::err, R"(host reported: 被控端的 Ctrl\+Alt\+Esc 被其他程序占用.*)", kLineLimit))
      << logs(*client);
  const auto bars = waitForBars();
  EXPECT_TRUE(bars.matches) << bars.description << "\n" << logs(*client);
  EXPECT_TRUE(waitForTraced("(no panel)")) << tracedText();
  // At no time did the panel call the connection failed.
  EXPECT_EQ(tracedContaining("连接失败"), 0u) << tracedText();

  EXPECT_EQ(client->stop(), 0) << logs(*client);
  EXPECT_EQ(host->stop(), 0) << logs(*host);
  EXPECT_EQ(link->stop(), 0) << logs(*link);
  XCloseDisplay(holder);
}

TEST_F(StatusPanelTest, AStreamThatCannotStartStillSaysWhyAsAFailedConnection) {
  // The host is told to share a display that does not exist.
  auto host = startHost({"--display", "4242"});
  const Ports ports = waitForPorts(*host);
  ASSERT_NE(ports.control, 0);
  auto client = startClient(ports, code, {}, {traceSetting()});
  const auto failure = host->waitForLine(Stream::err, "failed to start capture/encode: (.+)", kLineLimit);
  ASSERT_TRUE(failure) << logs(*host);
  EXPECT_TRUE(waitForTraced("连接失败 | " + (*failure)[1])) << tracedText() << logs(*client);
  EXPECT_EQ(client->stop(), 0) << logs(*client);
  EXPECT_EQ(host->stop(), 0) << logs(*host);
}

TEST_F(StatusPanelTest, ARelayThatRefusesTheConnectionIsNamedUnderEachRetry) {
  // A loopback port that is bound but never listens: every connection to it is refused.
  const LoopbackPort closed = loopbackPort(/*listens*/ false);
  ASSERT_GE(closed.socket, 0);
  const std::string relay = "tls://127.0.0.1:" + std::to_string(closed.port);

  auto client = startClient({}, code, {"--relay", relay, "--device-id", "123-456-789"}, {traceSetting()});
  // Each wait says why the attempt before it failed, in the relay client's words, and the attempts count
  // one by one.
  const std::string reason = " | 无法连接中继服务器：Connection refused";
  EXPECT_TRUE(waitForTraced("连接失败，第 1 次自动重连（2s）…" + reason)) << tracedText() << logs(*client);
  EXPECT_TRUE(waitForTraced("连接失败，第 2 次自动重连（4s）…" + reason)) << tracedText() << logs(*client);
  // The relay connection's closing after its failure is no new reason, and no attempt of its own.
  EXPECT_EQ(tracedContaining("连接已关闭"), 0u) << tracedText();

  EXPECT_EQ(client->stop(), 0) << logs(*client);
  ::close(closed.socket);
}

TEST_F(StatusPanelTest, APortThatTakesTheConnectionAndClosesItAtOnceIsTriedAgainLaterEachTime) {
  // Something on the host's port that takes every connection and closes it at once, before any greeting.
  const LoopbackPort listener = loopbackPort(/*listens*/ true);
  ASSERT_GE(listener.socket, 0);
  std::atomic<int> taken{0};
  std::thread closer([&] {
    for (int connection; (connection = ::accept(listener.socket, nullptr, nullptr)) >= 0;) {
      ++taken;
      ::close(connection);
    }
  });

  // No media ever flows: any media port will do.
  auto client = startClient({listener.port, static_cast<std::uint16_t>(listener.port + 1)}, code, {}, {traceSetting()});
  // Each attempt got through to nothing that spoke: the waits grow as for a refused connection, and the
  // attempts count on (each under the reason the connection ended with: closed, or reset).
  for (const char* wait : {"连接失败，第 1 次自动重连（2s）… | ", "连接失败，第 2 次自动重连（4s）… | ",
                           "连接失败，第 3 次自动重连（8s）… | "}) {
    EXPECT_TRUE(waitForTraced(wait, kLineLimit, true)) << wait << "\n" << tracedText() << logs(*client);
  }
  std::printf("connections taken and closed: %d; the panel said:\n%s", taken.load(), tracedText().c_str());

  EXPECT_EQ(client->stop(), 0) << logs(*client);
  ::shutdown(listener.socket, SHUT_RDWR);
  closer.join();
  ::close(listener.socket);
}

}  // namespace
}  // namespace kelvarin::e2e
