#include <gtest/gtest.h>

#include <algorithm>

#include "Host/HostStreamTestSupport.h"
#include "KelvarinProtocol/KelvarinError.h"

namespace kelvarin::test {
namespace {

constexpr std::uint32_t kVirtual = ScreenVirtualDisplay::displayID;

class HostDisplaysTest : public HostStreamFixture {
 protected:
  void SetUp() override {
    HostStreamFixture::SetUp();
    services.virtualDisplay = virtualDisplay;
    start(loopbackOptions());
  }
  // `controller` streams the main display through the agent, with the fake encoder.
  void stream(ScriptedController& controller, StreamRequest request = desktopRequest()) {
    controller.send(ControlMessage::startStream(request));
    ASSERT_TRUE(waitForRunningStream());
    ASSERT_TRUE(eventually([&] { return newestStream() && newestStream()->spec.displayID == 1; }, hostWait));
  }
  // The capture and the encoder both started over on `display`: a new capture stream there, the earlier one
  // stopped, and exactly one encoder open.
  bool restartedOn(std::uint32_t display, std::size_t streamsBefore) {
    return eventually(
        [&] {
          const auto streams = screen.streams();
          return streams.size() > streamsBefore && streams.back().spec.displayID == display && !streams.back().stopped &&
                 std::all_of(streams.begin(), streams.end() - 1, [](const auto& s) { return s.stopped; }) &&
                 openEncoders().size() == 1 && agent->isStreaming();
        },
        hostWait);
  }
  static std::optional<DisplayDescriptor> listed(const ControlMessage& message, std::uint32_t id) {
    for (const auto& display : message.get<ControlKind::displayList>().displays) {
      if (display.displayID == id) return display;
    }
    return std::nullopt;
  }

  // Whether a display list that `other` got from the `from`-th on passes `test` (given the virtual display's
  // entry, when listed).
  template <class Test>
  bool aListAfter(ScriptedController& controller, std::size_t from, Test test) {
    return eventually(
        [&] {
          for (std::size_t i = from; i < controller.count(ControlKind::displayList); ++i) {
            if (test(listed(*controller.waitFor(ControlKind::displayList, i), kVirtual))) return true;
          }
          return false;
        },
        hostWait);
  }
  std::size_t releases() const {
    const auto entries = journal->values();
    return static_cast<std::size_t>(std::count(entries.begin(), entries.end(), "power release"));
  }

  std::shared_ptr<ScreenVirtualDisplay> virtualDisplay = std::make_shared<ScreenVirtualDisplay>(screen);
};

TEST_F(HostDisplaysTest, ACreatedDisplayIsAnnouncedListedAndStreamed) {
  auto requester = admitted();
  auto other = admitted(AccessMode::viewOnly, "Watcher");
  ASSERT_TRUE(requester->waitFor(ControlKind::displayList));
  ASSERT_TRUE(other->waitFor(ControlKind::displayList));
  stream(*requester);
  const std::size_t streamsBefore = screen.streams().size();
  const std::size_t encodersBefore = encoders.records().size();
  const std::size_t listsBefore[] = {requester->count(ControlKind::displayList), other->count(ControlKind::displayList)};
  const std::size_t infosBefore = requester->count(ControlKind::streamInfo);

  requester->send(ControlMessage::virtualDisplayRequest(
      {.action = VirtualDisplayRequest::Action::create, .width = 1920, .height = 1080, .refreshRate = 60}));
  for (auto* controller : {requester.get(), other.get()}) {
    const auto status = controller->waitFor(ControlKind::virtualDisplayStatus);
    ASSERT_TRUE(status);
    EXPECT_EQ(status->get<ControlKind::virtualDisplayStatus>(),
              (VirtualDisplayStatus{.active = true, .displayID = kVirtual, .width = 1920, .height = 1080}));
  }
  EXPECT_EQ(virtualDisplay->created.values(), std::vector<std::string>{"Kelvarin Virtual Display 1920x1080@60"});
  EXPECT_TRUE(agent->virtualDisplayFromViewer());

  // A moment later: the new list to everyone, the virtual display marked, and the stream on it.
  EXPECT_TRUE(aListAfter(*requester, listsBefore[0], [](const auto& virt) { return virt && virt->isVirtual == true; }));
  EXPECT_TRUE(aListAfter(*other, listsBefore[1], [](const auto& virt) { return virt && virt->isVirtual == true; }));
  ASSERT_TRUE(restartedOn(kVirtual, streamsBefore));
  EXPECT_GT(encoders.records().size(), encodersBefore);
  EXPECT_TRUE(eventually(
      [&] {
        const std::size_t count = requester->count(ControlKind::streamInfo);
        return count > infosBefore &&
               requester->waitFor(ControlKind::streamInfo, count - 1)->get<ControlKind::streamInfo>().displayID ==
                   kVirtual;
      },
      hostWait));

  // Destroying the streamed display re-sends the list and brings the stream home.
  const std::size_t streamsOnVirtual = screen.streams().size();
  const std::size_t listsOnVirtual = other->count(ControlKind::displayList);
  requester->send(ControlMessage::virtualDisplayRequest({.action = VirtualDisplayRequest::Action::destroy}));
  const auto gone = other->waitFor(ControlKind::virtualDisplayStatus, 1);
  ASSERT_TRUE(gone);
  EXPECT_EQ(gone->get<ControlKind::virtualDisplayStatus>(), (VirtualDisplayStatus{.active = false}));
  EXPECT_TRUE(aListAfter(*other, listsOnVirtual, [](const auto& virt) { return !virt; }));
  EXPECT_TRUE(restartedOn(1, streamsOnVirtual));
}

TEST_F(HostDisplaysTest, AFailedCreationIsToldOnlyToTheRequester) {
  auto requester = admitted();
  auto other = admitted(AccessMode::fullControl, "Other");
  virtualDisplay->refuse = true;
  requester->send(ControlMessage::virtualDisplayRequest({.action = VirtualDisplayRequest::Action::create,
                                                          .width = 1280,
                                                          .height = 800,
                                                          .refreshRate = 30,
                                                          .hiDPI = true,
                                                          .name = Text("Studio")}));
  const auto status = requester->waitFor(ControlKind::virtualDisplayStatus);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->get<ControlKind::virtualDisplayStatus>(),
            (VirtualDisplayStatus{.active = false,
                                  .error = Text("virtual display unavailable: 这台电脑的 X 服务器不支持虚拟显示器")}));
  EXPECT_EQ(virtualDisplay->created.values(), std::vector<std::string>{"Studio 1280x800@30 hiDPI"});
  // The other viewer hears nothing: a ping round trip after the request proves the order.
  other->send(ControlMessage::ping({.sequence = 1, .sentAtMicros = 1}));
  ASSERT_TRUE(other->waitFor(ControlKind::pong));
  EXPECT_EQ(other->count(ControlKind::virtualDisplayStatus), 0u);
}

TEST_F(HostDisplaysTest, SwitchingRestartsTheWholeStreamWithItsSettingsOnlyWithViewers) {
  screen.setDisplays({ScreenVirtualDisplay::main(), {.id = 2, .name = std::string("Side"), .originX = 1280,
                                                     .width = 800, .height = 600}});
  // Nobody to stream for: nothing moves.
  mainQueue.sync([&] { agent->switchDisplay(2); });
  EXPECT_TRUE(screen.streams().empty());

  auto controller = admitted();
  StreamRequest request = desktopRequest(24);
  request.maxWidth = 640;  // the viewer's own limit is not carried over: the host's limits apply
  request.maxHeight = 360;
  stream(*controller, request);
  const auto first = controller->waitFor(ControlKind::streamInfo);
  ASSERT_TRUE(first);
  const std::size_t streamsBefore = screen.streams().size();

  controller->send(ControlMessage::switchDisplay({.displayID = 2}));
  ASSERT_TRUE(restartedOn(2, streamsBefore));
  const auto info = controller->waitFor(ControlKind::streamInfo, 1);
  ASSERT_TRUE(info);
  const StreamInfo& moved = info->get<ControlKind::streamInfo>();
  EXPECT_EQ(moved.displayID, 2u);
  EXPECT_EQ(moved.frameRate, first->get<ControlKind::streamInfo>().frameRate);
  EXPECT_EQ(moved.codec, first->get<ControlKind::streamInfo>().codec);
  EXPECT_EQ(moved.width, 800);  // the whole side display, within the host's limits
  EXPECT_EQ(moved.height, 600);
}

TEST_F(HostDisplaysTest, TheLastViewerTakesItsVirtualDisplayAlongButNotTheHostUsers) {
  {
    auto requester = admitted();
    requester->send(ControlMessage::virtualDisplayRequest(
        {.action = VirtualDisplayRequest::Action::create, .width = 1920, .height = 1080, .refreshRate = 60}));
    ASSERT_TRUE(requester->waitFor(ControlKind::virtualDisplayStatus));
    ASSERT_TRUE(virtualDisplay->activeDisplayID());
  }
  EXPECT_TRUE(eventually([&] { return !virtualDisplay->activeDisplayID(); }, hostWait));
  EXPECT_FALSE(agent->virtualDisplayFromViewer());

  // Made from the host's menu (no requester): it outlives the viewers.
  mainQueue.sync([&] {
    agent->handleVirtualDisplayRequest(
        {.action = VirtualDisplayRequest::Action::create, .width = 2560, .height = 1440, .refreshRate = 60}, nullptr);
  });
  ASSERT_TRUE(virtualDisplay->activeDisplayID());
  {
    auto viewer = admitted();
    ASSERT_TRUE(viewer->waitFor(ControlKind::displayList));
  }
  // The power assertion goes last of all when the last viewer leaves: the second one is this removal's.
  ASSERT_TRUE(eventually([&] { return releases() == 2; }, hostWait));
  EXPECT_TRUE(virtualDisplay->activeDisplayID());
}

TEST_F(HostDisplaysTest, ACaptureTheDesktopEndsMovesToTheMainDisplayOrEndsTheStreamWithItsReason) {
  auto controller = admitted();
  const platform::ScreenDisplay side{.id = 5, .name = std::string("Side"), .originX = 1280, .width = 800, .height = 600};
  screen.setDisplays({ScreenVirtualDisplay::main(), side});
  StreamRequest request = desktopRequest();
  request.displayID = 5;
  controller->send(ControlMessage::startStream(request));
  ASSERT_TRUE(waitForRunningStream());
  ASSERT_TRUE(eventually([&] { return newestStream() && newestStream()->spec.displayID == 5; }, hostWait));

  // The side display is unplugged: the stream carries on with the main one.
  std::size_t streams = screen.streams().size();
  screen.setDisplays({ScreenVirtualDisplay::main()});
  ASSERT_TRUE(screen.stopWithError("display unplugged"));
  EXPECT_TRUE(restartedOn(1, streams));

  // The main display's capture ends too: nothing is left to show, and the viewer hears why.
  ASSERT_TRUE(screen.stopWithError("X connection lost"));
  const auto error = controller->waitFor(ControlKind::error);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->get<ControlKind::error>(), Text("X connection lost"));
  EXPECT_TRUE(eventually([&] { return !agent->isStreaming(); }, hostWait));
}

}  // namespace
}  // namespace kelvarin::test
