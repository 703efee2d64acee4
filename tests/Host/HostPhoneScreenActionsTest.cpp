// The agent's app actions on the phone screen and the close-button tap, with a recording phone screen,
// app catalog and window placer.
#include <gtest/gtest.h>

#include "HostStreamTestSupport.h"

namespace kelvarin::test {
namespace {

using Kind = ControlKind;
// Differs from the main display's ID 1, so the two displays in the fixture stay distinct.
constexpr std::uint32_t phoneDisplay = 77;
// The expected journal lines spell this out as 4100, so changing it means changing them too.
constexpr std::int32_t editorPID = 4100;
const std::string editorID = "org.example.Editor";

// Places nothing; remembers what it was asked.
class RecordingPhoneScreen final : public DeviceScreenControllerService {
 public:
  bool isSupported() const override { return true; }
  std::optional<std::uint32_t> displayID() const override { return phoneDisplay; }
  std::optional<DeviceScreenRequest> request() const override { return std::nullopt; }
  DeviceScreenStatus status() const override { return {.active = true, .displayID = phoneDisplay}; }
  // Completes at once on the caller's thread with the fixed display and no failure, so starting a
  // stream never waits for a display to appear.
  void ensure(const DeviceScreenRequest&,
              std::function<void(std::optional<std::uint32_t>, std::optional<Failure>)> completion) override {
    completion(phoneDisplay, std::nullopt);
  }
  void place(std::int32_t pid, const std::string& appID, std::optional<std::uint32_t> windowID, double wait,
             std::function<void(std::optional<std::string>)> completion) override {
    // The window ID is printed in decimal, so 0x501 reads 1281, and a missing ID reads "main". The
    // wait is cut to whole seconds.
    log.add("place " + std::to_string(pid) + " " + appID + " " + (windowID ? std::to_string(*windowID) : "main") +
            " wait " + std::to_string(static_cast<int>(wait)));
    if (completion) completion(std::nullopt);
  }
  // Constant, whatever set() was given; only placedWindow and closeButtonRect follow set().
  std::optional<std::int32_t> placedPID() const override { return editorPID; }
  std::optional<Placed> placedWindow() const override {
    std::lock_guard guard(mutex_);
    return placed_;
  }
  std::optional<DisplayBounds> closeButtonRect() const override {
    std::lock_guard guard(mutex_);
    return closeButton_;
  }
  void noteUserZoom(int, std::int32_t) override {}
  // Only logs the request: placed_ and closeButton_ keep their values, so a placement still reads
  // as present afterwards.
  void clearPlacement(std::function<void()> completion) override {
    log.add("clear placement");
    if (completion) completion();
  }
  void teardown(std::function<void()> completion) override {
    if (completion) completion();
  }
  int recoverJournal() override { return 0; }

  void set(std::optional<Placed> placed, std::optional<DisplayBounds> closeButton) {
    std::lock_guard guard(mutex_);
    placed_ = std::move(placed);
    closeButton_ = closeButton;
  }

  Journal log;

 private:
  mutable std::mutex mutex_;
  std::optional<Placed> placed_;
  std::optional<DisplayBounds> closeButton_;
};

// Carries out no action. A launched app starts running only when the test calls run(), and one
// told to quit stays running, which the quit tests depend on.
class RecordingApps final : public RemoteAppCatalogService {
 public:
  AppListPayload snapshot(const DisplayBounds&) override { return {}; }
  std::vector<RemoteAppInfo> installedApps(const std::set<std::string>&) override { return {}; }
  std::optional<Bytes> iconPNG(const std::string&, std::int64_t) override { return std::nullopt; }
  std::optional<std::string> perform(const AppActionRequest& request) override {
    log.add(std::string(toString(request.action)) + " " + request.appID.str());
    return std::nullopt;
  }
  // An app that was never passed to run() counts as not running. The entry is copied out under the
  // lock, so a later run() cannot change what the caller holds.
  std::optional<RunningApp> runningApp(const std::string& appID) override {
    std::lock_guard guard(mutex_);
    const auto found = running_.find(appID);
    if (found == running_.end()) return std::nullopt;
    return found->second;
  }
  void run(const std::string& appID, RunningApp app) {
    std::lock_guard guard(mutex_);
    running_[appID] = std::move(app);
  }

  Journal log;

 private:
  std::mutex mutex_;
  std::map<std::string, RunningApp> running_;
};

// Reports the windows a test assigned to a process. Each setter replaces the whole list for that
// pid, so setting an empty one makes a running app windowless.
class ScriptedWindows final : public WindowPlacerService {
 public:
  void bringPointerHome(std::uint32_t, std::uint32_t) override {}
  std::set<std::uint32_t> standardWindowIDs(std::int32_t pid) override {
    std::lock_guard guard(mutex_);
    // Indexing a pid nobody set inserts an empty set, so an unscripted process simply has no
    // windows; askingWindows works the same way.
    return windows_[pid];
  }
  std::vector<AskingWindow> askingWindows(std::int32_t pid) override {
    std::lock_guard guard(mutex_);
    return asking_[pid];
  }
  void set(std::int32_t pid, std::set<std::uint32_t> ids) {
    std::lock_guard guard(mutex_);
    windows_[pid] = std::move(ids);
  }
  void ask(std::int32_t pid, std::vector<AskingWindow> windows) {
    std::lock_guard guard(mutex_);
    asking_[pid] = std::move(windows);
  }

 private:
  std::mutex mutex_;
  std::map<std::int32_t, std::set<std::uint32_t>> windows_;
  std::map<std::int32_t, std::vector<AskingWindow>> asking_;
};

class HostPhoneScreenActionsTest : public HostStreamFixture {
 protected:
  void SetUp() override {
    // The base runs first so that nothing it sets up replaces the doubles assigned below. They
    // must be in place before phoneController() starts the host.
    HostStreamFixture::SetUp();
    services.deviceScreen = phoneScreen;
    services.appCatalog = catalog;
    services.windowPlacer = placer;
    // The phone display adjoins the main one on the right, covering x from 1280 to 1670 and y from
    // 0 to 844 in desktop coordinates.
    screen.setDisplays({{.id = 1, .name = std::string("Fake"), .width = 1280, .height = 720, .isMain = true},
                        {.id = phoneDisplay, .originX = 1280, .width = 390, .height = 844}});
    // Must match the phone display's rectangle above, since taps are converted with the same
    // origin and size.
    input.displays[phoneDisplay] = {1280, 0, 390, 844};
  }

  // A phone controller streaming the phone screen.
  std::unique_ptr<ScriptedController> phoneController() {
    start(loopbackOptions());
    auto controller = viewer(AccessMode::fullControl, "Phone");
    StreamRequest request = desktopRequest();
    request.deviceScreen = DeviceScreenRequest{.kind = DeviceScreenKind::phone, .widthPoints = 390, .heightPoints = 844};
    controller->send(ControlMessage::startStream(request));
    // Both waits make sure the phone stream is up before a test sends actions. They are EXPECTs
    // because gtest's ASSERT macros cannot be used in a function that returns a value.
    EXPECT_TRUE(controller->waitFor(Kind::deviceScreenStatus));
    EXPECT_TRUE(waitForRunningStream());
    return controller;
  }
  // Polls because the agent acts asynchronously. It looks for the whole line anywhere in the
  // journal, so it proves neither order nor count, and an identical earlier line would satisfy it.
  bool logged(Journal& log, const std::string& line) {
    return eventually([&] {
      const auto values = log.values();
      return std::find(values.begin(), values.end(), line) != values.end();
    }, hostWait);
  }
  void act(ScriptedController& controller, AppAction action, const std::string& appID,
           std::optional<std::uint32_t> windowID = std::nullopt) {
    controller.send(ControlMessage::appAction({.action = action, .appID = Text(appID), .windowID = windowID}));
  }

  // Kept by concrete type so that tests can script the doubles and read their journals, while the
  // agent uses the same objects through services.
  std::shared_ptr<RecordingPhoneScreen> phoneScreen = std::make_shared<RecordingPhoneScreen>();
  std::shared_ptr<RecordingApps> catalog = std::make_shared<RecordingApps>();
  std::shared_ptr<ScriptedWindows> placer = std::make_shared<ScriptedWindows>();
};

TEST_F(HostPhoneScreenActionsTest, ActivatingAndLaunchingPutTheAppsWindowOnThePhoneScreen) {
  catalog->run(editorID, {.pid = editorPID, .name = "Editor"});
  placer->set(editorPID, {0x500});
  auto controller = phoneController();

  // The editor runs and has a window, so it is placed with no wait.
  act(*controller, AppAction::activate, editorID);
  EXPECT_TRUE(logged(phoneScreen->log, "place 4100 org.example.Editor main wait 0"));
  // 0x501 is not among the windows the placer lists, yet the requested ID is passed on as it
  // stands, 1281 in decimal.
  act(*controller, AppAction::activateWindow, editorID, 0x501);
  EXPECT_TRUE(logged(phoneScreen->log, "place 4100 org.example.Editor 1281 wait 0"));

  // Running without a window: activated, then its window is waited for up to 10 s.
  placer->set(editorPID, {});
  act(*controller, AppAction::activate, editorID);
  EXPECT_TRUE(logged(catalog->log, "activate org.example.Editor"));
  EXPECT_TRUE(logged(phoneScreen->log, "place 4100 org.example.Editor main wait 10"));

  // Not running: launched, found once it runs, its window waited for up to 30 s.
  act(*controller, AppAction::launch, "org.example.Viewer");
  EXPECT_TRUE(logged(catalog->log, "launch org.example.Viewer"));
  // Only after the launch has been logged: were the viewer running earlier, it would not be found
  // as an app that needs launching. It has no scripted windows, hence the 30 s wait.
  catalog->run("org.example.Viewer", {.pid = 4200, .name = "Viewer"});
  EXPECT_TRUE(logged(phoneScreen->log, "place 4200 org.example.Viewer main wait 30"));

  // One that never starts: 30 s on the agent's clock later, the viewer is told.
  act(*controller, AppAction::launch, "org.example.Never");
  EXPECT_TRUE(logged(catalog->log, "launch org.example.Never"));
  // The wait may start only after the earlier ones on the phone screen's queue, so the clock moves on
  // until the answer comes rather than once.
  ASSERT_TRUE(eventually(
      [&] {
        // 31 s in microseconds, just past the 30 s limit, so a single step is enough once the wait
        // has begun.
        clock.advance(31'000'000);
        return controller->count(Kind::error) > 0;
      },
      hostWait));
  const auto error = controller->waitFor(Kind::error);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->get<Kind::error>(), Text("这个 App 没有打开"));
}

TEST_F(HostPhoneScreenActionsTest, AnAppAskingBeforeItQuitsDoesNotHoldUpTheNextLaunch) {
  catalog->run(editorID, {.pid = editorPID, .name = "Editor"});
  placer->set(editorPID, {0x500});
  // Told to quit, the editor asks whether to save; nobody answers, so the agent keeps following it.
  placer->ask(editorPID, {{.windowID = 0x600, .isDialog = true}});
  auto controller = phoneController();
  act(*controller, AppAction::quit, editorID);
  EXPECT_TRUE(logged(catalog->log, "quit org.example.Editor"));

  // This test never advances the clock, so the quit cannot time out here. The viewer's placement
  // can appear only if following the editor does not block the launch.
  act(*controller, AppAction::launch, "org.example.Viewer");
  EXPECT_TRUE(logged(catalog->log, "launch org.example.Viewer"));
  catalog->run("org.example.Viewer", {.pid = 4200, .name = "Viewer"});
  EXPECT_TRUE(logged(phoneScreen->log, "place 4200 org.example.Viewer main wait 30"));
}

TEST_F(HostPhoneScreenActionsTest, ATapOnTheCloseButtonPutsTheWindowBackThenClosesIt) {
  catalog->run(editorID, {.pid = editorPID, .name = "Editor"});
  placer->set(editorPID, {0x500});
  // The button spans x 1380 to 1400 and y 40 to 60 in desktop coordinates; the taps below are
  // measured from its left edge.
  phoneScreen->set(DeviceScreenControllerService::Placed{editorID, 0x500}, DisplayBounds{1280 + 100, 40, 20, 20});
  auto controller = phoneController();
  // Discards input recorded while the stream started, so that what follows comes from the taps.
  input.take();

  // 5 points left of the button: an ordinary click on the phone screen (bounds 1280, 0, 390 × 844).
  const auto tap = [&](double x, double y, InputEvent::Kind kind) {
    // Turns desktop points into fractions of the phone display: x 1375 becomes 95 / 390, about
    // 0.244, and y 50 becomes 50 / 844, about 0.059.
    controller->send(ControlMessage::input({.kind = kind, .x = (x - 1280) / 390, .y = y / 844}));
  };
  tap(1280 + 95, 50, InputEvent::Kind::mouseDown);
  tap(1280 + 95, 50, InputEvent::Kind::mouseUp);
  EXPECT_TRUE(eventually([&] {
    // take() empties the record, so each poll sees only newer events. Waiting for the release, the
    // last event of this tap, leaves none of its button events for the final check.
    const auto events = input.take();
    return std::any_of(events.begin(), events.end(),
                       [](const std::string& e) { return e.rfind("button", 0) == 0 && e.ends_with(" up"); });
  }, hostWait));

  // 3 points left of it: consumed, the window goes back first, then it is closed; the mouse-up is dropped.
  tap(1280 + 97, 50, InputEvent::Kind::mouseDown);
  tap(1280 + 97, 50, InputEvent::Kind::mouseUp);
  EXPECT_TRUE(logged(catalog->log, "closeWindow org.example.Editor"));
  // Read without waiting: the window is put back before it is closed, so once closeWindow is
  // logged this line must already be there.
  const auto steps = phoneScreen->log.values();
  EXPECT_NE(std::find(steps.begin(), steps.end(), "clear placement"), steps.end());
  // The pong shows that the agent has got past the mouse-up sent before the ping. Without it, the
  // check below could pass merely because that event was still on its way.
  controller->send(ControlMessage::ping({.sequence = 9}));
  ASSERT_TRUE(controller->waitFor(Kind::pong));
  for (const auto& event : input.take()) EXPECT_EQ(event.find("button"), std::string::npos) << event;
}

TEST_F(HostPhoneScreenActionsTest, AnAppThatNeitherQuitsNorAsksIsReported) {
  catalog->run(editorID, {.pid = editorPID, .name = "Editor"});
  auto controller = phoneController();
  act(*controller, AppAction::quit, editorID);
  EXPECT_TRUE(logged(catalog->log, "quit org.example.Editor"));
  // Still running and asking nothing, 10 s later on the agent's clock.
  ASSERT_TRUE(eventually([&] {
    // Moves on 1 s per poll until the error arrives, so the test does not depend on when the agent
    // began its 10 s wait.
    clock.advance(1'000'000);
    return controller->count(Kind::error) > 0;
  }, hostWait));
  const auto error = controller->waitFor(Kind::error);
  ASSERT_TRUE(error);
  // The message names the app by the catalog's name, "Editor", not by its ID.
  EXPECT_EQ(error->get<Kind::error>(), Text("Editor 还没有退出。可以在它的菜单里选“强制退出”。"));
}

}  // namespace
}  // namespace kelvarin::test
