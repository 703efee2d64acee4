// kelvarin-client started without a target reaches a host program registered at the test relay from its
// launcher, as a user would: the nine digits of the device code typed into the field, Return, the access
// code typed into the prompt, Return. The code is kept in the desktop's Secret Service (a private
// gnome-keyring) only once the host accepted it; a refused code leaves nothing behind.

#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <fstream>

#include "EndToEnd/Programs/ProgramPair.h"
#include "KelvarinClient/AccessCodeStore.h"
#include "KelvarinClient/SavedHostsStore.h"
#include "KelvarinPlatform/Linux/LibsecretSecretStore.h"
#include "PrivateSecretService.h"
#include "Relay/RelayTestSupport.h"
#include "Support/Eventually.h"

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
    AccessCodeStore store(secrets);
    const auto code = store.load(account);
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

class LauncherRelayTest : public ProgramPair {
 protected:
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
  // would; returns once the launcher window is up and drawn.
  void startLauncher() {
    const fs::path preferences = clientFolder / "config" / "Kelvarin" / std::string(PreferencesFile::fileName);
    fs::create_directories(preferences.parent_path());
    std::ofstream(preferences) << R"({"launcher.customRelay": ")" << url << R"("})";
    client = std::make_unique<ProgramProcess>(
        KELVARIN_CLIENT_PROGRAM, std::vector<std::string>{},
        ProgramProcess::Options{.display = clientDesktop.display(),
                                .environment = {"LIBGL_ALWAYS_SOFTWARE=1", "SDL_VIDEODRIVER=x11",
                                                test::RelayTestEnvironment::pki().environmentEntry()},
                                .folder = clientFolder});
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

  testing::PrivateSecretService secrets{true};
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
};

TEST_F(LauncherRelayTest, TheTypedCodesReachTheHostAndTheAccessCodeIsKeptOnceAccepted) {
  const std::string deviceCode = startRelayHost();
  ASSERT_FALSE(deviceCode.empty());
  ASSERT_NO_FATAL_FAILURE(startLauncher());
  ASSERT_NO_FATAL_FAILURE(connectFromLauncher(deviceCode, code));

  expectLinesInOrder(*client, Stream::out,
                     {R"(control channel ready \()" + std::string(".+") + R"(\))",
                      R"(E2EE active \(access=fullControl, session=\d+\))"});
  EXPECT_TRUE(host->waitForLine(Stream::out, R"(E2EE established with '.+' \(access=fullControl, viewers=1\))", kLineLimit))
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
  EXPECT_TRUE(host->waitForLine(Stream::either, R"(rejected controller '.+': invalid access code)", kLineLimit))
      << logs(*host);
  // The refusal is final; whatever the launcher would keep, it would have kept by now.
  EXPECT_FALSE(storedCode(accountOf(deviceCode)));
  EXPECT_EQ(client->stop(), 0) << logs(*client);
  EXPECT_EQ(host->stop(), 0) << logs(*host);
}

}  // namespace
}  // namespace kelvarin::e2e
