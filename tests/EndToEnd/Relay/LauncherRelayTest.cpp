// kelvarin-client started without a target reaches a host program registered at the test relay from its
// launcher, as a user would: the nine digits of the device code typed into the field, Return, the access
// code typed into the prompt, Return. The code is kept in the desktop's Secret Service (a private
// gnome-keyring) only once the host accepted it; a refused code leaves nothing behind, and a kept one the host
// refuses as wrong is forgotten, so a device card asks for the code rather than sending a stale one until the
// host locks its user out; a wrong-code verdict that answers nothing the client said changes nothing kept. A
// code typed into the sheet of a session started from the command line is kept the same way and taken by the
// next launch.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <thread>

#include "EndToEnd/Programs/ProgramPair.h"
#include "KelvarinClient/AccessCodeStore.h"
#include "KelvarinClient/SavedHostsStore.h"
#include "KelvarinPlatform/Linux/LibsecretSecretStore.h"
#include "KelvarinProtocol/ControlCodec.h"
#include "PrivateSecretService.h"
#include "Relay/RelayTestSupport.h"
#include "Support/Eventually.h"
#include "TestFiles.h"

// After every header that includes GoogleTest: Xlib defines None and Bool.
#include <X11/keysym.h>
#include "BuildPaths.h"

namespace kelvarin::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The code stored for `account`, read by a child process (GLib keeps the first session-bus connection it
// makes for the life of the process, and this one must see the test's own bus).
std::optional<std::string> storedCode(const std::string& account) {
  int pipeEnds[2];
  if (::pipe(pipeEnds) != 0) return std::nullopt;
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(pipeEnds[0]);
    platform::LibsecretSecretStore secrets;
    const auto code = secrets.load(std::string(AccessCodeStore::service), account);
    const std::string answer = code ? "+" + *code : "-";
    (void)::write(pipeEnds[1], answer.data(), answer.size());
    ::_exit(0);
  }
  ::close(pipeEnds[1]);
  std::string answer;
  char buffer[256];
  for (ssize_t n; (n = ::read(pipeEnds[0], buffer, sizeof buffer)) > 0;) answer.append(buffer, static_cast<std::size_t>(n));
  ::close(pipeEnds[0]);
  ::waitpid(child, nullptr, 0);
  if (answer.empty() || answer[0] != '+') return std::nullopt;
  return answer.substr(1);
}

// Keeps `code` for `account` as an earlier run of the client would have, from a child process (as above).
bool storeCode(const std::string& account, const std::string& code) {
  const pid_t child = ::fork();
  if (child == 0) {
    platform::LibsecretSecretStore secrets;
    // The keyring registers on the bus shortly after it starts.
    const bool stored = test::eventually(
        [&] { return secrets.save(std::string(AccessCodeStore::service), account, code).stored; }, kLineLimit, 100ms);
    ::_exit(stored ? 0 : 1);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

class LauncherRelayTest : public ProgramPair {
 protected:
  // `withKeyring` false: the private bus has no Secret Service until the test starts one.
  explicit LauncherRelayTest(bool withKeyring = true) : secrets(withKeyring) {}
  void SetUp() override { ASSERT_TRUE(secrets.busUp()); }
  void TearDown() override {
    if (client) client->stop();
    if (host) host->stop();
    std::error_code ignored;
    fs::remove_all(clientFolder, ignored);
  }

  // A host registered at the relay; its device code ("123-456-789").
  std::string startRelayHost() {
    host = startHost({"--relay", url});
    const auto registered = host->waitForLine(Stream::out, R"(RELAY DEVICE ID: (\d{3}-\d{3}-\d{3})  \(via .+\))", kLineLimit);
    EXPECT_TRUE(registered) << logs(*host);
    return registered ? std::string((*registered)[1]) : std::string();
  }

  // kelvarin-client with no arguments, its custom relay set in its preferences as the settings sheet
  // would, with `environment` over the test's; returns once the launcher window is up and drawn. With a
  // `starter`, that command starts the client, given the client's path as its last argument.
  void startLauncher(const std::vector<std::string>& environment = {}, const std::vector<std::string>& starter = {}) {
    const fs::path preferences = clientFolder / "config" / "Kelvarin" / std::string(PreferencesFile::fileName);
    fs::create_directories(preferences.parent_path());
    std::ofstream file(preferences);
    file << R"({"launcher.customRelay": ")" << url << R"(")";
    // The device connected to before, as the launcher records it: its card.
    if (!savedDevice.empty()) {
      file << R"(, "com.kelvarin.macos.recentHosts.v2": [{"mode": "relay", "label": ")" << savedDevice
           << R"(", "host": "", "controlPort": 9500, "mediaPort": 9501, "relayHost": ")" << url
           << R"(", "relayPort": 9502, "deviceID": ")" << savedDevice << R"(", "lastConnected": 1000}])";
    }
    file << "}";
    file.close();
    std::vector<std::string> entries = {"LIBGL_ALWAYS_SOFTWARE=1", "SDL_VIDEODRIVER=x11",
                                        test::RelayTestEnvironment::pki().environmentEntry()};
    entries.insert(entries.end(), environment.begin(), environment.end());
    std::vector<std::string> command = starter;
    command.push_back(KELVARIN_CLIENT_PROGRAM);
    client = std::make_unique<ProgramProcess>(
        command.front(), std::vector<std::string>(command.begin() + 1, command.end()),
        ProgramProcess::Options{.display = clientDesktop.display(), .environment = entries, .folder = clientFolder});
    launcher = clientScreen->waitForWindow("Kelvarin", 30s);
    ASSERT_TRUE(launcher) << logs(*client);
    // Drawn: the window's middle is no longer black.
    ASSERT_TRUE(test::eventually([&] { return distance(middle(), testing::ScreenColour{}) > 3; }, 30s)) << logs(*client);
  }

  // Types the digits of `text` into the focused launcher, each key tapped (other characters are skipped).
  void type(const std::string& text) {
    for (const char c : text) {
      if (c >= '0' && c <= '9') clientScreen->tapKey(XK_0 + static_cast<unsigned long>(c - '0'));
    }
  }

  // The device code typed into the launcher's field and Return tapped (never held: a tap between two
  // frames must count), then the access code typed into the prompt the same way.
  void connectFromLauncher(const std::string& deviceCode, const std::string& accessCode) {
    clientScreen->setKeyboardFocus(launcher->window);
    type(deviceCode);
    const testing::ScreenColour typed = middle();
    clientScreen->tapKey(XK_Return);
    // The prompt opens focused over the dimmed window.
    ASSERT_TRUE(test::eventually([&] { return distance(middle(), typed) > 15; }, 30s)) << logs(*client);
    type(accessCode);
    clientScreen->tapKey(XK_Return);
  }

  // What a click on the first device card did: opened the access-code prompt over the launcher, or started a
  // session (the launcher went, a session window came).
  enum class CardClick { nothing, asked, session };
  CardClick waitForCardOutcome(const testing::ScreenColour& before) {
    CardClick outcome = CardClick::nothing;
    test::eventually(
        [&] {
          if (clientScreen->findWindow(kWindowTitle)) {
            outcome = CardClick::session;
            return true;
          }
          // Dimmed under the prompt while the launcher is still there (not going for a session).
          if (clientScreen->place(launcher->window) && distance(middle(), before) > 15 &&
              clientScreen->place(launcher->window)) {
            outcome = CardClick::asked;
          }
          return outcome != CardClick::nothing;
        },
        30s);
    return outcome;
  }
  // The card's "连接" button.
  CardClick clickCard() {
    const testing::ScreenColour before = settledMiddle();
    clientScreen->movePointer(launcher->x + kCardConnectX, launcher->y + kCardConnectY);
    clientScreen->click(1);
    return waitForCardOutcome(before);
  }
  // The card's menu item "用新的访问码连接", chosen with the pointer.
  CardClick connectWithNewCode() {
    const testing::ScreenColour before = settledMiddle();
    clientScreen->movePointer(launcher->x + kCardX, launcher->y + kCardY);
    clientScreen->click(3);
    // The menu opens at the pointer, over the card's picture; its first item is the new code.
    const auto item = [&] {
      return clientScreen->averageColour(launcher->x + kCardX + 30, launcher->y + kCardY + 6, 8);
    };
    const testing::ScreenColour card = item();
    if (!test::eventually([&] { return distance(item(), card) > 15; }, 30s)) return CardClick::nothing;
    clientScreen->movePointer(launcher->x + kCardX + 40, launcher->y + kCardY + 12);
    clientScreen->click(1);
    return waitForCardOutcome(before);
  }
  // The window's middle once it has stopped changing: the same in two readings 100 ms apart (a sheet comes
  // over a few frames, and its field takes the keyboard in the frame after it is drawn).
  testing::ScreenColour settledMiddle() {
    std::optional<testing::ScreenColour> last;
    test::eventually(
        [&] {
          const testing::ScreenColour now = middle();
          const bool still = last && distance(now, *last) < 1;
          last = now;
          return still;
        },
        30s, 100ms);
    return *last;
  }
  // Where the first card is, in window pixels: its picture, and its "连接" button.
  static constexpr int kCardX = 300, kCardY = 350;
  static constexpr int kCardConnectX = 471, kCardConnectY = 425;

  testing::ScreenColour middle() {
    return clientScreen->averageColour(launcher->x + launcher->width / 2 - 8, launcher->y + launcher->height / 2 - 8, 16);
  }
  static double distance(const testing::ScreenColour& a, const testing::ScreenColour& b) {
    return std::abs(a.r - b.r) + std::abs(a.g - b.g) + std::abs(a.b - b.b);
  }

  static std::string accountOf(const std::string& deviceCode) {
    SavedHostEntry entry;
    entry.mode = ConnectionMode::relay;
    entry.deviceID = deviceCode;
    entry.controlPort = 9500;
    return entry.id();
  }

  testing::PrivateSecretService secrets;
  testing::TestRelay relay{test::relayOptions()};
  const std::string url = relay.endpoint(RelayTransportMode::tls).urlString();
  // The client's private home, kept between its runs.
  fs::path clientFolder = [] {
    char pattern[] = "/tmp/kelvarin-e2e-launcher-XXXXXX";
    return fs::path(::mkdtemp(pattern));
  }();
  std::unique_ptr<ProgramProcess> host;
  std::unique_ptr<ProgramProcess> client;
  std::optional<testing::XDesktop::Place> launcher;
  // A device code the launcher has a card for when it starts; none when empty.
  std::string savedDevice;
};

TEST_F(LauncherRelayTest, TheTypedCodesReachTheHostAndTheAccessCodeIsKeptOnceAccepted) {
  const std::string deviceCode = startRelayHost();
  ASSERT_FALSE(deviceCode.empty());
  ASSERT_NO_FATAL_FAILURE(startLauncher());
  ASSERT_NO_FATAL_FAILURE(connectFromLauncher(deviceCode, code));

  expectLinesInOrder(*client, Stream::out,
                     {R"(control channel ready \()" + std::string(".+") + R"(\))",
                      R"(E2EE active \(access=fullControl, session=\d+\))"});
  EXPECT_TRUE(host->waitForLine(Stream::out, R"(E2EE established with '.+' \(access=fullControl, viewers=1\) from .+)", kLineLimit))
      << logs(*host);
  EXPECT_TRUE(clientScreen->waitForWindow(kWindowTitle, kLineLimit)) << logs(*client);
  std::optional<std::string> stored;
  EXPECT_TRUE(test::eventually([&] { return (stored = storedCode(accountOf(deviceCode))).has_value(); }, kLineLimit))
      << logs(*client);
  EXPECT_EQ(stored.value_or("(none)"), code);
  EXPECT_EQ(client->stop(), 0) << logs(*client);
  EXPECT_EQ(host->stop(), 0) << logs(*host);
}

TEST_F(LauncherRelayTest, ARefusedCodeIsNotKept) {
  const std::string deviceCode = startRelayHost();
  ASSERT_FALSE(deviceCode.empty());
  ASSERT_NO_FATAL_FAILURE(startLauncher());
  ASSERT_NO_FATAL_FAILURE(connectFromLauncher(deviceCode, code == "000000" ? "111111" : "000000"));

  EXPECT_TRUE(client->waitForLine(Stream::either, "authentication rejected: 访问码错误，请核对 Host 端访问码", kLineLimit))
      << logs(*client);
  EXPECT_TRUE(host->waitForLine(Stream::either, R"(rejected controller '.+' from .+#[0-9a-f]{6}: invalid access code)", kLineLimit))
      << logs(*host);
  // The refusal is final; whatever the launcher would keep, it would have kept by now.
  EXPECT_FALSE(storedCode(accountOf(deviceCode)));
  EXPECT_EQ(client->stop(), 0) << logs(*client);
  EXPECT_EQ(host->stop(), 0) << logs(*host);
}

// The host's code was changed since the device's code was kept: the card's first click sends the kept code,
// which the host refuses as wrong, and the client forgets it. Every click after that asks for the code, so the
// address is never locked out, and the right code typed then gets in and is kept.
TEST_F(LauncherRelayTest, ACardWhoseKeptCodeTheHostRefusesAsksForTheCodeAndNeverLocksItsUserOut) {
  const std::string deviceCode = startRelayHost();
  ASSERT_FALSE(deviceCode.empty());
  const std::string account = accountOf(deviceCode);
  const std::string stale = code == "000000" ? "111111" : "000000";
  ASSERT_TRUE(storeCode(account, stale));
  savedDevice = deviceCode;

  int sessions = 0;
  for (int click = 1; click <= 5; ++click) {
    SCOPED_TRACE("click " + std::to_string(click));
    if (!launcher) ASSERT_NO_FATAL_FAILURE(startLauncher());
    const CardClick outcome = clickCard();
    ASSERT_NE(outcome, CardClick::nothing) << logs(*client);
    if (outcome == CardClick::asked) {
      // The user does not have the new code at hand yet: Escape (the prompt's field has the keyboard), and
      // the card again later.
      const testing::ScreenColour prompt = settledMiddle();
      clientScreen->tapKey(XK_Escape);
      ASSERT_TRUE(test::eventually([&] { return distance(middle(), prompt) > 15; }, 30s)) << logs(*client);
      continue;
    }
    // The session sent the kept code, and the host refused it as wrong.
    ++sessions;
    ASSERT_TRUE(client->waitForLine(Stream::either, "authentication rejected: .*", kLineLimit, sessions))
        << logs(*client);
    if (sessions == 1) {
      EXPECT_TRUE(test::eventually([&] { return !storedCode(account); }, kLineLimit))
          << "the refused code is still kept\n" << logs(*client);
    }
    // The user closes the session window, which ends the program, and starts it again.
    EXPECT_EQ(client->stop(), 0) << logs(*client);
    launcher.reset();
  }
  std::printf("sessions that sent the kept code: %d of 5 clicks\n", sessions);
  EXPECT_EQ(sessions, 1);

  // The user has the new code now: typed into the prompt the card's menu opens for a new code.
  if (!launcher) ASSERT_NO_FATAL_FAILURE(startLauncher());
  ASSERT_EQ(connectWithNewCode(), CardClick::asked) << logs(*client);
  settledMiddle();
  clientScreen->setKeyboardFocus(launcher->window);
  type(code);
  clientScreen->tapKey(XK_Return);
  EXPECT_TRUE(client->waitForLine(Stream::out, R"(E2EE active \(access=fullControl, session=\d+\))", kLineLimit))
      << logs(*client);
  EXPECT_TRUE(host->waitForLine(Stream::out, R"(E2EE established with '.+' \(access=fullControl, viewers=1\) from .+)", kLineLimit))
      << logs(*host);
  EXPECT_EQ(host->countLines(Stream::either, R"(rejected controller '.+' from .+#[0-9a-f]{6}: invalid access code)"), sessions) << logs(*host);
  EXPECT_EQ(host->countLines(Stream::either, ".*too many wrong access codes.*"), 0) << logs(*host);
  std::optional<std::string> stored;
  EXPECT_TRUE(test::eventually([&] { return (stored = storedCode(account)) == code; }, kLineLimit)) << logs(*client);
  EXPECT_EQ(client->stop(), 0) << logs(*client);
  EXPECT_EQ(host->stop(), 0) << logs(*host);
}

// Something on a host's port that greets a controller as a host does and then, without a challenge, says its
// access code was wrong; it holds each connection until the controller ends it.
class UnaskedVerdict {
 public:
  UnaskedVerdict() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener_, 4) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      return;
    }
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] {
      for (int connection; (connection = ::accept(listener_, nullptr, nullptr)) >= 0;) {
        Bytes frames = ControlCodec::encode(ControlMessage::hello(Hello{.role = PeerRole::controlled,
                                                                        .deviceName = Text("Not Asked"),
                                                                        .platform = Text("Linux"),
                                                                        .appVersion = Text("7.1.0")}));
        const Bytes verdict = ControlCodec::encode(ControlMessage::authResult(
            AuthResult{.accepted = false,
                       .grantedAccess = AccessMode::viewOnly,
                       .reason = Text("访问码错误，请核对 Host 端访问码"),
                       .hostCapabilities = {.codecs = {VideoCodec::h264}}}));
        frames.insert(frames.end(), verdict.begin(), verdict.end());
        (void)::send(connection, frames.data(), frames.size(), MSG_NOSIGNAL);
        char buffer[4096];
        while (::recv(connection, buffer, sizeof buffer, 0) > 0) {
        }
        ::close(connection);
      }
    });
  }
  ~UnaskedVerdict() {
    ::shutdown(listener_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    ::close(listener_);
  }
  UnaskedVerdict(const UnaskedVerdict&) = delete;
  UnaskedVerdict& operator=(const UnaskedVerdict&) = delete;
  std::uint16_t port() const { return port_; }

 private:
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

TEST_F(LauncherRelayTest, AWrongCodeVerdictThatAnswersNoChallengeLeavesTheKeptCodeAlone) {
  UnaskedVerdict unasked;
  ASSERT_NE(unasked.port(), 0);
  const std::string account = "direct|127.0.0.1||" + std::to_string(unasked.port());
  ASSERT_TRUE(storeCode(account, code));
  // kelvarin-client HOST:PORT without a code, as a user starts it: it answers with the kept one.
  client = std::make_unique<ProgramProcess>(
      KELVARIN_CLIENT_PROGRAM, std::vector<std::string>{"127.0.0.1:" + std::to_string(unasked.port()), "--no-audio"},
      ProgramProcess::Options{.display = clientDesktop.display(),
                              .environment = {"LIBGL_ALWAYS_SOFTWARE=1", "SDL_VIDEODRIVER=x11"},
                              .folder = clientFolder});
  // The verdict came: acted on as a refusal, or set aside.
  ASSERT_TRUE(client->waitForLine(Stream::either, "(authentication rejected: .*|.*authResult.*)", kLineLimit))
      << logs(*client);
  EXPECT_EQ(client->stop(), 0) << logs(*client);
  EXPECT_EQ(storedCode(account).value_or("(none)"), code) << logs(*client);
}

TEST_F(LauncherRelayTest, ACodeTypedIntoTheSheetOfACommandLineSessionIsKeptAndTheNextLaunchTakesIt) {
  host = startHost();
  const Ports ports = waitForPorts(*host);
  ASSERT_NE(ports.control, 0);
  const fs::path status = clientFolder / "status.txt";
  // kelvarin-client HOST:PORT, no code, as a user starts it; the status panel's texts traced to a file.
  const auto launch = [&] {
    client = std::make_unique<ProgramProcess>(
        KELVARIN_CLIENT_PROGRAM, std::vector<std::string>{"127.0.0.1:" + std::to_string(ports.control), "--no-audio"},
        ProgramProcess::Options{.display = clientDesktop.display(),
                                .environment = {"LIBGL_ALWAYS_SOFTWARE=1", "SDL_VIDEODRIVER=x11",
                                                "KELVARIN_STATUS_TRACE=" + status.string()},
                                .folder = clientFolder});
  };
  launch();
  ASSERT_TRUE(client->waitForLine(Stream::out, "the host asks for an access code and none was given: .*", kLineLimit))
      << logs(*client);
  const auto window = clientScreen->waitForWindow(kWindowTitle, kLineLimit);
  ASSERT_TRUE(window) << logs(*client);
  // The frame that says why the session waits is the one that opens the code sheet.
  ASSERT_TRUE(test::eventually([&] { return testing::readWholeFile(status).find("需要输入访问码") != std::string::npos; },
                               kLineLimit))
      << testing::readWholeFile(status) << logs(*client);
  clientScreen->setKeyboardFocus(window->window);
  type(code);
  clientScreen->tapKey(XK_Return);
  ASSERT_TRUE(client->waitForLine(Stream::out, R"(E2EE active \(access=fullControl, session=\d+\))", kLineLimit))
      << logs(*client);
  const std::string account = "direct|127.0.0.1||" + std::to_string(ports.control);
  std::optional<std::string> stored;
  EXPECT_TRUE(test::eventually([&] { return (stored = storedCode(account)).has_value(); }, kLineLimit)) << logs(*client);
  EXPECT_EQ(stored.value_or("(none)"), code);
  EXPECT_EQ(client->stop(), 0) << logs(*client);

  // The next launch without a code answers with the kept one: no sheet, nothing counted wrong. (Both runs
  // write to the same log files, the folder being kept.)
  launch();
  ASSERT_TRUE(client->waitForLine(Stream::out, R"(E2EE active \(access=fullControl, session=\d+\))", kLineLimit, 2))
      << logs(*client);
  EXPECT_EQ(client->countLines(Stream::out, "the host asks for an access code .*"), 1) << logs(*client);
  EXPECT_EQ(host->countLines(Stream::either, R"(rejected controller '.+' from .+#[0-9a-f]{6}: invalid access code)"), 0) << logs(*host);
  EXPECT_EQ(client->stop(), 0) << logs(*client);
  EXPECT_EQ(host->stop(), 0) << logs(*host);
}

// The desktop's keyring is a stand-in that asks the user the way a keyring does (a new keyring's password, or
// the password of a locked one) and answers only when the test says: SIGUSR1 is the user pressing Cancel,
// SIGUSR2 the user typing the password.
class KeyringPromptTest : public LauncherRelayTest {
 protected:
  KeyringPromptTest() : LauncherRelayTest(false) {}
  void TearDown() override {
    LauncherRelayTest::TearDown();
    if (keyring) keyring->stop();
    std::error_code ignored;
    fs::remove_all(traces, ignored);
  }

  void startKeyring(const std::vector<std::string>& arguments) {
    keyring = std::make_unique<ProgramProcess>(KELVARIN_FAKE_SECRET_SERVICE_PROGRAM, arguments, ProgramProcess::Options{});
    ASSERT_TRUE(keyring->waitForLine(Stream::out, "ready", kLineLimit)) << logs(*keyring);
  }
  // Waits until the keyring asks the user (the `occurrence`-th time).
  bool keyringAsks(int occurrence = 1) {
    return keyring->waitForLine(Stream::out, "Prompt .+", kLineLimit, occurrence).has_value();
  }

  // The client's environment that traces the frames it draws and what its status panel says.
  std::vector<std::string> traceEnvironment() const {
    fs::create_directories(traces);
    return {"KELVARIN_FRAME_TRACE=" + (traces / "frames").string(), "KELVARIN_STATUS_TRACE=" + (traces / "status").string()};
  }
  // When each frame drawn after `after` reached the screen (CLOCK_MONOTONIC, µs), in order.
  std::vector<std::uint64_t> drawnAfter(std::uint64_t after) const {
    std::vector<std::uint64_t> swaps;
    for (const auto& line : fileLines(traces / "frames")) {
      const auto at = line.find(" swapEnd=");
      // A line still being written may end anywhere.
      if (line.rfind("client ", 0) != 0 || at == std::string::npos || at + 9 >= line.size()) continue;
      const std::uint64_t swap = std::strtoull(line.c_str() + at + 9, nullptr, 10);
      if (swap > after) swaps.push_back(swap);
    }
    std::sort(swaps.begin(), swaps.end());
    return swaps;
  }
  // The longest time between `from` and `to` in which no frame reached the screen, in ms.
  double longestStallMillis(std::uint64_t from, std::uint64_t to) const {
    std::uint64_t last = from, longest = 0;
    for (const std::uint64_t swap : drawnAfter(from)) {
      if (swap > to) break;
      longest = std::max(longest, swap - last);
      last = swap;
    }
    return static_cast<double>(std::max(longest, to - last)) / 1000.0;
  }
  // What the status panel says now ("(no panel)" while the picture is live).
  std::string status() const {
    const auto lines = fileLines(traces / "status");
    return lines.empty() ? std::string("(nothing traced)") : lines.back();
  }
  static std::uint64_t nowMicros() {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch()).count());
  }

  // A session started from the launcher with a typed code, accepted by the host; the keyring asks for a new
  // keyring's password when the client comes to keep the code.
  void startSessionWhileTheKeyringAsks() {
    ASSERT_NO_FATAL_FAILURE(showPattern());
    const std::string deviceCode = startRelayHost();
    ASSERT_FALSE(deviceCode.empty());
    ASSERT_NO_FATAL_FAILURE(startKeyring({}));
    ASSERT_NO_FATAL_FAILURE(startLauncher(traceEnvironment()));
    ASSERT_NO_FATAL_FAILURE(connectFromLauncher(deviceCode, code));
    ASSERT_TRUE(client->waitForLine(Stream::out, R"(E2EE active \(access=fullControl, session=\d+\))", kLineLimit))
        << logs(*client);
    ASSERT_TRUE(keyringAsks()) << logs(*keyring) << logs(*client);
  }

  // The launcher connecting to a device whose stored code is in a locked keyring: the keyring asks for its
  // password.
  void connectWhileTheKeyringAsks() {
    const std::string deviceCode = startRelayHost();
    ASSERT_FALSE(deviceCode.empty());
    ASSERT_NO_FATAL_FAILURE(
        startKeyring({"--locked", "--item", std::string(AccessCodeStore::service), accountOf(deviceCode), code}));
    ASSERT_NO_FATAL_FAILURE(startLauncher());
    clientScreen->setKeyboardFocus(launcher->window);
    type(deviceCode);
    clientScreen->tapKey(XK_Return);
    ASSERT_TRUE(keyringAsks()) << logs(*keyring) << logs(*client);
  }

  // SIGTERM to the client: its exit status and how long it took to end.
  std::pair<int, std::chrono::milliseconds> stopClient() {
    const auto start = std::chrono::steady_clock::now();
    const int status = client->stop();
    return {status, std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)};
  }

  std::unique_ptr<ProgramProcess> keyring;
  fs::path traces = clientFolder / "traces";
};

TEST_F(KeyringPromptTest, ThePictureKeepsComingWhileTheKeyringAsksAndACancelledStoreChangesNothing) {
  ASSERT_NO_FATAL_FAILURE(startSessionWhileTheKeyringAsks());
  const std::uint64_t asked = nowMicros();

  // Nobody answers the keyring: the picture is drawn all the same, and the status panel has gone.
  constexpr std::size_t kFrames = 30;
  EXPECT_TRUE(test::eventually([&] { return drawnAfter(asked).size() >= kFrames; }, 30s))
      << drawnAfter(asked).size() << " frames drawn while the keyring asked\n" << logs(*client);
  EXPECT_EQ(status(), "(no panel)");
  const std::uint64_t answered = nowMicros();
  const double stall = longestStallMillis(asked, answered);
  std::printf("longest time without a new frame while the keyring asked: %.0f ms (of %.1f s)\n", stall,
              static_cast<double>(answered - asked) / 1e6);
  RecordProperty("stallMillis", static_cast<int>(stall));

  // The user cancels the keyring's prompt: the client says the code was not kept, and the session goes on.
  keyring->signal(SIGUSR1);
  ASSERT_TRUE(keyring->waitForLine(Stream::out, "Dismissed .+", kLineLimit)) << logs(*keyring);
  EXPECT_TRUE(client->waitForLine(Stream::either, "the access code was not kept in the keyring: .+", kLineLimit))
      << logs(*client);
  const std::uint64_t cancelled = nowMicros();
  EXPECT_TRUE(test::eventually([&] { return drawnAfter(cancelled).size() >= kFrames; }, 30s)) << logs(*client);
  EXPECT_EQ(status(), "(no panel)");
  EXPECT_EQ(keyring->countLines(Stream::out, "Stored .+"), 0) << logs(*keyring);
  EXPECT_EQ(client->countLines(Stream::either, "the access code was not kept in the keyring: .+"), 1) << logs(*client);
  const auto [exitStatus, took] = stopClient();
  EXPECT_EQ(exitStatus, 0) << logs(*client);
}

TEST_F(KeyringPromptTest, PacedTheClientEndsPromptlyWhileTheKeyringStillAsks) {
  ASSERT_NO_FATAL_FAILURE(startSessionWhileTheKeyringAsks());
  // The session under way (its picture drawn), and the keyring still asking.
  ASSERT_TRUE(test::eventually([&] { return drawnAfter(0).size() >= 10; }, 30s)) << logs(*client);
  const auto [exitStatus, took] = stopClient();
  std::printf("the client ended %lld ms after SIGTERM while the keyring asked\n", static_cast<long long>(took.count()));
  EXPECT_EQ(exitStatus, 0) << logs(*client);
  EXPECT_LT(took, 2s);
}

TEST_F(KeyringPromptTest, PacedTheLauncherAnswersWhileTheKeyringAsksForAStoredCode) {
  ASSERT_NO_FATAL_FAILURE(connectWhileTheKeyringAsks());
  // The sidebar's "设置" row opens the settings sheet over the window's middle.
  constexpr int kSettingsRowX = 110, kSettingsRowY = 161;
  const testing::ScreenColour before = middle();
  clientScreen->movePointer(launcher->x + kSettingsRowX, launcher->y + kSettingsRowY);
  clientScreen->click(1);
  EXPECT_TRUE(test::eventually([&] { return distance(middle(), before) > 15; }, 30s)) << logs(*client);
  // Closing the launcher while the keyring still asks ends the program at once.
  const auto [exitStatus, took] = stopClient();
  std::printf("the launcher ended %lld ms after SIGTERM while the keyring asked\n", static_cast<long long>(took.count()));
  EXPECT_EQ(exitStatus, 0) << logs(*client);
  EXPECT_LT(took, 2s);
  EXPECT_FALSE(client->waitForLine(Stream::out, R"(control channel ready \(.+\))", 0ms));
}

TEST_F(KeyringPromptTest, TheCodeTheKeyringGivesOnceUnlockedStartsTheSession) {
  ASSERT_NO_FATAL_FAILURE(connectWhileTheKeyringAsks());
  keyring->signal(SIGUSR2);
  ASSERT_TRUE(keyring->waitForLine(Stream::out, "GetSecrets", kLineLimit)) << logs(*keyring);
  EXPECT_TRUE(client->waitForLine(Stream::out, R"(E2EE active \(access=fullControl, session=\d+\))", kLineLimit))
      << logs(*client);
  EXPECT_TRUE(host->waitForLine(Stream::out, R"(E2EE established with '.+' \(access=fullControl, viewers=1\) from .+)", kLineLimit))
      << logs(*host);
  // Accepted by the host, the code is kept again.
  EXPECT_TRUE(keyring->waitForLine(Stream::out, "Stored .+", kLineLimit)) << logs(*keyring);
  EXPECT_EQ(client->stop(), 0) << logs(*client);
}

// A desktop session without a message bus (no DBUS_SESSION_BUS_ADDRESS, no bus socket in XDG_RUNTIME_DIR) on a
// machine that has dbus-launch, through which the D-Bus libraries start a bus of their own when they find none.
// The client alone finds a stand-in for it: as the real one does with --autolaunch, it starts a session bus that
// forks away (whose services include the desktop's keyring) and prints its address; it also notes each time it
// is run. GLib looks dbus-launch up in PATH, and libdbus runs /usr/bin/dbus-launch or, where there is none, the
// one in PATH; so the stand-in comes first in the client's PATH, and only a machine with its own
// /usr/bin/dbus-launch needs a private mount namespace to put the stand-in in its place.
class NoSessionBusTest : public LauncherRelayTest {
 protected:
  NoSessionBusTest() : LauncherRelayTest(false) {}
  void SetUp() override {
    if (fs::exists(kSystemLaunch)) {
      std::string why;
      if (!privateMountNamespace(why)) {
        GTEST_SKIP() << "this machine has " << kSystemLaunch << ", which libdbus runs before any in PATH, and hiding it "
                     << "from the client needs a private mount namespace, which cannot be made here: " << why;
      }
    }
    fs::create_directories(bin);
    fs::create_directories(runtime);
    std::ofstream(bin / "dbus-launch") << "#!/bin/sh\n"
                                       << "echo \"$@\" >> '" << (traces / "dbus-launch").string() << "'\n"
                                       << "address=$(dbus-daemon --session --fork --print-address=1) || exit 1\n"
                                       << "printf '%s\\0' \"$address\"\n"
                                       << "head -c 12 /dev/zero\n";
    fs::permissions(bin / "dbus-launch", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                             fs::perms::others_read | fs::perms::others_exec);
    fs::create_directories(traces);
  }
  void TearDown() override {
    // Whatever the client left running goes with the test.
    for (const pid_t pid : startedByClient()) ::kill(pid, SIGKILL);
    LauncherRelayTest::TearDown();
  }

  static constexpr const char* kSystemLaunch = "/usr/bin/dbus-launch";

  // Whether `unshare` can give a program a private mount namespace here (not in a container that forbids
  // it, nor in a chroot whose root is not a mount point of its own); `why` not, in unshare's words.
  static bool privateMountNamespace(std::string& why) {
    ProgramProcess probe("/usr/bin/unshare", {"-m", "--propagation", "private", "true"}, {});
    const std::optional<int> status = probe.waitForExit(30s);
    if (status == 0) return true;
    why = probe.text(Stream::err);
    while (!why.empty() && why.back() == '\n') why.pop_back();
    if (why.empty()) why = status ? "unshare ended with status " + std::to_string(*status) : "unshare did not end";
    return false;
  }

  // Starts the launcher as described above.
  void startLauncherWithoutABus() {
    const char* path = std::getenv("PATH");
    const std::vector<std::string> environment = {
        "DBUS_SESSION_BUS_ADDRESS", "XDG_RUNTIME_DIR=" + runtime.string(), mark,
        "PATH=" + bin.string() + ":" + (path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin")};
    if (!fs::exists(kSystemLaunch)) {
      startLauncher(environment);
      return;
    }
    startLauncher(environment,
                  {"/usr/bin/unshare", "-m", "--propagation", "private", "/bin/sh", "-c",
                   "mount -t overlay overlay -o lowerdir=" + bin.string() + ":/usr/bin /usr/bin && exec \"$@\"",
                   "sh"});
  }

  // Processes other than the client that carry its mark in their environment: the client started them, or
  // something it started did.
  std::vector<pid_t> startedByClient() const {
    std::vector<pid_t> found;
    std::error_code ignored;
    for (const auto& entry : fs::directory_iterator("/proc", ignored)) {
      const std::string name = entry.path().filename().string();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      const pid_t pid = std::stoi(name);
      if (client && pid == client->pid()) continue;
      std::ifstream file(entry.path() / "environ", std::ios::binary);
      std::string variable;
      while (std::getline(file, variable, '\0')) {
        if (variable == mark) {
          found.push_back(pid);
          break;
        }
      }
    }
    return found;
  }
  static std::string describe(const std::vector<pid_t>& pids) {
    std::string text;
    for (const pid_t pid : pids) {
      std::ifstream file("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
      std::string command((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
      std::replace(command.begin(), command.end(), '\0', ' ');
      text += std::to_string(pid) + ": " + command + "\n";
    }
    return text;
  }

  fs::path bin = clientFolder / "bin";
  fs::path runtime = clientFolder / "run";
  fs::path traces = clientFolder / "traces";
  const std::string mark = "KELVARIN_TEST_CLIENT=" + clientFolder.filename().string();
};

TEST_F(NoSessionBusTest, TheClientConnectsAndAsksForTheCodeAndLeavesNoBusOrKeyringBehind) {
  const std::string deviceCode = startRelayHost();
  ASSERT_FALSE(deviceCode.empty());
  ASSERT_NO_FATAL_FAILURE(startLauncherWithoutABus());
  // Nothing is stored without a keyring: the launcher asks for the code, and the host takes it.
  ASSERT_NO_FATAL_FAILURE(connectFromLauncher(deviceCode, code));
  EXPECT_TRUE(client->waitForLine(Stream::out, R"(E2EE active \(access=fullControl, session=\d+\))", kLineLimit))
      << logs(*client);
  EXPECT_TRUE(host->waitForLine(Stream::out, R"(E2EE established with '.+' \(access=fullControl, viewers=1\) from .+)", kLineLimit))
      << logs(*host);
  // Accepted, the code is not kept: there is nothing to keep it in.
  EXPECT_TRUE(client->waitForLine(Stream::either, "the access code was not kept in the keyring: no session bus",
                                  kLineLimit))
      << logs(*client);
  EXPECT_EQ(client->stop(), 0) << logs(*client);

  // No bus was started for the client, and nothing it started is left running.
  EXPECT_FALSE(fs::exists(traces / "dbus-launch")) << "dbus-launch " << testing::readWholeFile(traces / "dbus-launch");
  const std::vector<pid_t> left = startedByClient();
  EXPECT_TRUE(left.empty()) << describe(left);
  EXPECT_EQ(host->stop(), 0) << logs(*host);
}

}  // namespace
}  // namespace kelvarin::e2e
