// The client session against a scripted host on loopback: handshake, the gate before acceptance,
// refusals and closes, reconnect delays, the UDP knock and its fallback, statistics and keyframe
// requests, and a host that restarts its frame numbering. Time moves only when a test advances the
// manual clock; the network is real.
#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <limits>

#include "Client/ClientTestSupport.h"
#include "Support/CapturedDescriptor.h"
#include "Support/DesktopWaits.h"
#include "Support/TestFiles.h"
#include "KelvarinClient/FilePicker.h"

namespace kelvarin::test {
namespace {

using namespace std::chrono_literals;
using Phase = ClientSessionPhase;

// A host that takes the session all the way to a running stream.
struct LiveSession {
  explicit LiveSession(ScriptedHost::Script script = {}) : host(std::move(script)) {}
  void start() {
    fixture.start(fixture.optionsFor(host));
    ASSERT_TRUE(fixture.waitForPhase(Phase::live())) << toString(fixture.phase());
  }
  ScriptedHost host;
  SessionFixture fixture;
};

TEST(ClientSessionTest, HandshakeReachesLiveAndAsksForTheStream) {
  LiveSession live({.primaryMAC = "AA:BB:CC:DD:EE:FF"});
  live.start();
  SessionFixture& f = live.fixture;
  ScriptedHost& host = live.host;

  EXPECT_EQ(f.phaseHistory(), (std::vector<Phase>{Phase::connecting(), Phase::authenticating(),
                                                  Phase::awaitingApproval(), Phase::live()}));

  ASSERT_TRUE(eventually([&] { return host.countOf(ControlKind::startStream) == 1; }, sessionWait));
  const auto hello = host.receivedOfKind(ControlKind::hello).at(0).get<ControlKind::hello>();
  EXPECT_EQ(hello.role, PeerRole::controller);
  EXPECT_EQ(hello.deviceName, "test-client");
  EXPECT_EQ(hello.platform, "Linux");
  EXPECT_EQ(hello.appVersion, "7.1.0");
  EXPECT_FALSE(hello.mediaPort);
  ASSERT_TRUE(hello.capabilities);
  EXPECT_FALSE(hello.capabilities->supportsAudio);  // --no-audio
  EXPECT_EQ(hello.capabilities->supportsRSFEC, true);
  EXPECT_FALSE(hello.capabilities->supportsDXGI);
  EXPECT_FALSE(hello.capabilities->supportsDeviceScreen);
  EXPECT_FALSE(hello.capabilities->primaryMACAddress);

  const auto response = host.receivedOfKind(ControlKind::authResponse).at(0).get<ControlKind::authResponse>();
  EXPECT_EQ(response.platform, "Linux");
  EXPECT_EQ(response.requestedAccess, AccessMode::fullControl);
  EXPECT_EQ(response.clientPublicKey.size(), 32u);
  EXPECT_EQ(response.capabilities, *hello.capabilities);

  const auto request = host.receivedOfKind(ControlKind::startStream).at(0).get<ControlKind::startStream>();
  EXPECT_EQ(request.maxWidth, 2560);
  EXPECT_EQ(request.maxHeight, 1600);
  EXPECT_EQ(request.maxFrameRate, 30);
  EXPECT_EQ(request.maxBitrate, 12'000'000);
  EXPECT_EQ(request.colorMode, VideoColorMode::yuv420);
  EXPECT_EQ(request.enableAudio, false);
  EXPECT_EQ(request.clientRendersCursor, true);
  EXPECT_EQ(request.restoreResolutionOnDisconnect, true);
  EXPECT_FALSE(request.displayID);
  EXPECT_FALSE(request.preferredCodec);

  EXPECT_TRUE(f.onMain([&] { return f.session->hudState().isEncrypted(); }));
  EXPECT_FALSE(f.onMain([&] { return f.session->hudState().hostOffersHDR10(); }));
  // The drawer names the folder received files really go to.
  EXPECT_EQ(f.onMain([&] { return f.session->hudState().downloadFolder(); }),
            FilePicker::shortened("/tmp/kelvarin-test-downloads"));
  EXPECT_EQ(f.onMain([&] { return f.session->hudState().hostTitle(); }), "Scripted Mac");
  EXPECT_EQ(f.onMain([&] { return f.session->hudState().transportPath(); }), TransportPath::directUDP);
  // The window takes the stream's shape: 0.78 of the usable width, 16:9.
  ASSERT_FALSE(f.window->contentSizes.empty());
  EXPECT_EQ(f.window->contentSizes.back(), std::make_pair(1123, 632));
  // The decoder was set up from the host's VideoConfig.
  EXPECT_TRUE(eventually([&] { return !f.decoders.records().empty(); }));
}

TEST(ClientSessionTest, TheHostsTextsAreLoggedEscapedAndCut) {
  CapturedDescriptor err(STDERR_FILENO);
  LiveSession live;
  live.start();
  // A 2 MB error text that also tries to start a line of its own.
  const std::string forged = "[00:00:00.000] ERROR forged";
  live.host.send(ControlMessage::error(Text("bad\n" + forged + std::string(2'000'000, 'e'))));
  std::string log;
  ASSERT_TRUE(eventually([&] {
    log = err.contents();
    return log.find("host reported: bad\\n") != std::string::npos;
  }, sessionWait));
  const auto at = log.find("host reported: ");
  EXPECT_LT(log.find('\n', at) - at, 400u) << "bytes in the line";
  EXPECT_EQ(log.find("\n" + forged), std::string::npos);
}

TEST(ClientSessionTest, TheHostsNumbersAreHeldToWhatTheHUDShowsNotWrappedIntoIt) {
  LiveSession live;
  live.start();
  const struct {
    std::int64_t frameRate, viewers;
    int shownFrameRate, shownViewers;
  } cases[] = {
      {(std::int64_t{1} << 32) + 30, (std::int64_t{1} << 32) + 2, std::numeric_limits<int>::max(),
       std::numeric_limits<int>::max()},
      {std::numeric_limits<std::int64_t>::min(), -(std::int64_t{1} << 32) + 3, std::numeric_limits<int>::min(),
       std::numeric_limits<int>::min()},
      {60, 2, 60, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.frameRate) + " fps, " + std::to_string(c.viewers) + " viewers");
    live.host.send(ControlMessage::streamInfo({.displayID = 1, .displayName = Text("d"), .width = 1280, .height = 720,
                                               .scaleFactor = 1, .frameRate = c.frameRate,
                                               .activeViewerCount = c.viewers}));
    EXPECT_TRUE(eventually([&] {
      return live.fixture.onMain([&] {
        const auto& hud = live.fixture.session->hudState();
        return hud.targetFPS() == c.shownFrameRate && hud.activeViewerCount() == c.shownViewers;
      });
    }, sessionWait));
  }
}

// A host that accepted the session but could not start the stream says why: the panel shows its text
// instead of waiting for an approval that was given. A later stream still goes live, and an error during a
// live stream is only a toast.
TEST(ClientSessionTest, AStreamThatCannotStartShowsTheHostsErrorInThePanel) {
  ScriptedHost host({.answerStartStream = false});
  SessionFixture f;
  f.start(f.optionsFor(host));
  ASSERT_TRUE(eventually([&] { return host.countOf(ControlKind::startStream) == 1; }, sessionWait));
  EXPECT_EQ(f.phase(), Phase::awaitingApproval());
  host.send(ControlMessage::error(Text("startCapture failed: no displays")));
  ASSERT_TRUE(f.waitForPhase(Phase::failed("startCapture failed: no displays"))) << toString(f.phase());
  EXPECT_EQ(f.onMain([&] { return f.session->hudState().statusToast(); }), "宿主机提示: startCapture failed: no displays");

  host.send(ControlMessage::streamInfo(ScriptedHost::streamInfo()));
  ASSERT_TRUE(f.waitForPhase(Phase::live()));
  host.send(ControlMessage::error(Text("被控端电脑无法采集声音，本次只传输画面")));
  ASSERT_TRUE(eventually([&] {
    return f.onMain([&] { return f.session->hudState().statusToast(); }) == "宿主机提示: 被控端电脑无法采集声音，本次只传输画面";
  }, sessionWait));
  EXPECT_EQ(f.phase(), Phase::live());
}

TEST(ClientSessionTest, AHostThatOffersHDR10IsNotedForTheDisplayMenu) {
  LiveSession live({.offersHDR10 = true});
  live.start();
  EXPECT_TRUE(live.fixture.onMain([&] { return live.fixture.session->hudState().hostOffersHDR10(); }));
}

TEST(ClientSessionTest, RefusalStaysFailedWithTheHostsReasonAndNeverReconnects) {
  ScriptedHost host({.accept = false, .refusalReason = "主机拒绝了连接"});
  SessionFixture f;
  f.start(f.optionsFor(host));
  ASSERT_TRUE(f.waitForPhase(Phase::failed("主机拒绝了连接")));
  // The session closes the channel; its closing text does not replace the host's reason.
  ASSERT_TRUE(eventually([&] { return !f.session->isAccepted() && host.connection() != nullptr; }));
  f.scheduler.advance(60s);
  EXPECT_EQ(f.phase(), Phase::failed("主机拒绝了连接"));
  EXPECT_EQ(host.connectionCount(), 1);

  // A wrong access code is refused the same way.
  ScriptedHost strict({.accessCode = "000000"});
  SessionFixture g;
  g.start(g.optionsFor(strict));
  ASSERT_TRUE(g.waitForPhase(Phase::failed("访问码错误")));
  g.scheduler.advance(30s);
  EXPECT_EQ(strict.connectionCount(), 1);
}

TEST(ClientSessionTest, RetryAfterARefusedCodeAsksForTheCodeInsteadOfSendingItAgain) {
  ScriptedHost host({.accessCode = "654321"});  // the session's 482913 is wrong
  SessionFixture f;
  f.start(f.optionsFor(host));
  ASSERT_TRUE(f.waitForPhase(Phase::failed("访问码错误")));
  const auto request = [&] { return f.onMain([&] { return f.session->hudState().accessCodeRequest(); }); };
  const AccessCodeRequest expected{"Scripted Mac", "127.0.0.1:" + std::to_string(host.controlPort())};

  f.main->sync([&] { f.session->hudState().onRetryNow(); });
  EXPECT_EQ(request(), expected);
  f.main->sync([] {});  // anything the retry posted has run
  EXPECT_EQ(f.phase(), Phase::failed("访问码错误")) << "the refused code went out again";
  // Cancelling the sheet leaves the session as it was; 重试 asks again.
  f.main->sync([&] { f.session->hudState().accessCodeRequest = std::nullopt; });
  f.main->sync([&] { f.session->hudState().onRetryNow(); });
  EXPECT_EQ(request(), expected);

  f.main->sync([&] { f.session->hudState().onRetryWithAccessCode("654321"); });
  ASSERT_TRUE(f.waitForPhase(Phase::live()));
  EXPECT_EQ(request(), std::nullopt);
  EXPECT_EQ(host.connectionCount(), 2);
  EXPECT_EQ(host.countOf(ControlKind::authResponse), 2u);
  EXPECT_EQ(f.session->options().accessCode, "654321");
}

TEST(ClientSessionTest, WithoutACodeTheSessionAsksForItInsteadOfAnsweringTheChallenge) {
  ScriptedHost host;
  SessionFixture f;
  ClientOptions options = f.optionsFor(host);
  options.accessCode.reset();
  f.start(options);
  const std::string needed(ClientSession::accessCodeNeededReason);
  ASSERT_TRUE(f.waitForPhase(Phase::failed(needed))) << toString(f.phase());
  const auto request = [&] { return f.onMain([&] { return f.session->hudState().accessCodeRequest(); }); };
  ASSERT_TRUE(eventually([&] { return request().has_value(); }, sessionWait));
  EXPECT_EQ(request(), (AccessCodeRequest{"Scripted Mac", "127.0.0.1:" + std::to_string(host.controlPort()), false}));
  // No guess went out, the connection was let go at once and nothing knocks again by itself.
  ASSERT_TRUE(eventually([&] { return host.endedConnectionCount() == 1; }, sessionWait));
  f.scheduler.advance(60s);
  EXPECT_EQ(host.countOf(ControlKind::authResponse), 0u);
  EXPECT_EQ(host.connectionCount(), 1);
  EXPECT_EQ(f.phase(), Phase::failed(needed));
  // Cancelled, 重试 asks again; the code typed there connects.
  f.main->sync([&] { f.session->hudState().accessCodeRequest = std::nullopt; });
  f.main->sync([&] { f.session->hudState().onRetryNow(); });
  ASSERT_TRUE(request().has_value());
  f.main->sync([&] { f.session->hudState().onRetryWithAccessCode("482913"); });
  ASSERT_TRUE(f.waitForPhase(Phase::live()));
  EXPECT_EQ(host.countOf(ControlKind::authResponse), 1u);
  EXPECT_EQ(f.onMain([&] { return f.session->accessCodeOrigin(); }), ClientSession::AccessCodeOrigin::typed);

  // A host that asks for no code is answered at once, without one.
  ScriptedHost open({.requiresAccessCode = false});
  SessionFixture g;
  ClientOptions none = g.optionsFor(open);
  none.accessCode.reset();
  g.start(none);
  ASSERT_TRUE(g.waitForPhase(Phase::live()));
  EXPECT_EQ(g.onMain([&] { return g.session->hudState().accessCodeRequest(); }), std::nullopt);
}

TEST(ClientSessionTest, RetryAfterARefusalOfAnotherKindConnectsAgainAtOnce) {
  ScriptedHost host({.accept = false, .refusalReason = "被控端用户拒绝了本次连接请求"});
  SessionFixture f;
  f.start(f.optionsFor(host));
  ASSERT_TRUE(f.waitForPhase(Phase::failed("被控端用户拒绝了本次连接请求")));
  f.main->sync([&] { f.session->hudState().onRetryNow(); });
  ASSERT_TRUE(eventually([&] { return host.countOf(ControlKind::authResponse) == 2; }, sessionWait));
  EXPECT_EQ(f.onMain([&] { return f.session->hudState().accessCodeRequest(); }), std::nullopt);
  EXPECT_EQ(host.connectionCount(), 2);
}

TEST(ClientSessionTest, OnlyAVerdictOnTheCodeThisConnectionAnsweredWithCountsAgainstThatCode) {
  const ControlMessage unasked = ControlMessage::authResult(AuthResult{
      .accepted = false, .grantedAccess = AccessMode::viewOnly, .reason = Text("访问码错误，请核对 Host 端访问码")});
  // A wrong-code verdict before the challenge, on the first connection and again on one after a connection
  // whose challenge was answered: set aside each time, and the challenge after it is answered and taken.
  ScriptedHost host({.beforeChallenge = {unasked}});
  SessionFixture f;
  f.start(f.optionsFor(host), false);
  std::vector<std::string> refused;  // main queue
  f.main->sync([&] {
    f.session->onAccessCodeRefused = [&](const std::string& code) { refused.push_back(code); };
    f.session->connect();
  });
  ASSERT_TRUE(f.waitForPhase(Phase::live())) << toString(f.phase());
  host.drop();
  ASSERT_TRUE(f.waitForPhase(Phase::reconnecting(1, 2)));
  f.scheduler.advance(2s);
  ASSERT_TRUE(f.waitForPhase(Phase::live())) << toString(f.phase());
  EXPECT_EQ(host.countOf(ControlKind::authResponse), 2u);
  EXPECT_EQ(f.onMain([&] { return refused; }), std::vector<std::string>{});
  EXPECT_EQ(f.onMain([&] { return f.session->hudState().accessCodeRequest(); }), std::nullopt);

  // The verdict on the code the challenge was answered with is a refusal of that code.
  ScriptedHost strict({.accessCode = "000000"});
  SessionFixture g;
  g.start(g.optionsFor(strict), false);
  std::vector<std::string> judged;
  g.main->sync([&] {
    g.session->onAccessCodeRefused = [&](const std::string& code) { judged.push_back(code); };
    g.session->connect();
  });
  ASSERT_TRUE(g.waitForPhase(Phase::failed("访问码错误")));
  EXPECT_EQ(g.onMain([&] { return judged; }), std::vector<std::string>{"482913"});
}

TEST(ClientSessionTest, NothingButTheHandshakeActsBeforeTheHostAccepts) {
  ClipboardPayload payload{.kind = ClipboardKind::text, .text = Text("secret"), .sha256Hex = Text("00"),
                           .sourceRole = PeerRole::controlled};
  FileTransferOffer offer{.transferID = Text("t1"), .fileName = Text("a.txt"), .fileSize = 3,
                          .sha256Hex = Text("00"), .chunkSize = 3};
  ScriptedHost host({.holdVerdict = true});
  host.script().beforeVerdict = {ControlMessage::clipboard(payload), ControlMessage::fileOffer(offer),
                                 ControlMessage::mediaFallback(MediaFallbackNotice{
                                     .path = TransportPath::tcpFallback, .reason = Text("x")}),
                                 ControlMessage::videoConfig(ScriptedHost::videoConfig()),
                                 ControlMessage::mediaTunnel(Bytes(40, 0x4B)),
                                 ControlMessage::error(Text("来自主机的提示"))};
  SessionFixture f;
  f.start(f.optionsFor(host));
  ASSERT_TRUE(f.waitForPhase(Phase::awaitingApproval()));
  // The error text is one of the handshake kinds: its toast shows that the messages were delivered.
  ASSERT_TRUE(eventually([&] {
    return f.onMain([&] { return f.session->hudState().statusToast(); }) == "宿主机提示: 来自主机的提示";
  }));
  EXPECT_EQ(f.clipboard->applied.size(), 0u);
  EXPECT_EQ(f.files->offers.size(), 0u);
  EXPECT_FALSE(f.onMain([&] { return f.session->hudState().showFileDrawer(); }));
  EXPECT_FALSE(f.session->isUsingTCPFallback());
  EXPECT_TRUE(f.decoders.records().empty());
  // Nothing typed while the host's user decides leaves in clear.
  const InputEvent key{.kind = InputEventKind::keyDown, .keyCode = 0, .text = Text("a")};
  f.main->sync([&] { f.session->videoView().onEvent(key); });
  // A toggle only changes what the stream request will ask for.
  f.main->sync([&] { f.session->hudState().onToggleColorMode(); });

  // Once accepted, the same kinds act, and input goes out.
  ASSERT_TRUE(eventually([&] { return host.verdictHeld(); }));
  host.releaseVerdict();
  ASSERT_TRUE(f.waitForPhase(Phase::live()));
  host.send(ControlMessage::clipboard(payload));
  host.send(ControlMessage::fileOffer(offer));
  EXPECT_TRUE(f.clipboard->applied.waitForCount(1, sessionWait));
  EXPECT_TRUE(f.files->offers.waitForCount(1, sessionWait));
  f.main->sync([&] { f.session->videoView().onEvent(key); });
  ASSERT_TRUE(eventually([&] { return host.countOf(ControlKind::input) == 1; }, sessionWait));
  EXPECT_EQ(host.receivedOfKind(ControlKind::input).at(0).get<ControlKind::input>().text, Text("a"));
  EXPECT_EQ(host.countOf(ControlKind::startStream), 1);
  EXPECT_EQ(host.receivedOfKind(ControlKind::startStream).at(0).get<ControlKind::startStream>().colorMode,
            VideoColorMode::yuv444);
}

TEST(ClientSessionTest, OnlyTheNewestTransferListWaitsForTheWindowAndAReceivedFileIsStillToldOf) {
  using Item = ClientFileTransferManagerService::TransferItem;
  SessionFixture f;
  f.start({}, false);
  const Item received{.id = "r", .fileName = "got.txt", .direction = TransferDirection::download,
                      .status = TransferStatus::completed};
  const Item sending{.id = "s", .fileName = "out.txt", .direction = TransferDirection::upload,
                     .status = TransferStatus::pending};
  // The lists the HUD held, noted before each of its changes. The hook is the main queue's, as the state is:
  // installed there (the session's first writes to the state may be running there now), and it owns what it
  // notes, since the state may call it for as long as the session lives.
  auto held = std::make_shared<std::vector<std::vector<Item>>>();
  auto& hud = f.session->hudState();
  f.main->sync([&] {
    hud.objectWillChange = [&hud, held, noted = hud.objectWillChange] {
      held->push_back(hud.transfers());
      if (noted) noted();
    };
  });
  // The window is busy while the file queue reports a file received, then a newer list without it in front.
  std::promise<void> busy;
  f.main->async([done = busy.get_future().share()] { done.wait(); });
  f.files->onTransfersChanged({received});
  f.files->onTransfersChanged({sending, received});
  busy.set_value();
  EXPECT_EQ(f.onMain([&] { return hud.transfers(); }), (std::vector<Item>{sending, received}));
  EXPECT_EQ(f.onMain([&] { return hud.statusToast(); }), "已接收: got.txt");
  f.main->sync([&] {
    EXPECT_EQ(std::count(held->begin(), held->end(), std::vector<Item>{received}), 0) << "the older list was shown";
  });
}

TEST(ClientSessionTest, HostClosingWithoutReconnectEndsTheSession) {
  LiveSession live;
  live.start();
  live.host.send(ControlMessage::sessionClosed(SessionClosedNotice{.reason = Text("已被主机断开"), .reconnect = false}));
  // Closing the host's end drops what it has not written yet: let the notice arrive first.
  ASSERT_TRUE(eventually([&] { return live.fixture.session->wasToldNotToReconnect(); }, sessionWait));
  live.host.drop();
  ASSERT_TRUE(live.fixture.waitForPhase(Phase::failed("已被主机断开")));
  live.fixture.scheduler.advance(30s);
  EXPECT_EQ(live.fixture.phase(), Phase::failed("已被主机断开"));
  EXPECT_EQ(live.host.connectionCount(), 1);
}

// A host with too many logins waiting turns ours away before it decides, with a notice that asks us to come back
// (through a relay, where the channel itself would stay open): the attempt ends there, as a closed channel ends
// it, with the host's words in the panel, and the next one follows after the usual wait.
TEST(ClientSessionTest, TurnedAwayBeforeAcceptanceTheAttemptEndsAndTheNextFollowsAfterTheUsualWait) {
  const std::string turnedAway = "被控端等待登录的连接太多，请稍后重试";
  CapturedDescriptor out(STDOUT_FILENO);
  ScriptedHost host({.holdVerdict = true});
  host.script().beforeVerdict = {ControlMessage::sessionClosed({.reason = Text(turnedAway), .reconnect = true})};
  SessionFixture f;
  f.start(f.optionsFor(host));
  ASSERT_TRUE(f.waitForPhase(Phase::reconnecting(1, 2, turnedAway))) << toString(f.phase());
  EXPECT_TRUE(eventually([&] { return host.endedConnectionCount() == 1; }, sessionWait)) << "the client ended it";
  EXPECT_FALSE(f.session->wasToldNotToReconnect());
  EXPECT_NE(out.contents().find("INFO  host closed the session: " + turnedAway + "\n"), std::string::npos);

  host.rescript([](HostScript& script) {
    script.beforeVerdict.clear();
    script.holdVerdict = false;
  });
  f.scheduler.advance(1999ms);
  EXPECT_EQ(host.connectionCount(), 1) << "tried again early";
  f.scheduler.advance(1ms);
  ASSERT_TRUE(f.waitForPhase(Phase::live())) << toString(f.phase());
  EXPECT_EQ(host.connectionCount(), 2);
}

TEST(ClientSessionTest, HostRestartingComesBackAfterTwoSecondsAndItsFramesAreDecodedAgain) {
  LiveSession live;
  live.start();
  SessionFixture& f = live.fixture;
  ScriptedHost& host = live.host;
  host.tunnelFrames(1, 5);
  ASSERT_TRUE(eventually([&] { return f.session->totalDecodedFrames() == 5; }, sessionWait));

  host.send(ControlMessage::sessionClosed(SessionClosedNotice{.reason = Text("主机正在重启"), .reconnect = true}));
  host.drop();
  ASSERT_TRUE(f.waitForPhase(Phase::reconnecting(1, 2)));
  f.scheduler.advance(1999ms);
  EXPECT_EQ(host.connectionCount(), 1);
  f.scheduler.advance(1ms);
  ASSERT_TRUE(f.waitForPhase(Phase::live()));
  EXPECT_EQ(host.connectionCount(), 2);

  // The restarted host numbers its frames from 1 again.
  host.resetSequence();
  host.tunnelFrames(1, 5);
  EXPECT_TRUE(eventually([&] { return f.session->totalDecodedFrames() == 10; }, sessionWait));
  // Each decoded frame was drawn on the main thread.
  EXPECT_TRUE(eventually([&] { return f.onMain([&] { return f.window->surface->presented.size(); }) > 0; }));
}

TEST(ClientSessionTest, ReconnectWaitsTwoFourEightThenFifteenSeconds) {
  std::uint16_t closedPort = 0;
  {
    RawSocket probe(SOCK_STREAM);
    closedPort = probe.localPort();  // bound, never listening: connections are refused
    SessionFixture f;
    ClientOptions options;
    options.host = "127.0.0.1";
    options.controlPort = closedPort;
    f.start(options);
    // None of the attempts got through: each wait says why, in the words the connection failed with.
    const std::string refused = "127.0.0.1:" + std::to_string(closedPort) + " 拒绝连接：被控端没有运行，或没有监听这个 IP";
    const std::vector<std::pair<int, int>> expected = {{1, 2}, {2, 4}, {3, 8}, {4, 15}, {5, 15}};
    for (const auto& [attempt, delay] : expected) {
      ASSERT_TRUE(f.waitForPhase(Phase::reconnecting(attempt, delay, refused))) << toString(f.phase());
      f.scheduler.advance(std::chrono::seconds(delay - 1));
      EXPECT_EQ(f.phase(), Phase::reconnecting(attempt, delay, refused)) << "reconnected early";
      f.scheduler.advance(1s);
    }
    // Closing the window during a wait cancels the pending attempt.
    ASSERT_TRUE(f.waitForPhase(Phase::reconnecting(6, 15, refused)));
    f.close();
    EXPECT_EQ(f.scheduler.pendingCount(), 0u);
  }
}

TEST(ClientSessionTest, EachGreetingStartsTheWaitsAgainFromTwoSeconds) {
  // A host that greets the session and is then lost, again and again: once it has let the session in, and
  // while its user still decides.
  for (const bool decides : {true, false}) {
    SCOPED_TRACE(decides ? "dropped once live" : "dropped before its verdict");
    ScriptedHost host({.holdVerdict = !decides});
    SessionFixture f;
    f.start(f.optionsFor(host));
    for (int connection = 1; connection <= 3; ++connection) {
      // The challenge follows the greeting: once it is answered, the greeting has been read.
      ASSERT_TRUE(eventually([&] { return host.countOf(ControlKind::authResponse) == std::size_t(connection); },
                             sessionWait));
      if (decides) ASSERT_TRUE(f.waitForPhase(Phase::live())) << toString(f.phase());
      host.drop();
      ASSERT_TRUE(eventually([&] { return f.phase().kind == Phase::Case::reconnecting; }, sessionWait));
      const Phase waiting = f.phase();
      EXPECT_EQ(std::make_pair(waiting.attempt, waiting.retryInSeconds), std::make_pair(1, 2)) << toString(waiting);
      f.scheduler.advance(2s);
      ASSERT_TRUE(eventually([&] { return host.connectionCount() == connection + 1; }, sessionWait))
          << "no new attempt 2 s after connection " << connection;
    }
  }
}

TEST(ClientSessionTest, APortThatClosesEveryConnectionBeforeAWordIsTriedLaterEachTime) {
  // The connection is taken and closed before the host says anything: a host would have greeted it, so each
  // attempt counts on as a refused connection does, and the panel shows the count.
  ScriptedHost host({.closeAtOnce = true});
  SessionFixture f;
  f.start(f.optionsFor(host));
  for (const auto& [attempt, delay] : std::vector<std::pair<int, int>>{{1, 2}, {2, 4}, {3, 8}, {4, 15}, {5, 15}}) {
    ASSERT_TRUE(eventually([&, attempt = attempt, delay = delay] {
      const Phase phase = f.phase();
      return phase.kind == Phase::Case::reconnecting && phase.attempt == attempt && phase.retryInSeconds == delay;
    })) << toString(f.phase());
    f.scheduler.advance(std::chrono::seconds(delay - 1));
    EXPECT_EQ(host.connectionCount(), attempt) << "reconnected early";
    f.scheduler.advance(1s);
  }
}

TEST(ClientSessionTest, KnocksTenTimesThenMovesMediaIntoTheControlConnection) {
  ScriptedHost host({.serveUDP = false});
  SessionFixture f;
  f.start(f.optionsFor(host));
  ASSERT_TRUE(f.waitForPhase(Phase::live()));
  ASSERT_TRUE(eventually([&] { return host.udpHellos().size() == 1; }, sessionWait));
  EXPECT_EQ(host.udpHellos().front(), "KELVARIN-HELLO|" + std::to_string(host.sessionID()));

  for (int i = 1; i <= 9; ++i) {
    f.scheduler.advance(250ms);
    ASSERT_TRUE(eventually([&] { return host.udpHellos().size() == static_cast<std::size_t>(i + 1); }))
        << "hello " << i;
  }
  EXPECT_EQ(host.countOf(ControlKind::mediaFallback), 0u);
  f.scheduler.advance(249ms);
  EXPECT_EQ(host.countOf(ControlKind::mediaFallback), 0u);
  f.scheduler.advance(1ms);
  ASSERT_TRUE(eventually([&] { return host.countOf(ControlKind::mediaFallback) == 1; }));
  const auto notice = host.receivedOfKind(ControlKind::mediaFallback).front().get<ControlKind::mediaFallback>();
  EXPECT_EQ(notice.path, TransportPath::tcpFallback);
  EXPECT_EQ(notice.reason, "UDP unreachable");
  EXPECT_TRUE(eventually([&] {
    return f.onMain([&] { return f.session->hudState().transportPath(); }) == TransportPath::tcpFallback;
  }));
  f.scheduler.advance(5s);
  EXPECT_EQ(host.udpHellos().size(), 10u);

  host.tunnelFrames(1, 3);
  EXPECT_TRUE(eventually([&] { return f.session->totalDecodedFrames() == 3; }, sessionWait));
}

TEST(ClientSessionTest, MediaOverUDPStopsTheKnockingAndIsDecoded) {
  // The media port given, or (none given) the one the host's hello names.
  for (const bool portGiven : {true, false}) {
    SCOPED_TRACE(portGiven ? "--media-port given" : "the host's media port");
    ScriptedHost host;
    SessionFixture f;
    ClientOptions options = f.optionsFor(host);
    if (!portGiven) options.mediaPort.reset();
    f.start(options);
    ASSERT_TRUE(f.waitForPhase(Phase::live())) << toString(f.phase());
    // The decoder is set up from the VideoConfig that follows the stream's description.
    ASSERT_TRUE(eventually([&] { return f.session->isDecoderConfigured(); }, sessionWait));
    ASSERT_TRUE(eventually([&] { return host.udpFlowReady(); }, sessionWait));
    host.sendFramesOverUDP(1, 4);
    ASSERT_TRUE(eventually([&] { return f.session->totalDecodedFrames() == 4; }, sessionWait));
    f.scheduler.advance(3s);
    EXPECT_EQ(host.countOf(ControlKind::mediaFallback), 0u);
    EXPECT_EQ(host.udpHellos().size(), 1u);
    EXPECT_FALSE(f.session->isUsingTCPFallback());
  }
}

TEST(ClientSessionTest, JitterWindowFollowsTheRoundTrip) {
  const std::vector<std::pair<double, std::uint64_t>> table = {
      {0, 45'000}, {10, 45'000}, {100, 180'000}, {180, 300'000}, {200, 300'000}, {1000, 300'000}};
  for (const auto& [rtt, window] : table) EXPECT_EQ(ClientSession::jitterWindowMicros(rtt), window) << rtt;

  // Measured from a real pong: sent at the first ping tick, answered 100 ms later.
  LiveSession live({.answerPings = false});
  live.start();
  SessionFixture& f = live.fixture;
  f.scheduler.advance(250ms);
  ASSERT_TRUE(eventually([&] { return live.host.countOf(ControlKind::ping) == 1; }));
  f.scheduler.advance(100ms);
  TimingProbe probe = live.host.receivedOfKind(ControlKind::ping).front().get<ControlKind::ping>();
  probe.echoedAtMicros = probe.sentAtMicros + 50'000;
  live.host.send(ControlMessage::pong(probe));
  ASSERT_TRUE(eventually([&] { return f.onMain([&] { return f.session->hudState().rttMillis(); }) == 100.0; }));
  f.scheduler.advance(15ms);
  EXPECT_EQ(f.session->currentJitterWindowMicros(), 180'000u);
}

TEST(ClientSessionTest, QualityReportsOncePerSecondWithTheLastSixtyBitrates) {
  LiveSession live;
  live.start();
  SessionFixture& f = live.fixture;
  // The first ping tick comes 250 ms after acceptance, when less than a second has passed: reports
  // go out at 1.25 s, 2.25 s, …
  f.scheduler.advance(1249ms);
  EXPECT_EQ(live.host.countOf(ControlKind::qos), 0u);
  f.scheduler.advance(1ms);
  ASSERT_TRUE(eventually([&] { return live.host.countOf(ControlKind::qos) == 1; }));
  f.scheduler.advance(60s);
  ASSERT_TRUE(eventually([&] { return live.host.countOf(ControlKind::qos) >= 61; }, sessionWait));
  EXPECT_EQ(live.host.countOf(ControlKind::qos), 61u);
  const QoSReport report = live.host.receivedOfKind(ControlKind::qos).back().get<ControlKind::qos>();
  EXPECT_EQ(report.packetLossRate, 0.0);  // nothing expected, nothing lost
  EXPECT_EQ(report.requestedBitrate, 0);
  EXPECT_FALSE(report.requestedFrameRate);
  EXPECT_EQ(report.receivedFrames, 0u);
  ASSERT_TRUE(report.nackCount);
  EXPECT_TRUE(eventually([&] {
    return f.onMain([&] { return f.session->hudState().diagnostics().bitrateHistoryMbps.size(); }) == 60u;
  }));
  // The title carries the frame rate and the delay.
  EXPECT_EQ(f.onMain([&] { return f.window->title(); }), "Kelvarin — Scripted Mac  (0 fps · —)");
}

TEST(ClientSessionTest, TheTitleDropsItsFiguresWhileTheSessionIsNotLive) {
  LiveSession live;
  live.start();
  SessionFixture& f = live.fixture;
  const auto title = [&] { return f.onMain([&] { return f.window->title(); }); };
  f.scheduler.advance(1250ms);
  ASSERT_TRUE(eventually([&] { return title() == "Kelvarin — Scripted Mac  (0 fps · —)"; })) << title();

  // The connection drops: the last live figures go with it, and no later second brings them back.
  live.host.drop();
  ASSERT_TRUE(f.waitForPhase(Phase::reconnecting(1, 2)));
  EXPECT_TRUE(eventually([&] { return title() == "Kelvarin — Scripted Mac"; })) << title();
  f.scheduler.advance(1500ms);
  EXPECT_EQ(title(), "Kelvarin — Scripted Mac");

  // Live again: the next second's figures are back.
  f.scheduler.advance(500ms);
  ASSERT_TRUE(f.waitForPhase(Phase::live()));
  f.scheduler.advance(1250ms);
  EXPECT_TRUE(eventually([&] { return title() == "Kelvarin — Scripted Mac  (0 fps · —)"; })) << title();
}

TEST(ClientSessionTest, TheHUDShowsOnlyFiguresOfRecentFramesAndNoneWhileNotConnected) {
  LiveSession live;
  live.start();
  SessionFixture& f = live.fixture;
  struct Figures {
    std::optional<double> fps, rtt, e2e, mbps, loss;
    std::string title;
  };
  const auto figures = [&] {
    return f.onMain([&] {
      const ClientHUDState& hud = f.session->hudState();
      return Figures{hud.fps(), hud.rttMillis(), hud.e2eMillis(), hud.bitrateMbps(), hud.lossPercent(),
                     f.window->title()};
    });
  };
  // Before the first second is counted there is nothing to show.
  EXPECT_FALSE(figures().fps);
  EXPECT_FALSE(figures().e2e);

  // A burst of frames and a round trip timed (the first ping goes out a quarter of a second in, and its
  // answer has to come back before the second ends), then a second counted: every figure is shown.
  live.host.tunnelFrames(1, 5);
  ASSERT_TRUE(eventually([&] { return f.session->totalDecodedFrames() == 5; }, sessionWait));
  f.scheduler.advance(ClientSession::pingFirstDelay);
  ASSERT_TRUE(eventually([&] { return figures().rtt.has_value(); }, sessionWait)) << "no round trip timed";
  f.scheduler.advance(1250ms - ClientSession::pingFirstDelay);
  ASSERT_TRUE(eventually([&] { return figures().fps.has_value(); })) << figures().title;
  Figures shown = figures();
  EXPECT_GT(shown.fps.value_or(0), 0);
  EXPECT_TRUE(shown.rtt && shown.e2e && shown.mbps && shown.loss);

  // The picture stays still: the next second has no frame to time, and the burst's delay is not shown as if
  // it were now.
  f.scheduler.advance(1000ms);
  ASSERT_TRUE(eventually([&] { return figures().fps == 0.0; })) << figures().title;
  shown = figures();
  EXPECT_FALSE(shown.e2e) << *shown.e2e;
  EXPECT_TRUE(shown.rtt) << "round trips are still timed";
  EXPECT_EQ(shown.title, "Kelvarin — Scripted Mac  (0 fps · —)");

  // The connection drops: while reconnecting nothing is measured, and the last figures are not kept.
  live.host.drop();
  ASSERT_TRUE(f.waitForPhase(Phase::reconnecting(1, 2)));
  shown = figures();
  EXPECT_FALSE(shown.fps);
  EXPECT_FALSE(shown.rtt);
  EXPECT_FALSE(shown.e2e);
  EXPECT_FALSE(shown.mbps);
  EXPECT_FALSE(shown.loss);
}

TEST(ClientSessionTest, KeyframeRequestsAreAtLeast400MillisecondsApart) {
  LiveSession live;
  live.start();
  SessionFixture& f = live.fixture;
  const auto requests = [&] { return live.host.countOf(ControlKind::requestKeyframe); };
  f.session->requestKeyframeThrottled("decodeError", false);
  ASSERT_TRUE(eventually([&] { return requests() == 1; }));
  f.scheduler.advance(399ms);
  f.session->requestKeyframeThrottled("decodeError", false);
  f.scheduler.advance(1ms);
  f.session->requestKeyframeThrottled("frameDropped", false);
  ASSERT_TRUE(eventually([&] { return requests() == 2; }));
  const auto sent = live.host.receivedOfKind(ControlKind::requestKeyframe);
  EXPECT_EQ(sent[0].get<ControlKind::requestKeyframe>().reason, "decodeError");
  EXPECT_EQ(sent[1].get<ControlKind::requestKeyframe>().reason, "frameDropped");

  // The HUD's manual request always goes out and restarts the interval.
  f.onMain([&] {
    f.session->hudState().onForceKeyframe();
    return 0;
  });
  ASSERT_TRUE(eventually([&] { return requests() == 3; }));
  f.session->requestKeyframeThrottled("decodeThrow", false);
  f.scheduler.advance(500ms);
  EXPECT_EQ(requests(), 3u);
}

TEST(ClientSessionTest, SentToastsOnlyWhenAChannelTookTheMessage) {
  ScriptedHost host;
  SessionFixture f;
  f.start(f.optionsFor(host), /*connect=*/false);
  const auto toast = [&] { return f.onMain([&] { return f.session->hudState().statusToast(); }); };
  f.onMain([&] {
    f.session->confirmAndSendSystemCommand(SystemCommandAction::wakeDisplay);
    return 0;
  });
  EXPECT_EQ(toast(), std::nullopt);

  f.onMain([&] {
    f.session->connect();
    return 0;
  });
  ASSERT_TRUE(f.waitForPhase(Phase::live()));
  f.onMain([&] {
    f.session->confirmAndSendSystemCommand(SystemCommandAction::sleep);
    return 0;
  });
  EXPECT_EQ(toast(), "已发送远端睡眠指令");

  // Reboot asks first; a refusal sends nothing.
  f.window->confirmAnswer = false;
  f.onMain([&] {
    f.session->confirmAndSendSystemCommand(SystemCommandAction::reboot);
    return 0;
  });
  ASSERT_EQ(f.window->confirmations.size(), 1u);
  EXPECT_EQ(f.window->confirmations[0].message, "确认重启远端电脑？");
  EXPECT_EQ(f.window->confirmations[0].informativeText, "远端系统将立即执行重启，当前远程连接会中断。");
  ASSERT_TRUE(eventually([&] { return host.countOf(ControlKind::systemCommand) == 1; }));
  f.window->confirmAnswer = true;
  f.onMain([&] {
    f.session->confirmAndSendSystemCommand(SystemCommandAction::shutdown);
    return 0;
  });
  ASSERT_TRUE(eventually([&] { return host.countOf(ControlKind::systemCommand) == 2; }));
  EXPECT_EQ(host.receivedOfKind(ControlKind::systemCommand)[1].get<ControlKind::systemCommand>().action,
            SystemCommandAction::shutdown);
}

TEST(ClientSessionTest, PrintJobsThatFitOneControlFrame) {
  LiveSession live;
  live.start();
  SessionFixture& f = live.fixture;
  const auto folder = std::filesystem::temp_directory_path() / ("kelvarin-print-" + std::to_string(::getpid()));
  std::filesystem::create_directories(folder);
  const auto write = [&](const std::string& name, std::size_t size) {
    std::ofstream(folder / name, std::ios::binary) << std::string(size, 'x');
    return folder / name;
  };
  // Up to 6 MiB, as far as the job fits one control frame (base64 in JSON, sealed): about 200 bytes less.
  const auto limit = ClientSession::maxPrintFileBytes;
  for (const auto& path : {write("Report.PDF", limit - 1024), write("notes.docx", 10), write("big.pdf", limit + 1),
                           write("edge.pdf", limit), write("empty.pdf", 0)}) {
    f.onMain([&] {
      f.session->printDocument(path);
      return 0;
    });
  }
  ASSERT_TRUE(eventually([&] { return live.host.countOf(ControlKind::printJob) == 2; }, sessionWait));
  const auto jobs = live.host.receivedOfKind(ControlKind::printJob);
  EXPECT_EQ(jobs[0].get<ControlKind::printJob>().mimeType, "application/pdf");
  EXPECT_EQ(jobs[0].get<ControlKind::printJob>().data.size(), limit - 1024);
  EXPECT_EQ(jobs[0].get<ControlKind::printJob>().documentName, "Report.PDF");
  EXPECT_EQ(jobs[0].get<ControlKind::printJob>().jobID.size(), 36u);
  EXPECT_EQ(jobs[1].get<ControlKind::printJob>().mimeType, "text/plain");
  // The last word is the refusal of the file at exactly 6 MiB, which is read before it is found too big.
  EXPECT_TRUE(eventually(
      [&] { return f.onMain([&] { return f.session->hudState().statusToast(); }) == "打印文件超过 6MB 限制"; },
      sessionWait));
  std::filesystem::remove_all(folder);
}

TEST(ClientSessionTest, PrintingRefusesAHugeFileUnreadAndReadsDocumentsOffTheMainThread) {
  LiveSession live;
  live.start();
  SessionFixture& f = live.fixture;
  testing::TemporaryFolder folder;
  // Gigabytes that take no disk (a sparse file), as a disk image chosen by mistake.
  const auto huge = folder.path() / "disk.pdf";
  std::ofstream(huge).close();
  std::filesystem::resize_file(huge, std::uintmax_t{2} << 30);
  const auto letter = folder.path() / "letter.pdf";
  std::string text;
  for (int i = 0; text.size() < 2 * 1024 * 1024; ++i) text += "line " + std::to_string(i) + "\n";
  std::ofstream(letter, std::ios::binary) << text;

  const pid_t mainThread = f.onMain([] { return ::gettid(); });
  const std::uint64_t processBefore = testing::bytesRead();
  const std::uint64_t mainBefore = testing::bytesRead(mainThread);
  const auto started = std::chrono::steady_clock::now();
  f.onMain([&] {
    f.session->printDocument(huge);
    return 0;
  });
  const auto refusedAfter = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(f.onMain([&] { return f.session->hudState().statusToast(); }), "打印文件超过 6MB 限制");
  EXPECT_LT(testing::bytesRead() - processBefore, std::uint64_t{64} << 20) << "the huge file was read";
  EXPECT_LT(refusedAfter, 2s);

  // A document under the limit is still printed, and the main thread reads none of it.
  f.onMain([&] {
    f.session->printDocument(letter);
    return 0;
  });
  ASSERT_TRUE(eventually([&] { return live.host.countOf(ControlKind::printJob) == 1; }, sessionWait));
  const PrintJobRequest job = live.host.receivedOfKind(ControlKind::printJob).front().get<ControlKind::printJob>();
  EXPECT_EQ(job.documentName, "letter.pdf");
  EXPECT_EQ(std::string(job.data.begin(), job.data.end()), text);
  EXPECT_TRUE(eventually(
      [&] { return f.onMain([&] { return f.session->hudState().statusToast(); }) == "已发送打印任务: letter.pdf"; },
      sessionWait));
  EXPECT_LT(testing::bytesRead(mainThread) - mainBefore, std::uint64_t{64} << 10) << "the main thread read the document";
  RecordProperty("refusedAfterMillis",
                 static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(refusedAfter).count()));
  RecordProperty("mainThreadReadKiB", static_cast<int>((testing::bytesRead(mainThread) - mainBefore) / 1024));
}

TEST(ClientSessionTest, WindowTakesTheStreamsShape) {
  ScriptedHost host;
  SessionFixture f;
  f.start(f.optionsFor(host), false);
  struct Case {
    std::int64_t width, height;
    std::pair<int, int> expected;
  };
  // On a usable area of 1440 × 875: 0.78 of the width, capped at 0.85 of the height.
  for (const Case& c : {Case{3840, 2160, {1123, 632}}, Case{1170, 2532, {344, 744}}, Case{1000, 0, {1123, 1}}}) {
    f.onMain([&] {
      f.session->resizeWindowIfNeeded(StreamInfo{.width = c.width, .height = c.height});
      return 0;
    });
    EXPECT_EQ(f.window->contentSizes.back(), c.expected) << c.width << "x" << c.height;
  }
}

}  // namespace
}  // namespace kelvarin::test

namespace kelvarin::test {
namespace {

TEST(ClientSessionRelayTest, WithoutARelayClientTheSessionFailsOnceAndStays) {
  for (const std::string relay : {"relay.example.com:7000", "a.example.com, b.example.com"}) {
    SessionFixture f;
    ClientOptions options;
    options.relayHost = relay;
    options.deviceID = "123-456-789";
    f.start(options);
    ASSERT_TRUE(f.waitForPhase(ClientSessionPhase::failed("此版本暂不支持中继连接"))) << relay;
    f.scheduler.advance(std::chrono::seconds(60));
    EXPECT_EQ(f.phase(), ClientSessionPhase::failed("此版本暂不支持中继连接"));
    EXPECT_EQ(f.onMain([&] { return f.window->title(); }), "Kelvarin — 123-456-789");
  }
}

}  // namespace
}  // namespace kelvarin::test
