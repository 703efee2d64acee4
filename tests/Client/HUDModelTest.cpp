/*
 * Checks what the HUD decides and says, with no window drawn: which points it takes, which layers
 * show, and the exact texts, badges, menus and sparkline points. Most tests pass plain values to
 * free functions and compare the result. Tests that need live state write it into a ClientHUDState
 * from the fixture, install callbacks, then build badges or a menu from it. Menu items carry both
 * text and an action, so these tests also run the actions and look at what the callbacks recorded.
 * A menu's texts and marks are those of the moment it was built, so it has to be built again after
 * the state changes.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "KelvarinClient/HUDModel.h"
#include "KelvarinPlatform/Fake/ManualTaskScheduler.h"

namespace kelvarin::hud {
namespace {

using Phase = ClientSessionPhase;

// Gives each test a fresh state, so flags and callbacks set in one test cannot reach the next. The
// callbacks capture test locals by reference, which outlive their use because actions run inside
// the test body.
class HUDModelTest : public ::testing::Test {
 protected:
  std::shared_ptr<DispatchQueue> main = std::make_shared<DispatchQueue>("test.main");
  ManualTaskScheduler scheduler;
  // Must stay below the queue and the scheduler: members are initialised in declaration order and
  // this one is built from both. Destruction runs in reverse, so the state goes before the
  // scheduler it was given.
  std::shared_ptr<ClientHUDState> state = ClientHUDState::create(main, scheduler);
};

// Here y grows upwards from the bottom edge, so the 68 pt top strip of an 800 pt window starts at
// 732. Edges belong to the HUD, and each edge is paired with a point just outside it.
TEST(HUDHitTest, RegionsWhileLiveAndEverythingOtherwise) {
  constexpr double W = 1280;
  constexpr double H = 800;
  struct Case {
    // The three flags after the phase stand for the bar being shown, the diagnostics panel and the
    // drawer, in that order. The drawer covers x from W - 345 and y up to 330; the diagnostics
    // cover the same width and reach down to H - 430 = 370, so 369.5 already falls to the picture.
    HUDHitState state;
    // The width varies per case while the height stays H. At a width of 300 the drawer's left edge
    // would be 300 - 345 = -45, so even x = 0 is inside it.
    double x, y, width;
    bool hud;
    const char* what;
  } cases[] = {
      {{Phase::live(), true, false, false}, 600, 732, W, true, "top strip edge"},
      {{Phase::live(), true, false, false}, 600, 731.5, W, false, "just below the strip"},
      {{Phase::live(), false, false, false}, 600, 799, W, false, "HUD hidden, no panel: all to the picture"},
      {{Phase::live(), false, false, true}, 600, 800, W, true, "a panel keeps the strip"},
      {{Phase::live(), false, false, true}, W - 345, 330, W, true, "drawer corner"},
      {{Phase::live(), false, false, true}, W - 346, 330, W, false, "left of the drawer"},
      {{Phase::live(), false, false, true}, W - 345, 331, W, false, "above the drawer"},
      {{Phase::live(), false, true, false}, W - 345, H - 430, W, true, "diagnostics corner"},
      {{Phase::live(), false, true, false}, W - 345, H - 430.5, W, false, "below the diagnostics"},
      {{Phase::live(), false, false, false}, 10, 10, W, false, "picture"},
      {{Phase::reconnecting(1, 2), false, false, false}, 10, 10, W, true, "not live: the HUD takes all"},
      {{Phase::failed("x"), false, true, true}, 10, 400, W, true, "failed"},
      {{Phase::live(), false, false, true}, 0, 100, 300, true, "narrow window: the drawer spans all"},
  };
  for (const auto& c : cases) EXPECT_EQ(hudTakesPoint(c.state, c.x, c.y, c.width, H), c.hud) << c.what;
  // Window coordinates: row 68 from the top is y = 732 from the bottom.
  const HUDHitState shown{Phase::live(), true, false, false};
  // The flip is H - y: 800 - 68 = 732 is the strip's lowest row, while 68.5 gives 731.5 and misses
  // it.
  EXPECT_TRUE(hudTakesWindowPoint(shown, 10, 68, W, H));
  EXPECT_FALSE(hudTakesWindowPoint(shown, 10, 68.5, W, H));
  // The pointer uses the bar on its strip while the bar is shown in a live session.
  EXPECT_TRUE(pointerOnTopBar(shown, 10, 68, W, H));
  EXPECT_FALSE(pointerOnTopBar(shown, 10, 68.5, W, H));
  // An open panel keeps the bar in use even with its own flag off. Outside a live session the
  // answer is no although the HUD takes every point there, so the two questions must not be
  // merged.
  EXPECT_TRUE(pointerOnTopBar({Phase::live(), false, true, false}, 10, 10, W, H));
  EXPECT_FALSE(pointerOnTopBar({Phase::live(), false, false, false}, 10, 10, W, H));
  EXPECT_FALSE(pointerOnTopBar({Phase::connecting(), true, false, false}, 10, 10, W, H));
}

// The expected flags start with the bar, the diagnostics and the drawer, and end with the status
// panel. Outside a live session the bar and status panel show whatever the flags say, and both
// side panels stay hidden even when their flags are on, as the reconnecting case proves. In a live
// session an open panel brings the bar with it.
TEST(HUDLayersTest, VisibilityPerPhaseAndFlags) {
  struct Case {
    Phase phase;
    bool visible, diagnostics, drawer;
    HUDLayers layers;
  } cases[] = {
      {Phase::connecting(), false, false, false, {true, false, false, false, false, true}},
      {Phase::live(), false, true, false, {true, true, false, false, false, false}},
      {Phase::live(), false, false, false, {false, false, false, false, false, false}},
      {Phase::live(), true, true, true, {true, true, true, false, false, false}},
      {Phase::reconnecting(1, 2), false, true, true, {true, false, false, false, false, true}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hudLayers(c.phase, c.visible, c.diagnostics, c.drawer, false, false), c.layers) << toString(c.phase);
  }
  // The last two arguments ask for the toast and the drop hint. Both appear alongside the status
  // panel, so neither depends on a live session nor replaces the panel.
  const auto toastAndDrop = hudLayers(Phase::connecting(), true, false, false, true, true);
  EXPECT_TRUE(toastAndDrop.toast && toastAndDrop.dropHint && toastAndDrop.statusPanel);
}

TEST(HUDTopBar, StatusLineRoundsLikePrintf) {
  EXPECT_EQ(hudStatusLine(VideoCodec::h265, 60, 12, 38, 18.4, 0.3),
            "H265 · 60 fps · RTT 12ms · E2E 38ms · 18.4 Mbps · 丢包 0.3%");
  EXPECT_EQ(hudStatusLine(VideoCodec::av1, 59.6, 12.4, 0, 0, 0.04),
            "AV1 · 60 fps · RTT 12ms · E2E 0ms · 0.0 Mbps · 丢包 0.0%");
  // A figure not measured lately is a dash, never the last one measured.
  EXPECT_EQ(hudStatusLine(VideoCodec::h264, 0, 3, std::nullopt, 0, 0),
            "H264 · 0 fps · RTT 3ms · E2E — · 0.0 Mbps · 丢包 0.0%");
  // A missing figure drops a unit written tight against it (ms, %) but keeps one set apart by a
  // space (fps, Mbps).
  EXPECT_EQ(hudStatusLine(VideoCodec::h264, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt),
            "H264 · — fps · RTT — · E2E — · — Mbps · 丢包 —");
}

// The limit applies to the rounded figure, not the raw one. 999.4 prints as 999 and fits, while
// 999.5 would print as 1000 and becomes >999; likewise 9999.94 fits one decimal as 9999.9 and
// 9999.96 does not. Infinity counts as past the end, but NaN has no side and is shown as a dash.
TEST(HUDTopBar, FiguresBeyondTheirFieldShowTheEndTheyPassed) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  struct Case {
    const HUDFigureRange& range;
    std::optional<double> value;
    const char* shown;
  } cases[] = {
      {kFrameRateFigure, 999.4, "999"},
      {kFrameRateFigure, 999.5, ">999"},
      {kFrameRateFigure, 1e300, ">999"},
      {kFrameRateFigure, kInf, ">999"},
      {kFrameRateFigure, -3, "<0"},
      {kFrameRateFigure, std::nan(""), "—"},
      {kFrameRateFigure, std::nullopt, "—"},
      {kMillisecondsFigure, 9999.4, "9999ms"},
      {kMillisecondsFigure, 9999.6, ">9999ms"},
      {kMillisecondsFigure, -999.4, "-999ms"},
      {kMillisecondsFigure, -999.6, "<-999ms"},
      {kMillisecondsFigure, -kInf, "<-999ms"},
      {kBitrateFigure, 9999.94, "9999.9"},
      {kBitrateFigure, 9999.96, ">9999.9"},
      {kLossFigure, 100.04, "100.0%"},
      {kLossFigure, 100.06, ">100.0%"},
      {kLossFigure, 0.04, "0.0%"},
  };
  for (const auto& c : cases) {
    // The -1 only fills the failure message when a case has no value; it takes no part in the
    // comparison.
    EXPECT_EQ(hudFigure(c.range, c.value), c.shown) << c.range.pattern << " " << c.value.value_or(-1);
  }
  // The line's fields list those texts among the widest they show; its fixed text has none.
  const auto pieces = hudStatusPieces(VideoCodec::h264, 1e9, -1e9, std::nullopt, 1, 2);
  // Six fields with five fixed texts between them make 11 pieces, so fields sit at even indexes.
  // This has to be an ASSERT, because the lines below index into the vector.
  ASSERT_EQ(pieces.size(), 11u);
  EXPECT_EQ(pieces[2].text, ">999 fps");
  EXPECT_NE(std::find(pieces[2].extremes.begin(), pieces[2].extremes.end(), "— fps"), pieces[2].extremes.end());
  EXPECT_EQ(pieces[4].text, "<-999ms");
  EXPECT_TRUE(pieces[1].extremes.empty());
  // This field was given no value, yet it lists its overflow texts too: the extremes come from the
  // field's range, not from the figure it shows now.
  for (const char* widest : {">9999ms", "<-999ms", "—"}) {
    EXPECT_NE(std::find(pieces[6].extremes.begin(), pieces[6].extremes.end(), widest), pieces[6].extremes.end()) << widest;
  }
  // The codec field names all three codecs although the stream is H264, so a change of codec
  // brings no text that was not listed.
  EXPECT_EQ(pieces[0].extremes, (std::vector<std::string>{"H264", "H265", "AV1"}));
}

// The vector comparison fixes the order and colour of the badges as well as their presence. HDR10
// and 4:4:4 are both set here but only HDR10 gets a badge.
TEST_F(HUDModelTest, BadgesFollowTheState) {
  EXPECT_TRUE(hudBadges(*state).empty());
  state->targetFPS = 61;
  state->activeViewerCount = 3;
  state->dynamicRange = VideoDynamicRange::hdr10;
  state->colorMode = VideoColorMode::yuv444;
  state->accessMode = AccessMode::viewOnly;
  state->usingSoftwareDecoder = true;
  state->privacyScreenEnabled = true;
  EXPECT_EQ(hudBadges(*state), (std::vector<HUDBadge>{{"只读", MacBrand::lime},
                                                       {"HDR10", MacBrand::soft},
                                                       {"61Hz", MacBrand::lime},
                                                       {"3人在线", MacBrand::lime},
                                                       {"SW解码", MacBrand::amber},
                                                       {"防窥中", MacBrand::soft}}));
  // Puts each value at the edge where its badge disappears: 60 Hz against 61, one viewer against
  // three. The colour mode is left at 4:4:4, and its badge surfaces once HDR10 no longer hides it.
  state->targetFPS = 60;
  state->activeViewerCount = 1;
  state->dynamicRange = VideoDynamicRange::sdr8;
  state->accessMode = AccessMode::fullControl;
  state->usingSoftwareDecoder = false;
  state->privacyScreenEnabled = false;
  EXPECT_EQ(hudBadges(*state), (std::vector<HUDBadge>{{"4:4:4", MacBrand::soft}}));
}

// Flattens a section to its texts with a tick on checked items, so one comparison covers wording,
// order and marks.
std::vector<std::string> texts(const HUDMenuSection& section) {
  std::vector<std::string> result;
  for (const auto& item : section.items) result.push_back(item.text + (item.checked ? " ✓" : ""));
  return result;
}

TEST_F(HUDModelTest, DisplayMenuSectionsItemsAndActions) {
  auto menu = hudDisplayMenu(*state);
  ASSERT_EQ(menu.front().header, "虚拟显示器（无头电脑 / 独立分屏）");  // no displays: no display section
  EXPECT_EQ(menu.back().items.front().text, "开启 120Hz 高刷");
  // The window list is at index 2 here and moves to 3 once there are displays, because their
  // section is put in front.
  EXPECT_EQ(texts(menu[2]), (std::vector<std::string>{"刷新远端窗口列表"}));  // nothing shared: no way back

  DisplayDescriptor main{};
  main.displayID = 1;
  main.name = "Built-in";
  main.width = 1512;
  main.height = 982;
  DisplayDescriptor virtualOne = main;
  virtualOne.displayID = 7;
  virtualOne.name = "Kelvarin";
  virtualOne.isVirtual = true;
  state->displays = std::vector<DisplayDescriptor>{main, virtualOne};
  state->activeDisplayID = 7;
  ShareableWindowInfo window{};
  window.windowID = 42;
  window.appName = "Safari";
  window.title = "Start";
  window.width = 800;
  window.height = 600;
  state->shareableWindows = std::vector<ShareableWindowInfo>{window};
  state->activeSharedWindowID = 42u;
  state->targetFPS = 120;
  std::vector<std::uint32_t> switched;
  std::vector<std::optional<std::uint32_t>> shared;
  state->onSwitchDisplay = [&](std::uint32_t id) { switched.push_back(id); };
  state->onSelectShareWindow = [&](std::optional<std::uint32_t> id) { shared.push_back(id); };

  // The earlier menu was built before the displays, the window and the frame rate were set, so it
  // has to be replaced.
  menu = hudDisplayMenu(*state);
  ASSERT_EQ(menu.size(), 5u);
  // One window shared: its mark is the only one.
  EXPECT_EQ(texts(menu[0]), (std::vector<std::string>{"Built-in (1512×982)", "Kelvarin [虚拟] (1512×982)"}));
  EXPECT_EQ(texts(menu[3]),
            (std::vector<std::string>{"刷新远端窗口列表", "切回完整桌面共享", "Safari — Start (800×600) ✓"}));
  EXPECT_EQ(menu[4].items.front().text, "切换至 60Hz 标准刷新率");
  menu[0].items[1].action();
  menu[3].items[1].action();
  menu[3].items[2].action();
  EXPECT_EQ(switched, std::vector<std::uint32_t>{7});
  // Going back to the whole desktop is reported as an empty window ID, through the same callback
  // that picks a window.
  EXPECT_EQ(shared, (std::vector<std::optional<std::uint32_t>>{std::nullopt, 42u}));
  // An action whose callback is not installed does nothing.
  menu[1].items[0].action();

  // The whole desktop again: the display shown carries the mark.
  state->activeSharedWindowID = std::nullopt;
  // The active display was 7 all along; its mark was only held back while a window was shared. The
  // way back to the desktop also disappears, which moves Safari up one row.
  menu = hudDisplayMenu(*state);
  EXPECT_EQ(texts(menu[0]), (std::vector<std::string>{"Built-in (1512×982)", "Kelvarin [虚拟] (1512×982) ✓"}));
  EXPECT_EQ(texts(menu[3]), (std::vector<std::string>{"刷新远端窗口列表", "Safari — Start (800×600)"}));
}

TEST_F(HUDModelTest, HDR10IsOfferedOnlyWhenTheHostOffersIt) {
  int toggles = 0;
  state->onToggleHDR10 = [&] { ++toggles; };
  // Builds the menu anew on each call, so every check below sees the state as it stands then.
  const auto item = [&] { return hudDisplayMenu(*state).back().items[1]; };
  // The host said nothing of HDR10 (a Linux host never offers it): the item says so and does nothing.
  EXPECT_EQ(item().text, "10-bit HDR10（被控端不支持）");
  // The item has no action at all, which differs from an action whose callback is missing: that
  // one can still be called.
  EXPECT_FALSE(item().action);
  state->hostOffersHDR10 = true;
  EXPECT_EQ(item().text, "开启 10-bit HDR10");
  item().action();
  EXPECT_EQ(toggles, 1);
  // A stream already in HDR10 can always go back.
  state->hostOffersHDR10 = false;
  // The stream's current range is looked at before the host's offer; otherwise a user in HDR10
  // would be left without a way out.
  state->dynamicRange = VideoDynamicRange::hdr10;
  EXPECT_EQ(item().text, "切换回 8-bit SDR");
  item().action();
  EXPECT_EQ(toggles, 2);
}

// The recorded pair is {false, false}: the callback gets the new value and already finds it in the
// state. Had the callback run before the store, the second half would still be true.
TEST_F(HUDModelTest, ClipboardToggleStoresTheFlagThenReportsIt) {
  std::vector<std::pair<bool, bool>> seen;  // (value passed, flag at the time)
  state->onToggleClipboardAuto = [&](bool value) { seen.emplace_back(value, state->clipboardAutoSync()); };
  auto menu = hudClipboardMenu(*state);
  EXPECT_EQ(menu[0].items[0].toggle, true);
  menu[0].items[0].action();
  EXPECT_EQ(seen, (std::vector<std::pair<bool, bool>>{{false, false}}));
  std::vector<SystemCommandAction> commands;
  state->onSendSystemCommand = [&](SystemCommandAction action) { commands.push_back(action); };
  auto commandMenu = hudCommandMenu(*state);
  commandMenu[1].items[2].action();
  EXPECT_EQ(commandMenu[1].items[2].text, "重启远端电脑…");
  EXPECT_EQ(commands, std::vector<SystemCommandAction>{SystemCommandAction::reboot});
}

// Here y grows downwards. With a height of 30 and 2 pt kept free at both ends, 26 pt remain, so a
// share v of the range lands at 30 - v * 26 - 2; for 0.2 that is 22.8. Points are spread evenly
// over the width, and fewer than two samples give none, as there is no line to draw.
TEST(HUDDiagnostics, SparklineScaleInsetAndShortHistories) {
  EXPECT_TRUE(sparklinePoints({}, 100, 30).empty());
  EXPECT_TRUE(sparklinePoints({5}, 100, 30).empty());
  // Values under 1 are drawn against 0…1, not stretched.
  auto points = sparklinePoints({0.2, 0.4}, 100, 30);
  EXPECT_DOUBLE_EQ(points[0].second, 30 - 0.2 * 26 - 2);
  EXPECT_DOUBLE_EQ(points[1].first, 100);
  // Zeros sit 2 pt above the bottom; the full range reaches 2 pt below the top.
  points = sparklinePoints({0, 50, 100}, 100, 30);
  EXPECT_DOUBLE_EQ(points[0].second, 28);
  EXPECT_DOUBLE_EQ(points[1].first, 50);
  EXPECT_DOUBLE_EQ(points[2].second, 2);
  // Negative samples lower the floor and stay inside the box.
  points = sparklinePoints({-1, 1}, 10, 30);
  // The range runs from -1 to 1 here, so -1 has share 0 and lands at 28, and 1 has share 1 and
  // lands at 2.
  EXPECT_DOUBLE_EQ(points[0].second, 28);
  EXPECT_DOUBLE_EQ(points[1].second, 2);
}

TEST(HUDDiagnostics, FooterTexts) {
  // 62.5 goes up to 63; rounding halves to even would give 62.
  EXPECT_EQ(resolutionScaleText(0.625), "分辨率缩放: 63%");
  EXPECT_EQ(resolutionScaleText(0.5), "分辨率缩放: 50%");
  EXPECT_EQ(resolutionScaleText(1.0), "分辨率缩放: 100%");
  EXPECT_EQ(resolutionScaleText(std::numeric_limits<double>::infinity()), "分辨率缩放: —");
  // HDR10 decides the text before the colour mode is considered, the same precedence as in the
  // badges.
  EXPECT_EQ(pixelPipelineText(VideoDynamicRange::hdr10, VideoColorMode::yuv444), "像素管线: 10-bit P010 HDR");
  EXPECT_EQ(pixelPipelineText(VideoDynamicRange::sdr8, VideoColorMode::yuv444), "像素管线: 4:4:4 BGRA");
  EXPECT_EQ(pixelPipelineText(VideoDynamicRange::sdr8, VideoColorMode::yuv420), "像素管线: 4:2:0 NV12");
  EXPECT_EQ(fecText(true, 12), "RS/XOR FEC: 开启 (恢复 12)");
  EXPECT_EQ(fecText(false, 0), "RS/XOR FEC: 待机 (恢复 0)");
  EXPECT_EQ(nackText(0), "NACK 重传: 0");
  EXPECT_EQ(millisecondsCell(0), "0.0");
  EXPECT_EQ(millisecondsCell(12.345), "12.3");
}

// Units step by 1000, not 1024. KB is whole, MB has up to one decimal and GB up to two, with
// trailing zeros dropped. The unit is chosen after rounding: 999'499 is still 999 KB, but 999'500
// would read 1000 KB and becomes 1 MB. Zero is written in KB, unlike 1 to 999, which are written
// in bytes.
TEST(HUDDrawer, ByteCountsInTheFileStyle) {
  const std::pair<std::uint64_t, const char*> cases[] = {
      {0, "0 KB"},           {1, "1 字节"},          {47, "47 字节"},      {999, "999 字节"},    {1000, "1 KB"},
      {1499, "1 KB"},        {1500, "2 KB"},         {999'499, "999 KB"},  {999'500, "1 MB"},
      {1'500'000, "1.5 MB"}, {18'400'000, "18.4 MB"}, {2'000'000, "2 MB"}, {1'234'567'890, "1.23 GB"},
  };
  for (const auto& [bytes, text] : cases) EXPECT_EQ(formatFileByteCount(bytes), text) << bytes;
  // The drawer's line for a small file that has not started: no English between the Chinese.
  TransferItem item;
  item.totalBytes = 47;
  EXPECT_EQ(transferBytesLine(item), "0 KB / 47 字节");
}

TEST(HUDDrawer, RowLabelsBadgeAndNote) {
  TransferItem item;
  item.fileName = "a.bin";
  item.status = TransferStatus::transferring;
  item.resumedFromOffset = 4096;
  EXPECT_TRUE(showsResumeBadge(item));
  EXPECT_FALSE(transferStatusLabel(item.status));
  EXPECT_FALSE(transferNote(item));
  // The resume offset stays at 4096, so it is the status alone that removes the badge.
  item.status = TransferStatus::completed;
  EXPECT_FALSE(showsResumeBadge(item));
  EXPECT_EQ(transferStatusLabel(item.status), (HUDLabel{"完成", MacBrand::lime, true}));
  EXPECT_EQ(transferNote(item), (HUDLabel{"SHA-256 已校验", MacBrand::lime, false}));
  item.status = TransferStatus::failed;
  item.errorMessage = "磁盘已满";
  EXPECT_EQ(transferStatusLabel(item.status), (HUDLabel{"失败", MacBrand::coral, true}));
  // The note of a failed transfer is its own error message, whereas a completed one gets a fixed
  // text.
  EXPECT_EQ(transferNote(item), (HUDLabel{"磁盘已满", MacBrand::coral, false}));
  EXPECT_EQ(transferStatusLabel(TransferStatus::cancelled)->text, "已取消");
  EXPECT_EQ(transferBytesLine(TransferItem{}), "0 KB / 0 KB");
}

// A live session has no content, so the result is optional; the other phases below are
// dereferenced directly and must return one.
TEST(HUDStatusPanel, TextsPerPhase) {
  EXPECT_FALSE(hudStatusContent(Phase::live(), "h"));
  EXPECT_EQ(hudStatusContent(Phase::connecting(), "123·456·789")->headline, "正在连接 123·456·789…");
  EXPECT_EQ(hudStatusContent(Phase::authenticating(), "")->headline, "正在执行访问码校验与 X25519 密钥协商…");
  EXPECT_EQ(*hudStatusContent(Phase::awaitingApproval(), "")->secondary, "请在目标电脑的弹窗中选择允许控制或只读模式");
  // The first number is the attempt and the second the delay in seconds. The buttons differ by
  // phase: retry now or cancel while reconnecting, retry or close after a failure.
  EXPECT_EQ(*hudStatusContent(Phase::reconnecting(3, 8), ""),
            (HUDStatusContent{true, false, "连接已中断，第 3 次自动重连（8s）…", std::nullopt, {"立即重试", "取消"}}));
  // An attempt that never got through was not interrupted: it failed, for the reason the panel gives.
  EXPECT_EQ(*hudStatusContent(Phase::reconnecting(1, 2, "h:9500 拒绝连接：被控端没有运行，或没有监听这个 IP"), ""),
            (HUDStatusContent{true, false, "连接失败，第 1 次自动重连（2s）…",
                              "h:9500 拒绝连接：被控端没有运行，或没有监听这个 IP", {"立即重试", "取消"}}));
  // An empty reason is kept as an empty second line rather than turned into a missing one, so the
  // two compare as different.
  EXPECT_EQ(*hudStatusContent(Phase::failed(""), ""),
            (HUDStatusContent{false, true, "连接失败", std::string(), {"重试", "关闭"}}));
}

}  // namespace
}  // namespace kelvarin::hud
