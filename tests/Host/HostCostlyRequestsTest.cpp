// The agent's answers to what costs the host real work (window lists, app lists, app icons, screenshots),
// with the windows and apps it lists held until the test lets them go: a request beyond what the host keeps
// waiting is answered as its message can say so, a controller's still has room, and nothing is sent to a
// viewer removed while its answer was made.

#include <pthread.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Host/HostStreamTestSupport.h"
#include "KelvarinHost/HostWindowSharing.h"

namespace kelvarin::test {
namespace {

using Kind = ControlKind;

// A gate the listing of windows and apps and the drawing of icons wait at while it is shut; counts them, and
// keeps what came in the order it came.
class Gate {
 public:
  void pass(const std::string& what) {
    std::unique_lock lock(mutex_);
    ++entered_;
    passed_.push_back(what);
    changed_.notify_all();
    changed_.wait(lock, [this] { return open_; });
  }
  void shut() {
    std::lock_guard guard(mutex_);
    open_ = false;
  }
  void open() {
    std::lock_guard guard(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  bool waitEntered(int count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, hostWait, [&] { return entered_ >= count; });
  }
  std::vector<std::string> passed() {
    std::lock_guard guard(mutex_);
    return passed_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = true;
  int entered_ = 0;
  std::vector<std::string> passed_;
};

// The scripted apps, listed and drawn only through the gate.
class GatedAppCatalog final : public RemoteAppCatalogService {
 public:
  explicit GatedAppCatalog(Gate& gate) : gate_(gate) {}
  AppListPayload snapshot(const DisplayBounds&) override {
    gate_.pass("apps");
    return {.apps = {{.appID = Text("org.example.one"), .name = Text("One")}}};
  }
  std::vector<RemoteAppInfo> installedApps(const std::set<std::string>&) override { return {}; }
  std::optional<Bytes> iconPNG(const std::string&, std::int64_t) override {
    gate_.pass("icon");
    return Bytes{0x89, 'P', 'N', 'G'};
  }
  std::optional<std::string> perform(const AppActionRequest&) override { return std::nullopt; }

 private:
  Gate& gate_;
};

class HostCostlyRequestsTest : public HostStreamFixture {
 protected:
  void SetUp() override {
    HostStreamFixture::SetUp();
    screen.setWindows({{.id = 7, .pid = 42, .title = "Editor", .appName = "Editor", .width = 800, .height = 600}});
    // Only a viewer's window list, made on the requests' thread: the host looks at the windows for other
    // reasons too.
    screen.onWindowQuery = [this] {
      char name[16] = {};
      pthread_getname_np(pthread_self(), name, sizeof name);
      if (std::string(name) == "kv.host.asks") gate.pass("windows");
    };
    services.appCatalog = std::make_shared<GatedAppCatalog>(gate);
    services.windowScreenshot = makeWindowScreenshotService(screen);
    start(loopbackOptions());
  }
  void TearDown() override {
    gate.open();
    HostStreamFixture::TearDown();
  }

  Gate gate;
};

// What a window list, an app list and an icon request bring once made: nothing to a viewer (here one through
// the relay, which the host can still reach) removed while it was made.
TEST_F(HostCostlyRequestsTest, NoListOrIconGoesToAViewerRemovedWhileItWasMade) {
  const struct {
    const char* name;
    ControlMessage request;
    Kind answer;
  } cases[] = {
      {"window list", ControlMessage::requestWindowList(), Kind::windowList},
      {"app list", ControlMessage::requestAppList({.subscribe = false}), Kind::appList},
      {"app icon", ControlMessage::requestAppIcons({.appIDs = {Text("org.example.one")}}), Kind::appIcon},
  };
  int entered = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    gate.shut();
    RelayViewer leaver(*agent, clock.nowMicros(), fullCapabilities(), "Leaver", std::string("token-") + c.name);
    leaver.send(c.request);
    ASSERT_TRUE(gate.waitEntered(++entered));
    agent->removeSession(leaver.session->id, "relay connection lost");
    gate.open();
    agent->waitForViewerRequests();
    EXPECT_EQ(leaver.count(c.answer), 0u);
  }
}

// A controller made view-only while its window list waits has it wait its turn behind a view-only viewer's
// app list asked before it.
TEST_F(HostCostlyRequestsTest, AControllerMadeViewOnlyNoLongerGoesFirst) {
  gate.shut();
  RelayViewer holder(*agent, clock.nowMicros(), fullCapabilities(), "Holder", "token-holder", AccessMode::viewOnly);
  holder.send(ControlMessage::requestAppIcons({.appIDs = {Text("org.example.one")}}));
  ASSERT_TRUE(gate.waitEntered(1)) << "the holder's icon holds the requests' thread";
  RelayViewer watcher(*agent, clock.nowMicros(), fullCapabilities(), "Watcher", "token-watcher", AccessMode::viewOnly);
  watcher.send(ControlMessage::requestAppList({.subscribe = false}));
  RelayViewer demoted(*agent, clock.nowMicros(), fullCapabilities(), "Demoted", "token-demoted");
  demoted.send(ControlMessage::requestWindowList());
  agent->setViewerAccess(demoted.session->id, AccessMode::viewOnly);
  gate.open();
  agent->waitForViewerRequests();
  EXPECT_EQ(gate.passed(), (std::vector<std::string>{"icon", "apps", "windows"}));
  EXPECT_EQ(demoted.count(Kind::windowList), 1u);
}

// Five view-only viewers through the relay ask for more than the relay may have waiting. Each request beyond
// it is answered as its message can: a window list without windows, the app list as the host last made it
// without the installed apps, an icon without a picture. A controller through the same relay still has its
// screenshot taken: the newest request of the session with the most waiting (of those, the last to ask)
// gives way to it, and is answered the same way.
TEST_F(HostCostlyRequestsTest, RequestsBeyondTheRelaysShareAreAnsweredAndAControllerThroughItStillHasRoom) {
  auto owner = viewer(AccessMode::fullControl, "Owner");
  owner->send(ControlMessage::requestAppList({.subscribe = false}));
  ASSERT_TRUE(owner->waitFor(Kind::appList)) << "the host has made an app list";
  gate.shut();
  owner->send(ControlMessage::requestWindowList());
  ASSERT_TRUE(gate.waitEntered(2)) << "the owner's window list holds the requests' thread";

  std::vector<std::unique_ptr<RelayViewer>> viewers;
  for (int i = 0; i < 5; ++i) {
    viewers.push_back(std::make_unique<RelayViewer>(*agent, clock.nowMicros(), fullCapabilities(),
                                                    "Relayed " + std::to_string(i), "token-" + std::to_string(i),
                                                    AccessMode::viewOnly));
    auto& relayed = *viewers.back();
    for (int n = 0; n < 4; ++n) {
      relayed.send(ControlMessage::requestAppIcons({.appIDs = {Text("org.example.one"), Text("org.example.two")}}));
    }
    relayed.send(ControlMessage::requestWindowList());
    relayed.send(ControlMessage::requestAppList({.subscribe = false, .includeInstalled = false}));
    relayed.send(ControlMessage::requestAppList({.subscribe = false, .includeInstalled = true}));
  }
  // 32 wait: the last viewer's icons are in, its lists are beyond the relay's share; one more icon request
  // is beyond what the viewer may have waiting.
  auto& last = *viewers.back();
  last.send(ControlMessage::requestAppIcons({.appIDs = {Text("org.example.three")}}));
  const auto lastLists = [&](Kind kind) {
    std::vector<ControlMessage> found;
    for (const auto& message : last.messages()) {
      if (message.kind() == kind) found.push_back(message);
    }
    return found;
  };
  const auto windows = lastLists(Kind::windowList);
  ASSERT_EQ(windows.size(), 1u);
  EXPECT_TRUE(windows[0].get<Kind::windowList>().windows.empty());
  const auto apps = lastLists(Kind::appList);
  ASSERT_EQ(apps.size(), 2u);
  for (const auto& list : apps) {
    ASSERT_EQ(list.get<Kind::appList>().apps.size(), 1u);
    EXPECT_EQ(list.get<Kind::appList>().apps[0].appID, Text("org.example.one"));
    EXPECT_FALSE(list.get<Kind::appList>().installed);
  }
  const auto icons = lastLists(Kind::appIcon);
  ASSERT_EQ(icons.size(), 1u);
  EXPECT_EQ(icons[0].get<Kind::appIcon>().appID, Text("org.example.three"));
  EXPECT_TRUE(icons[0].get<Kind::appIcon>().png.empty());
  for (std::size_t i = 0; i + 1 < viewers.size(); ++i) {
    for (const Kind kind : {Kind::windowList, Kind::appList, Kind::appIcon}) {
      EXPECT_EQ(viewers[i]->count(kind), 0u) << "viewer " << i << " has everything it asked for waiting";
    }
  }

  RelayViewer farOwner(*agent, clock.nowMicros(), fullCapabilities(), "Far Owner", "token-owner");
  farOwner.send(ControlMessage::requestScreenshot({.id = 9}));
  ASSERT_EQ(viewers[3]->count(Kind::appList), 1u) << "the fourth session's newest request gave way";
  for (const auto& message : viewers[3]->messages()) {
    if (message.kind() == Kind::appList) EXPECT_FALSE(message.get<Kind::appList>().installed);
  }
  gate.open();
  agent->waitForViewerRequests();
  std::optional<ScreenshotPayload> shot;
  for (const auto& message : farOwner.messages()) {
    if (message.kind() == Kind::screenshot) shot = message.get<Kind::screenshot>();
  }
  ASSERT_TRUE(shot) << "the far owner's screenshot was answered";
  EXPECT_EQ(shot->id, 9u);
  EXPECT_EQ(shot->error, std::optional<Text>("找不到要截图的窗口")) << "taken (nothing streams), not refused";
}

}  // namespace
}  // namespace kelvarin::test
