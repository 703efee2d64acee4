/*
 * Drives the session HUD without a session: tests set fields on a HUD state, draw the overlay over
 * colour bars, then compare the picture with a golden image or look up controls in the hit map.
 * Clicks are aimed at positions from the last drawn frame, so a frame must come before the first
 * lookup; running the script then plays the clicks and draws again. The content closure reads the
 * fixture's state anew for each frame, so a test can change fields, or replace the whole state,
 * between draws. The slide test moves time by advancing the rig's clock.
 */
#include <gtest/gtest.h>
#include <imgui.h>

#include <cmath>
#include <limits>
#include <map>

#include "KelvarinClient/HUDModel.h"
#include "KelvarinClient/HUDOverlayView.h"
#include "KelvarinPlatform/Fake/ManualTaskScheduler.h"
#include "UITestSupport.h"

namespace kelvarin::hud {
namespace {

using namespace ui;

// Shared by the frames, the scripts and the renders here, so that positions from one frame hold in
// the next; the golden pictures depend on this size too.
constexpr int kWidth = 1280;
constexpr int kHeight = 800;

// Colour bars standing in for the decoded picture under the HUD.
View testFrame() {
  return canvas({0, 0},
                [](Frame&, ImDrawList& list, const Rect& pixels) {
                  // ImGui's default packing is alpha, blue, green, red from the top byte down, so
                  // 0xFF00C0C0 is yellow and 0xFF0000C0 is red. All the bars are opaque.
                  constexpr unsigned kBars[] = {0xFFC0C0C0, 0xFF00C0C0, 0xFFC0C000, 0xFF00C000,
                                                0xFFC000C0, 0xFF0000C0, 0xFFC00000, 0xFF202020};
                  const float width = pixels.width / 8;
                  for (int i = 0; i < 8; ++i) {
                    // The right edge is computed just as the next bar's left edge is, so
                    // neighbours meet without a gap: at 1280 pixels bar 2 runs from 320 to 480.
                    list.AddRectFilled(ImVec2(pixels.x + width * static_cast<float>(i), pixels.y),
                                       ImVec2(pixels.x + width * static_cast<float>(i + 1), pixels.maxY()), kBars[i]);
                  }
                },
                true, true);
}

// The total comes before the bytes done, and both have the same type, so swapped arguments would
// still compile. Other fields keep their defaults; tests that need a saved path, an error or a
// resume offset set it on the returned item.
TransferItem transfer(const char* id, const char* name, TransferStatus status, std::uint64_t total,
                      std::uint64_t done) {
  TransferItem item;
  item.id = id;
  item.fileName = name;
  item.status = status;
  item.totalBytes = total;
  item.transferredBytes = done;
  return item;
}

class HUDRenderTest : public ::testing::Test {
 protected:
  // Tests start in the live phase; one that needs another phase overwrites it before drawing.
  void SetUp() override {
    state->phase = ClientSessionPhase::live();
    state->hostTitle = "123·456·789";
  }
  // Draws first, so the picture shows the state as it is at this call, not as it was in an earlier
  // frame.
  platform::RgbaImage render() {
    context->frame(kWidth, kHeight, 1, content);
    return rig.render(*context, kWidth, kHeight);
  }
  // Turns on many optional parts at once, with badges, the diagnostics panel and the file drawer
  // together, so one golden picture covers them. The figures are constants because a measured
  // value would change the picture from run to run.
  void liveSample() {
    state->isEncrypted = true;
    state->transportPath = TransportPath::relayUDP;
    state->activeCodec = VideoCodec::h265;
    state->fps = 60;
    state->rttMillis = 12;
    state->e2eMillis = 38;
    state->bitrateMbps = 18.4;
    state->lossPercent = 0.3;
    state->targetFPS = 120;
    state->activeViewerCount = 3;
    state->dynamicRange = VideoDynamicRange::hdr10;
    state->usingSoftwareDecoder = true;
    PipelineDiagnosticsSnapshot d;
    d.encodeP50 = 4.2, d.encodeP90 = 6.1, d.encodeP99 = 9.8;
    d.assemblyP50 = 1.1, d.assemblyP90 = 2.0, d.assemblyP99 = 3.4;
    d.decodeP50 = 3.0, d.decodeP90 = 4.4, d.decodeP99 = 7.7;
    d.renderP50 = 0.8, d.renderP90 = 1.2, d.renderP99 = 2.5;
    d.rttP50 = 12, d.rttP90 = 15.5, d.rttP99 = 22;
    d.e2eP50 = 36.4, d.e2eP90 = 41.2, d.e2eP99 = 55.9;
    d.e2eHistory = {34, 36, 38, 35, 41, 39, 37, 44, 38, 36, 35, 38};
    d.bitrateHistoryMbps = {12, 14, 18, 17, 18.4, 16, 19, 18};
    d.resolutionScale = 0.625;
    d.hostFECEnabled = true;
    d.nackRetransmits = 17;
    // The snapshot is completed in a local and handed over in one assignment, so the state goes
    // from its old diagnostics to the full set.
    state->diagnostics = d;
    state->fecRecovered = 5;
    state->showDiagnostics = true;
    state->showFileDrawer = true;
    // 31.2 of 52 million bytes is 60 percent, so this row shows a transfer that is clearly under
    // way.
    auto resumed = transfer("t1", "设计稿.pdf", TransferStatus::transferring, 52'000'000, 31'200'000);
    resumed.resumedFromOffset = 4096;
    auto failed = transfer("t3", "photos.zip", TransferStatus::failed, 900'000'000, 120'000'000);
    failed.errorMessage = "磁盘空间不足";
    // Four rows with four different statuses. The last has a total of 0, where the share done /
    // total has no defined value and the row still has to draw.
    state->transfers = std::vector<TransferItem>{resumed, transfer("t2", "notes.txt", TransferStatus::completed, 1'500, 1'500),
                                                 failed, transfer("t4", "empty.log", TransferStatus::pending, 0, 0)};
  }

  testing::UIRig rig;
  std::shared_ptr<DispatchQueue> main = std::make_shared<DispatchQueue>("test.main");
  ManualTaskScheduler scheduler;
  // Built from the queue and the scheduler, so both must be declared above it. Members are
  // destroyed in reverse order, which keeps the scheduler alive until this pointer is released.
  std::shared_ptr<ClientHUDState> state = ClientHUDState::create(main, scheduler);
  std::unique_ptr<UIContext> context = rig.makeContext();
  // Captures the fixture, not the state, so a state assigned later is the one the next frame
  // draws.
  UIContext::Content content = [this](Frame& frame) {
    return zstack(Alignment::center(), {testFrame(), hudOverlay(*state, frame)});
  };
};

TEST_F(HUDRenderTest, LiveHUDWithBadgesDiagnosticsAndDrawerMatchesGolden) {
  ASSERT_NE(rig.renderer(), nullptr) << rig.error;
  liveSample();
  EXPECT_TRUE(testing::matchesGolden(render(), "hud-live"));
}

TEST_F(HUDRenderTest, StatusPanelsMatchGoldens) {
  ASSERT_NE(rig.renderer(), nullptr) << rig.error;
  state->phase = ClientSessionPhase::reconnecting(3, 8);
  state->statusToast = std::string("已复制到远端剪贴板");
  EXPECT_TRUE(testing::matchesGolden(render(), "hud-reconnecting"));
  // The second picture comes from the same context and state, so the toast of the first has to be
  // cleared below or it could appear in this golden too.
  state->phase = ClientSessionPhase::failed("访问码错误，请核对 Host 端访问码");
  state->statusToast = std::nullopt;
  EXPECT_TRUE(testing::matchesGolden(render(), "hud-failed"));
}

TEST_F(HUDRenderTest, ControlsCallTheStateAndFlipItsFlags) {
  int disconnects = 0;
  std::vector<SystemCommandAction> commands;
  std::vector<std::string> cancelled;
  state->onDisconnect = [&] { ++disconnects; };
  state->onSendSystemCommand = [&](SystemCommandAction action) { commands.push_back(action); };
  state->onCancelTransfer = [&](const std::string& id) { cancelled.push_back(id); };
  // The first transfer is finished and the second is running, so a cancel that passed the wrong
  // row's id would show up as "a" instead of "b".
  state->transfers = std::vector<TransferItem>{transfer("a", "x", TransferStatus::completed, 1, 1),
                                               transfer("b", "y", TransferStatus::transferring, 10, 1)};
  // Fills the hit map; the lookups below dereference their results directly and rely on this
  // frame.
  context->frame(kWidth, kHeight, 1, content);

  // The three positions are all taken from the one frame above and the clicks are queued, then a
  // single script run plays them. This works because opening the panels does not move the bar's
  // controls.
  context->scriptClick(context->hitMap().control("diagnostics")->rect);
  context->scriptClick(context->hitMap().control("fileDrawer")->rect);
  context->scriptClick(context->hitMap().control("disconnect")->rect);
  context->runScript(kWidth, kHeight, 1, content);
  EXPECT_TRUE(state->showDiagnostics());
  EXPECT_TRUE(state->showFileDrawer());
  EXPECT_EQ(disconnects, 1);

  // The cancel button of the second row passes that row's id.
  context->scriptClick(context->hitMap().control("cancel.b")->rect);
  context->runScript(kWidth, kHeight, 1, content);
  EXPECT_EQ(cancelled, std::vector<std::string>{"b"});

  // A menu opens under its icon; choosing an item sends its command.
  context->scriptClick(context->hitMap().control("commands")->rect);
  context->runScript(kWidth, kHeight, 1, content);
  // Looked up only after the script has run, since the item has no entry while the menu is closed.
  const auto lock = context->hitMap().control("锁定远端电脑");
  ASSERT_TRUE(lock);
  context->scriptClick(lock->rect);
  context->runScript(kWidth, kHeight, 1, content);
  EXPECT_EQ(commands, std::vector<SystemCommandAction>{SystemCommandAction::lockScreen});
  EXPECT_FALSE(context->hitMap().control("锁定远端电脑"));  // the menu closed

  // The close button in the panel clears its flag.
  context->scriptClick(context->hitMap().control("diagnostics.close")->rect);
  context->runScript(kWidth, kHeight, 1, content);
  EXPECT_FALSE(state->showDiagnostics());
}

TEST_F(HUDRenderTest, TheDrawerNamesAFileAsTheHostSavedIt) {
  state->showFileDrawer = true;
  auto sent = transfer("s", "hello.txt", TransferStatus::completed, 5, 5);
  // Only the last part of the path is expected in the row, "hello (1).txt", in place of the name
  // it was sent under. The other transfer has no saved path and keeps its file name.
  sent.savedPath = "/home/someone/Downloads/Kelvarin/hello (1).txt";
  state->transfers = std::vector<TransferItem>{sent, transfer("p", "other.txt", TransferStatus::transferring, 5, 1)};
  context->frame(kWidth, kHeight, 1, content);
  EXPECT_TRUE(context->hitMap().find("hello (1).txt"));
  EXPECT_FALSE(context->hitMap().find("hello.txt"));
  EXPECT_TRUE(context->hitMap().find("other.txt"));
}

// The top bar's controls, left to right.
constexpr const char* kBarControls[] = {"display",     "privacy",   "relativePointer", "systemHotkeys",
                                        "audio",       "mic",       "fileDrawer",      "diagnostics",
                                        "clipboard",   "commands",  "fullscreen",      "disconnect"};

// Keeps controls from moving under the pointer while figures and badges change. The usual live
// state gives the reference positions; each case then starts from a fresh state, changes some
// fields and must leave the twelve controls and the status line's field where they were.
TEST_F(HUDRenderTest, TheBarsControlsStayWhereTheyAreWhateverTheFiguresAndBadgesShow) {
  // An empty optional stands for a figure that has not been measured, which differs from a
  // measured 0; the first two cases cover both.
  const auto figures = [](ClientHUDState& s, std::optional<double> fps, std::optional<double> rtt,
                          std::optional<double> e2e, std::optional<double> mbps, std::optional<double> loss) {
    s.fps = fps;
    s.rttMillis = rtt;
    s.e2eMillis = e2e;
    s.bitrateMbps = mbps;
    s.lossPercent = loss;
  };
  // Written out in full, 1e15 has 16 digits, so a field that grew with its text would push the
  // controls aside.
  constexpr double kHuge = 1e15;
  constexpr double kInf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* what;
    std::function<void(ClientHUDState&)> set;
  };
  const Case cases[] = {
      {"nothing measured", [&](ClientHUDState& s) { figures(s, {}, {}, {}, {}, {}); }},
      {"zeros", [&](ClientHUDState& s) { figures(s, 0, 0, 0, 0, 0); }},
      {"widest in range", [&](ClientHUDState& s) { figures(s, 999, 9999, -999, 9999.9, 100); }},
      {"huge", [&](ClientHUDState& s) { figures(s, kHuge, kHuge, kHuge, kHuge, kHuge); }},
      {"far below zero", [&](ClientHUDState& s) { figures(s, -kHuge, -kHuge, -kHuge, -kHuge, -kHuge); }},
      {"not numbers", [&](ClientHUDState& s) { figures(s, std::nan(""), kInf, -kInf, std::nan(""), kInf); }},
      {"AV1 over TCP in the clear",
       [](ClientHUDState& s) {
         s.activeCodec = VideoCodec::av1;
         s.transportPath = TransportPath::tcpFallback;
         s.isEncrypted = false;
       }},
      {"relay", [](ClientHUDState& s) { s.transportPath = TransportPath::relayUDP; }},
      {"view only", [](ClientHUDState& s) { s.accessMode = AccessMode::viewOnly; }},
      {"HDR10", [](ClientHUDState& s) { s.dynamicRange = VideoDynamicRange::hdr10; }},
      {"4:4:4", [](ClientHUDState& s) { s.colorMode = VideoColorMode::yuv444; }},
      {"120 Hz", [](ClientHUDState& s) { s.targetFPS = 120; }},
      {"a rate no screen has", [](ClientHUDState& s) { s.targetFPS = std::numeric_limits<int>::max(); }},
      {"viewers", [](ClientHUDState& s) { s.activeViewerCount = 12345; }},
      {"software decoder", [](ClientHUDState& s) { s.usingSoftwareDecoder = true; }},
      {"curtain up", [](ClientHUDState& s) { s.privacyScreenEnabled = true; }},
      {"gamepads", [](ClientHUDState& s) { s.connectedGamepads = std::vector<std::string>{"Pad A", "Pad B"}; }},
      {"every badge and huge figures",
       [&](ClientHUDState& s) {
         // Combines the badges with the huge figures, as parts that fit one at a time could still
         // crowd each other out.
         s.accessMode = AccessMode::viewOnly;
         s.dynamicRange = VideoDynamicRange::hdr10;
         s.targetFPS = 240;
         s.activeViewerCount = 3;
         s.usingSoftwareDecoder = true;
         s.privacyScreenEnabled = true;
         s.connectedGamepads = std::vector<std::string>{"Pad"};
         figures(s, kHuge, kHuge, kHuge, kHuge, kHuge);
       }},
      {"every toggle on and a transfer running",
       [](ClientHUDState& s) {
         // Besides flipping the toggles this opens both panels and gives the drawer a running
         // transfer, so neither the active look of a button nor an open panel may shift the bar.
         s.relativePointerMode = true;
         s.captureSystemHotkeys = true;
         s.isAudioMuted = true;
         s.isMicEnabled = true;
         s.virtualDisplayActive = true;
         s.showFileDrawer = true;
         s.showDiagnostics = true;
         s.transfers = std::vector<TransferItem>{transfer("t", "a.bin", TransferStatus::transferring, 10, 1)};
       }},
  };

  // Each case from the same start: a live session with usual figures and no badge.
  const auto draw = [&](const std::function<void(ClientHUDState&)>& set) {
    // A new state rather than a reset one, so nothing of the previous case remains. The context is
    // kept, and its content picks up the new state by itself.
    state = ClientHUDState::create(main, scheduler);
    state->phase = ClientSessionPhase::live();
    // Set before the case's own changes, so a case overrides just what it names: "relay" still
    // shows 60, 12, 38, 18.4 and 0.3.
    figures(*state, 60, 12, 38, 18.4, 0.3);
    set(*state);
    context->frame(kWidth, kHeight, 1, content);
  };
  // Finds the status line by the fixed text between its first two figures, as the rest of the
  // label differs from case to case. The entry is returned as a copy, so the reference one can
  // still be compared after later frames.
  const auto line = [&]() -> std::optional<HitMap::Entry> {
    for (const auto& entry : context->hitMap().entries()) {
      if (entry.label.find(" fps · RTT ") != std::string::npos) return entry;
    }
    return std::nullopt;
  };
  draw([](ClientHUDState&) {});
  // Holds copies of the rectangles, because the hit map describes just the latest frame.
  std::map<std::string, Rect> places;
  for (const char* id : kBarControls) {
    const auto control = context->hitMap().control(id);
    ASSERT_TRUE(control) << id;
    places[id] = control->rect;
  }
  const auto usualLine = line();
  ASSERT_TRUE(usualLine);

  // Leaves room for rounding in the layout, but is far too small for a visible shift.
  constexpr float kSamePlace = 0.05f;  // pixels
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    draw(c.set);
    for (const char* id : kBarControls) {
      const auto control = context->hitMap().control(id);
      ASSERT_TRUE(control) << id;
      EXPECT_NEAR(control->rect.x, places[id].x, kSamePlace) << id;
      EXPECT_NEAR(control->rect.y, places[id].y, kSamePlace) << id;
      EXPECT_NEAR(control->rect.width, places[id].width, kSamePlace) << id;
    }
    // The line reads as the state says, in the same field.
    const auto shown = line();
    ASSERT_TRUE(shown);
    // The expected text is formatted from the state's current values, so a figure left over from
    // another case or put in the wrong place fails here.
    EXPECT_EQ(shown->label, hudStatusLine(state->activeCodec(), state->fps(), state->rttMillis(), state->e2eMillis(),
                                          state->bitrateMbps(), state->lossPercent()));
    // Start and width are compared with the usual line, not with the text, so the field must keep
    // its size for "nothing measured" as well as for 1e15.
    EXPECT_NEAR(shown->rect.x, usualLine->rect.x, kSamePlace);
    EXPECT_NEAR(shown->rect.width, usualLine->rect.width, kSamePlace);
    // Every badge is still drawn.
    for (const auto& b : hudBadges(*state)) EXPECT_TRUE(context->hitMap().find(b.text)) << b.text;
  }
}

TEST_F(HUDRenderTest, TopBarSlidesOutOverTwoTenthsOfASecond) {
  context->frame(kWidth, kHeight, 1, content);
  const float shownTop = context->hitMap().control("disconnect")->rect.y;
  state->hudVisible = false;
  // This frame is the first to see the flag and starts the slide at the current clock time;
  // without it the advance below would have no slide to move on.
  context->frame(kWidth, kHeight, 1, content);
  EXPECT_TRUE(context->wantsFrame());
  // 100 of the 200 milliseconds, in microseconds: the bar is above its resting place but still has
  // its entries.
  rig.clock.advance(100'000);
  context->frame(kWidth, kHeight, 1, content);
  const auto halfway = context->hitMap().control("disconnect");
  ASSERT_TRUE(halfway);
  EXPECT_LT(halfway->rect.y, shownTop);
  // Makes 250 milliseconds since the start, past the end of the slide, so the next frame has no
  // bar to click.
  rig.clock.advance(150'000);
  context->frame(kWidth, kHeight, 1, content);
  EXPECT_FALSE(context->hitMap().control("disconnect"));
  // Held by an open panel, the bar is back at once, not sliding.
  state->showDiagnostics = true;
  // The clock has not moved since the last frame and hudVisible is still false, so the exact
  // resting position shows that the open panel alone brings the bar back, without a slide.
  context->frame(kWidth, kHeight, 1, content);
  EXPECT_EQ(context->hitMap().control("disconnect")->rect.y, shownTop);
}

}  // namespace
}  // namespace kelvarin::hud
