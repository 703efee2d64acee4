// Viewers leaving (the direct path handed on, the machine put back after the last one, the lock and
// phone-screen rules) and the periodic duties (silence reaper, network watch, app-list and text-focus pushes).

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "Host/HostStreamTestSupport.h"

namespace kelvarin::test {
namespace {

using Kind = ControlKind;

// This fixture adds an agent whose LAN address the test can change while it runs, and a lookup in
// the journal of what the host did to the machine. The tests reach the periodic duties in two
// ways. Some move the fake clock or the state and call the duty on the main queue, so its result
// can be read at once. Others leave it to the agent's own timer and poll with eventually().
class HostRemovalTest : public HostStreamFixture {
 protected:
  // Starts the agent with a LAN address the test can change, as the login agent or not.
  void startWatching(std::optional<bool> loginAgent) {
    // The this-> is needed: the new local already hides the method of the same name inside its own
    // initialiser.
    auto environment = this->environment(folder / "Kelvarin" / "host-settings.json");
    // The closure holds its own shared_ptr, so the address outlives whichever of the agent and the
    // fixture goes first. The lock is there because the test changes the value from its own thread
    // while the agent may be reading it.
    environment.network.defaultSafeBindAddress = [address = lanAddress] {
      std::lock_guard guard(address->mutex);
      return address->value;
    };
    environment.runsAsLoginAgent = loginAgent;
    agent = HostAgent::create(loopbackOptions(), std::move(environment));
    // Installed before run(), so an exit asked for at any moment after the start lands in exits.
    agent->onExitRequested = [this](int status) { exits.add(status); };
    mainQueue.sync([&] { agent->run(); });
  }
  void setLanAddress(std::string value) {
    std::lock_guard guard(lanAddress->mutex);
    lanAddress->value = std::move(value);
  }
  // Matches a whole entry, not a part of one. The list is taken once, so that begin and end belong
  // to the same container.
  bool journalHas(const std::string& entry) const {
    const auto values = journal->values();
    return std::find(values.begin(), values.end(), entry) != values.end();
  }

  struct Address {
    std::mutex mutex;
    std::string value = "127.0.0.1";
  };
  std::shared_ptr<Address> lanAddress = std::make_shared<Address>();
};

// A barrier: once the pong with this number is back, what the viewer sent before the ping has been
// taken in, and what the host sent it before the pong has arrived. The whole message history is
// searched, so a number must not be used twice on one controller, or an old pong would end the
// wait at once.
void sync(ScriptedController& controller, std::uint32_t sequence) {
  controller.send(ControlMessage::ping({.sequence = sequence}));
  EXPECT_TRUE(eventually(
      [&] {
        for (const auto& m : controller.messages.values()) {
          if (m.kind() == Kind::pong && m.get<Kind::pong>().sequence == sequence) return true;
        }
        return false;
      },
      hostWait));
}

TEST_F(HostRemovalTest, TheDirectPathPassesToTheRemainingDirectViewer) {
  start(loopbackOptions());
  auto first = viewer(AccessMode::fullControl, "First");
  auto second = viewer(AccessMode::fullControl, "Second");
  const auto sessions = agent->allAuthenticatedSessions();
  // Looked up by name, so the test does not depend on the order in which the agent lists its
  // sessions.
  const auto secondSession = *std::find_if(sessions.begin(), sessions.end(),
                                           [](const auto& s) { return s->peerName() == "Second"; });
  EXPECT_FALSE(secondSession->usesPrimaryDirectUDP);
  // Destroying the controller is how a viewer leaves in these tests. The host notices on its own
  // threads, so the effects have to be polled for.
  first.reset();
  ASSERT_TRUE(eventually([&] { return agent->primaryUDPSessionID() == secondSession->id; }, hostWait));
  EXPECT_TRUE(secondSession->usesPrimaryDirectUDP);
  EXPECT_EQ(secondSession->transportPath, TransportPath::tcpFallback) << "its media path is left as it is";
  EXPECT_TRUE(journal->values().empty()) << "a viewer stays: nothing is put back";
}

TEST_F(HostRemovalTest, TheLastViewerLeavingStopsTheStreamAndPutsTheMachineBackInOrder) {
  start(loopbackOptions());
  auto controller = viewer();
  controller->send(ControlMessage::privacyScreen({.enabled = true}));
  controller->send(ControlMessage::startStream(desktopRequest()));
  ASSERT_TRUE(waitForRunningStream());
  // A loss of 0.08 turns on three parity packets, so the zero expected after the viewer has left
  // shows a real reset and not a value that was never changed.
  controller->send(ControlMessage::qos({.roundTripMillis = 5, .packetLossRate = 0.08}));
  ASSERT_TRUE(controller->waitFor(Kind::hostTelemetry));
  ASSERT_EQ(agent->rsParityCount(), 3);
  // Drops the entries made while the stream was set up, because the whole list is compared below.
  journal->clear();

  controller.reset();
  // This is the last entry of the sequence. Waiting for it means the list is complete before its
  // order is compared.
  ASSERT_TRUE(eventually([&] { return journalHas("power release"); }, hostWait));
  EXPECT_EQ(journal->values(), (std::vector<std::string>{"restore display modes", "microphone stop", "usb stop",
                                                         "clipboard stop", "curtain down", "power release"}));
  EXPECT_FALSE(agent->isStreaming());
  EXPECT_TRUE(eventually([&] { return openEncoders().empty() && newestStream()->stopped; }, hostWait));
  EXPECT_EQ(agent->rsParityCount(), 0);
  EXPECT_FALSE(agent->fecEnabled());
  EXPECT_EQ(agent->currentResolutionScale(), 1.0);
  EXPECT_FALSE(agent->isLockPending()) << "it did not ask for a lock";
}

TEST_F(HostRemovalTest, TheScreenIsLockedOnlyAfterTheLastViewerThatAskedAndNotForTheHostUsersDisconnect) {
  // The delay is chosen from the text of the reason, so rewording a reason where a session is
  // removed can change when the screen locks.
  EXPECT_EQ(HostAgent::lockDelay("disconnected"), std::chrono::seconds(4));
  EXPECT_EQ(HostAgent::lockDelay("disconnected by host"), std::chrono::seconds(4));
  EXPECT_EQ(HostAgent::lockDelay("heartbeat timeout (15 s silent)"), std::chrono::seconds(17));
  start(loopbackOptions());
  StreamRequest request = desktopRequest();
  request.lockOnDisconnect = true;

  // Disconnected by the host user: never locked.
  auto first = viewer(AccessMode::fullControl, "First");
  first->send(ControlMessage::startStream(request));
  ASSERT_TRUE(waitForRunningStream());
  // This viewer is the only one and did ask for the lock, so the reason alone decides the outcome
  // here.
  agent->removeSession(agent->allAuthenticatedSessions().front()->id, "disconnected by host");
  EXPECT_FALSE(agent->isLockPending());

  // Leaving while another viewer stays: not locked either.
  auto second = viewer(AccessMode::fullControl, "Second");
  auto third = viewer(AccessMode::fullControl, "Third");
  second->send(ControlMessage::startStream(request));
  // The request with the lock wish must have been taken in before the viewer goes. Otherwise no
  // lock would follow simply because the host never heard the wish, and the check would prove
  // nothing.
  sync(*second, 1);
  second.reset();
  ASSERT_TRUE(eventually([&] { return agent->allAuthenticatedSessions().size() == 1; }, hostWait));
  EXPECT_FALSE(agent->isLockPending());

  // The last one, having asked, disconnecting: locked a little later.
  third->send(ControlMessage::startStream(request));
  sync(*third, 2);
  third.reset();
  // The pending state is looked for first, since it is cleared again once the lock has been
  // carried out.
  ASSERT_TRUE(eventually([&] { return agent->isLockPending(); }, hostWait));
  EXPECT_TRUE(eventually([&] { return journalHas("lock screen"); }, hostWait));
  EXPECT_FALSE(agent->isLockPending());
}

TEST_F(HostRemovalTest, ThePhoneScreenLingersForItsGraceTime) {
  // Reasons that tell of a deliberate end give 2 s, those that tell of a lost or silent connection
  // 15 s. As with the lock, the text decides.
  EXPECT_EQ(HostAgent::deviceScreenTeardownDelay("disconnected"), std::chrono::seconds(2));
  EXPECT_EQ(HostAgent::deviceScreenTeardownDelay("disconnected by host"), std::chrono::seconds(2));
  EXPECT_EQ(HostAgent::deviceScreenTeardownDelay("disconnect (switched to desktop)"), std::chrono::seconds(2));
  EXPECT_EQ(HostAgent::deviceScreenTeardownDelay("relay connection lost"), std::chrono::seconds(15));
  EXPECT_EQ(HostAgent::deviceScreenTeardownDelay("heartbeat timeout (15 s silent)"), std::chrono::seconds(15));

  // The phone display starts at x = 1280, the right edge of the 1280 wide main display, so the two
  // do not overlap. Its 390 × 844 matches the size requested below.
  screen.setDisplays({{.id = 1, .name = std::string("Fake"), .width = 1280, .height = 720, .isMain = true},
                      {.id = ScriptedPhoneScreen::phoneDisplay, .originX = 1280, .width = 390, .height = 844}});
  start(loopbackOptions());
  StreamRequest request = desktopRequest();
  request.deviceScreen = DeviceScreenRequest{.kind = DeviceScreenKind::phone, .widthPoints = 390, .heightPoints = 844};
  auto controller = viewer();
  controller->send(ControlMessage::startStream(request));
  // Waits for the host's answer about the phone screen, so that there is something to tear down
  // when the viewer leaves.
  ASSERT_TRUE(controller->waitFor(Kind::deviceScreenStatus));
  controller.reset();
  EXPECT_TRUE(eventually([&] { return journalHas("phone teardown"); }, hostWait));
  EXPECT_EQ(phone->displayID(), std::nullopt);
}

TEST_F(HostRemovalTest, TheLastDisplayModeOwnerLeavingRestoresTheModeAndRestartsTheStream) {
  start(loopbackOptions());
  StreamRequest request = desktopRequest();
  // Asking to match the client's resolution makes this viewer an owner of the display mode. The
  // other viewer sends a plain request and owns nothing, so the mode goes back although a viewer
  // stays.
  request.matchClientResolution = true;
  request.clientDisplayWidth = 1920;
  request.clientDisplayHeight = 1080;
  auto owner = viewer(AccessMode::fullControl, "Owner");
  owner->send(ControlMessage::startStream(request));
  ASSERT_TRUE(owner->waitFor(Kind::resolutionStatus));
  ASSERT_TRUE(waitForRunningStream());
  auto other = viewer(AccessMode::fullControl, "Other");
  other->send(ControlMessage::startStream(desktopRequest()));
  ASSERT_TRUE(other->waitFor(Kind::videoConfig));
  // Counted only after the second viewer has its video configuration, so that the one extra stream
  // expected below can only come from the restart.
  const std::size_t streams = screen.streams().size();

  owner.reset();
  ASSERT_TRUE(eventually([&] { return journalHas("restore display modes"); }, hostWait));
  EXPECT_TRUE(eventually([&] { return screen.streams().size() == streams + 1 && agent->encoder(); }, hostWait))
      << "the stream starts again on the restored mode";
  EXPECT_TRUE(eventually(
      [&] {
        // One copy of the list serves both begin and end. In the lambda, m has a deduced type,
        // which is why the call to get needs the template keyword.
        const auto messages = other->messages.values();
        return std::any_of(messages.begin(), messages.end(), [](const auto& m) {
          return m.kind() == Kind::streamInfo && m.template get<Kind::streamInfo>().activeViewerCount == 1;
        });
      },
      hostWait))
      << "the one left hears the new count";
}

TEST_F(HostRemovalTest, SilentViewersAreReapedAfterFifteenSecondsUnlessTheirApprovalIsPending) {
  const auto approval = startAskingForApproval();

  auto waiting = connect({.accessCode = "246810", .deviceName = "Waiting"});
  ASSERT_TRUE(approval->asked.waitForCount(1, hostWait));
  auto answer = approval->takePending();
  // The answer is given on the main queue, and the closure takes a copy because the variable is
  // used again for the second viewer.
  mainQueue.async([answer] { answer(AccessMode::fullControl); });
  ASSERT_TRUE(waiting->waitFor(Kind::authResult));
  auto pending = connect({.accessCode = "246810", .deviceName = "Pending"});
  // The count is cumulative: the first viewer's question is still in it, so the second one makes
  // two.
  ASSERT_TRUE(approval->asked.waitForCount(2, hostWait));
  ASSERT_EQ(sessionCount(), 2u);

  clock.advance(15'000'000);
  mainQueue.sync([&] { agent->reapSilentViewers(); });
  EXPECT_EQ(sessionCount(), 2u) << "exactly 15 s of silence is allowed";
  // The clock counts microseconds: 15,000,000 + 100,000 makes 15.1 s of silence, just past the
  // limit.
  clock.advance(100'000);
  mainQueue.sync([&] { agent->reapSilentViewers(); });
  EXPECT_EQ(sessionCount(), 1u);
  EXPECT_TRUE(waiting->waitForEnd());
  EXPECT_FALSE(pending->ended()) << "its user is still deciding";

  // The reaper's own timer finds the next silent one.
  answer = approval->takePending();
  mainQueue.async([answer] { answer(AccessMode::fullControl); });
  ASSERT_TRUE(pending->waitFor(Kind::authResult));
  // The clock has stood still since the approval, so these 20 s alone exceed the limit, whether
  // silence is counted from the connection or from the approval.
  clock.advance(20'000'000);
  EXPECT_TRUE(eventually([&] { return sessionCount() == 0; }, hostWait));
}

TEST_F(HostRemovalTest, ALanAddressChangeRestartsTheLoginAgentWhenNobodyIsConnected) {
  startWatching(true);
  auto controller = viewer();
  setLanAddress("192.168.7.20");
  mainQueue.sync([&] { agent->checkNetworkAddress(); });
  EXPECT_EQ(exits.size(), 0u) << "a connected viewer is never cut off for it";
  controller.reset();
  ASSERT_TRUE(eventually([&] { return sessionCount() == 0; }, hostWait));
  // The check made while a viewer was connected must not use up the change: the same new address
  // still has to count as changed now.
  mainQueue.sync([&] { agent->checkNetworkAddress(); });
  ASSERT_TRUE(exits.waitForCount(1, hostWait));
  EXPECT_EQ(exits.values()[0], 75);
}

TEST_F(HostRemovalTest, ALanAddressChangeIsReportedOnceWhenRunByHand) {
  startWatching(false);
  // A check before any change, outside the captured output. The address it sees is the one the
  // warning later names as the old one.
  mainQueue.sync([&] { agent->checkNetworkAddress(); });
  setLanAddress("127.0.0.1");  // no LAN at all: nothing to say
  ::testing::internal::CaptureStdout();
  mainQueue.sync([&] { agent->checkNetworkAddress(); });
  setLanAddress("192.168.7.20");
  mainQueue.sync([&] { agent->checkNetworkAddress(); });
  mainQueue.sync([&] { agent->checkNetworkAddress(); });
  const std::string out = ::testing::internal::GetCapturedStdout();
  const std::string line =
      "WARN  LAN address changed 127.0.0.1 -> 192.168.7.20; restart the host for LAN connections (relay still works)";
  EXPECT_NE(out.find(line), std::string::npos) << out;
  // The first and the last match are at the same place only if the line occurs once. Two failed
  // searches would be equal too, so the check above must come first.
  EXPECT_EQ(out.find(line), out.rfind(line)) << "once per run";
  EXPECT_EQ(exits.size(), 0u);
}

TEST_F(HostRemovalTest, TextFocusIsPushedOnlyToFullControlViewersThatReadItAndOnlyWhenItMoved) {
  start(loopbackOptions());
  auto reader = viewer(AccessMode::fullControl, "Reader");
  auto watcher = viewer(AccessMode::viewOnly, "Watcher");
  DeviceCapabilities old = fullCapabilities();
  // An empty optional stands for a viewer that does not report the ability at all.
  old.supportsTextFocus.reset();
  auto older = viewer(AccessMode::fullControl, "Older", old);

  // The host looks on its own timer, which the readers' arrival set going: after two more of its looks, the
  // second begun after the change, it has seen the change, and what it sent has reached the reader once a
  // ping sent after it is answered.
  std::uint32_t pings = 0;
  // A fatal assertion in a lambda leaves only the lambda, so callers wrap it in
  // ASSERT_NO_FATAL_FAILURE to end the test as well.
  const auto seen = [&] {
    const int looks = focus->looks();
    ASSERT_TRUE(eventually([&] { return focus->looks() >= looks + 2; }, hostWait));
    sync(*reader, ++pings);
  };
  const auto caretAt = [&](double x) {
    focus->set({.active = true, .caret = NormalizedRect{.x = x, .y = 0.4, .width = 0.001, .height = 0.02},
                .isSecure = false});
    seen();
  };
  // Its first look tells the reader that no text has the focus yet.
  ASSERT_NO_FATAL_FAILURE(seen());
  const std::size_t before = reader->count(Kind::textFocus);
  ASSERT_NO_FATAL_FAILURE(caretAt(0.5));
  ASSERT_EQ(reader->count(Kind::textFocus), before + 1);
  ASSERT_NO_FATAL_FAILURE(caretAt(0.505));
  EXPECT_EQ(reader->count(Kind::textFocus), before + 1) << "moved by 0.005 of the width";
  // This is 0.02 from the last position seen and 0.025 from the last one sent, 0.5.
  ASSERT_NO_FATAL_FAILURE(caretAt(0.525));
  ASSERT_EQ(reader->count(Kind::textFocus), before + 2) << "moved by 0.02";
  // Indexes start at zero: with before + 2 messages received, the newest is number before + 1.
  EXPECT_EQ(reader->waitFor(Kind::textFocus, before + 1)->get<Kind::textFocus>().caret->x, 0.525);
  EXPECT_EQ(watcher->count(Kind::textFocus), 0u);
  EXPECT_EQ(older->count(Kind::textFocus), 0u);
}

// The focused application does not answer: each look waits until the test lets it go.
class UnansweredTextFocus final : public TextFocusWatcherService {
 public:
  // The call is recorded before the wait, so the test can tell that a look is stuck here. The
  // predicate covers a release that came first as well as spurious wake-ups, and after the release
  // later looks return at once.
  TextFocusPayload current(const DisplayBounds&) override {
    asked.add(1);
    std::unique_lock lock(mutex_);
    released_.wait(lock, [&] { return free_; });
    return {.active = false};
  }
  void release() {
    {
      // The flag changes under the mutex, so a look between testing it and falling asleep cannot
      // miss the notification.
      std::lock_guard guard(mutex_);
      free_ = true;
    }
    released_.notify_all();
  }
  Recorder<int> asked;

 private:
  std::mutex mutex_;
  std::condition_variable released_;
  bool free_ = false;
};

TEST_F(HostRemovalTest, AFocusedApplicationThatDoesNotAnswerLeavesTheMainLoopFree) {
  auto unanswered = std::make_shared<UnansweredTextFocus>();
  services.textFocusWatcher = unanswered;
  start(loopbackOptions());
  auto reader = viewer(AccessMode::fullControl, "Reader");
  // The look must already be blocked, or the check below would say nothing about the main queue.
  ASSERT_TRUE(unanswered->asked.waitForCount(1, hostWait));
  // While the look waits, the main queue still runs what is given to it.
  std::atomic<bool> ran{false};
  mainQueue.async([&] { ran = true; });
  EXPECT_TRUE(eventually([&] { return ran.load(); }, hostWait));
  // The wait has no time limit, so without this the look would stay blocked for good.
  unanswered->release();
}

TEST_F(HostRemovalTest, TheAppListIsPushedWhileSomeoneSubscribesAndOnlyWhenItChanged) {
  start(loopbackOptions());
  auto controller = viewer();
  apps.get()->set({.apps = {{.appID = Text("org.example.one"), .name = Text("One")}}});
  controller->send(ControlMessage::requestAppList({.subscribe = true}));
  ASSERT_TRUE(controller->waitFor(Kind::appList));
  apps.get()->set({.apps = {{.appID = Text("org.example.one"), .name = Text("One")},
                            {.appID = Text("org.example.two"), .name = Text("Two")}}});
  // Index 1 is the second list. The viewer asked only once, so this one was pushed.
  const auto pushed = controller->waitFor(Kind::appList, 1);
  ASSERT_TRUE(pushed) << "the timer sends the changed list";
  EXPECT_EQ(pushed->get<Kind::appList>().apps.size(), 2u);
  mainQueue.sync([&] { agent->pushAppListIfChanged(); });
  // A list sent by the call above would arrive before this pong, so the count can be read without
  // a fixed wait.
  sync(*controller, 9);
  EXPECT_EQ(controller->count(Kind::appList), 2u) << "unchanged: nothing sent";
}

// A request still in hand when the host stops ends after the timers were cancelled: the app-list timer
// stays cancelled, though the viewer it served (one through the relay, which the stop leaves) subscribed.
TEST_F(HostRemovalTest, NoAppListTimerIsArmedAgainOnceTheHostStopped) {
  start(loopbackOptions());
  RelayViewer relayed(*agent, clock.nowMicros());
  relayed.send(ControlMessage::requestAppList({.subscribe = true}));
  // The subscription is handled apart from this thread, so the timer is looked at only when no
  // request is left in hand.
  agent->waitForViewerRequests();
  ASSERT_TRUE(agent->isAppListTimerArmed());
  mainQueue.sync([&] { agent->stop(); });
  EXPECT_FALSE(agent->isAppListTimerArmed());
  // What the request in hand does last as it finishes.
  agent->updateAppListTimer();
  // The subscription by itself would arm the timer, so updateAppListTimer() has to respect the
  // stop too, not just the number of subscribers.
  EXPECT_FALSE(agent->isAppListTimerArmed());
}

}  // namespace
}  // namespace kelvarin::test
