// What a host can make the client session do with its notices and other texts: before acceptance only the
// first few notices of a connection are logged and shown and only the first challenge is answered; after it
// a flood is logged a few lines per interval with a count of the rest, only its newest toast waits for the
// main thread, and every text of the host is cut where the user sees it. Time moves only when a test
// advances the manual clock; the network is real.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <regex>

#include "Client/ClientTestSupport.h"
#include "KelvarinCore/LogRateLimiter.h"
#include "Support/CapturedDescriptor.h"

namespace kelvarin::test::host_notices {
namespace {

using namespace std::chrono_literals;
using Phase = ClientSessionPhase;

int countMatches(const std::string& text, const std::string& pattern) {
  const std::regex expression(pattern);
  return static_cast<int>(std::distance(std::sregex_iterator(text.begin(), text.end(), expression),
                                        std::sregex_iterator()));
}

// Keeps the session's window busy (its main queue runs nothing else) until the promise is kept.
std::promise<void> keepWindowBusy(SessionFixture& f) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  auto busy = std::make_shared<std::atomic<bool>>(false);
  f.main->async([busy, released] {
    *busy = true;
    released.wait();
  });
  EXPECT_TRUE(eventually([&] { return busy->load(); }));
  return release;
}

std::optional<std::string> toastOf(SessionFixture& f) {
  return f.onMain([&] { return f.session->hudState().statusToast(); });
}

ControlMessage notice(const std::string& text) { return ControlMessage::error(Text(text)); }

TEST(ClientSessionNoticesTest, BeforeAcceptanceOnlyTheFirstFewNoticesAndTheFirstChallengeAct) {
  CapturedDescriptor out(STDOUT_FILENO);
  CapturedDescriptor err(STDERR_FILENO);
  ScriptedHost host({.holdVerdict = true});
  host.script().beforeVerdict = {
      // A second challenge, with a key of its own: answering it would start the handshake over.
      ControlMessage::authChallenge({.nonce = CryptoSession::randomNonce(CryptoSession::challengeNonceByteCount),
                                     .hostPublicKey = CryptoSession(PeerRole::controlled).publicKeyData(),
                                     .requiresAccessCode = true,
                                     .hostDeviceName = Text("Another Mac")}),
      notice("one"),
      notice("two"),
      notice("three"),
      // Past the first few, neither a turn-away nor a farewell ends anything.
      ControlMessage::sessionClosed({.reason = Text("four"), .reconnect = true}),
      ControlMessage::sessionClosed({.reason = Text("five"), .reconnect = false}),
      notice("six")};
  SessionFixture f;
  f.start(f.optionsFor(host));
  ASSERT_TRUE(eventually([&] { return host.verdictHeld(); }, sessionWait));
  // The verdict comes after everything sent before it, so once live the client has read all of it.
  host.releaseVerdict();
  ASSERT_TRUE(f.waitForPhase(Phase::live()));

  EXPECT_EQ(host.countOf(ControlKind::authResponse), 1u);
  EXPECT_EQ(f.onMain([&] { return f.session->hudState().hostTitle(); }), "Scripted Mac");
  EXPECT_EQ(toastOf(f), "宿主机提示: three");
  EXPECT_FALSE(f.session->wasToldNotToReconnect()) << "a notice past the first few changes nothing";
  const std::string errors = err.contents();
  EXPECT_EQ(countMatches(errors, R"(ERROR host reported: (one|two|three)\n)"), 3) << errors;
  const std::string log = out.contents() + errors;
  for (const char* ignored : {"four", "five", "six"}) EXPECT_EQ(log.find(ignored), std::string::npos) << log;
  EXPECT_EQ(host.connectionCount(), 1);
  EXPECT_EQ(countMatches(log, "WARN  ignoring further notices from the host before authentication\n"), 1) << log;
  EXPECT_EQ(countMatches(log, "WARN  ignoring another authChallenge from the host\n"), 1) << log;

  // Once accepted, the host's notices are shown again.
  host.send(notice("after login"));
  EXPECT_TRUE(eventually([&] { return toastOf(f) == "宿主机提示: after login"; }, sessionWait));
}

TEST(ClientSessionNoticesTest, AFloodIsLoggedAFewLinesPerIntervalAndOnlyItsNewestToastWaits) {
  constexpr int kNotices = 500;
  CapturedDescriptor err(STDERR_FILENO);
  ScriptedHost host;
  SessionFixture f;
  f.start(f.optionsFor(host));
  ASSERT_TRUE(f.waitForPhase(Phase::live()));
  const std::size_t timersBefore = f.scheduler.pendingCount();

  for (int i = 0; i < kNotices; ++i) host.send(notice("notice " + std::to_string(i)));
  const std::string last = "宿主机提示: notice " + std::to_string(kNotices - 1);
  ASSERT_TRUE(eventually([&] { return toastOf(f) == last; }, sessionWait));
  // The toast's timer and the log's flush, however many notices came.
  EXPECT_LE(f.scheduler.pendingCount(), timersBefore + 2);
  std::string log = err.contents();
  EXPECT_EQ(countMatches(log, "host reported: "), static_cast<int>(LogRateLimiter::defaultBurst)) << log;

  f.scheduler.advance(ClientHUDState::toastDuration);
  EXPECT_EQ(toastOf(f), std::nullopt);
  // Once the interval is over the log says what it held back, with the newest of it.
  f.scheduler.advance(std::chrono::microseconds(LogRateLimiter::defaultIntervalMicros) -
                      ClientHUDState::toastDuration);
  const std::string heldBack = "host reported: notice " + std::to_string(kNotices - 1) + " (" +
                               std::to_string(kNotices - LogRateLimiter::defaultBurst - 1) +
                               " more like this held back)\n";
  EXPECT_TRUE(eventually([&] { return err.contents().find(heldBack) != std::string::npos; }, sessionWait))
      << err.contents();
}

TEST(ClientSessionNoticesTest, UpdatesThatWaitForTheWindowKeepWhatTheOnesTheyReplaceSaid) {
  ScriptedHost host;
  SessionFixture f;
  f.start(f.optionsFor(host));
  ASSERT_TRUE(f.waitForPhase(Phase::live()));
  // The decoder's own labels are shown first, so that they cannot land after the updates below.
  ASSERT_TRUE(eventually([&] { return f.onMain([&] { return f.session->hudState().usingSoftwareDecoder(); }); },
                         sessionWait));
  const std::size_t resizes = f.onMain([&] { return f.window->contentSizes.size(); });

  // The window is busy while the host sends two of each.
  std::promise<void> release = keepWindowBusy(f);
  const auto display = [](std::uint32_t id, bool isVirtual) {
    return DisplayDescriptor{.displayID = id, .name = Text("d" + std::to_string(id)), .width = 1920, .height = 1080,
                             .scaleFactor = 1, .isVirtual = isVirtual};
  };
  host.send(ControlMessage::displayList({.displays = {display(1, false), display(9, true)}, .activeDisplayID = 1}));
  host.send(ControlMessage::displayList({.displays = {display(1, false)}, .activeDisplayID = 1}));
  StreamInfo described = ScriptedHost::streamInfo();
  described.codec = VideoCodec::h265;
  described.activeViewerCount = 3;
  host.send(ControlMessage::streamInfo(described));
  StreamInfo bare = ScriptedHost::streamInfo();
  bare.codec.reset();
  bare.activeViewerCount.reset();
  bare.width = 1024;
  bare.height = 1024;
  host.send(ControlMessage::streamInfo(bare));
  // Read on the control queue after the others, without the window.
  host.send(ControlMessage::mediaFallback({.path = TransportPath::tcpFallback, .reason = Text("marker")}));
  ASSERT_TRUE(eventually([&] { return f.session->isUsingTCPFallback(); }, sessionWait));
  release.set_value();

  f.onMain([&] {
    const ClientHUDState& hud = f.session->hudState();
    EXPECT_EQ(hud.displays().size(), 1u);
    EXPECT_TRUE(hud.virtualDisplayActive());
    EXPECT_EQ(hud.virtualDisplayID(), 9u);
    EXPECT_EQ(hud.activeCodec(), VideoCodec::h265);
    EXPECT_EQ(hud.activeViewerCount(), 3);
    // Sized once, for the newest description.
    EXPECT_EQ(f.window->contentSizes.size(), resizes + 1);
    if (!f.window->contentSizes.empty()) EXPECT_EQ(f.window->contentSizes.back().first, f.window->contentSizes.back().second);
    return 0;
  });
}

TEST(ClientSessionNoticesTest, StateNoticesTheHostRepeatsCostTheBusyWindowOneUpdateOfEachKind) {
  constexpr int kCopies = 2'000;
  HostScript script;
  script.answerPings = false;  // the only pongs are the test's
  ScriptedHost host(script);
  SessionFixture f;
  f.start(f.optionsFor(host));
  ASSERT_TRUE(f.waitForPhase(Phase::live()));
  ASSERT_TRUE(eventually([&] { return f.onMain([&] { return f.session->hudState().usingSoftwareDecoder(); }); },
                         sessionWait));
  // Every change the HUD is told of.
  std::atomic<int> changes{0};
  f.main->sync([&] {
    f.session->hudState().objectWillChange = [&] {
      ++changes;
      f.notePhase();
    };
  });
  const std::uint64_t now = f.scheduler.nowMicros();

  struct Flood {
    const char* kind;
    ControlMessage (*copy)(int index, std::uint64_t now);
    // What the HUD shows once the window has caught up: the newest copy.
    bool (*shown)(const ClientHUDState& hud);
  };
  const Flood floods[] = {
      {"pong",
       [](int i, std::uint64_t now) {
         // The last one took 5 ms, the others 40 ms.
         const std::uint64_t took = i == kCopies - 1 ? 5'000 : 40'000;
         return ControlMessage::pong({.sequence = static_cast<std::uint64_t>(i), .sentAtMicros = now - took});
       },
       // Timed when it came, not when the window got to it.
       [](const ClientHUDState& hud) { return hud.rttMillis() == 5.0; }},
      {"privacyScreen", [](int i, std::uint64_t) { return ControlMessage::privacyScreen({.enabled = i % 2 == 1}); },
       [](const ClientHUDState& hud) {
         return hud.privacyScreenEnabled() && hud.statusToast() == "远端防窥黑屏已开启";
       }},
      {"virtualDisplayStatus",
       [](int i, std::uint64_t) {
         return ControlMessage::virtualDisplayStatus({.active = i % 2 == 1,
                                                      .displayID = static_cast<std::uint32_t>(100 + i),
                                                      .width = 1280,
                                                      .height = 720});
       },
       [](const ClientHUDState& hud) {
         return hud.virtualDisplayActive() && hud.virtualDisplayID() == 100u + kCopies - 1 &&
                hud.statusToast() == "已创建虚拟显示器 (1280×720)";
       }},
      {"mediaFallback",
       [](int i, std::uint64_t) {
         return ControlMessage::mediaFallback(
             {.path = i % 2 == 1 ? TransportPath::tcpFallback : TransportPath::directUDP, .reason = Text("flood")});
       },
       [](const ClientHUDState& hud) { return hud.transportPath() == TransportPath::tcpFallback; }},
  };
  std::size_t markers = 0;
  for (const Flood& flood : floods) {
    SCOPED_TRACE(flood.kind);
    // The window is busy while the host repeats itself.
    std::promise<void> release = keepWindowBusy(f);
    for (int i = 0; i < kCopies; ++i) host.send(flood.copy(i, now));
    // Read on the control queue after the flood, without the window.
    host.send(ControlMessage::clipboard({.kind = ClipboardKind::text, .text = Text("marker")}));
    ++markers;
    ASSERT_TRUE(eventually([&] { return f.clipboard->applied.size() == markers; }, sessionWait));
    // Time passes before the window gets to the pongs (less than a ping interval, so no statistics come).
    if (flood.kind == std::string_view("pong")) f.scheduler.advance(std::chrono::milliseconds(400));
    changes = 0;
    release.set_value();
    f.main->sync([] {});
    // The newest of the kind, and a toast where it has one.
    EXPECT_LE(changes.load(), 4);
    EXPECT_TRUE(f.onMain([&] { return flood.shown(f.session->hudState()); }));
  }
}

TEST(ClientSessionNoticesTest, TheHostsTextsAreCutWhereTheUserSeesThem) {
  // Long, yet within what may travel before login (the host's name and its refusal do).
  const std::string longText = "长" + std::string(10'000, 'x');
  // The first 256 characters.
  const std::string cut = "长" + std::string(255, 'x') + "…";

  {
    ScriptedHost host({.hostName = longText});
    SessionFixture f;
    f.start(f.optionsFor(host));
    ASSERT_TRUE(f.waitForPhase(Phase::live()));
    EXPECT_EQ(f.onMain([&] { return f.session->hudState().hostTitle(); }), cut);

    const struct {
      ControlMessage message;
      std::string toast;
    } toasts[] = {
        {notice(longText), "宿主机提示: " + cut},
        {ControlMessage::virtualDisplayStatus({.active = true, .error = Text(longText)}), "虚拟屏失败: " + cut},
        {ControlMessage::resolutionStatus({.applied = true, .width = 1, .height = 1, .message = Text(longText)}),
         cut},
        {ControlMessage::printJobResult({.jobID = Text("j"), .accepted = false, .error = Text(longText)}),
         "远端打印失败: " + cut},
        {ControlMessage::printJobResult({.jobID = Text(longText), .accepted = true}), "远端打印已提交: " + cut},
    };
    for (const auto& c : toasts) {
      host.send(c.message);
      EXPECT_TRUE(eventually([&] { return toastOf(f) == c.toast; }, sessionWait)) << c.message.typeName();
    }

    host.send(ControlMessage::sessionClosed({.reason = Text(longText), .reconnect = false}));
    ASSERT_TRUE(eventually([&] { return f.session->wasToldNotToReconnect(); }, sessionWait));
    host.drop();
    EXPECT_TRUE(f.waitForPhase(Phase::failed(cut)));
  }
  {
    ScriptedHost host({.accept = false, .refusalReason = longText});
    SessionFixture f;
    f.start(f.optionsFor(host));
    EXPECT_TRUE(f.waitForPhase(Phase::failed(cut))) << toString(f.phase()).substr(0, 300);
  }
}

}  // namespace
}  // namespace kelvarin::test::host_notices
