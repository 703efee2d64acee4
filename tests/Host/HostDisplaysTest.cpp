#include <gtest/gtest.h>

#include "Host/HostAgentTestSupport.h"
#include "KelvarinProtocol/KelvarinError.h"

namespace kelvarin::test {
namespace {

constexpr std::uint32_t kVirtual = 77;

// A virtual display that appears on the fake screen as soon as it is made.
class ScreenVirtualDisplay final : public VirtualDisplayManagerService {
 public:
  explicit ScreenVirtualDisplay(platform::FakeScreenSource& screen) : screen_(screen) {}
  bool isSupported() const override { return true; }
  std::optional<std::uint32_t> activeDisplayID() const override {
    std::lock_guard guard(mutex_);
    return active_;
  }
  VirtualDisplayStatus createVirtualDisplay(std::int64_t width, std::int64_t height, std::int64_t refreshRate,
                                            bool hiDPI, const std::string& name) override {
    created.add(name + " " + std::to_string(width) + "x" + std::to_string(height) + "@" + std::to_string(refreshRate) +
                (hiDPI ? " hiDPI" : ""));
    if (refuse) throw KelvarinError::virtualDisplayUnavailable("当前 macOS 运行时不支持 CGVirtualDisplay");
    screen_.setDisplays({main(), {.id = kVirtual, .name = name, .originX = 1280, .width = static_cast<int>(width),
                                  .height = static_cast<int>(height)}});
    std::lock_guard guard(mutex_);
    active_ = kVirtual;
    return {.active = true, .displayID = kVirtual, .width = width, .height = height};
  }
  VirtualDisplayStatus destroyVirtualDisplay() override {
    screen_.setDisplays({main()});
    std::lock_guard guard(mutex_);
    active_.reset();
    return {.active = false};
  }
  static platform::ScreenDisplay main() {
    return {.id = 1, .name = std::string("Fake"), .width = 1280, .height = 720, .isMain = true};
  }

  std::atomic<bool> refuse{false};
  Recorder<std::string> created;

 private:
  platform::FakeScreenSource& screen_;
  mutable std::mutex mutex_;
  std::optional<std::uint32_t> active_;
};

class HostDisplaysTest : public HostAgentFixture {
 protected:
  void SetUp() override {
    HostAgentFixture::SetUp();
    services.virtualDisplay = virtualDisplay;
    start(loopbackOptions());
  }
  // The capture runs on the main display, as a stream would have it.
  void startCapture() {
    mainQueue.sync([&] { agent->capturer().start({.displayID = 1}); });
    ASSERT_TRUE(agent->capturer().streamInfo());
  }
  static std::optional<DisplayDescriptor> listed(const ControlMessage& message, std::uint32_t id) {
    for (const auto& display : message.get<ControlKind::displayList>().displays) {
      if (display.displayID == id) return display;
    }
    return std::nullopt;
  }

  std::shared_ptr<ScreenVirtualDisplay> virtualDisplay = std::make_shared<ScreenVirtualDisplay>(screen);
};

TEST_F(HostDisplaysTest, ACreatedDisplayIsAnnouncedListedAndStreamed) {
  auto requester = admitted();
  auto other = admitted(AccessMode::viewOnly, "Watcher");
  ASSERT_TRUE(requester->waitFor(ControlKind::displayList));
  ASSERT_TRUE(other->waitFor(ControlKind::displayList));
  startCapture();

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
  for (auto* controller : {requester.get(), other.get()}) {
    const auto list = controller->waitFor(ControlKind::displayList, 1);
    ASSERT_TRUE(list);
    const auto shown = listed(*list, kVirtual);
    ASSERT_TRUE(shown);
    EXPECT_EQ(shown->isVirtual, true);
  }
  ASSERT_TRUE(eventually([&] { return agent->capturer().streamInfo()->displayID == kVirtual; }, hostWait));
  const auto info = requester->waitFor(ControlKind::streamInfo);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->get<ControlKind::streamInfo>().displayID, kVirtual);

  // Destroying the streamed display re-sends the list and brings the stream home.
  requester->send(ControlMessage::virtualDisplayRequest({.action = VirtualDisplayRequest::Action::destroy}));
  const auto gone = other->waitFor(ControlKind::virtualDisplayStatus, 1);
  ASSERT_TRUE(gone);
  EXPECT_EQ(gone->get<ControlKind::virtualDisplayStatus>(), (VirtualDisplayStatus{.active = false}));
  const auto list = other->waitFor(ControlKind::displayList, 2);
  ASSERT_TRUE(list);
  EXPECT_FALSE(listed(*list, kVirtual));
  EXPECT_TRUE(eventually([&] { return agent->capturer().streamInfo()->displayID == 1; }, hostWait));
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
                                  .error = Text("virtual display unavailable: 当前 macOS 运行时不支持 CGVirtualDisplay")}));
  EXPECT_EQ(virtualDisplay->created.values(), std::vector<std::string>{"Studio 1280x800@30 hiDPI"});
  // The other viewer hears nothing: a ping round trip after the request proves the order.
  other->send(ControlMessage::ping({.sequence = 1, .sentAtMicros = 1}));
  ASSERT_TRUE(other->waitFor(ControlKind::pong));
  EXPECT_EQ(other->count(ControlKind::virtualDisplayStatus), 0u);
}

TEST_F(HostDisplaysTest, SwitchingMovesTheCaptureAndTheInputOnlyWithViewers) {
  screen.setDisplays({ScreenVirtualDisplay::main(), {.id = 2, .name = std::string("Side"), .originX = 1280,
                                                     .width = 800, .height = 600}});
  startCapture();
  mainQueue.sync([&] { agent->switchDisplay(2); });
  EXPECT_EQ(agent->capturer().streamInfo()->displayID, 1u);

  auto controller = admitted();
  controller->send(ControlMessage::switchDisplay({.displayID = 2}));
  ASSERT_TRUE(eventually([&] { return agent->capturer().streamInfo()->displayID == 2; }, hostWait));
  const auto info = controller->waitFor(ControlKind::streamInfo);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->get<ControlKind::streamInfo>().displayID, 2u);
}

}  // namespace
}  // namespace kelvarin::test
