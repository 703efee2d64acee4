/*
 * Drives a running host agent through scripted control connections over loopback and checks what
 * each peer receives and what reaches the recording services. A test first sets options, services
 * or fixture flags, then calls start, then lets peers connect, log in and send messages. The
 * fixture's clock moves only when a test advances it, so timing rules are checked with exact
 * numbers. Messages on one connection are handled in order, so a ping and its pong serve as a
 * barrier before a test checks that an earlier message had no effect. Calls that change the
 * running agent are made on the main queue.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "Host/HostAgentTestSupport.h"
#include "Host/RawControlPeer.h"
#include "KelvarinHost/HostSessionServices.h"
#include "KelvarinProtocol/VideoPacketizer.h"

namespace kelvarin::test {
namespace {

using Kind = ControlKind;

class HostAgentTest : public HostAgentFixture {};

// Coordinates are fractions of the desktop, not pixels. The recorder turns (0.5, 0.5) into "move
// 640,360", which fits a desktop of 1280 by 720.
InputEvent mouseMove(double x, double y) { return {.kind = InputEvent::Kind::mouseMove, .x = x, .y = y}; }

TEST_F(HostAgentTest, RightCodeIsAcceptedInClearThenEverythingIsSealedBothWays) {
  start(loopbackOptions());
  auto controller = connect({.accessCode = "246810"});

  const auto hello = controller->waitFor(Kind::hello);
  ASSERT_TRUE(hello);
  const Hello& greeting = hello->get<Kind::hello>();
  EXPECT_EQ(greeting.role, PeerRole::controlled);
  EXPECT_EQ(greeting.platform, "Linux");
  EXPECT_EQ(greeting.deviceName, "test-host");
  EXPECT_EQ(greeting.appVersion, "7.1.0");
  EXPECT_EQ(greeting.mediaPort, mediaPort());
  ASSERT_TRUE(greeting.capabilities);
  EXPECT_EQ(greeting.capabilities->primaryMACAddress, Text("02:00:00:00:00:01"));
  ASSERT_TRUE(controller->waitFor(Kind::authChallenge));
  const auto challenge = controller->challenge();
  ASSERT_TRUE(challenge);
  EXPECT_EQ(challenge->nonce.size(), 32u);
  EXPECT_TRUE(challenge->requiresAccessCode);
  EXPECT_EQ(challenge->hostDeviceName, "test-host");

  // The result arrives in clear (the controller has no keys until it reads it).
  const auto result = controller->waitFor(Kind::authResult);
  ASSERT_TRUE(result);
  const AuthResult& accepted = result->get<Kind::authResult>();
  EXPECT_TRUE(accepted.accepted);
  EXPECT_EQ(accepted.grantedAccess, AccessMode::fullControl);
  EXPECT_NE(accepted.sessionID, 0u);
  EXPECT_EQ(accepted.reason, std::nullopt);
  // The peer has to hold its keys before the ping below, or there would be nothing to seal it
  // with.
  ASSERT_TRUE(controller->encrypted());

  // Sealed both ways: the ping only opens with the host's copy of the keys, the pong only with ours.
  controller->send(ControlMessage::ping({.sequence = 7, .sentAtMicros = 11}));
  const auto pong = controller->waitFor(Kind::pong);
  ASSERT_TRUE(pong);
  EXPECT_EQ(pong->get<Kind::pong>().sequence, 7u);
  EXPECT_EQ(pong->get<Kind::pong>().sentAtMicros, 11u);
  // An exact match works because the host answers from the same test clock, which stands still
  // here.
  EXPECT_EQ(pong->get<Kind::pong>().echoedAtMicros, clock.nowMicros());
  EXPECT_FALSE(controller->ended());

  const auto viewers = agent->allAuthenticatedSessions();
  ASSERT_EQ(viewers.size(), 1u);
  EXPECT_EQ(viewers[0]->peerName(), "Scripted Controller");
  // The ID announced in the result has to be the one the host's own crypto session uses, since
  // media packets carry it.
  EXPECT_EQ(viewers[0]->cryptoSession->sessionID(), accepted.sessionID);
  EXPECT_EQ(agent->primaryUDPSessionID(), viewers[0]->id);
  // One admitted viewer means one acquisition. The tests in which nobody is admitted expect 0
  // here.
  EXPECT_EQ(power->acquired.load(), 1);
  // Checked after the pong on purpose: a fallback notice is sent right after the result, so it
  // would have arrived by now.
  EXPECT_EQ(controller->count(Kind::mediaFallback), 0u) << "the first viewer has the direct media path";

  // Leaving removes the viewer.
  controller.reset();
  // The host notices the closed connection on its own time, so the session count is polled instead
  // of being read once.
  EXPECT_TRUE(eventually([&] { return sessionCount() == 0; }, hostWait));
  EXPECT_EQ(agent->primaryUDPSessionID(), std::nullopt);
}

TEST_F(HostAgentTest, InputReachesTheDesktopOnlyFromFullControl) {
  start(loopbackOptions());
  auto watcher = admitted(AccessMode::viewOnly, "Watcher");
  watcher->send(ControlMessage::input(mouseMove(0.5, 0.5)));
  // The ping is a barrier. It follows the input on the same ordered connection, so its pong shows
  // that the host has already dealt with the input message.
  watcher->send(ControlMessage::ping({.sequence = 1}));
  ASSERT_TRUE(watcher->waitFor(Kind::pong));
  EXPECT_TRUE(input.take().empty()) << "a view-only viewer moves nothing";

  auto controller = admitted(AccessMode::fullControl, "Controller");
  controller->send(ControlMessage::input(mouseMove(0.5, 0.5)));
  // take() empties the recorder, so each poll looks only at events that came in since the last
  // one. The loop accepts the move wherever it stands among them.
  EXPECT_TRUE(eventually([&] {
    for (const auto& event : input.take()) {
      if (event == "move 640,360") return true;
    }
    return false;
  }, hostWait));

  // The last full-control viewer leaving closes the gate and lets go of what it held.
  controller->send(ControlMessage::input({.kind = InputEvent::Kind::keyDown, .keyCode = 0}));
  controller->send(ControlMessage::ping({.sequence = 2}));
  ASSERT_TRUE(controller->waitFor(Kind::pong));
  agent->waitForInput();  // the key is down on the desktop
  // Throws away the key going down, so that what is gathered below starts from the held state.
  input.take();
  controller.reset();
  // The session leaves the table a moment before the gate closes, so wait for the release itself.
  std::vector<std::string> released;
  EXPECT_TRUE(eventually([&] {
    // Events are gathered across polls, because take() removes them and a release seen in one poll
    // would be gone in the next.
    for (auto& event : input.take()) released.push_back(std::move(event));
    return std::find(released.begin(), released.end(), "key 0 up") != released.end();
  }, hostWait));
  ASSERT_TRUE(eventually([&] { return agent->allAuthenticatedSessions().size() == 1; }, hostWait));
  // Clears what the departed controller left behind, so the last check sees nothing but the
  // watcher's attempt.
  input.take();
  watcher->send(ControlMessage::input(mouseMove(0.1, 0.1)));
  watcher->send(ControlMessage::ping({.sequence = 3}));
  // The second argument is a zero-based index among the messages of that kind. The first pong is
  // already on record, so 1 waits for the second.
  ASSERT_TRUE(watcher->waitFor(Kind::pong, 1));
  EXPECT_TRUE(input.take().empty());
}

// A controller made view-only or sent away by the host's user takes what it held down with it, while another
// controller keeps control: what that one holds stays down.
TEST_F(HostAgentTest, AControllerThatLosesControlLetsGoOfWhatItHeldAndOnlyThat) {
  using EventKind = InputEvent::Kind;
  constexpr std::uint64_t shift = InputInjector::kFlagShift, control = InputInjector::kFlagControl;
  start(loopbackOptions());
  auto stays = admitted(AccessMode::fullControl, "Stays");
  // This viewer holds Shift through both rounds and never lets go, so a "modifier shift up" in
  // either round would mean that the host released a key someone still holds.
  stays->send(ControlMessage::input({.kind = EventKind::flagsChanged, .keyCode = 56, .flags = shift}));
  // The two ways of losing control differ in what follows: a demoted viewer stays connected and a
  // disconnected one goes. The releases have to be the same for both.
  const struct {
    const char* name;
    std::function<void(HostAgent&, const std::string&)> end;
  } ways[] = {
      {"Demoted", [](HostAgent& host, const std::string& id) { host.setViewerAccess(id, AccessMode::viewOnly); }},
      {"Sent away", [](HostAgent& host, const std::string& id) { host.disconnectByHost(id); }},
  };
  std::uint32_t pings = 0;
  for (const auto& way : ways) {
    SCOPED_TRACE(way.name);
    auto leaves = admitted(AccessMode::fullControl, way.name);
    leaves->send(ControlMessage::input({.kind = EventKind::flagsChanged, .keyCode = 56, .flags = shift}));
    // The flags give the whole set of modifiers now down, not only the one that changed, so Shift
    // is repeated next to Control.
    leaves->send(ControlMessage::input({.kind = EventKind::flagsChanged, .keyCode = 59, .flags = shift | control}));
    leaves->send(ControlMessage::input({.kind = EventKind::keyDown, .keyCode = 6, .flags = shift | control}));
    leaves->send(ControlMessage::input(
        {.kind = EventKind::mouseDown, .x = 0.5, .y = 0.5, .button = 0, .flags = shift | control}));
    leaves->send(ControlMessage::ping({.sequence = ++pings}));
    ASSERT_TRUE(leaves->waitFor(Kind::pong));
    // The pong shows that the messages were read, and waitForInput lets the injection catch up.
    // Only then does take() remove all the presses, leaving the releases alone to be recorded.
    agent->waitForInput();
    input.take();
    std::string id;
    // The host's calls take a session ID, which the peer does not know, so it is looked up by the
    // name the peer logged in with.
    for (const auto& viewer : agent->allAuthenticatedSessions()) {
      if (viewer->peerName() == way.name) id = viewer->id;
    }
    ASSERT_FALSE(id.empty());

    mainQueue.sync([&] { way.end(*agent, id); });
    std::vector<std::string> released;
    EXPECT_TRUE(eventually([&] {
      for (auto& event : input.take()) released.push_back(std::move(event));
      // Button 0 in the message is recorded as "button 1". Its release is the event waited for,
      // and the two lines after the wait pick up any release that comes later.
      return std::find(released.begin(), released.end(), "button 1 up") != released.end();
    }, hostWait));
    agent->waitForInput();
    for (auto& event : input.take()) released.push_back(std::move(event));
    // The order of the releases is not part of the check. Sorting makes the comparison independent
    // of it, so the expected list has to stay in alphabetical order.
    std::sort(released.begin(), released.end());
    EXPECT_EQ(released, (std::vector<std::string>{"button 1 up", "key 6 up", "modifier control up"}))
        << "Shift, which the other controller holds, stays down";
  }
}

TEST_F(HostAgentTest, TheViewOnlyOptionAdmitsEveryoneViewOnly) {
  HostOptions options = loopbackOptions();
  options.viewOnly = true;
  start(options);
  // Full control is asked for, so the view-only grant checked next can come only from the host's
  // option.
  auto controller = admitted(AccessMode::fullControl);
  EXPECT_EQ(controller->waitFor(Kind::authResult)->get<Kind::authResult>().grantedAccess, AccessMode::viewOnly);
  controller->send(ControlMessage::input(mouseMove(0.5, 0.5)));
  controller->send(ControlMessage::ping({.sequence = 1}));
  ASSERT_TRUE(controller->waitFor(Kind::pong));
  EXPECT_TRUE(input.take().empty());
}

TEST_F(HostAgentTest, WithoutInputPermissionEveryoneIsViewOnly) {
  // Set before start, with options that do not ask for view-only. The missing permission alone has
  // to make it the default.
  input.trusted = false;
  start(loopbackOptions());
  EXPECT_TRUE(agent->defaultViewOnly());
  auto controller = admitted(AccessMode::fullControl);
  EXPECT_EQ(controller->waitFor(Kind::authResult)->get<Kind::authResult>().grantedAccess, AccessMode::viewOnly);
}

TEST_F(HostAgentTest, WrongCodeIsRefusedAndTheViewerRemoved) {
  start(loopbackOptions());
  auto controller = connect({.accessCode = "000000"});
  const auto result = controller->waitFor(Kind::authResult);
  ASSERT_TRUE(result);
  const AuthResult& refusal = result->get<Kind::authResult>();
  EXPECT_FALSE(refusal.accepted);
  // A refusal still fills in the access and session fields, with the lowest access and session 0.
  // An accepted result has a session ID other than 0.
  EXPECT_EQ(refusal.grantedAccess, AccessMode::viewOnly);
  EXPECT_EQ(refusal.sessionID, 0u);
  EXPECT_EQ(refusal.reason, Text("访问码错误，请核对 Host 端访问码"));
  EXPECT_EQ(refusal.hostCapabilities, HostAgent::rejectionCapabilities());
  EXPECT_TRUE(controller->waitForEnd()) << "removed about 0.3 s later";
  EXPECT_EQ(sessionCount(), 0u);
  EXPECT_EQ(power->acquired.load(), 0);
}

TEST_F(HostAgentTest, FiveWrongCodesLockTheAddressAndTheRefusalSaysForHowManyMinutes) {
  start(loopbackOptions());
  for (int i = 0; i < 5; ++i) {
    auto wrong = connect({.accessCode = "999999"});
    // Waiting for each refusal makes sure that a failure has been counted before the next
    // connection opens, so exactly five are on record when the loop ends.
    ASSERT_TRUE(wrong->waitFor(Kind::authResult));
  }
  // The advances add up: 0, then 450, then 555 seconds into a lock of 600. The minutes are not
  // rounded up, since 150 s left reads as 2, yet they do not fall to 0 either, since 45 s left
  // reads as 1.
  const struct {
    std::uint64_t advanceSeconds;
    const char* reason;
  } steps[] = {
      {0, "访问码错误次数过多，请 10 分钟后再试"},    // 600 s left
      {450, "访问码错误次数过多，请 2 分钟后再试"},   // 150 s left
      {105, "访问码错误次数过多，请 1 分钟后再试"},   // 45 s left
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.reason);
    clock.advance(step.advanceSeconds * 1'000'000);
    // Even the right code is refused while the lock lasts.
    auto right = connect({.accessCode = agent->accessCode()});
    const auto result = right->waitFor(Kind::authResult);
    ASSERT_TRUE(result);
    EXPECT_FALSE(result->get<Kind::authResult>().accepted);
    EXPECT_EQ(result->get<Kind::authResult>().reason, Text(step.reason));
  }
  // 450 + 105 + 45 = 600 seconds, so this lands exactly on the end of the lock, and the very next
  // login has to succeed.
  clock.advance(45'000'000);
  auto after = admitted();
  EXPECT_TRUE(after->encrypted());
}

TEST_F(HostAgentTest, NoAuthAdmitsAnyProofButStillEncrypts) {
  HostOptions options = loopbackOptions();
  options.requireAccessCode = false;
  start(options);
  auto controller = connect({.accessCode = "not the code"});
  EXPECT_FALSE(controller->waitFor(Kind::authChallenge)->get<Kind::authChallenge>().requiresAccessCode);
  const auto result = controller->waitFor(Kind::authResult);
  ASSERT_TRUE(result);
  EXPECT_TRUE(result->get<Kind::authResult>().accepted);
  EXPECT_TRUE(controller->encrypted());
  // A pong here shows that both sides hold matching keys, even though the code the controller gave
  // was wrong.
  controller->send(ControlMessage::ping({.sequence = 3}));
  EXPECT_TRUE(controller->waitFor(Kind::pong));
}

TEST_F(HostAgentTest, BeforeAdmissionPingsAreAnsweredAtABoundedRateAndAfterItAll) {
  start(loopbackOptions());
  // With automatic off the peer does not answer the challenge by itself, so the test decides what
  // is sent before the answer.
  auto controller = connect({.accessCode = "246810", .automatic = false});
  ASSERT_TRUE(controller->waitFor(Kind::authChallenge));
  // Twelve pings at one moment of the host's clock: its burst of four is answered, the rest dropped, as many
  // as a peer may send beyond its handshake. The answer to the challenge follows them on the same ordered
  // path, so its result comes after every pong.
  const auto pings = static_cast<std::uint32_t>(ViewerSession::preLoginPingBurst) + ViewerSession::preLoginAllowance;
  for (std::uint32_t i = 1; i <= pings; ++i) controller->send(ControlMessage::ping({.sequence = i}));
  controller->answerChallenge("246810");
  ASSERT_TRUE(controller->waitFor(Kind::authResult));
  EXPECT_EQ(controller->count(Kind::pong), static_cast<std::size_t>(ViewerSession::preLoginPingBurst));
  EXPECT_FALSE(controller->ended()) << "a dropped ping within the allowance keeps the viewer";

  // Logged in, every ping is answered.
  for (std::uint32_t i = 1; i <= 20; ++i) controller->send(ControlMessage::ping({.sequence = pings + i}));
  // The index counts from zero over the whole connection. With a burst of four, pongs 0 to 3 came
  // before the login and the twenty new ones are 4 to 23, so 4 + 19 = 23 is the last of them.
  const auto pong = controller->waitFor(Kind::pong, static_cast<std::size_t>(ViewerSession::preLoginPingBurst) + 19);
  ASSERT_TRUE(pong);
  // The last pong carrying the last sequence number shows that none of the twenty was left out: a
  // dropped ping would leave this index unfilled.
  EXPECT_EQ(pong->get<Kind::pong>().sequence, pings + 20);
}

TEST_F(HostAgentTest, BeforeAdmissionOnlyTheHandshakeActsAndPingIsAnswered) {
  start(loopbackOptions());
  auto controller = connect({.accessCode = "246810", .automatic = false});
  ASSERT_TRUE(controller->waitFor(Kind::authChallenge));
  // Three messages of kinds that need a login, sent ahead of the ping. When the pong arrives all
  // three have been passed over, so the empty recorders below mean something.
  controller->send(ControlMessage::input(mouseMove(0.5, 0.5)));
  controller->send(ControlMessage::clipboard({}));
  controller->send(ControlMessage::fileOffer({.transferID = Text("t")}));
  controller->send(ControlMessage::ping({.sequence = 42, .sentAtMicros = 1}));
  const auto pong = controller->waitFor(Kind::pong);
  ASSERT_TRUE(pong);
  EXPECT_EQ(pong->get<Kind::pong>().sequence, 42u);
  EXPECT_TRUE(input.take().empty());
  EXPECT_EQ(fileTransfer->handled.size(), 0u);
  EXPECT_FALSE(controller->ended()) << "dropping a message keeps the viewer";
  // The dropped messages must not have spoiled the login, so the challenge sent before them can
  // still be answered.
  controller->answerChallenge("246810");
  ASSERT_TRUE(controller->waitFor(Kind::authResult));
  EXPECT_TRUE(controller->encrypted());
}

TEST_F(HostAgentTest, OnlyTheFirstAnswerCounts) {
  start(loopbackOptions());
  auto controller = connect({.accessCode = "246810", .automatic = false});
  ASSERT_TRUE(controller->waitFor(Kind::authChallenge));
  controller->answerChallenge("111111");  // wrong
  controller->answerChallenge("246810");  // right, but a second try
  const auto result = controller->waitFor(Kind::authResult);
  ASSERT_TRUE(result);
  EXPECT_FALSE(result->get<Kind::authResult>().accepted);
  EXPECT_TRUE(controller->waitForEnd());
  // Counted after the connection has ended, when no second result can arrive any more.
  EXPECT_EQ(controller->count(Kind::authResult), 1u);
  EXPECT_TRUE(agent->allAuthenticatedSessions().empty());
}

TEST_F(HostAgentTest, TheFirstAdmittedViewerGetsTheDirectPathNotTheFirstConnection) {
  start(loopbackOptions());
  // Connects first but leaves its challenge unanswered. It is a session without being an admitted
  // one, so it must not take the direct path.
  auto idle = connect({.accessCode = "246810", .automatic = false});
  ASSERT_TRUE(idle->waitFor(Kind::authChallenge));
  auto real = admitted(AccessMode::fullControl, "Real");
  const auto viewers = agent->allAuthenticatedSessions();
  ASSERT_EQ(viewers.size(), 1u);
  EXPECT_EQ(agent->primaryUDPSessionID(), viewers[0]->id);
  EXPECT_TRUE(viewers[0]->usesPrimaryDirectUDP);
  EXPECT_EQ(viewers[0]->transportPath.load(), TransportPath::directUDP);
  // The round trip gives a fallback notice time to show up. It would be sent right after the
  // result and so come ahead of this pong.
  real->send(ControlMessage::ping({.sequence = 1}));
  ASSERT_TRUE(real->waitFor(Kind::pong));
  EXPECT_EQ(real->count(Kind::mediaFallback), 0u);
}

TEST_F(HostAgentTest, ASecondAdmittedViewerIsToldToUseTheTunnel) {
  start(loopbackOptions());
  auto first = admitted(AccessMode::fullControl, "First");
  auto second = admitted(AccessMode::fullControl, "Second");
  const auto notice = second->waitFor(Kind::mediaFallback);
  ASSERT_TRUE(notice) << "sent sealed, right after the result";
  EXPECT_EQ(notice->get<Kind::mediaFallback>().path, TransportPath::tcpFallback);
  EXPECT_EQ(notice->get<Kind::mediaFallback>().reason, "多人共享并发隧道");

  // The first one leaving hands the direct path to the second.
  const auto secondID = [&] {
    for (const auto& viewer : agent->allAuthenticatedSessions()) {
      if (viewer->peerName() == "Second") return viewer->id;
    }
    return std::string();
  }();
  // Dropping the peer closes its connection. The handover follows once the host has noticed, so it
  // is polled for.
  first.reset();
  EXPECT_TRUE(eventually([&] { return agent->primaryUDPSessionID() == secondID; }, hostWait));
}

// Logins waiting for their answer give way from where most wait: an address renewing its connections pushes
// out only its own, the addresses of one network wait side by side as long as the room has space, and at the
// room's bound the network and the address holding the most give way; the owner, waiting from a network of its
// own, keeps its place.
TEST_F(HostAgentTest, WaitingLoginsGiveWayWhereMostWait) {
  constexpr std::size_t kRoom = 100;
  // Has to be set before start. The small room lets the test reach the bound with a bit over a
  // hundred connections.
  waitingLogins = kRoom;
  start(loopbackOptions());
  auto owner = connect({.accessCode = "246810", .automatic = false, .localAddress = "127.70.0.1"});
  ASSERT_TRUE(owner->waitFor(Kind::authChallenge));
  // Counts the sessions whose address begins with the prefix. The networks are given with a
  // closing dot, so that a longer number in the same place cannot match.
  const auto waitingFrom = [&](const std::string& prefix) {
    std::size_t count = 0;
    for (const auto& viewer : agent->allSessions()) count += viewer->sourceAddress.starts_with(prefix);
    return count;
  };
  // The peers are kept until the test ends. If they were closed along the way, places would come
  // free without anyone being pushed out.
  std::vector<std::unique_ptr<RawControlPeer>> peers;
  const auto open = [&](const std::string& address) {
    // Waiting for the challenge means that the host has taken this connection in before the next
    // one opens, which makes the order of arrival certain.
    peers.push_back(std::make_unique<RawControlPeer>(controlPort(), address.c_str()));
    return peers.back()->waitForChallenge();
  };

  // One address, ten connections: four wait.
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(open("127.71.0.1")) << i;
  EXPECT_EQ(waitingFrom("127.71.0.1"), HostAgent::maxWaitingLoginsPerAddress);
  // Twenty addresses of one /24, four connections each: all of them wait.
  for (int i = 0; i < 80; ++i) ASSERT_TRUE(open("127.72.0." + std::to_string(i % 20 + 1))) << i;
  EXPECT_EQ(waitingFrom("127.72.0."), 80u);
  // Forty networks, one connection each: the room fills, and then the network holding the most gives way.
  for (int i = 0; i < 40; ++i) ASSERT_TRUE(open("127.73." + std::to_string(i) + ".1")) << i;
  EXPECT_EQ(sessionCount(), kRoom);
  EXPECT_EQ(waitingFrom("127.73."), 40u);
  EXPECT_EQ(waitingFrom("127.71.0.1"), HostAgent::maxWaitingLoginsPerAddress);
  // 100 places less the owner, the 40 single ones and the 4 of the first address leaves 55.
  EXPECT_EQ(waitingFrom("127.72.0."), kRoom - 1 - 40 - HostAgent::maxWaitingLoginsPerAddress);
  EXPECT_FALSE(owner->ended());

  // The owner still gets in.
  owner->answerChallenge("246810");
  const auto result = owner->waitFor(Kind::authResult);
  ASSERT_TRUE(result);
  EXPECT_TRUE(result->get<Kind::authResult>().accepted);
}

TEST_F(HostAgentTest, AnApprovalForAViewerThatHasGoneTurnsNothingOn) {
  const auto approval = startAskingForApproval();

  auto controller = connect({.accessCode = "246810"});
  // The request has to be on record before the viewer leaves, or there would be no pending answer
  // to give too late.
  ASSERT_TRUE(approval->asked.waitForCount(1, hostWait));
  EXPECT_EQ(approval->asked.values()[0], "Scripted Controller");
  controller->send(ControlMessage::ping({.sequence = 5}));
  ASSERT_TRUE(controller->waitFor(Kind::pong)) << "a viewer waiting for approval is still answered";
  controller.reset();
  ASSERT_TRUE(eventually([&] { return sessionCount() == 0; }, hostWait));

  // The callback outlives the viewer it was made for. Calling it afterwards has to admit nobody,
  // assign no direct path and acquire no power.
  const auto answer = approval->takePending();
  ASSERT_TRUE(answer);
  mainQueue.sync([&] { answer(AccessMode::fullControl); });
  EXPECT_TRUE(agent->allAuthenticatedSessions().empty());
  EXPECT_EQ(agent->primaryUDPSessionID(), std::nullopt);
  EXPECT_EQ(power->acquired.load(), 0);
}

TEST_F(HostAgentTest, ThePersonAtTheMachineDecides) {
  const auto approval = startAskingForApproval();

  // Asks for full control, and the person grants less. The result has to carry what was granted,
  // not what was asked for.
  auto granted = connect({.accessCode = "246810", .requestedAccess = AccessMode::fullControl});
  ASSERT_TRUE(approval->asked.waitForCount(1, hostWait));
  auto answer = approval->takePending();
  // The task takes its own copy of the callback, because the variable is given the next one
  // further down.
  mainQueue.async([answer] { answer(AccessMode::viewOnly); });
  auto result = granted->waitFor(Kind::authResult);
  ASSERT_TRUE(result);
  EXPECT_TRUE(result->get<Kind::authResult>().accepted);
  EXPECT_EQ(result->get<Kind::authResult>().grantedAccess, AccessMode::viewOnly);

  auto denied = connect({.accessCode = "246810", .deviceName = "Denied"});
  // The recorder keeps the first request as well, so the second one brings the count to 2.
  ASSERT_TRUE(approval->asked.waitForCount(2, hostWait));
  answer = approval->takePending();
  // No access mode at all is the way to say no. The controller gets a refusal with a reason and is
  // then disconnected.
  mainQueue.async([answer] { answer(std::nullopt); });
  result = denied->waitFor(Kind::authResult);
  ASSERT_TRUE(result);
  EXPECT_FALSE(result->get<Kind::authResult>().accepted);
  EXPECT_EQ(result->get<Kind::authResult>().reason, Text("被控端用户拒绝了本次连接请求"));
  EXPECT_TRUE(denied->waitForEnd());
}

// A controller that has answered waits for the person at this machine as long as it takes: it has left the
// waiting room, so its own address opening more connections than may wait makes it give way no more than it would
// an admitted one, and its pings at the pace the host answers them (two a second) are handshake, not chatter. One
// answering again and again meanwhile has its login ended once past the allowance.
TEST_F(HostAgentTest, AControllerAtTheApprovalPromptKeepsItsPlaceAndItsPings) {
  const auto approval = startAskingForApproval();

  auto waiting = connect({.accessCode = "246810", .deviceName = "Waiting", .localAddress = "127.74.0.1"});
  ASSERT_TRUE(approval->asked.waitForCount(1, hostWait));
  // Forty pings over twenty seconds of the host's clock: each answered.
  for (std::uint32_t i = 1; i <= 40; ++i) {
    waiting->send(ControlMessage::ping({.sequence = i}));
    ASSERT_TRUE(waiting->waitFor(Kind::pong, i - 1)) << i;
    // Half a second for each ping makes two a second, and 40 of them make 20 seconds. With the
    // clock standing still only the burst would be answered, and the loop would stop at the fifth.
    clock.advance(500'000);
  }
  std::vector<std::unique_ptr<RawControlPeer>> peers;
  // Ten more connections from the same address, of which only four may wait. The one at the prompt
  // is not counted among them, so 1 + 4 = 5 sessions remain.
  for (int i = 0; i < 10; ++i) {
    peers.push_back(std::make_unique<RawControlPeer>(controlPort(), "127.74.0.1"));
    ASSERT_TRUE(peers.back()->waitForChallenge()) << i;
  }
  EXPECT_EQ(sessionCount(), 1 + HostAgent::maxWaitingLoginsPerAddress) << "the address's four, beside the one answered";
  EXPECT_FALSE(waiting->ended());
  auto answer = approval->takePending();
  mainQueue.async([answer] { answer(AccessMode::fullControl); });
  const auto result = waiting->waitFor(Kind::authResult);
  ASSERT_TRUE(result);
  EXPECT_TRUE(result->get<Kind::authResult>().accepted);

  auto repeating = connect({.accessCode = "246810", .deviceName = "Repeating", .localAddress = "127.75.0.1"});
  ASSERT_TRUE(approval->asked.waitForCount(2, hostWait));
  // The peer has already given its first answer by itself, and that one raised the prompt. These
  // are all repeats, and they use up the allowance exactly.
  for (int i = 0; i < ViewerSession::preLoginAllowance; ++i) repeating->answerChallenge("246810");
  // This ping is within the answered rate and so does not count against the allowance. Its pong
  // shows that the repeats were read and the connection is still there.
  repeating->send(ControlMessage::ping({.sequence = 1}));
  ASSERT_TRUE(repeating->waitFor(Kind::pong)) << "the allowance's answers keep it";
  repeating->answerChallenge("246810");
  EXPECT_TRUE(repeating->waitForEnd()) << "one more ends it";
  // The login ends without a result, since the person was asked but did not decide.
  EXPECT_EQ(repeating->count(Kind::authResult), 0u);
}

TEST_F(HostAgentTest, AnAllZeroClientKeyIsRefusedAndRemoved) {
  start(loopbackOptions());
  // The access code is the right one, so the refusal comes from the key and has a reason text of
  // its own.
  auto controller = connect({.accessCode = "246810", .clientPublicKey = Bytes(32, 0)});
  const auto result = controller->waitFor(Kind::authResult);
  ASSERT_TRUE(result);
  EXPECT_FALSE(result->get<Kind::authResult>().accepted);
  EXPECT_EQ(result->get<Kind::authResult>().reason, Text("密钥协商失败"));
  EXPECT_TRUE(controller->waitForEnd());
  EXPECT_EQ(sessionCount(), 0u);
}

TEST_F(HostAgentTest, FileRepliesGoToTheViewerWhoseTransferItIs) {
  start(loopbackOptions());
  auto alice = admitted(AccessMode::fullControl, "Alice");
  auto bob = admitted(AccessMode::fullControl, "Bob");
  // An offer ties its transfer ID to the viewer who sent it. Later messages and replies are
  // matched to a viewer by that ID.
  alice->send(ControlMessage::fileOffer({.transferID = Text("A-1"), .fileName = Text("a.txt"), .fileSize = 3}));
  bob->send(ControlMessage::fileOffer({.transferID = Text("B-1"), .fileName = Text("b.txt"), .fileSize = 3}));
  const auto toAlice = alice->waitFor(Kind::fileAccept);
  const auto toBob = bob->waitFor(Kind::fileAccept);
  ASSERT_TRUE(toAlice && toBob);
  EXPECT_EQ(toAlice->get<Kind::fileAccept>().transferID, "A-1");
  EXPECT_EQ(toBob->get<Kind::fileAccept>().transferID, "B-1");

  // Data for Alice's transfer from Bob is not Bob's to send.
  bob->send(ControlMessage::fileChunk({.transferID = Text("A-1"), .offset = 0, .data = Bytes{1, 2, 3}}));
  bob->send(ControlMessage::fileCancel({.transferID = Text("A-1")}));
  alice->send(ControlMessage::fileChunk({.transferID = Text("A-1"), .offset = 0, .data = Bytes{1, 2, 3}}));
  // Two offers and one chunk make three. The other viewer's chunk and cancel would bring the count
  // to five.
  ASSERT_TRUE(fileTransfer->handled.waitForCount(3, hostWait));
  // Sent after the foreign chunk and cancel, so its pong shows that both have been dealt with
  // before the list is read.
  bob->send(ControlMessage::ping({.sequence = 9}));
  ASSERT_TRUE(bob->waitFor(Kind::pong));
  auto handled = fileTransfer->handled.values();
  std::sort(handled.begin(), handled.end());  // the two connections' messages interleave in any order
  EXPECT_EQ(handled, (std::vector<std::string>{"chunk A-1", "offer A-1", "offer B-1"}));
  EXPECT_EQ(alice->count(Kind::fileAccept), 1u);
  EXPECT_EQ(bob->count(Kind::fileAccept), 1u);

  // A reply whose viewer has gone reaches nobody.
  alice.reset();
  // The host has to have dropped the viewer first. Otherwise the reply below would still have an
  // owner, and the check would prove nothing.
  ASSERT_TRUE(eventually([&] { return agent->allAuthenticatedSessions().size() == 1; }, hostWait));
  // The test plays the transfer service here, handing the agent a late reply through the callback
  // the service would use.
  fileTransfer->onSendMessage(ControlMessage::fileAccept({.transferID = Text("A-1"), .accepted = true}));
  bob->send(ControlMessage::ping({.sequence = 10}));
  ASSERT_TRUE(bob->waitFor(Kind::pong, 1));
  EXPECT_EQ(bob->count(Kind::fileAccept), 1u);
}

TEST_F(HostAgentTest, ViewOnlyRefusalsAreAnswered) {
  start(loopbackOptions());
  auto watcher = admitted(AccessMode::viewOnly);
  // Each request gets a refusal of the kind that would answer it, so a controller waiting for that
  // reply is not left hanging.
  watcher->send(ControlMessage::fileOffer({.transferID = Text("T")}));
  watcher->send(ControlMessage::printJob({.jobID = Text("J")}));
  watcher->send(ControlMessage::virtualDisplayRequest({.width = 1920, .height = 1080}));
  const auto file = watcher->waitFor(Kind::fileAccept);
  const auto print = watcher->waitFor(Kind::printJobResult);
  const auto display = watcher->waitFor(Kind::virtualDisplayStatus);
  ASSERT_TRUE(file && print && display);
  EXPECT_EQ(file->get<Kind::fileAccept>().reason, Text("只读模式禁止传输文件"));
  EXPECT_FALSE(file->get<Kind::fileAccept>().accepted);
  EXPECT_EQ(print->get<Kind::printJobResult>().error, Text("只读模式禁止远程打印"));
  EXPECT_EQ(display->get<Kind::virtualDisplayStatus>().error, Text("只读模式无法创建虚拟显示器"));
  EXPECT_EQ(fileTransfer->handled.size(), 0u);
}

TEST_F(HostAgentTest, AHungSpoolerHoldsUpNeitherTheWindowListNorTheHostsExit) {
  // A spooler that never finishes, as `lp` does while the print service does not answer.
  const std::filesystem::path started = folder / "lp-started";
  const std::filesystem::path spooler = folder / "lp";
  // The script leaves a marker to show that it has begun. exec puts sleep in the place of the
  // shell, so ending the process ends the sleep itself. The temporary stream closes with the
  // statement, so the file is complete before anyone runs it.
  std::ofstream(spooler) << "#!/bin/sh\ntouch '" << started.string() << "'\nexec sleep 600\n";
  std::filesystem::permissions(spooler, std::filesystem::perms::owner_all);
  // Has to be in place before start, so that the agent runs with this spooler.
  services.remotePrint = makeRemotePrintService(spooler);
  start(loopbackOptions());
  auto controller = admitted();
  controller->send(ControlMessage::printJob({.jobID = Text("J"), .mimeType = Text("application/pdf"), .data = {1}}));
  // Waits for the marker, so that the spooler is known to be hanging when the window list is asked
  // for.
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(started); }, hostWait));

  controller->send(ControlMessage::requestWindowList());
  EXPECT_TRUE(controller->waitFor(Kind::windowList)) << "the window list does not wait for the printer";

  const auto before = std::chrono::steady_clock::now();
  mainQueue.sync([&] { agent->stop(); });
  ASSERT_TRUE(releaseHere(agent, hostWait)) << "the print job lets go of the host once the spooler is ended";
  // The script would sleep for 600 seconds, so finishing in under 5 means that it was ended and
  // not waited for.
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(5)) << "the host's exit ends the spooler";
}

// Records what the agent asks of the USB/IP bridge; the test plays the local service's answers.
class RecordingUSBBridge final : public USBIPBridgeService {
 public:
  void attach(const std::string& busID, std::uint16_t port) override { log.add("attach " + busID + " " + std::to_string(port)); }
  void detach(const std::string& busID) override { log.add("detach " + busID); }
  void ingestTunnelPacket(const USBTunnelPacket& packet) override { log.add("tunnel " + packet.busID.str()); }
  void stopAll() override { log.add("stop all"); }
  // One line for each call, in the order of the calls. The test reads entries by position, so an
  // unexpected call shifts the ones after it.
  Recorder<std::string> log;
};

TEST_F(HostAgentTest, USBAnswersGoOnlyToTheViewerWhoseTunnelItIs) {
  auto usb = std::make_shared<RecordingUSBBridge>();
  services.usbBridge = usb;
  start(loopbackOptions());
  auto alice = admitted(AccessMode::fullControl, "Alice");
  auto bob = admitted(AccessMode::fullControl, "Bob");
  alice->send(ControlMessage::usbAttach(Text("1-1")));
  ASSERT_TRUE(usb->log.waitForCount(1));
  // The attach message names only the bus. The port is added by the host, and 3240 is the usual
  // one for USB/IP.
  EXPECT_EQ(usb->log.values()[0], "attach 1-1 3240");

  // Bob cannot write into Alice's tunnel, nor take it over, nor close it.
  bob->send(ControlMessage::usbTunnel({.busID = Text("1-1"), .sequence = 1, .payload = {9}}));
  bob->send(ControlMessage::usbAttach(Text("1-1")));
  bob->send(ControlMessage::usbDetach(Text("1-1")));
  // The bus belongs to nobody yet, so sending on it makes it this viewer's, without an attach. It
  // also serves as a barrier: had any of the three messages before it got through, that one would
  // be the second entry in the log.
  bob->send(ControlMessage::usbTunnel({.busID = Text("2-1"), .sequence = 1, .payload = {7}}));
  ASSERT_TRUE(usb->log.waitForCount(2));
  EXPECT_EQ(usb->log.values()[1], "tunnel 2-1") << "only Bob's own bus";

  // The service's answers for each bus reach its viewer only; a bus nobody tunnels reaches nobody.
  usb->onOutboundTunnelPacket({.busID = Text("1-1"), .sequence = 1, .payload = {1}});
  usb->onOutboundTunnelPacket({.busID = Text("2-1"), .sequence = 2, .payload = {2}});
  usb->onOutboundTunnelPacket({.busID = Text("3-1"), .sequence = 3, .payload = {3}});
  const auto forAlice = alice->waitFor(Kind::usbTunnel);
  const auto forBob = bob->waitFor(Kind::usbTunnel);
  ASSERT_TRUE(forAlice && forBob);
  EXPECT_EQ(forAlice->get<Kind::usbTunnel>().busID, Text("1-1"));
  EXPECT_EQ(forBob->get<Kind::usbTunnel>().busID, Text("2-1"));
  // The pongs come after any tunnel packet already sent to these viewers, so the counts below are
  // final.
  alice->send(ControlMessage::ping({.sequence = 1}));
  bob->send(ControlMessage::ping({.sequence = 1}));
  ASSERT_TRUE(alice->waitFor(Kind::pong) && bob->waitFor(Kind::pong));
  EXPECT_EQ(alice->count(Kind::usbTunnel), 1u);
  EXPECT_EQ(bob->count(Kind::usbTunnel), 1u);

  // Alice leaves: her tunnel closes, and the bus is free for Bob.
  alice.reset();
  // Nobody sent a detach. The host makes it when the owner of the tunnel leaves, and the wait is
  // needed because it notices the departure on its own time.
  ASSERT_TRUE(usb->log.waitForCount(3));
  EXPECT_EQ(usb->log.values()[2], "detach 1-1");
  bob->send(ControlMessage::usbAttach(Text("1-1")));
  ASSERT_TRUE(usb->log.waitForCount(4));
  EXPECT_EQ(usb->log.values()[3], "attach 1-1 3240");
}

TEST_F(HostAgentTest, MicrophoneDatagramsAreTakenOnlySealedFromTheNetwork) {
  start(loopbackOptions());
  VideoPacketizer packetizer(1160);
  const Bytes sound{1, 2, 3, 4, 5};
  // A bare datagram socket without keys, so a packet goes out exactly as it was built unless the
  // test seals it first.
  RawSocket udp(SOCK_DGRAM);

  // Before anyone is admitted the media server passes clear packets on; they are still not played.
  for (const auto& packet : packetizer.packetizeMicAudio(sound, 1, 0, 0, 0)) udp.sendTo(packet, mediaPort());
  auto controller = admitted();
  const std::uint32_t sessionID = controller->crypto->sessionID();

  // Sealed with the viewer's key: played.
  for (const auto& packet : packetizer.packetizeMicAudio(sound, 2, 0, 10, sessionID)) {
    udp.sendTo(controller->crypto->encryptMedia(packet), mediaPort());
  }
  ASSERT_TRUE(reverseMic->payloads.waitForCount(1, hostWait));
  EXPECT_EQ(reverseMic->payloads.values()[0], sound);

  // Inside the sealed control channel a clear packet is fine.
  const Bytes tunnelled{9, 8, 7};
  for (const auto& packet : packetizer.packetizeMicAudio(tunnelled, 3, 0, 20, sessionID)) {
    controller->send(ControlMessage::mediaTunnel(packet));
  }
  ASSERT_TRUE(reverseMic->payloads.waitForCount(2, hostWait));
  EXPECT_EQ(reverseMic->payloads.values()[1], tunnelled);
  // The count matters as much as the content. The early clear packets held the same bytes as the
  // sealed ones, so had they been played, only a third entry would give them away.
  EXPECT_EQ(reverseMic->payloads.size(), 2u);

  // A clear packet handed to the agent as if from the media port is dropped by the agent itself.
  for (const auto& packet : packetizer.packetizeMicAudio(sound, 4, 0, 30, sessionID)) {
    // The session ID is right and the packet is new, so the false passed last is all that sets it
    // apart from one that would be played.
    agent->handleIncomingMicDatagram(packet, nullptr, false);
  }
  EXPECT_EQ(reverseMic->payloads.size(), 2u);
}

TEST_F(HostAgentTest, ShutdownTellsEveryViewerTheHostIsRestarting) {
  start(loopbackOptions());
  // One viewer of each access mode, since the notice does not depend on who has control.
  auto first = admitted(AccessMode::fullControl, "First");
  auto second = admitted(AccessMode::viewOnly, "Second");
  mainQueue.sync([&] { agent->shutdown("signal 15"); });
  for (auto* controller : {first.get(), second.get()}) {
    const auto notice = controller->waitFor(Kind::sessionClosed);
    ASSERT_TRUE(notice);
    // The text passed to shutdown is not what the viewers see. They get a fixed reason, and the
    // reconnect flag tells them to come back.
    EXPECT_EQ(notice->get<Kind::sessionClosed>().reason, "对方电脑上的 Kelvarin 正在重启");
    EXPECT_TRUE(notice->get<Kind::sessionClosed>().reconnect);
  }
}

TEST_F(HostAgentTest, AccessCodeComesFromTheOptionTheFileOrANewOneThatIsSaved) {
  const auto settings = folder / "Kelvarin" / "host-settings.json";
  // An empty code in the file: a new one is made and saved.
  std::filesystem::create_directories(settings.parent_path());
  // The token is there to show that saving a new code keeps the other settings: the file is
  // written again and "keep" has to survive.
  std::ofstream(settings) << R"({"accessCode":"","requireConfirmation":false,"relayOwnerToken":"keep"})";
  HostOptions options = loopbackOptions();
  // With no code in the options, the file decides.
  options.accessCode.reset();
  start(options);
  const std::string generated = agent->accessCode();
  EXPECT_EQ(generated.size(), 6u);
  EXPECT_EQ(HostPersistentSettings::load(settings).accessCode, Text(generated));
  EXPECT_EQ(HostPersistentSettings::load(settings).relayOwnerToken, Text("keep"));
  // The agent is stopped and let go before the next start, so the next one has to read the code
  // from the file and cannot get it from memory.
  mainQueue.sync([&] { agent->stop(); });
  agent.reset();

  // The stored code is used as it is.
  start(options);
  EXPECT_EQ(agent->accessCode(), generated);
  mainQueue.sync([&] { agent->stop(); });
  agent.reset();

  // An empty option is the code, and the file is left alone.
  options.accessCode = "";
  start(options);
  EXPECT_EQ(agent->accessCode(), "");
  EXPECT_EQ(HostPersistentSettings::load(settings).accessCode, Text(generated));
  auto controller = connect({.accessCode = ""});
  const auto result = controller->waitFor(Kind::authResult);
  ASSERT_TRUE(result);
  EXPECT_TRUE(result->get<Kind::authResult>().accepted);
}

TEST_F(HostAgentTest, AControlPortInUseEndsWithStatusThree) {
  start(loopbackOptions());
  HostOptions second = loopbackOptions();
  second.controlPort = controlPort();
  // The this-> is needed: inside its own initializer the plain name would mean the variable being
  // declared. The second agent gets its own settings file and so leaves the first one's alone.
  auto environment = this->environment(folder / "second" / "host-settings.json");
  environment.services = makeNullHostServices();
  auto other = HostAgent::create(second, std::move(environment));
  Recorder<int> otherExits;
  // Set before run, because the failure to take the port is reported through this callback and not
  // as a return value.
  other->onExitRequested = [&](int status) { otherExits.add(status); };
  mainQueue.sync([&] { other->run(); });
  ASSERT_TRUE(otherExits.waitForCount(1, hostWait));
  EXPECT_EQ(otherExits.values()[0], 3);
  mainQueue.sync([&] { other->stop(); });
}

// Needs no running agent: the status is a static call whose result follows from the environment
// variables.
TEST(HostAgentRelaunchTest, RelaunchEndsWithSeventyFiveOnlyUnderTheLoginAgent) {
  const struct {
    const char* variable;
    const char* value;  // null: unset
    int status;
  } cases[] = {
      {"KELVARIN_UNIT", nullptr, 0},
      {"KELVARIN_UNIT", "other.service", 0},
      {"KELVARIN_UNIT", "kelvarin-host.service", 75},
      // A unit an earlier version installed named itself so; any other value means nothing here.
      {"XPC_SERVICE_NAME", "com.kelvarin.host", 75},
      {"XPC_SERVICE_NAME", "application.other", 0},
  };
  for (const auto& c : cases) {
    // A null pointer cannot be made into a string, so the unset case is given a text of its own.
    SCOPED_TRACE(std::string(c.variable) + "=" + (c.value ? c.value : "(unset)"));
    if (c.value) ::setenv(c.variable, c.value, 1);
    // EXPECT and not ASSERT, so that a failing case still reaches the line that removes the
    // variable and does not carry it into the next case.
    EXPECT_EQ(HostAgent::relaunchStatus(), c.status);
    ::unsetenv(c.variable);
  }
}

}  // namespace
}  // namespace kelvarin::test
