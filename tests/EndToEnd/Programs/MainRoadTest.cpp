// The main road: a host and a controller as separate programs on two private desktops. The log lines a
// user sees, in order; the colour bars in the controller's window at the stream's shape; input from the
// controller's desktop arriving on the host's as X events; a view-only controller that sends nothing.

#include <X11/keysym.h>

#include "EndToEnd/Programs/ProgramPair.h"

namespace kelvarin::e2e {
namespace {

class MainRoadTest : public ProgramPair {};

// X's modifier bits in an event's state (X.h's names clash with the test framework's).
constexpr unsigned kShiftMask = 1u << 0, kControlMask = 1u << 2, kSuperMask = 1u << 6;

TEST_F(MainRoadTest, TheLinesComeInOrderAndTheWindowShowsTheBarsAtSixteenByNine) {
  showPattern("bars");
  auto host = startHost();
  const Ports ports = waitForPorts(*host);
  ASSERT_NE(ports.control, 0);
  auto client = startClient(ports, code);

  expectLinesInOrder(*host, Stream::out,
                     {R"(Kelvarin host v7\.1\.0 starting \(codecs: h264, color: yuv420, range: sdr8, mac: .+\))",
                      R"(listening on 127\.0\.0\.1: control tcp/\d+  media udp/\d+)",
                      "ACCESS CODE: " + code + R"(  \(share this with your controller\))",
                      R"(direct controller connected from 127\.0\.0\.1:\d+ \(primaryUDP=true\))",
                      std::string("E2EE established with '") + kName + R"(' \(access=fullControl, viewers=1\) from .+)",
                      R"(stream startup: capture \d+ ms, encoder \+\d+ ms \((prebuilt in parallel|built after capture)\))",
                      R"(streaming H264 yuv420 sdr8 1280x720 @30fps audio=false from display \d+)",
                      R"(sent 120 frames \(.+, codec=h264, range=sdr8, viewers=1, FEC=.+, NACK=.+\))"});
  expectLinesInOrder(*client, Stream::out,
                     {R"(control channel ready \(127\.0\.0\.1:)" + std::to_string(ports.control) + R"(\))",
                      R"(E2EE active \(access=fullControl, session=\d+\))",
                      R"(host sharing .+ — 1280x720 @30fps range=sdr8)",
                      R"(decoder ready: H264 1280x720 mode=yuv420 range=sdr8)"});
  // The media channel reports itself from its own thread, around the time the keys are in use.
  EXPECT_TRUE(client->waitForLine(Stream::out, "direct encrypted media channel ready", kLineLimit)) << logs(*client);

  const auto bars = waitForBars();
  EXPECT_TRUE(bars.matches) << bars.description << "\n" << logs(*client);
  EXPECT_NEAR(bars.aspect, 16.0 / 9.0, 16.0 / 9.0 * 0.01) << bars.description;

  EXPECT_EQ(client->stop(), 0) << logs(*client);
  EXPECT_EQ(host->stop(), 0) << logs(*host);
}

TEST_F(MainRoadTest, ClicksKeysAndTheWheelArriveOnTheHostAndSuperQStaysLocal) {
  showPattern("bars", /*probe=*/true);
  auto host = startHost();
  const Ports ports = waitForPorts(*host);
  ASSERT_NE(ports.control, 0);
  auto client = startClient(ports, code);
  ASSERT_TRUE(waitForBars().matches) << logs(*client);
  const auto window = clientScreen->findWindow(kWindowTitle);
  ASSERT_TRUE(window);

  // Waits for the n-th press of `button` at the probe.
  const auto waitForPress = [&](int button, int n) {
    return pattern->waitForLine(Stream::out, R"(\{"event":"buttonPress",.*"button":)" + std::to_string(button) + ",.*",
                                kLineLimit, n);
  };

  // Centre, the left edge (the top strip belongs to the HUD), and the far corner of the content area.
  const struct {
    int x, y, minX, maxX, minY, maxY;
  } clicks[] = {{window->x + window->width / 2, window->y + window->height / 2, 638, 642, 358, 362},
                {window->x, window->y + window->height / 2, 0, 2, 358, 362},
                {window->x + window->width - 1, window->y + window->height - 1, 1277, 1279, 717, 719}};
  int n = 0;
  for (const auto& c : clicks) {
    clientScreen->movePointer(c.x, c.y);
    clientScreen->click(1);
    const auto press = waitForPress(1, ++n);
    ASSERT_TRUE(press) << pattern->text(Stream::out) << logs(*client);
    const auto event = parseProbe((*press)[0]);
    EXPECT_GE(event.x, c.minX) << (*press)[0];
    EXPECT_LE(event.x, c.maxX) << (*press)[0];
    EXPECT_GE(event.y, c.minY) << (*press)[0];
    EXPECT_LE(event.y, c.maxY) << (*press)[0];
  }

  // Three wheel notches up: 30 pixels, three clicks of the injector's wheel.
  clientScreen->movePointer(window->x + window->width / 2, window->y + window->height / 2);
  for (int notch = 0; notch < 3; ++notch) clientScreen->click(4);
  ASSERT_TRUE(waitForPress(4, 3)) << pattern->text(Stream::out);

  // Keys, once the window has the keyboard.
  clientScreen->setKeyboardFocus(window->window);
  clientScreen->tapKey(XK_a);
  clientScreen->tapKey(XK_b, {XK_Shift_L});
  clientScreen->tapKey(XK_c, {XK_Control_L});
  clientScreen->tapKey(XK_Return);
  ASSERT_TRUE(pattern->waitForLine(Stream::out, R"(\{"event":"keyRelease","keysym":"Return",.*)", kLineLimit))
      << pattern->text(Stream::out) << logs(*client);
  std::vector<std::pair<std::string, unsigned>> keys;
  for (const auto& line : probeLines({"keyPress"})) {
    const auto event = parseProbe(line);
    keys.emplace_back(event.keysym, event.state & (kShiftMask | kControlMask | kSuperMask));
  }
  const std::vector<std::pair<std::string, unsigned>> expected = {
      {"a", 0}, {"Shift_L", 0}, {"B", kShiftMask}, {"Control_L", 0}, {"c", kControlMask}, {"Return", 0}};
  EXPECT_EQ(keys, expected) << pattern->text(Stream::out);

  // Super+Q closes the controller; the Q stays local (the Super key itself goes out as a modifier change).
  const auto qKeys = [&] {
    std::size_t count = 0;
    for (const auto& line : probeLines({"keyPress", "keyRelease"})) count += parseProbe(line).keysym == "q";
    return count;
  };
  clientScreen->tapKey(XK_q, {XK_Super_L});
  EXPECT_EQ(client->waitForExit(kLineLimit), 0) << logs(*client);
  // The host handles a viewer's messages in order before it removes the viewer.
  EXPECT_TRUE(host->waitForLine(Stream::out, std::string("viewer '") + kName + R"(' removed \(.*\); remaining=0; from .+)",
                                kLineLimit))
      << logs(*host);
  probeMarker();
  EXPECT_EQ(qKeys(), 0u) << pattern->text(Stream::out);
  EXPECT_EQ(host->stop(), 0) << logs(*host);
}

TEST_F(MainRoadTest, AViewOnlyControllerSeesTheBarsAndSendsNothing) {
  showPattern("bars", /*probe=*/true);
  auto host = startHost();
  const Ports ports = waitForPorts(*host);
  ASSERT_NE(ports.control, 0);
  auto client = startClient(ports, code, {"--view-only"});
  EXPECT_TRUE(host->waitForLine(Stream::out,
                                std::string("E2EE established with '") + kName + R"(' \(access=viewOnly, viewers=1\) from .+)",
                                kLineLimit))
      << logs(*host);
  const auto bars = waitForBars();
  ASSERT_TRUE(bars.matches) << bars.description << "\n" << logs(*client);
  const auto window = clientScreen->findWindow(kWindowTitle);
  ASSERT_TRUE(window);
  const auto before = probeLines({"buttonPress", "keyPress", "motion"}).size();

  clientScreen->movePointer(window->x + window->width / 2, window->y + window->height / 2);
  clientScreen->click(1);
  clientScreen->click(4);
  clientScreen->setKeyboardFocus(window->window);
  clientScreen->tapKey(XK_a);
  clientScreen->tapKey(XK_Return);
  // Two statistics lines later the controller's loop has long handled those events (and sent what it
  // would send); then the host's own marker click closes the window of observation.
  const std::string statistics = R"([\d.]+ fps, [\d.]+ Mbps, rtt .*)";
  const int stats = client->countLines(Stream::out, statistics);
  ASSERT_TRUE(client->waitForLine(Stream::out, statistics, kLineLimit, stats + 2)) << logs(*client);
  const int marker = probeMarker();
  ASSERT_GE(marker, 0);
  const auto after = probeLines({"buttonPress", "keyPress", "motion"});
  // Only the marker's own motion and press are new.
  for (std::size_t i = before; i < after.size(); ++i) {
    EXPECT_NE(after[i].find(R"("x":1,"y":1)"), std::string::npos) << "reached the host: " << after[i];
  }
  EXPECT_EQ(client->stop(), 0) << logs(*client);
  EXPECT_EQ(host->stop(), 0) << logs(*host);
}

}  // namespace
}  // namespace kelvarin::e2e
