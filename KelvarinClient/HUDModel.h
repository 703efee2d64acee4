#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "KelvarinClient/ClientHUDState.h"
#include "KelvarinCore/MacBrand.h"

// What the HUD shows and where it takes clicks, as plain functions of the HUD state: the views draw these,
// the session window routes its mouse events by them, and tests check them without drawing.
namespace kelvarin::hud {

// The panels' click regions and placement, in points.
inline constexpr double kTopStripHeight = 68;
inline constexpr double kPanelRegionWidth = 345;
inline constexpr double kDiagnosticsRegionHeight = 430;
inline constexpr double kDrawerRegionHeight = 330;

// The four values a click decision reads, taken together.
struct HUDHitState {
  ClientSessionPhase phase;
  bool hudVisible = true;
  bool showDiagnostics = false;
  bool showFileDrawer = false;

  static HUDHitState of(const ClientHUDState& state);
};

// Whether a click at (x, y) of a view `width` × `height` belongs to the HUD; y grows upwards from the
// bottom edge. While not live the HUD takes everything (its status panel is up). Bounds inclusive.
bool hudTakesPoint(const HUDHitState& state, double x, double y, double width, double height);
// The same for a point in window coordinates (origin top-left, y down), as SDL reports mouse events.
bool hudTakesWindowPoint(const HUDHitState& state, double x, double yFromTop, double width, double height);

// Whether a point in window coordinates (origin top-left) lies on the top bar's strip while the bar is shown
// in a live session: there the pointer is using the bar.
bool pointerOnTopBar(const HUDHitState& state, double x, double yFromTop, double width, double height);

// Which of the overlay's six layers are shown (back to front).
struct HUDLayers {
  bool topBar = false;
  bool diagnostics = false;
  bool fileDrawer = false;
  bool toast = false;
  bool dropHint = false;
  bool statusPanel = false;
  bool operator==(const HUDLayers&) const = default;
};
HUDLayers hudLayers(const ClientSessionPhase& phase, bool hudVisible, bool showDiagnostics, bool showFileDrawer,
                    bool toastPresent, bool dragHovering);

// One figure by `pattern` (a single floating-point conversion with its unit), or "—" when it is absent.
std::string hudFigure(const char* pattern, std::optional<double> value);

// What a figure of the statistics line can show: values from `lowest` to `highest` (as `pattern` rounds
// them) as they are; beyond them the end passed, after "<" or ">"; absent or not a number, "—". So each
// figure has a widest text, and its field in the bar can be that wide whatever is measured.
struct HUDFigureRange {
  const char* pattern;
  double lowest;
  double highest;
};
inline constexpr HUDFigureRange kFrameRateFigure{"%.0f", 0, 999};
// The delay end to end reads below zero while the two clocks are not yet in step.
inline constexpr HUDFigureRange kMillisecondsFigure{"%.0fms", -999, 9999};
inline constexpr HUDFigureRange kBitrateFigure{"%.1f", 0, 9999.9};
inline constexpr HUDFigureRange kLossFigure{"%.1f%%", 0, 100};
std::string hudFigure(const HUDFigureRange& range, std::optional<double> value);

// The live statistics line in pieces: fixed text between fields (the codec's name, and each figure with
// its unit). A field lists the widest texts it can show (`extremes`); fixed text has none.
struct HUDStatusPiece {
  std::string text;
  std::vector<std::string> extremes;
  bool operator==(const HUDStatusPiece&) const = default;
};
std::vector<HUDStatusPiece> hudStatusPieces(VideoCodec codec, std::optional<double> fps, std::optional<double> rttMillis,
                                            std::optional<double> e2eMillis, std::optional<double> bitrateMbps,
                                            std::optional<double> lossPercent);
// The pieces' texts in one line.
std::string hudStatusLine(VideoCodec codec, std::optional<double> fps, std::optional<double> rttMillis,
                          std::optional<double> e2eMillis, std::optional<double> bitrateMbps,
                          std::optional<double> lossPercent);

struct HUDBadge {
  std::string text;
  BrandColor color;
  bool operator==(const HUDBadge&) const = default;
};
// The condition badges of the top bar, left to right.
std::vector<HUDBadge> hudBadges(const ClientHUDState& state);

// A menu of the top bar: sections with a header (empty: after a divider, no header) and their items.
struct HUDMenuItem {
  std::string text;
  bool checked = false;
  std::optional<bool> toggle;  // a switch showing this value
  std::function<void()> action;
};
struct HUDMenuSection {
  std::string header;
  std::vector<HUDMenuItem> items;
};
// The actions call the state's callbacks when they are installed and do nothing otherwise.
std::vector<HUDMenuSection> hudDisplayMenu(ClientHUDState& state);
std::vector<HUDMenuSection> hudClipboardMenu(ClientHUDState& state);
std::vector<HUDMenuSection> hudCommandMenu(ClientHUDState& state);

// A sparkline's points in a box of `width` × `height` (y down): the scale always spans 0…1 at least,
// and the line keeps 2 points clear of the top and bottom. Fewer than two samples: none.
std::vector<std::pair<double, double>> sparklinePoints(const std::vector<double>& samples, double width, double height);

// The diagnostics footer's four lines.
std::string resolutionScaleText(double resolutionScale);
std::string pixelPipelineText(VideoDynamicRange range, VideoColorMode mode);
std::string fecText(bool hostFECEnabled, std::uint64_t recovered);
std::string nackText(std::uint64_t retransmits);
// A latency figure of the table, "%.1f".
std::string millisecondsCell(double value);

// A byte count in the file style, as every size in the interface is written: powers of 1000, "0 KB" for
// nothing, "字节" below a kilobyte.
std::string formatFileByteCount(std::uint64_t bytes);

struct HUDLabel {
  std::string text;
  BrandColor color;
  bool semibold = false;
  bool operator==(const HUDLabel&) const = default;
};
// A finished transfer's outcome; none while pending or transferring.
std::optional<HUDLabel> transferStatusLabel(TransferStatus status);
// "续传" only while a resumed transfer runs.
bool showsResumeBadge(const TransferItem& item);
// The bottom line's note: the error in coral, else "SHA-256 已校验" once completed.
std::optional<HUDLabel> transferNote(const TransferItem& item);
std::string transferBytesLine(const TransferItem& item);

// The status panel while not live.
struct HUDStatusContent {
  bool spinner = false;
  bool warning = false;
  std::string headline;
  std::optional<std::string> secondary;
  // Primary first; empty: no buttons.
  std::vector<std::string> buttons;
  bool operator==(const HUDStatusContent&) const = default;
};
// None while live.
std::optional<HUDStatusContent> hudStatusContent(const ClientSessionPhase& phase, const std::string& hostTitle);

}  // namespace kelvarin::hud
