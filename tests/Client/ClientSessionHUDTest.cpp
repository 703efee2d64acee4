// The session's side of the HUD against a scripted host: what each of the HUD's actions sends and shows,
// what the host's display, window, resolution, privacy and cursor messages change in the HUD, and when the
// bar hides. Time moves only when a test advances the manual clock; the network is real.
#include <gtest/gtest.h>

#include "Client/ClientTestSupport.h"
#include "Client/CursorPictures.h"

namespace kelvarin::test {
namespace {

using namespace std::chrono_literals;
using Phase = ClientSessionPhase;

// A session taken to a running stream, with what the tests below read of it.
struct HUDSession {
  // `decoderEngine`: where the decoders say they decode.
  explicit HUDSession(const std::string& decoderEngine = "cpu") {
    // Set before the session starts, so that the decoders it comes to use already report this
    // engine.
    fixture.decoders.setPrimaryEngine(decoderEngine);
    fixture.start(fixture.optionsFor(host));
    // Kept as a result because a constructor cannot use the ASSERT macros, which return from the
    // function. The tests assert ready themselves before they touch the HUD.
    ready = fixture.waitForPhase(Phase::live());
  }
  ClientHUDState& hud() { return fixture.session->hudState(); }
  // Runs `work` on the session's main thread, where the HUD calls its actions.
  void onMain(const std::function<void()>& work) {
    // fixture.onMain hands back what its callable returns, so work without a result returns a
    // dummy 0.
    fixture.onMain([&] {
      work();
      return 0;
    });
  }
  std::optional<std::string> toast() { return fixture.onMain([&] { return hud().statusToast(); }); }
  bool waitForToast(const std::string& text) {
    // The manual clock stands still during this wait, so a toast does not run out while it is
    // being waited for. A toast left from an earlier step would satisfy the wait at once, so
    // consecutive steps need different texts.
    return eventually([&] { return toast() == text; }, sessionWait);
  }
  // The `index`-th message of `kind` the host received (0 = the first), once it is there.
  std::optional<ControlMessage> sent(ControlKind kind, std::size_t index) {
    // Messages travel over a real connection, so the wait is for the count to exceed index, which
    // also makes the at() below valid. Callers take countOf before they act and pass it as the
    // index: with two messages already there, the new one is number 2.
    if (!eventually([&] { return host.countOf(kind) > index; }, sessionWait)) return std::nullopt;
    return host.receivedOfKind(kind).at(index);
  }

  // Declared before the fixture and so destroyed after it: the host outlives the session connected
  // to it.
  ScriptedHost host;
  SessionFixture fixture;
  bool ready = false;
};

// Builds the complete expected request, including the refresh rate and name that the HUD's actions
// do not take as arguments, so that whole messages can be compared.
VirtualDisplayRequest virtualDisplay(VirtualDisplayAction action, std::int64_t width, std::int64_t height, bool hiDPI) {
  return {.action = action, .width = width, .height = height, .refreshRate = 60, .hiDPI = hiDPI,
          .name = Text("Kelvarin Virtual Display")};
}

TEST(ClientSessionHUDTest, ActionsThatAskTheHost) {
  HUDSession s;
  ASSERT_TRUE(s.ready);
  struct Case {
    const char* what;
    std::function<void(ClientHUDState&)> act;
    ControlMessage expected;
  };
  // The three virtual display rows send the same kind of message in turn, so each is told apart by
  // its position in what the host received and not by its kind.
  const Case cases[] = {
      {"switch display", [](ClientHUDState& h) { h.onSwitchDisplay(9); },
       ControlMessage::switchDisplay(SwitchDisplayRequest{9})},
      {"create a 2K virtual display", [](ClientHUDState& h) { h.onCreateVirtualDisplay(2560, 1440, true); },
       ControlMessage::virtualDisplayRequest(virtualDisplay(VirtualDisplayAction::create, 2560, 1440, true))},
      {"create a 1080p virtual display", [](ClientHUDState& h) { h.onCreateVirtualDisplay(1920, 1080, false); },
       ControlMessage::virtualDisplayRequest(virtualDisplay(VirtualDisplayAction::create, 1920, 1080, false))},
      // Destroying always names 1080p HiDPI, whatever was made.
      {"destroy the virtual display", [](ClientHUDState& h) { h.onDestroyVirtualDisplay(); },
       ControlMessage::virtualDisplayRequest(virtualDisplay(VirtualDisplayAction::destroy, 1920, 1080, true))},
      // This machine's screen is 1440 × 900 at scale 1.
      {"match this screen", [](ClientHUDState& h) { h.onMatchClientResolution(); },
       ControlMessage::resolutionChange(ResolutionChangeRequest{
           .targetWidth = 1440, .targetHeight = 900, .targetScale = 1.0, .restoreOriginal = false})},
      {"restore the host's resolution", [](ClientHUDState& h) { h.onRestoreHostResolution(); },
       ControlMessage::resolutionChange(ResolutionChangeRequest{.targetWidth = 0, .targetHeight = 0,
                                                                .restoreOriginal = true})},
  };
  for (const Case& c : cases) {
    // Counted before the action, so that a message of this kind sent earlier is not mistaken for
    // the answer to this row.
    const std::size_t before = s.host.countOf(c.expected.kind());
    s.onMain([&] { c.act(s.hud()); });
    const auto message = s.sent(c.expected.kind(), before);
    ASSERT_TRUE(message) << c.what;
    // The whole message is compared, so a field the action fills in by itself has to be right too.
    EXPECT_EQ(*message, c.expected) << c.what;
  }
}

TEST(ClientSessionHUDTest, StreamTogglesAskForANewStreamAndSayWhatChanged) {
  HUDSession s;
  ASSERT_TRUE(s.ready);
  // The host takes the requests without restarting its stream, so the HUD shows what the toggles set.
  s.host.script().answerStartStream = false;
  // A row lists the complete picture settings after its toggle and not just the one it changes, so
  // a toggle that disturbs another setting fails.
  struct Step {
    const char* what;
    std::function<void(ClientHUDState&)> act;
    std::string toast;
    // The request that follows, and the HUD after it.
    std::int64_t frameRate;
    VideoColorMode colorMode;
    VideoDynamicRange range;
    bool localCursor;
  };
  using Mode = VideoColorMode;
  using Range = VideoDynamicRange;
  // The rows run in order on one session and build on each other. The HDR10 row, for example,
  // shows 4:4:4 being given up only because the row before it turned 4:4:4 on; moving or removing
  // a row changes what the later ones must expect.
  const Step steps[] = {
      // The session asked for 30 fps: at 60 or less the toggle goes to 120, above 60 back to 60.
      {"120 Hz on", [](ClientHUDState& h) { h.onToggle120Hz(); }, "已开启 120Hz 高刷", 120, Mode::yuv420,
       Range::sdr8, true},
      {"120 Hz off", [](ClientHUDState& h) { h.onToggle120Hz(); }, "已切换至 60Hz 刷新率", 60, Mode::yuv420,
       Range::sdr8, true},
      {"4:4:4 on", [](ClientHUDState& h) { h.onToggleColorMode(); }, "已请求 4:4:4 极清文字模式", 60, Mode::yuv444,
       Range::sdr8, true},
      // HDR in 4:4:4 goes back to 4:2:0; leaving HDR does not bring 4:4:4 back.
      {"HDR10 on", [](ClientHUDState& h) { h.onToggleHDR10(); }, "已请求 10-bit HDR10 画面", 60, Mode::yuv420,
       Range::hdr10, true},
      {"HDR10 off", [](ClientHUDState& h) { h.onToggleHDR10(); }, "已切换回 8-bit SDR", 60, Mode::yuv420, Range::sdr8,
       true},
      {"local cursor off", [](ClientHUDState& h) { h.onToggleLocalCursor(); }, "已切换回远端画面光标", 60,
       Mode::yuv420, Range::sdr8, false},
      {"local cursor on", [](ClientHUDState& h) { h.onToggleLocalCursor(); }, "已开启本地 0ms 硬件光标", 60,
       Mode::yuv420, Range::sdr8, true},
  };
  for (const Step& step : steps) {
    const std::size_t before = s.host.countOf(ControlKind::startStream);
    s.onMain([&] { step.act(s.hud()); });
    const auto message = s.sent(ControlKind::startStream, before);
    ASSERT_TRUE(message) << step.what;
    // The request is read as the host received it, while the checks further down read the HUD.
    // Both must agree, or the bar would show a mode that was not asked for.
    const StreamRequest& request = message->get<ControlKind::startStream>();
    EXPECT_EQ(request.maxFrameRate, step.frameRate) << step.what;
    EXPECT_EQ(request.colorMode, step.colorMode) << step.what;
    EXPECT_EQ(request.dynamicRange, step.range) << step.what;
    EXPECT_EQ(request.clientRendersCursor, step.localCursor) << step.what;
    // Read once without polling: the toast has to be there by the time the request has reached the
    // host.
    EXPECT_EQ(s.toast(), step.toast) << step.what;
    s.onMain([&] {
      EXPECT_EQ(s.hud().targetFPS(), step.frameRate) << step.what;
      EXPECT_EQ(s.hud().colorMode(), step.colorMode) << step.what;
      EXPECT_EQ(s.hud().dynamicRange(), step.range) << step.what;
      EXPECT_EQ(s.hud().localCursorEnabled(), step.localCursor) << step.what;
      // The view draws the cursor, so its own setting has to follow the toggle together with the
      // HUD's. If only one changed, there would be two cursors on screen or none.
      EXPECT_EQ(s.fixture.session->videoView().localCursorRenderingEnabled, step.localCursor) << step.what;
    });
  }
}

// One session goes through a lost connection, a retry by hand and a disconnect. Connections are
// counted at the host, and the clock is moved past the waiting times to show that no forgotten
// timer connects again.
TEST(ClientSessionHUDTest, RetryConnectsAgainAtOnceAndDisconnectEndsTheSession) {
  HUDSession s;
  ASSERT_TRUE(s.ready);
  // The host goes away: the session waits 2 s for its first attempt; retrying does not wait.
  s.host.drop();
  // The first of its attempts, with a wait of 2 seconds. The clock is not advanced before the
  // retry, so the connection that follows cannot come from that wait.
  ASSERT_TRUE(s.fixture.waitForPhase(Phase::reconnecting(1, 2)));
  s.onMain([&] { s.hud().onRetryNow(); });
  ASSERT_TRUE(s.fixture.waitForPhase(Phase::live()));
  // The original connection and the retry. Reaching the live phase has also put the attempt
  // counter back to 0.
  EXPECT_EQ(s.host.connectionCount(), 2);
  EXPECT_EQ(s.fixture.session->reconnectAttempt(), 0);
  // The cancelled wait does not connect a third time.
  s.fixture.scheduler.advance(3s);
  // 3 seconds is past the 2 of the cancelled wait, so a timer still armed would have made this 3.
  EXPECT_EQ(s.host.connectionCount(), 2);

  s.onMain([&] { s.hud().onDisconnect(); });
  EXPECT_TRUE(s.fixture.window->closed);
  EXPECT_TRUE(s.fixture.session->isWindowClosed());
  // The channel goes away some time after the action returns, so this is polled, while the
  // window's closing is checked at once.
  ASSERT_TRUE(eventually([&] { return s.fixture.session->controlChannel() == nullptr; }, sessionWait));
  s.fixture.scheduler.advance(30s);
  // Half a minute on the manual clock brings no new connection: a session ended by the user does
  // not count as one that lost its host.
  EXPECT_EQ(s.host.connectionCount(), 2);
}

TEST(ClientSessionHUDTest, HostMessagesReachTheHUD) {
  HUDSession s;
  ASSERT_TRUE(s.ready);
  const DisplayDescriptor builtIn{.displayID = 1, .name = Text("Built-in"), .width = 1512, .height = 982};
  // Copied from the built-in display, so the two differ only in their ID, name and virtual mark.
  DisplayDescriptor virtualOne = builtIn;
  virtualOne.displayID = 5;
  virtualOne.name = Text("Kelvarin Virtual Display");
  virtualOne.isVirtual = true;
  const ShareableWindowInfo editor{.windowID = 42, .title = Text("notes"), .appName = Text("Editor"), .width = 800,
                                   .height = 600};
  const ShareableWindowInfo terminal{.windowID = 43, .title = Text("shell"), .appName = Text("Terminal"), .width = 640,
                                     .height = 480};
  struct Case {
    const char* what;
    ControlMessage message;
    std::optional<std::string> toast;  // waited for; otherwise `arrived` is
    // Used for messages that show no toast, and run on the main thread. It has to be false before
    // the message arrives: the second cursor row waits for two cached cursors because an active
    // cursor already exists from the row before it.
    std::function<bool(HUDSession&)> arrived;
    std::function<void(HUDSession&)> check;
  };
  // The rows share one session and their order matters. The virtual display of the first list has
  // to survive the second list before a status message removes it, and a toast that is waited for
  // must differ from the one already showing.
  const Case cases[] = {
      {"a display list with a virtual display",
       ControlMessage::displayList(DisplayList{.displays = {builtIn, virtualOne}, .activeDisplayID = 5}), std::nullopt,
       [](HUDSession& h) { return h.hud().displays().size() == 2; },
       [](HUDSession& h) {
         // The one list sets three things: the active display, the display the view works with,
         // and, through the isVirtual mark, which display is the virtual one.
         EXPECT_EQ(h.hud().activeDisplayID(), 5u);
         EXPECT_TRUE(h.hud().virtualDisplayActive());
         EXPECT_EQ(h.hud().virtualDisplayID(), 5u);
         EXPECT_EQ(h.fixture.session->videoView().activeScreenID, 5u);
       }},
      // A list without one leaves the virtual display as it was.
      {"a display list without one", ControlMessage::displayList(DisplayList{.displays = {builtIn}, .activeDisplayID = 1}),
       std::nullopt, [](HUDSession& h) { return h.hud().displays().size() == 1; },
       [](HUDSession& h) {
         // Only the active display moves back to 1. A list that lacks the virtual display does not
         // prove it gone; the status message in the next row does that.
         EXPECT_TRUE(h.hud().virtualDisplayActive());
         EXPECT_EQ(h.hud().virtualDisplayID(), 5u);
         EXPECT_EQ(h.fixture.session->videoView().activeScreenID, 1u);
       }},
      {"a virtual display destroyed", ControlMessage::virtualDisplayStatus(VirtualDisplayStatus{.active = false}),
       "已销毁虚拟显示器", nullptr,
       [](HUDSession& h) {
         EXPECT_FALSE(h.hud().virtualDisplayActive());
         EXPECT_EQ(h.hud().virtualDisplayID(), std::nullopt);
       }},
      {"a virtual display made",
       ControlMessage::virtualDisplayStatus(VirtualDisplayStatus{.active = true, .displayID = 6, .width = 2560,
                                                                 .height = 1440}),
       "已创建虚拟显示器 (2560×1440)", nullptr,
       [](HUDSession& h) {
         EXPECT_TRUE(h.hud().virtualDisplayActive());
         EXPECT_EQ(h.hud().virtualDisplayID(), 6u);
       }},
      // An error wins over `active`; an absent size counts as 0.
      {"a virtual display that failed",
       ControlMessage::virtualDisplayStatus(VirtualDisplayStatus{.active = true, .error = Text("没有空闲输出")}),
       "虚拟屏失败: 没有空闲输出", nullptr, nullptr},
      {"a virtual display without a size", ControlMessage::virtualDisplayStatus(VirtualDisplayStatus{.active = true}),
       "已创建虚拟显示器 (0×0)", nullptr, nullptr},
      {"the window list", ControlMessage::windowList(WindowListPayload{.windows = {editor, terminal}}),
       "已刷新远端窗口列表（共 2 个）", nullptr,
       [](HUDSession& h) {
         EXPECT_EQ(h.hud().shareableWindows().size(), 2u);
         // The first window list carries no active window, so nothing is shared yet; the row after
         // it names 42.
         EXPECT_EQ(h.hud().activeSharedWindowID(), std::nullopt);
       }},
      {"one window shared", ControlMessage::windowList(WindowListPayload{.windows = {editor}, .activeWindowID = 42}),
       "已进入单窗口隐私共享模式", nullptr,
       [](HUDSession& h) { EXPECT_EQ(h.hud().activeSharedWindowID(), 42u); }},
      {"a resolution applied without a message",
       ControlMessage::resolutionStatus(ResolutionStatusPayload{.applied = true, .width = 2560, .height = 1440}),
       "分辨率: 2560×1440", nullptr, nullptr},
      {"a resolution with the host's message",
       ControlMessage::resolutionStatus(ResolutionStatusPayload{.width = 1, .height = 1, .message = Text("已还原")}),
       "已还原", nullptr, nullptr},
      {"the curtain up", ControlMessage::privacyScreen(PrivacyScreenState{.enabled = true}), "远端防窥黑屏已开启", nullptr,
       [](HUDSession& h) { EXPECT_TRUE(h.hud().privacyScreenEnabled()); }},
      {"the curtain down", ControlMessage::privacyScreen(PrivacyScreenState{.enabled = false}), "远端防窥黑屏已关闭",
       nullptr, [](HUDSession& h) { EXPECT_FALSE(h.hud().privacyScreenEnabled()); }},
      {"a cursor shape",
       ControlMessage::cursorShape(CursorShape{.hash = Text("c1"), .width = 16, .height = 16, .hotSpotX = 3,
                                               .hotSpotY = 4, .pngData = solidPng(32, 32)}),
       std::nullopt, [](HUDSession& h) { return h.fixture.session->videoView().activeRemoteCursor() != nullptr; },
       [](HUDSession& h) {
         // The fake window keeps the cursor it was given, so the cast gets at its picture and hot
         // spot; it yields null if no cursor was set.
         const auto* cursor =
             dynamic_cast<const platform::FakeSessionWindow::FakeCursor*>(h.fixture.window->currentCursor.get());
         ASSERT_NE(cursor, nullptr);
         // The picture is 32 pixels wide but announced as 16, and the announced size decides. The
         // hot spot is given in the same measure, so it stays at 3, 4.
         EXPECT_EQ(cursor->picture.width, 16);
         EXPECT_EQ(cursor->picture.height, 16);
         EXPECT_EQ(cursor->hotSpotX, 3);
         EXPECT_EQ(cursor->hotSpotY, 4);
       }},
      {"a one-pixel cursor announced at 12000 points",
       ControlMessage::cursorShape(CursorShape{.hash = Text("c2"), .width = 12000, .height = 12000,
                                               .hotSpotX = 6000, .hotSpotY = 6000, .pngData = solidPng(1, 1)}),
       std::nullopt,
       [](HUDSession& h) { return h.fixture.session->videoView().cursorCacheCount() == 2; },
       [](HUDSession& h) {
         const auto* cursor =
             dynamic_cast<const platform::FakeSessionWindow::FakeCursor*>(h.fixture.window->currentCursor.get());
         ASSERT_NE(cursor, nullptr);
         // An announced size far beyond the single pixel is not followed: 12000 becomes 4. The hot
         // spot shrinks with it, so 6000, the middle of 12000, becomes 2, the middle of 4.
         EXPECT_EQ(cursor->picture.width, 4);
         EXPECT_EQ(cursor->picture.height, 4);
         EXPECT_EQ(cursor->hotSpotX, 2);
         EXPECT_EQ(cursor->hotSpotY, 2);
       }},
  };
  for (const Case& c : cases) {
    s.host.send(c.message);
    // With a toast the text itself shows that the message was handled, and arrived may be null.
    // Without one, arrived is called, so such a row must supply it.
    if (c.toast) {
      ASSERT_TRUE(s.waitForToast(*c.toast)) << c.what << ": " << s.toast().value_or("(none)");
    } else {
      ASSERT_TRUE(eventually([&] { return s.fixture.onMain([&] { return c.arrived(s); }); }, sessionWait)) << c.what;
    }
    // Rows whose toast says everything have no check, and calling an empty std::function would
    // throw.
    if (c.check) {
      SCOPED_TRACE(c.what);
      // Run on the main thread because the checks read the HUD and the view. An ASSERT inside a
      // check leaves only that check, and the loop goes on with the next row.
      s.onMain([&] { c.check(s); });
    }
  }
}

TEST(ClientSessionHUDTest, TheDecoderIsCalledWhatItIs) {
  // Decoding on the processor from the start is software decoding, and no failure of hardware to tell of.
  for (const auto& [engine, expectSoftware] : {std::pair<std::string, bool>{"cpu", true}, {"vaapi", false}}) {
    // A plain local, because not every compiler lets a lambda capture a structured binding.
    const bool software = expectSoftware;
    // A new session for each engine, since the engine is set before the session starts.
    HUDSession s(engine);
    ASSERT_TRUE(s.ready) << engine;
    // Waited for first, so that the answer below comes from a decoder in use. Otherwise the vaapi
    // row could pass on the value the HUD had before any decoder was set up.
    ASSERT_TRUE(eventually([&] { return s.fixture.session->isDecoderConfigured(); }, sessionWait)) << engine;
    EXPECT_TRUE(eventually([&] { return s.fixture.onMain([&] { return s.hud().usingSoftwareDecoder(); }) == software; },
                           sessionWait))
        << engine;
    EXPECT_NE(s.toast(), std::optional<std::string>("硬件解码异常，已自动切换至软件解码兜底")) << engine;
  }
}

// The bar hides 3500 ms after it was last left, measured from onTopBarIdle. The test covers a bar
// in use, one left alone, and one that is used and left while already hidden.
TEST(ClientSessionHUDTest, TheBarStaysWhileUsedAndHidesThreeAndAHalfSecondsAfter) {
  HUDSession s;
  ASSERT_TRUE(s.ready);
  const auto visible = [&] { return s.fixture.onMain([&] { return s.hud().hudVisible(); }); };
  // The stream's start revealed the bar; a menu opens on it at once.
  ASSERT_TRUE(visible());
  s.onMain([&] { s.hud().topBarInUse = true; });
  // 6 seconds is well past the 3.5 after which an unused bar hides, so only topBarInUse keeps it
  // visible here.
  s.fixture.scheduler.advance(6s);
  EXPECT_TRUE(visible());
  // Left alone, it counts from then.
  s.onMain([&] {
    // The mark is cleared before the idle action runs, so the countdown starts with the bar no
    // longer in use.
    s.hud().topBarInUse = false;
    s.hud().onTopBarIdle();
  });
  // 3499 + 1 = 3500 ms, counted from the idle action and not from the stream's start, which is
  // already more than 6 seconds back.
  s.fixture.scheduler.advance(3499ms);
  EXPECT_TRUE(visible());
  s.fixture.scheduler.advance(1ms);
  EXPECT_FALSE(visible());

  // Used and left while hidden under an open panel: nothing brings the bar back by itself.
  s.onMain([&] {
    // The bar is hidden when this begins. Setting and clearing the mark and then reporting idle
    // goes through the same steps as before, now with the diagnostics panel open.
    s.hud().showDiagnostics = true;
    s.hud().topBarInUse = true;
    s.hud().topBarInUse = false;
    s.hud().onTopBarIdle();
  });
  // 4 seconds is longer than the hiding time, so anything the idle action may have scheduled has
  // run before the bar is checked again.
  s.fixture.scheduler.advance(4s);
  EXPECT_FALSE(visible());
}

}  // namespace
}  // namespace kelvarin::test
