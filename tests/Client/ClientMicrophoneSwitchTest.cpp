// The microphone switch of a build without a drawn HUD: the session presses its microphone button on
// entering the live phase, once per entry, and a view-only session (which refuses the press) is not
// pressed again and again.
#include <gtest/gtest.h>

#include "Client/ClientTestSupport.h"
#include "KelvarinClient/ClientMicrophoneSwitch.h"

namespace kelvarin::test {
namespace {

using namespace std::chrono_literals;
using Phase = ClientSessionPhase;

struct CountingMicrophone final : RemoteMicCapturerService {
  void start() override { ++starts; }
  void stop() override { ++stops; }
  std::atomic<int> starts{0}, stops{0};
};

struct SwitchedSession {
  explicit SwitchedSession(ScriptedHost::Script script = {}, bool viewOnly = false) : host(std::move(script)) {
    fixture.services.micCapturer = microphone;
    auto options = fixture.optionsFor(host);
    options.requestViewOnly = viewOnly;
    fixture.start(options, /*connect=*/false);
    fixture.main->sync([&] {
      auto& hud = fixture.session->hudState();
      hud.onToggleMic = [this, press = std::move(hud.onToggleMic)] {
        ++presses;
        if (press) press();
      };
      turnMicrophoneOnWhenLive(fixture.session, fixture.main);
      fixture.session->connect();
    });
  }
  bool micEnabled() { return fixture.onMain([&] { return fixture.session->hudState().isMicEnabled(); }); }

  ScriptedHost host;
  SessionFixture fixture;
  std::shared_ptr<CountingMicrophone> microphone = std::make_shared<CountingMicrophone>();
  std::atomic<int> presses{0};  // of the microphone button
};

TEST(ClientMicrophoneSwitchTest, TurnsTheMicrophoneOnOncePerLivePhase) {
  SwitchedSession s;
  SessionFixture& f = s.fixture;
  ASSERT_TRUE(f.waitForPhase(Phase::live()));
  ASSERT_TRUE(eventually([&] { return s.microphone->starts == 1; }, sessionWait));
  EXPECT_TRUE(s.micEnabled());
  // The fixture's own observer still sees every phase.
  EXPECT_EQ(f.phaseHistory().back(), Phase::live());

  // Changes while live press nothing more.
  f.main->sync([&] { f.session->hudState().showToast("something else"); });
  f.main->sync([] {});
  EXPECT_EQ(s.microphone->starts, 1);

  // A reconnect turns the microphone off; the next live phase turns it on again.
  s.host.send(ControlMessage::sessionClosed(SessionClosedNotice{.reason = Text("主机正在重启"), .reconnect = true}));
  s.host.drop();
  ASSERT_TRUE(f.waitForPhase(Phase::reconnecting(1, 2)));
  EXPECT_FALSE(s.micEnabled());
  f.scheduler.advance(2s);
  ASSERT_TRUE(f.waitForPhase(Phase::live()));
  EXPECT_TRUE(eventually([&] { return s.microphone->starts == 2; }, sessionWait));
  EXPECT_TRUE(s.micEnabled());
}

TEST(ClientMicrophoneSwitchTest, AViewOnlySessionIsPressedOnceAndStaysSilent) {
  StreamInfo viewOnlyStream = ScriptedHost::streamInfo();
  viewOnlyStream.accessMode = AccessMode::viewOnly;
  SwitchedSession s({.grantedAccess = AccessMode::viewOnly, .streamInfo = viewOnlyStream}, /*viewOnly=*/true);
  SessionFixture& f = s.fixture;
  ASSERT_TRUE(f.waitForPhase(Phase::live()));
  // The press is answered with the view-only toast, and that change presses nothing again.
  ASSERT_TRUE(eventually(
      [&] {
        return f.onMain([&] { return f.session->hudState().statusToast(); }) ==
               std::optional<std::string>("只读模式无法发送语音麦克风");
      },
      sessionWait));
  // Settled: the toast's own change presses nothing again (other figures of the state may still change).
  for (int turn = 0; turn < 3; ++turn) f.main->sync([] {});
  EXPECT_EQ(s.presses, 1);
  EXPECT_EQ(s.microphone->starts, 0);
  EXPECT_FALSE(s.micEnabled());
}

}  // namespace
}  // namespace kelvarin::test
