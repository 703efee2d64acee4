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

// The live statistics line; a figure that is absent reads "—".
std::string hudStatusLine(VideoCodec codec, std::optional<double> fps, std::optional<double> rttMillis,
                          std::optional<double> e2eMillis, std::optional<double> bitrateMbps,
                          std::optional<double> lossPercent);
// One figure by `pattern` (a single floating-point conversion with its unit), or "—" when it is absent.
std::string hudFigure(const char* pattern, std::optional<double> value);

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
