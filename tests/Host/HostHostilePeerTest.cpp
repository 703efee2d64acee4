// Controllers that attack the host instead of using it: a viewer that asks for displays that are not
// there, names and texts made to forge or flood the log, connections that talk without logging in, and
// an input flood. Each must cost the host little and leave everyone else unharmed.

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <limits>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "Host/HostStreamTestSupport.h"
#include "Host/RawControlPeer.h"
#include "KelvarinCore/FileTransferManager.h"
#include "KelvarinHost/HostSessionServices.h"
#include "KelvarinHost/NullHostServices.h"
#include "KelvarinHost/HostWindowSharing.h"
#include "Support/CapturedDescriptor.h"

namespace kelvarin::test {
namespace {

using Kind = ControlKind;
using namespace std::chrono_literals;

class HostHostilePeerTest : public HostStreamFixture {
 protected:
  // A peer with the code sends `frames` after the challenge (each written before the next when
  // `oneWriteAtATime`), then answers it: it is let in when `admitted`, else its connection ends with no result;
  // nothing of it is left either way once it has gone.
  void expectLoginAfter(const std::vector<ControlMessage>& frames, bool admitted, bool oneWriteAtATime) {
    auto controller = connect({.accessCode = "246810", .automatic = false});
    ASSERT_TRUE(controller->waitFor(Kind::authChallenge));
    for (const auto& frame : frames) {
      controller->send(frame);
      // Written before the next: a client queues little before its login.
      if (oneWriteAtATime) {
        ASSERT_TRUE(eventually([&] { return controller->connection->queuedWriteBytes() == 0; }, hostWait));
      }
    }
    controller->answerChallenge("246810");
    if (admitted) {
      const auto result = controller->waitFor(Kind::authResult);
      ASSERT_TRUE(result);
      EXPECT_TRUE(result->get<Kind::authResult>().accepted);
    } else {
      EXPECT_TRUE(controller->waitForEnd());
      EXPECT_EQ(controller->count(Kind::authResult), 0u);
    }
    controller.reset();
    EXPECT_TRUE(eventually([&] { return sessionCount() == 0; }, hostWait));
  }
};

std::size_t countOf(const std::vector<std::string>& lines, const std::string& wanted) {
  return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), wanted));
}

TEST_F(HostHostilePeerTest, AnUnknownDisplayFailsThatRequestAloneAndIsNotRemembered) {
  start(loopbackOptions());
  StreamRequest unknown = desktopRequest();
  unknown.displayID = 4'294'967'295u;

  // A view-only viewer alone asks to start on a display that is not there, and to switch to another one.
  {
    auto stranger = viewer(AccessMode::viewOnly, "Stranger");
    stranger->send(ControlMessage::startStream(unknown));
    stranger->send(ControlMessage::switchDisplay({.displayID = 7}));
    const auto first = stranger->waitFor(Kind::error);
    const auto second = stranger->waitFor(Kind::error, 1);
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->get<Kind::error>(), Text("display 4294967295 is not present"));
    EXPECT_EQ(second->get<Kind::error>(), Text("display 7 is not present"));
  }
  EXPECT_TRUE(eventually([&] { return sessionCount() == 0; }, hostWait));
  EXPECT_TRUE(screen.streams().empty()) << "nothing was started for it";

  // It left: the next viewer's plain start streams the main display.
  auto owner = viewer(AccessMode::fullControl, "Owner");
  owner->send(ControlMessage::startStream(desktopRequest()));
  const auto info = owner->waitFor(Kind::streamInfo);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->get<Kind::streamInfo>().displayID, 1u);
  ASSERT_TRUE(waitForRunningStream());

  // While the owner streams, another viewer's unknown display leaves the owner's stream running.
  auto watcher = viewer(AccessMode::viewOnly, "Watcher");
  watcher->send(ControlMessage::startStream(unknown));
  ASSERT_TRUE(watcher->waitFor(Kind::error));
  owner->send(ControlMessage::ping({.sequence = 77}));
  ASSERT_TRUE(owner->waitFor(Kind::pong));
  EXPECT_EQ(owner->count(Kind::error), 0u);
  EXPECT_EQ(screen.streams().size(), 1u);
  EXPECT_FALSE(screen.streams()[0].stopped);
  EXPECT_TRUE(agent->isStreaming());
}

TEST_F(HostHostilePeerTest, PeerTextsCannotForgeOrFloodTheLog) {
  CapturedDescriptor out(STDOUT_FILENO);
  start(loopbackOptions());

  // After login: a 1 MB key-frame reason and a 10 kB app ID are logged cut.
  auto owner = viewer(AccessMode::fullControl, "Owner");
  owner->send(ControlMessage::requestKeyframe({.reason = Text(std::string(1'000'000, 'r'))}));
  owner->send(ControlMessage::appAction({.action = AppAction::activate, .appID = Text(std::string(10'000, 'i'))}));
  ASSERT_TRUE(eventually([&] { return out.contents().find("app action activate") != std::string::npos; }, hostWait));
  for (const std::string prefix : {"PLI keyframe requested by Owner (reason=", "app action activate "}) {
    const std::string log = out.contents();
    const auto at = log.find(prefix);
    ASSERT_NE(at, std::string::npos) << prefix;
    const std::size_t length = log.find('\n', at) - at;
    EXPECT_LT(length, 400u) << prefix;
  }
  owner.reset();

  // Before login: a name that carries a line of its own stays inside the refusal's line.
  const std::string forged = "[12:00:00.000] INFO  E2EE established with 'Admin' (access=fullControl, viewers=1)";
  {
    RawControlPeer peer(controlPort());
    ASSERT_TRUE(peer.send(RawControlPeer::wrongAnswer("x\n" + forged)));
    EXPECT_TRUE(peer.waitForClose());
  }
  ASSERT_TRUE(eventually([&] { return out.contents().find("rejected controller 'x\\n[12:00:00.000]") != std::string::npos; },
                         hostWait));
  EXPECT_EQ(out.contents().find("\n" + forged), std::string::npos);

  // Sixty wrong codes with a 7 kB name (about as long as a frame before login may be), as fast as the host
  // challenges them (each answering in turn, so that none gives way to the next): a few kilobytes of log, not
  // the 420 kB the names would fill.
  const std::string hugeName(7'000, 'N');
  const std::size_t before = out.size();
  std::vector<std::unique_ptr<RawControlPeer>> peers;
  for (int i = 0; i < 60; ++i) {
    peers.push_back(std::make_unique<RawControlPeer>(controlPort()));
    ASSERT_TRUE(peers.back()->waitForChallenge()) << i;
    ASSERT_TRUE(peers.back()->send(RawControlPeer::wrongAnswer(hugeName)));
  }
  for (auto& peer : peers) EXPECT_TRUE(peer->waitForClose());
  ASSERT_TRUE(eventually([&] { return sessionCount() == 0; }, hostWait));
  const std::size_t written = out.size() - before;
  EXPECT_LT(written, 32u * 1024) << "bytes of log for 60 refusals";

  // The next interval's first refusal comes after the line that tells how many were held back meanwhile,
  // and from where, with the name the latest gave, cut short.
  clock.advance(11'000'000);
  {
    RawControlPeer peer(controlPort());
    ASSERT_TRUE(peer.send(RawControlPeer::wrongAnswer("Late")));
    EXPECT_TRUE(peer.waitForClose());
  }
  std::string log;
  std::smatch held;
  ASSERT_TRUE(eventually([&] {
    log = out.contents();
    return std::regex_search(log, held,
                             std::regex(R"(refusals held back over 10 s: (\d+) from 127\.0\.0\.1 \(latest 'N+…'\)\n.*)"
                                        R"(rejected controller 'Late' from 127\.0\.0\.1: .*\n)"));
  }, hostWait)) << log.substr(log.size() - std::min<std::size_t>(log.size(), 4000));
  EXPECT_GE(std::stoi(held[1]), 45);
}

// How many lines of the log match `pattern` (the whole line after the time stamp and level).
std::size_t linesLike(const std::string& log, const std::string& pattern) {
  const std::regex wanted(R"(\[[0-9:.]+\] [A-Z]+ +)" + pattern);
  std::size_t n = 0;
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) n += std::regex_match(line, wanted);
  return n;
}

// Within one interval (the test's clock stands still) every line a viewer can cause is one of its peer's
// burst of 10 per kind: logging in again, under any name, brings no fresh one. A login that takes control is
// always on record: the first from each address (or relay) in full, the others counted with where they came
// from once the interval is over.
TEST_F(HostHostilePeerTest, LoggingInAgainBringsNoFreshBurstOfLines) {
  auto out = std::make_unique<CapturedDescriptor>(STDOUT_FILENO);
  start(loopbackOptions());
  const std::uint32_t nowhere = 4'000'000'000u;

  // Directly: twelve logins from one address, each asking for a display that is not there, then leaving.
  for (int i = 0; i < 12; ++i) {
    auto churn = viewer(AccessMode::fullControl, "Churn " + std::to_string(i));
    churn->send(ControlMessage::switchDisplay({.displayID = nowhere}));
    ASSERT_TRUE(churn->waitFor(Kind::error));
    churn.reset();
    ASSERT_TRUE(eventually([&] { return sessionCount() == 0; }, hostWait));
  }
  // Through the relay: every login is a new relay session; twelve of them, each gone again.
  for (int i = 0; i < 12; ++i) {
    RelayViewer churn(*agent, clock.nowMicros(), fullCapabilities(), "Relay churn " + std::to_string(i),
                      "churn-token-" + std::to_string(i));
    agent->removeSession(churn.session->id, "peer left");
  }
  // Two relay viewers at once, each asking twelve times: each relay session is a peer of its own.
  RelayViewer first(*agent, clock.nowMicros(), fullCapabilities(), "Relay A", "token-a");
  RelayViewer second(*agent, clock.nowMicros(), fullCapabilities(), "Relay B", "token-b");
  for (int i = 0; i < 12; ++i) {
    first.send(ControlMessage::switchDisplay({.displayID = nowhere}));
    second.send(ControlMessage::switchDisplay({.displayID = nowhere}));
  }

  const std::string log = out->contents();
  const struct {
    std::string pattern;
    std::size_t lines;
  } cases[] = {
      {R"(direct controller connected from 127\.0\.0\.1:\d+ \(primaryUDP=true\))", 10},
      {R"(E2EE established with 'Churn 0' \(access=fullControl, viewers=1\) from 127\.0\.0\.1:\d+)", 1},
      {R"(request from 'Churn \d+' refused: .*)", 10},
      {R"(viewer 'Churn \d+' removed .*)", 10},
      {R"(E2EE established with 'Relay churn 0' \(access=fullControl, viewers=1\) from relay://relay\.test:9502#churn-)", 1},
      // The relay's logins share its burst, as its joins do.
      {R"(viewer 'Relay churn \d+' removed .*)", 10},
      {R"(request from 'Relay A' refused: .*)", 10},
      {R"(request from 'Relay B' refused: .*)", 10},
  };
  for (const auto& c : cases) EXPECT_EQ(linesLike(log, c.pattern), c.lines) << c.pattern << "\n" << log;

  // The interval ends: the other logins that took control are told, by where they came from.
  clock.advance(10'000'000);
  mainQueue.sync([&] { agent->reapSilentViewers(); });
  const std::string told = out->contents();
  out.reset();  // what the test reports goes to the terminal again
  EXPECT_EQ(linesLike(told, R"(logins with full control held back over 10 s: 13 from relay://relay\.test:9502 )"
                            R"(\(latest 'Relay B'\), 11 from 127\.0\.0\.1 \(latest 'Churn 11'\))"),
            1u)
      << told;
}

TEST_F(HostHostilePeerTest, AViewersNameAndBusInTheUSBAndScreenshotLinesCannotForgeALine) {
  CapturedDescriptor out(STDOUT_FILENO);
  services.windowScreenshot = makeWindowScreenshotService(screen);
  start(loopbackOptions());
  const std::string forged = "\n[12:00:00.000] INFO  E2EE established with 'Admin' (access=fullControl, viewers=1)";
  auto owner = viewer(AccessMode::fullControl, "Owner");
  auto mallory = viewer(AccessMode::fullControl, "Mallory" + forged);
  owner->send(ControlMessage::usbAttach(Text("1-1" + forged)));
  owner->send(ControlMessage::ping({.sequence = 1}));
  ASSERT_TRUE(owner->waitFor(Kind::pong));

  // Mallory's message for the owner's tunnel, and a screenshot for Mallory of the running stream.
  mallory->send(ControlMessage::usbTunnel({.busID = Text("1-1" + forged), .sequence = 1, .payload = {1}}));
  mallory->send(ControlMessage::startStream(desktopRequest()));
  ASSERT_TRUE(waitForRunningStream());
  mallory->send(ControlMessage::requestScreenshot({.id = 1}));
  ASSERT_TRUE(mallory->waitFor(Kind::screenshot));
  const std::string escaped = "\\n[12:00:00.000] INFO  E2EE established with \\'Admin\\' (access=fullControl, viewers=1)";
  std::string log;
  EXPECT_TRUE(eventually([&] {
    log = out.contents();
    return log.find("USB message from Mallory" + escaped + " ignored: bus 1-1" + escaped +
                    " is tunnelled by another viewer; from 127.0.0.1:") != std::string::npos &&
           log.find("KB) for Mallory" + escaped + "\n") != std::string::npos;
  }, hostWait)) << log;
  EXPECT_EQ(log.find(forged), std::string::npos) << log;
}

// Every number of a peer's records at the ends of its type, and beyond what a conversion to an integer
// can take, through the dispatcher: nothing undefined happens (the sanitizer build runs this), the host
// answers on, and the phone screen's line shows the size held to whole points.
TEST_F(HostHostilePeerTest, NumbersAtAndBeyondTheirTypesEndsAreHeldWhereTheyBecomeIntegers) {
  services.displayModeController = makeNullHostServices().displayModeController;
  screen.setDisplays({ScreenVirtualDisplay::main(),
                      {.id = ScriptedPhoneScreen::phoneDisplay, .originX = 1280, .width = 390, .height = 844}});
  CapturedDescriptor out(STDOUT_FILENO);
  start(loopbackOptions());
  constexpr double inf = std::numeric_limits<double>::infinity();
  constexpr std::int64_t most = std::numeric_limits<std::int64_t>::max(), least = std::numeric_limits<std::int64_t>::min();
  const struct {
    double number;
    std::int64_t integer;
    std::string points;  // as the log shows the number
  } cases[] = {
      {1e300, most, "9223372036854775807"},
      {-1e300, least, "-9223372036854775808"},
      {std::nan(""), most, "0"},
      {inf, least, "9223372036854775807"},
      {-inf, most, "-9223372036854775808"},
      {9.3e18, least, "9223372036854775807"},
      {-9.3e18, most, "-9223372036854775808"},
      {390.9, -1, "390"},
  };
  int index = 0;
  for (const auto& c : cases) {
    const std::string name = "Numbers " + std::to_string(++index);
    SCOPED_TRACE(name);
    RelayViewer peer(*agent, clock.nowMicros(), fullCapabilities(), name, "numbers-token-" + std::to_string(index));
    const double v = c.number;
    const std::int64_t n = c.integer;
    // A float field holds what a float can: beyond it, the infinity of its sign.
    constexpr float infinite = std::numeric_limits<float>::infinity();
    const float f = std::isnan(v) || std::abs(v) <= std::numeric_limits<float>::max() ? static_cast<float>(v)
                    : std::signbit(v)                                                  ? -infinite
                                                                                       : infinite;
    StreamRequest stream{.maxWidth = n, .maxHeight = n, .maxFrameRate = n, .maxBitrate = n};
    stream.matchClientResolution = true;
    stream.clientDisplayWidth = n;
    stream.clientDisplayHeight = n;
    stream.clientDisplayScale = v;
    stream.deviceScreen = DeviceScreenRequest{.kind = DeviceScreenKind::phone, .widthPoints = v, .heightPoints = v, .scale = v};
    const ControlMessage messages[] = {
        ControlMessage::startStream(stream),
        ControlMessage::qos({.receivedFrames = 1, .averageDecodeMillis = v, .averageEndToEndMillis = v,
                             .roundTripMillis = v, .bytesPerSecond = v, .requestedBitrate = n, .packetLossRate = v,
                             .jitterMillis = v, .clockOffsetMicros = n, .requestedFrameRate = n,
                             .requestedMaxWidth = n, .requestedMaxHeight = n, .assemblyMillis = v, .renderMillis = v}),
        ControlMessage::input({.kind = InputEvent::Kind::mouseMove, .x = v, .y = v}),
        ControlMessage::input({.kind = InputEvent::Kind::scroll, .x = v, .y = v, .scrollX = v, .scrollY = v}),
        ControlMessage::input({.kind = InputEvent::Kind::mouseDown, .x = v, .y = v, .button = n, .pressure = v,
                               .tiltX = v, .tiltY = v, .rotation = v}),
        ControlMessage::input({.kind = InputEvent::Kind::mouseUp, .x = v, .y = v, .button = n}),
        ControlMessage::gamepad({.controllerIndex = n, .leftThumbX = f, .leftThumbY = f, .rightThumbX = f,
                                 .rightThumbY = f, .leftTrigger = f, .rightTrigger = f}),
        ControlMessage::resolutionChange({.targetWidth = n, .targetHeight = n, .targetScale = v}),
        ControlMessage::virtualDisplayRequest(
            {.action = VirtualDisplayRequest::Action::create, .width = n, .height = n, .refreshRate = n}),
        ControlMessage::requestAppIcons({.appIDs = {Text("a")}, .size = n}),
        ControlMessage::micAudioConfig({.codec = AudioCodec::opus, .sampleRate = v, .channels = n, .bitrate = n}),
        ControlMessage::printJob({.jobID = Text("j"), .documentName = Text("d"), .mimeType = Text("application/pdf"),
                                  .copies = n, .data = Bytes{1}}),
    };
    for (const auto& message : messages) peer.send(message);
    peer.send(ControlMessage::ping({.sequence = 7}));
    EXPECT_TRUE(eventually([&] { return peer.count(Kind::pong) == 1; }, hostWait)) << "the host answers on";
    const std::string size = c.points + "x" + c.points;
    EXPECT_TRUE(eventually([&] {
      const std::string log = out.contents();
      return log.find("phone screen requested by " + name + ": " + size + " pt (phone)\n") != std::string::npos &&
             log.find("streaming phone screen #77 (" + size + " pt)\n") != std::string::npos;
    }, hostWait)) << out.contents().substr(out.size() > 3'000 ? out.size() - 3'000 : 0);
  }
}

TEST_F(HostHostilePeerTest, PingingWithoutLoggingInDoesNotKeepAConnectionAlive) {
  start(loopbackOptions());
  RawControlPeer peer(controlPort());
  ASSERT_TRUE(peer.waitForChallenge());
  // A ping every five seconds is answered, but the 15 s to log in still run from the arrival.
  for (std::uint32_t sequence = 1; sequence <= 4; ++sequence) {
    ASSERT_TRUE(peer.send(ControlMessage::ping({.sequence = sequence})));
    const auto pong = peer.read();
    ASSERT_TRUE(pong && pong->kind() == Kind::pong) << sequence;
    clock.advance(5'000'000);
  }
  ASSERT_TRUE(peer.send(ControlMessage::ping({.sequence = 5})));
  EXPECT_TRUE(peer.waitForClose()) << "20 s after it came, pinging, it is dropped as silent";
  EXPECT_TRUE(eventually([&] { return sessionCount() == 0; }, hostWait));
}

// Before its login a peer greets once, with a frame no bigger than a handshake message: a second hello, or a
// bigger frame, ends its connection at once, whatever comes after it.
TEST_F(HostHostilePeerTest, BeforeItsLoginAPeerGreetsOnceWithOneSmallHello) {
  start(loopbackOptions());
  for (const auto& c : RawControlPeer::greetings()) {
    SCOPED_TRACE(c.what);
    std::vector<ControlMessage> hellos;
    for (const std::size_t size : c.hellos) hellos.push_back(RawControlPeer::helloOfSize(size));
    expectLoginAfter(hellos, c.admitted, false);
  }
}

// Before its login a peer greets, answers and pings at the pace the host answers; beyond that it may send a few
// frames (pings the host drops, frames of any other kind) and no more: one past them ends its connection at once,
// whatever comes after it.
TEST_F(HostHostilePeerTest, BeforeItsLoginAPeerSendsLittleBesideItsHandshake) {
  start(loopbackOptions());
  for (const auto& c : RawControlPeer::chatter()) {
    SCOPED_TRACE(c.what);
    expectLoginAfter(c.frames, c.admitted, true);
  }
}

TEST_F(HostHostilePeerTest, AnInputFloodNeitherDeafensTheHostNorOutlastsItsSender) {
  input.typeDelayMicros = 1'000;  // a 4,096-character text takes the desktop 4 s
  start(loopbackOptions());
  auto flooder = admitted(AccessMode::fullControl, "Flooder");
  flooder->send(ControlMessage::input({.kind = InputEvent::Kind::keyDown, .keyCode = 0}));
  const std::string text(4'096, 'a');
  for (int i = 0; i < 100; ++i) flooder->send(ControlMessage::input({.kind = InputEvent::Kind::text, .text = Text(text)}));
  flooder->send(ControlMessage::ping({.sequence = 1}));
  ASSERT_TRUE(flooder->waitFor(Kind::pong)) << "its own connection is read on";

  // Meanwhile another controller gets in at once: before the desktop has typed the first text (the typing
  // is the clock here, and a busy machine slows it as much as the admission).
  auto other = admitted(AccessMode::viewOnly, "Other");
  auto events = input.take();
  EXPECT_LT(countOf(events, "type U+0061"), text.size()) << "admission waited on the injection";
  EXPECT_GE(agent->droppedInputEvents(), 95u) << "beyond the backlog input is dropped";

  // The flooder leaves: what it queued is not typed after it, and its key is let go.
  flooder.reset();
  ASSERT_TRUE(eventually([&] { return agent->allAuthenticatedSessions().size() == 1; }, hostWait));
  agent->waitForInput();
  for (auto& event : input.take()) events.push_back(std::move(event));
  EXPECT_LE(countOf(events, "type U+0061"), 3u * 4'096) << "characters typed in all";
  EXPECT_TRUE(eventually([&] {
    const auto later = input.take();
    return countOf(events, "key 0 up") + countOf(later, "key 0 up") >= 1;
  }, hostWait));
}

TEST_F(HostHostilePeerTest, APartialFileStaysItsControllersAndFilesAreReceivedSixteenAtATime) {
  auto manager = FileTransferManager::create(folder / "Downloads");
  services.fileTransfer = makeFileTransferService(manager);
  start(loopbackOptions());
  auto alice = viewer(AccessMode::fullControl, "Alice");
  // Mallory comes from another address: what names the controllers give makes no difference.
  auto mallory = connect({.accessCode = agent->accessCode(), .deviceName = "Mallory", .localAddress = "127.0.0.2"});
  ASSERT_TRUE(mallory->waitFor(Kind::authResult));
  Bytes content(200'000);
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<std::uint8_t>(i * 31);
  const auto offerOf = [&](const std::string& id, const std::string& name, std::uint64_t size, const std::string& digest) {
    return ControlMessage::fileOffer(
        {.transferID = Text(id), .fileName = Text(name), .fileSize = size, .sha256Hex = Text(digest), .chunkSize = 65'536});
  };
  const auto chunkOf = [&](const std::string& id, std::size_t offset, std::size_t size) {
    return ControlMessage::fileChunk({.transferID = Text(id),
                                      .offset = offset,
                                      .data = Bytes(content.begin() + static_cast<std::ptrdiff_t>(offset),
                                                    content.begin() + static_cast<std::ptrdiff_t>(offset + size)),
                                      .isLast = offset + size >= content.size()});
  };
  const std::string digest = CryptoSession::sha256Hex(ByteView(content));

  alice->send(offerOf("A1", "plan.pdf", content.size(), digest));
  ASSERT_TRUE(alice->waitFor(Kind::fileAccept));
  alice->send(chunkOf("A1", 0, 65'536));

  // Mallory knows the file's name and digest: his offer starts from nothing and leaves Alice's alone.
  mallory->send(offerOf("M1", "plan.pdf", content.size(), digest));
  const auto theirs = mallory->waitFor(Kind::fileAccept);
  ASSERT_TRUE(theirs);
  EXPECT_TRUE(theirs->get<Kind::fileAccept>().accepted);
  EXPECT_EQ(theirs->get<Kind::fileAccept>().resumeOffset, 0u);
  alice->send(chunkOf("A1", 65'536, 65'536));
  alice->send(chunkOf("A1", 131'072, content.size() - 131'072));
  const auto done = alice->waitFor(Kind::fileComplete);
  ASSERT_TRUE(done);
  EXPECT_TRUE(done->get<Kind::fileComplete>().success);

  // Mallory offers twenty more unasked files while his first is still open: fifteen are taken.
  for (int i = 0; i < 20; ++i) mallory->send(offerOf("M" + std::to_string(i + 2), "x" + std::to_string(i), 1'000, digest));
  ASSERT_TRUE(mallory->waitFor(Kind::fileAccept, 20));
  std::size_t taken = 0, refused = 0;
  for (const auto& message : mallory->messages.values()) {
    if (message.kind() != Kind::fileAccept) continue;
    const auto& answer = message.get<Kind::fileAccept>();
    if (answer.accepted) {
      ++taken;
    } else {
      ++refused;
      EXPECT_EQ(answer.reason, Text("too many transfers at once"));
    }
  }
  EXPECT_EQ(taken, 16u);
  EXPECT_EQ(refused, 5u);
}

// A desktop whose room for a virtual display is looked up through a round trip each time, counted.
class CountingVirtualDisplay final : public VirtualDisplayManagerService {
 public:
  bool isSupported() const override {
    ++asked;
    return supported;
  }
  std::optional<std::uint32_t> activeDisplayID() const override { return std::nullopt; }
  VirtualDisplayStatus createVirtualDisplay(std::int64_t, std::int64_t, std::int64_t, bool,
                                            const std::string&) override {
    return {.active = false};
  }
  VirtualDisplayStatus destroyVirtualDisplay() override { return {.active = false}; }

  mutable std::atomic<int> asked{0};
  std::atomic<bool> supported{true};
};

// Every peer that connects is greeted with what the host can do, some of which it must ask the desktop, and a
// peer may connect as often as it likes: the host asks at most once a second, and tells what it found then.
TEST_F(HostHostilePeerTest, GreetingPeersAgainAndAgainAsksTheDesktopOnceASecond) {
  const auto display = std::make_shared<CountingVirtualDisplay>();
  services.virtualDisplay = display;
  start(loopbackOptions());
  const auto greetingTellsOfVirtualDisplays = [&]() -> std::optional<bool> {
    RawControlPeer peer(controlPort());
    const auto hello = peer.read();
    if (!hello || hello->kind() != Kind::hello || !hello->get<Kind::hello>().capabilities) return std::nullopt;
    return hello->get<Kind::hello>().capabilities->supportsVirtualDisplay.value_or(false);
  };
  const int askedBefore = display->asked;
  for (int i = 0; i < 8; ++i) EXPECT_EQ(greetingTellsOfVirtualDisplays(), true) << i;
  EXPECT_EQ(display->asked - askedBefore, 1);

  display->supported = false;
  clock.advance(1'000'000);
  EXPECT_EQ(greetingTellsOfVirtualDisplays(), false);
  EXPECT_EQ(display->asked - askedBefore, 2);
}

}  // namespace
}  // namespace kelvarin::test
