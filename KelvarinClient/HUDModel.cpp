/*
 * Turns session state into what the HUD shows and does: which layers are up, which points belong
 * to the HUD, and the texts, badges, menus, sparkline points and status panel content. The
 * functions keep nothing between calls. Layer visibility and hit testing follow the same
 * conditions, so hudLayers() and hudTakesPoint() have to change together. Menu actions refer to
 * callbacks inside ClientHUDState, so that object must outlive the menus built from it. Missing
 * figures in the status line become a dash rather than a zero.
 */
#include "KelvarinClient/HUDModel.h"

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>

namespace kelvarin::hud {

namespace {

constexpr double kSparklineMinimumRange = 0.001;
constexpr double kSparklineInset = 2;
// Rates strictly above this count as high refresh: 60 gets no badge, 120 does.
constexpr int kStandardFrameRate = 60;

template <typename... Args>
std::string format(const char* pattern, Args... args) {
  char buffer[256];
  // snprintf returns the full length without the terminator even when it cuts the text. Up to 255
  // characters fit the buffer; a 300-character result is printed again into 301 bytes and the
  // terminator is then trimmed off.
  const int length = std::snprintf(buffer, sizeof buffer, pattern, args...);
  if (length < 0) return {};
  if (static_cast<std::size_t>(length) < sizeof buffer) return std::string(buffer, static_cast<std::size_t>(length));
  std::string text(static_cast<std::size_t>(length) + 1, '\0');
  std::snprintf(text.data(), text.size(), pattern, args...);
  text.resize(static_cast<std::size_t>(length));
  return text;
}

// Runs `callback` with `args` when it is installed.
template <typename Callback, typename... Args>
std::function<void()> call(Callback& callback, Args... args) {
  // The callback is held by reference and tested when the action runs, so one installed or removed
  // after the menu was built is respected. The arguments are copied into the action.
  return [&callback, args...] {
    if (callback) callback(args...);
  };
}

std::string dimensions(std::int64_t width, std::int64_t height) {
  return " (" + std::to_string(width) + "×" + std::to_string(height) + ")";
}

std::string upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// Fraction digits trimmed of trailing zeros ("2.50" → "2.5", "2.00" → "2").
std::string trimmed(double value, int digits) {
  std::string text = format("%.*f", digits, value);
  // Without a decimal point the zeros are part of the number: "100" must not become "1".
  if (text.find('.') != std::string::npos) {
    while (text.back() == '0') text.pop_back();
    if (text.back() == '.') text.pop_back();
  }
  return text;
}

}  // namespace

HUDHitState HUDHitState::of(const ClientHUDState& state) {
  return {state.phase(), state.hudVisible(), state.showDiagnostics(), state.showFileDrawer()};
}

// Here y grows upward from the bottom edge, so the top strip is the range from height -
// kTopStripHeight up. Outside the live phase the HUD takes every point. While live, any shown part
// claims the whole top strip, the diagnostics panel adds the top right corner and the file drawer
// the bottom right; for other points the result is false.
bool hudTakesPoint(const HUDHitState& state, double x, double y, double width, double height) {
  if (state.phase.kind != ClientSessionPhase::Case::live) return true;
  const bool anyShown = state.hudVisible || state.showDiagnostics || state.showFileDrawer;
  if (anyShown && y >= height - kTopStripHeight) return true;
  if (state.showDiagnostics && x >= width - kPanelRegionWidth && y >= height - kDiagnosticsRegionHeight) return true;
  if (state.showFileDrawer && x >= width - kPanelRegionWidth && y <= kDrawerRegionHeight) return true;
  return false;
}

// Flips y from a top-left origin: in a window 800 high, yFromTop 10 becomes y 790.
bool hudTakesWindowPoint(const HUDHitState& state, double x, double yFromTop, double width, double height) {
  return hudTakesPoint(state, x, height - yFromTop, width, height);
}

// Unlike hudTakesPoint(), this is false outside the live phase and for points beyond the window's
// edges. The strip is cut to the window's height when the window is lower than kTopStripHeight.
bool pointerOnTopBar(const HUDHitState& state, double x, double yFromTop, double width, double height) {
  if (state.phase.kind != ClientSessionPhase::Case::live) return false;
  if (!state.hudVisible && !state.showDiagnostics && !state.showFileDrawer) return false;
  return x >= 0 && x <= width && yFromTop >= 0 && yFromTop <= std::min(height, kTopStripHeight);
}

HUDLayers hudLayers(const ClientSessionPhase& phase, bool hudVisible, bool showDiagnostics, bool showFileDrawer,
                    bool toastPresent, bool dragHovering) {
  const bool live = phase.kind == ClientSessionPhase::Case::live;
  HUDLayers layers;
  // While live, the bar also stays as long as a panel is open, even with hudVisible false; this
  // matches anyShown in hudTakesPoint().
  layers.topBar = hudVisible || !live || showDiagnostics || showFileDrawer;
  layers.diagnostics = showDiagnostics && live;
  layers.fileDrawer = showFileDrawer && live;
  layers.toast = toastPresent;
  layers.dropHint = dragHovering;
  layers.statusPanel = !live;
  return layers;
}

std::string hudFigure(const char* pattern, std::optional<double> value) {
  return value ? format(pattern, *value) : std::string("—");
}

std::string hudFigure(const HUDFigureRange& range, std::optional<double> value) {
  // NaN fails both comparisons below and would be printed as text, so it is turned into the dash
  // here.
  if (!value || std::isnan(*value)) return "—";
  const std::string text = format(range.pattern, *value);
  // Compared as shown: 9999.4 ms reads 9999ms and fits, 9999.6 reads 10000ms and does not.
  const double shown = std::strtod(text.c_str(), nullptr);
  // strtod reads the leading number and stops at a unit such as "ms", so a pattern has to begin
  // with the figure. Infinite values work too: they parse back as infinity and end up as the
  // marked limit.
  if (shown > range.highest) return ">" + format(range.pattern, range.highest);
  if (shown < range.lowest) return "<" + format(range.pattern, range.lowest);
  return text;
}

namespace {

// The widest texts of a figure: its range's ends after their marks, and the dash (no value in the range
// has more digits than its ends).
std::vector<std::string> extremes(const HUDFigureRange& range) {
  // Infinities lie beyond both limits, so they yield exactly the "<" and ">" texts that
  // hudFigure() can produce.
  return {hudFigure(range, -std::numeric_limits<double>::infinity()),
          hudFigure(range, std::numeric_limits<double>::infinity()), hudFigure(range, std::nullopt)};
}

// A figure's field, with the unit that follows it.
HUDStatusPiece figure(const HUDFigureRange& range, std::optional<double> value, const std::string& unit = "") {
  std::vector<std::string> widest = extremes(range);
  // The unit goes on the dash and on the marked limits too, so each widest text has a form the
  // field can really show, such as "— fps".
  for (auto& text : widest) text += unit;
  return {hudFigure(range, value) + unit, std::move(widest)};
}

}  // namespace

// Each piece carries its present text and the widest texts its field can hold; separators do not
// change and have an empty list. The codec's field lists all three names, so the list is the same
// whatever codec is in use.
std::vector<HUDStatusPiece> hudStatusPieces(VideoCodec codec, std::optional<double> fps, std::optional<double> rttMillis,
                                            std::optional<double> e2eMillis, std::optional<double> bitrateMbps,
                                            std::optional<double> lossPercent) {
  std::vector<std::string> codecNames;
  for (const auto each : {VideoCodec::h264, VideoCodec::h265, VideoCodec::av1}) {
    codecNames.push_back(upper(std::string(toString(each))));
  }
  return {{upper(std::string(toString(codec))), codecNames},
          {" · ", {}},
          figure(kFrameRateFigure, fps, " fps"),
          {" · RTT ", {}},
          figure(kMillisecondsFigure, rttMillis),
          {" · E2E ", {}},
          figure(kMillisecondsFigure, e2eMillis),
          {" · ", {}},
          figure(kBitrateFigure, bitrateMbps, " Mbps"),
          {" · 丢包 ", {}},
          figure(kLossFigure, lossPercent)};
}

std::string hudStatusLine(VideoCodec codec, std::optional<double> fps, std::optional<double> rttMillis,
                          std::optional<double> e2eMillis, std::optional<double> bitrateMbps,
                          std::optional<double> lossPercent) {
  std::string line;
  for (const auto& piece : hudStatusPieces(codec, fps, rttMillis, e2eMillis, bitrateMbps, lossPercent)) {
    line += piece.text;
  }
  return line;
}

std::vector<HUDBadge> hudBadges(const ClientHUDState& state) {
  std::vector<HUDBadge> badges;
  if (state.accessMode() == AccessMode::viewOnly) badges.push_back({"只读", MacBrand::lime});
  // HDR10 hides the 4:4:4 badge, so at most one of the two appears; pixelPipelineText() uses the
  // same precedence.
  if (state.dynamicRange() == VideoDynamicRange::hdr10) {
    badges.push_back({"HDR10", MacBrand::soft});
  } else if (state.colorMode() == VideoColorMode::yuv444) {
    badges.push_back({"4:4:4", MacBrand::soft});
  }
  if (state.targetFPS() > kStandardFrameRate) badges.push_back({std::to_string(state.targetFPS()) + "Hz", MacBrand::lime});
  if (state.activeViewerCount() >= 2) badges.push_back({std::to_string(state.activeViewerCount()) + "人在线", MacBrand::lime});
  if (state.usingSoftwareDecoder()) badges.push_back({"SW解码", MacBrand::amber});
  if (state.privacyScreenEnabled()) badges.push_back({"防窥中", MacBrand::soft});
  return badges;
}

namespace {

// 10-bit HDR10 is offered only when the host can send it; otherwise the item says so and does nothing.
HUDMenuItem hdrItem(ClientHUDState& state) {
  // Tested before the host's offer, so HDR10 that is already on can be switched off whatever the
  // host now reports.
  if (state.dynamicRange() == VideoDynamicRange::hdr10) {
    return {"切换回 8-bit SDR", false, std::nullopt, call(state.onToggleHDR10)};
  }
  if (!state.hostOffersHDR10()) return {"10-bit HDR10（被控端不支持）", false, std::nullopt, nullptr};
  return {"开启 10-bit HDR10", false, std::nullopt, call(state.onToggleHDR10)};
}

}  // namespace

// Builds the sections in a fixed order; the display section is left out when no displays are
// known. The state is taken by non-const reference because call() keeps references to its
// callbacks.
std::vector<HUDMenuSection> hudDisplayMenu(ClientHUDState& state) {
  std::vector<HUDMenuSection> sections;
  const auto shared = state.activeSharedWindowID();
  if (!state.displays().empty()) {
    HUDMenuSection displays{"远端显示器", {}};
    for (const auto& display : state.displays()) {
      std::string text = display.name.str();
      if (display.isVirtual.value_or(false)) text += " [虚拟]";
      text += dimensions(display.width, display.height);
      // One mark for what is shared: while a single window is, no display is.
      const bool checked = !shared && display.displayID == state.activeDisplayID();
      displays.items.push_back({text, checked, std::nullopt, call(state.onSwitchDisplay, display.displayID)});
    }
    sections.push_back(std::move(displays));
  }
  HUDMenuSection virtualDisplay{"虚拟显示器（无头电脑 / 独立分屏）", {}};
  // While a virtual display is active the menu offers its removal in place of the three sizes.
  if (state.virtualDisplayActive()) {
    virtualDisplay.items.push_back({"销毁虚拟显示器", false, std::nullopt, call(state.onDestroyVirtualDisplay)});
  } else {
    virtualDisplay.items.push_back(
        {"创建 1080p 虚拟屏 (1920×1080)", false, std::nullopt, call(state.onCreateVirtualDisplay, 1920, 1080, false)});
    virtualDisplay.items.push_back(
        {"创建 2K HiDPI 虚拟屏 (2560×1440)", false, std::nullopt, call(state.onCreateVirtualDisplay, 2560, 1440, true)});
    virtualDisplay.items.push_back(
        {"创建 4K 虚拟屏 (3840×2160)", false, std::nullopt, call(state.onCreateVirtualDisplay, 3840, 2160, true)});
  }
  sections.push_back(std::move(virtualDisplay));
  sections.push_back({"自适应分辨率（消除带鱼屏/异形屏黑边）",
                      {{"一键适配本机屏幕比例（断开自动还原）", false, std::nullopt, call(state.onMatchClientResolution)},
                       {"恢复被控端原始分辨率", false, std::nullopt, call(state.onRestoreHostResolution)}}});
  HUDMenuSection windows{"单窗口隐私共享（仅共享指定应用）",
                         {{"刷新远端窗口列表", false, std::nullopt, call(state.onRequestWindowList)}}};
  // An empty optional stands for the whole desktop, a filled one for a single window; the way back
  // is listed only while a window is shared.
  if (shared) {
    windows.items.push_back(
        {"切回完整桌面共享", false, std::nullopt, call(state.onSelectShareWindow, std::optional<std::uint32_t>{})});
  }
  for (const auto& window : state.shareableWindows()) {
    windows.items.push_back({window.appName.str() + " — " + window.title.str() + dimensions(window.width, window.height),
                             shared && *shared == window.windowID, std::nullopt,
                             call(state.onSelectShareWindow, std::optional<std::uint32_t>{window.windowID})});
  }
  sections.push_back(std::move(windows));
  // The toggle labels name the state a click leads to: at 120 the first item offers 60Hz, at 60 it
  // offers 120Hz. Its callback is the same either way.
  sections.push_back(
      {"画质 · 高刷 · HDR10 · 光标",
       {{state.targetFPS() > kStandardFrameRate ? "切换至 60Hz 标准刷新率" : "开启 120Hz 高刷", false,
         std::nullopt, call(state.onToggle120Hz)},
        hdrItem(state),
        {state.colorMode() == VideoColorMode::yuv444 ? "切换回 NV12 4:2:0（极速低延迟）" : "启用 4:4:4 极清文字模式",
         false, std::nullopt, call(state.onToggleColorMode)},
        {state.localCursorEnabled() ? "关闭本地 0ms 光标渲染（使用画面光标）" : "开启本地 0ms 硬件光标渲染", false,
         std::nullopt, call(state.onToggleLocalCursor)}}});
  return sections;
}

std::vector<HUDMenuSection> hudClipboardMenu(ClientHUDState& state) {
  ClientHUDState* owner = &state;
  // Read once while building, for the shown state and for the action's new value. Running the same
  // item twice therefore writes the same value twice; a rebuilt menu picks up the change.
  const bool enabled = state.clipboardAutoSync();
  return {{"",
           {{"自动双向同步剪贴板（文字/图片/RTF）", false, enabled,
             [owner, enabled] {
               // The flag first, then the session hears of the new value.
               owner->clipboardAutoSync = !enabled;
               if (owner->onToggleClipboardAuto) owner->onToggleClipboardAuto(!enabled);
             }},
            {"立即发送本机剪贴板", false, std::nullopt, call(state.onPushClipboardNow)}}}};
}

std::vector<HUDMenuSection> hudCommandMenu(ClientHUDState& state) {
  // The helper may capture state by reference: each item keeps a reference to the callback inside
  // state, not to this lambda, which ends with the function.
  const auto command = [&state](const char* text, SystemCommandAction action) {
    return HUDMenuItem{text, false, std::nullopt, call(state.onSendSystemCommand, action)};
  };
  return {{"快捷操作",
           {command("锁定远端电脑", SystemCommandAction::lockScreen),
            command("切换 CapsLock（硬件同步）", SystemCommandAction::toggleCapsLock),
            command("活动概览 (Super)", SystemCommandAction::missionControl),
            command("搜索 (Super)", SystemCommandAction::spotlight),
            command("切换应用 (Alt+Tab)", SystemCommandAction::appSwitcher),
            command("显示桌面", SystemCommandAction::showDesktop)}},
          {"远端电源控制",
           {command("唤醒远端屏幕", SystemCommandAction::wakeDisplay), command("令远端进入睡眠", SystemCommandAction::sleep),
            command("重启远端电脑…", SystemCommandAction::reboot),
            command("关闭远端电脑…", SystemCommandAction::shutdown)}},
          {"",
           {{"远程打印 PDF / 文档…", false, std::nullopt, call(state.onRemotePrintPDF)},
            {"强制刷新关键帧 (IDR)", false, std::nullopt, call(state.onForceKeyframe)}}}};
}

std::vector<std::pair<double, double>> sparklinePoints(const std::vector<double>& samples, double width, double height) {
  std::vector<std::pair<double, double>> points;
  // A single sample would make last 0, which is a divisor below.
  if (samples.size() < 2) return points;
  // The scale spans at least 0 to 1, so small samples stay near the bottom rather than being
  // stretched to full height.
  const double lo = std::min(0.0, *std::min_element(samples.begin(), samples.end()));
  const double hi = std::max(1.0, *std::max_element(samples.begin(), samples.end()));
  double range = hi - lo;
  if (range <= kSparklineMinimumRange) range = kSparklineMinimumRange;
  const double last = static_cast<double>(samples.size() - 1);
  for (std::size_t i = 0; i < samples.size(); ++i) {
    const double x = static_cast<double>(i) * width / last;
    // Here y grows downward. With height 40 and samples 0, 5 and 10, the range is 10 and 36 units
    // remain between the insets, so y is 38, 20 and 2.
    const double y = height - (samples[i] - lo) / range * (height - 2 * kSparklineInset) - kSparklineInset;
    points.emplace_back(x, y);
  }
  return points;
}

std::string resolutionScaleText(double resolutionScale) {
  const double percent = std::round(resolutionScale * 100);  // halves away from zero
  // Beyond what a whole number can show (not finite, or outside 64 bits): a dash.
  if (!std::isfinite(percent) || std::abs(percent) >= 9.2e18) return "分辨率缩放: —";
  return "分辨率缩放: " + std::to_string(static_cast<std::int64_t>(percent)) + "%";
}

std::string pixelPipelineText(VideoDynamicRange range, VideoColorMode mode) {
  if (range == VideoDynamicRange::hdr10) return "像素管线: 10-bit P010 HDR";
  if (mode == VideoColorMode::yuv444) return "像素管线: 4:4:4 BGRA";
  return "像素管线: 4:2:0 NV12";
}

std::string fecText(bool hostFECEnabled, std::uint64_t recovered) {
  return std::string("RS/XOR FEC: ") + (hostFECEnabled ? "开启" : "待机") + " (恢复 " + std::to_string(recovered) + ")";
}

std::string nackText(std::uint64_t retransmits) { return "NACK 重传: " + std::to_string(retransmits); }

std::string millisecondsCell(double value) { return format("%.1f", value); }

std::string formatFileByteCount(std::uint64_t bytes) {
  // In the interface's Chinese: nothing is "0 KB", a few bytes are counted in 字节, the rest in decimal units.
  if (bytes == 0) return "0 KB";
  if (bytes < 1000) return std::to_string(bytes) + " 字节";
  const double value = static_cast<double>(bytes);
  const double kilobytes = std::round(value / 1e3);
  // 999,400 bytes round to 999 KB, while 999,500 round to 1000 and go on to the megabyte branch,
  // which shows "1 MB".
  if (kilobytes < 1000) return format("%.0f KB", kilobytes);
  // EB is enough as the last unit: the largest 64-bit count is about 18.45 EB.
  static constexpr const char* kUnits[] = {"MB", "GB", "TB", "PB", "EB"};
  double scaled = value / 1e6;
  std::size_t unit = 0;
  // Megabytes carry one decimal, larger units two; a value that rounds up to 1000 moves to the next unit.
  while (unit + 1 < std::size(kUnits)) {
    const int digits = unit == 0 ? 1 : 2;
    // 999,960,000 bytes are 999.96 MB, which one decimal would show as 1000.0; the value moves on
    // to 0.99996 GB and reads "1 GB". Rounding here uses the same digits as the final text.
    const double factor = std::pow(10.0, digits);
    if (std::round(scaled * factor) / factor < 1000) break;
    scaled /= 1000;
    ++unit;
  }
  return trimmed(scaled, unit == 0 ? 1 : 2) + " " + kUnits[unit];
}

std::optional<HUDLabel> transferStatusLabel(TransferStatus status) {
  switch (status) {
    case TransferStatus::pending:
    case TransferStatus::transferring: return std::nullopt;
    case TransferStatus::completed: return HUDLabel{"完成", MacBrand::lime, true};
    case TransferStatus::failed: return HUDLabel{"失败", MacBrand::coral, true};
    case TransferStatus::cancelled: return HUDLabel{"已取消", MacBrand::muted, false};
  }
  return std::nullopt;
}

// The badge ends with the transfer: a completed or failed item shows none, even if it had resumed
// from an offset.
bool showsResumeBadge(const TransferItem& item) {
  return item.status == TransferStatus::transferring && item.resumedFromOffset != 0;
}

std::optional<HUDLabel> transferNote(const TransferItem& item) {
  // An error message takes precedence over the status, so a completed item that carries one shows
  // the message.
  if (item.errorMessage) return HUDLabel{*item.errorMessage, MacBrand::coral, false};
  if (item.status == TransferStatus::completed) return HUDLabel{"SHA-256 已校验", MacBrand::lime, false};
  return std::nullopt;
}

std::string transferBytesLine(const TransferItem& item) {
  return formatFileByteCount(item.transferredBytes) + " / " + formatFileByteCount(item.totalBytes);
}

// Returns nothing for the live phase, where hudLayers() hides the panel. Phases that just wait
// have no buttons; reconnecting and failed offer two each, with the retry first. hostTitle appears
// while connecting only.
std::optional<HUDStatusContent> hudStatusContent(const ClientSessionPhase& phase, const std::string& hostTitle) {
  using Case = ClientSessionPhase::Case;
  switch (phase.kind) {
    case Case::live: return std::nullopt;
    case Case::connecting: return HUDStatusContent{true, false, "正在连接 " + hostTitle + "…", std::nullopt, {}};
    case Case::authenticating:
      return HUDStatusContent{true, false, "正在执行访问码校验与 X25519 密钥协商…", std::nullopt, {}};
    case Case::awaitingApproval:
      return HUDStatusContent{true, false, "等待被控端电脑确认授权…", "请在目标电脑的弹窗中选择允许控制或只读模式", {}};
    case Case::reconnecting: {
      // A connection that never got through was not interrupted: say that it failed, and why.
      const bool neverConnected = !phase.reason.empty();
      // With an empty reason, attempt 3 and 5 seconds to go, this reads "连接已中断，第 3 次自动重连（5s）…" and
      // has no detail text.
      return HUDStatusContent{true, false,
                              std::string(neverConnected ? "连接失败" : "连接已中断") + "，第 " +
                                  std::to_string(phase.attempt) + " 次自动重连（" +
                                  std::to_string(phase.retryInSeconds) + "s）…",
                              neverConnected ? std::optional<std::string>(phase.reason) : std::nullopt,
                              {"立即重试", "取消"}};
    }
    case Case::failed: return HUDStatusContent{false, true, "连接失败", phase.reason, {"重试", "关闭"}};
  }
  return std::nullopt;
}

}  // namespace kelvarin::hud
