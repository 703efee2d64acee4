/*
 * Captures a display or one window, with system sound if wanted, and hands frames, sound and
 * stream failures to the owner's callbacks. `start` merges the request into the stored
 * configuration, picks the source, builds a `CaptureSpec` and publishes the running stream;
 * `switchToWindow` swaps in a stream of one window, and the `update...` methods edit the live
 * spec. State shared between threads sits behind `mutex_`, which is released around slow calls to
 * the platform. `generation_` rises with every start and stop, so work begun for an earlier stream
 * can tell that it is out of date and drop itself.
 */
#include "KelvarinHostKit/ScreenCapturer.h"

#include "KelvarinCore/SystemLog.h"
#include "KelvarinProtocol/Text.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <future>
#include <map>
#include <utility>

namespace kelvarin {

using platform::CaptureSpec;
using platform::DisplayInfo;
using platform::PixelFormat;
using platform::ScreenDisplay;
using platform::ScreenWindow;

namespace {

// `start` lifts a requested rate to at least 15, while `updateFrameRate` lets a running stream go
// down to 10; both stop at 120.
constexpr std::int64_t kStartMinFrameRate = 15;
constexpr std::int64_t kMaxFrameRate = 120;
constexpr std::int64_t kLiveMinFrameRate = 10;
// Rates up to and including 60 use the queue of 6; from 61 on the deeper queue of 8 is used.
constexpr std::int64_t kDeepQueueAboveFrameRate = 60;
constexpr int kQueueDepth = 6;
constexpr int kDeepQueueDepth = 8;
// These limits apply to the scale a display mode reports. A scale set through `setKnownPixelScale`
// is used as given.
constexpr double kMinPixelScale = 1;
constexpr double kMaxPixelScale = 3;
constexpr std::int64_t kMinCaptureDimension = 2;
// Limits for `updateResolution`: the factor stays within 0.5 to 1, and the scaled size does not go
// below 640x360.
constexpr double kMinResolutionScale = 0.5;
constexpr double kMaxResolutionScale = 1;
constexpr std::int64_t kMinScaledWidth = 640;
constexpr std::int64_t kMinScaledHeight = 360;
// System audio is captured as 48 kHz stereo, leaving out the host's own sounds.
constexpr int kAudioSampleRate = 48000;
constexpr int kAudioChannelCount = 2;

// The client program's windows can appear after capture started: poll for them for about 8 s.
constexpr int kWatcherFastPolls = 20;
// The 20 fast polls run from 0.1 s to 2 s after the start, then 12 slow ones follow 0.5 s apart,
// so the last is at 2 + 6 = 8 s.
constexpr auto kWatcherFastInterval = std::chrono::milliseconds(100);
constexpr int kWatcherSlowPolls = 12;
constexpr auto kWatcherSlowInterval = std::chrono::milliseconds(500);

constexpr const char* kVirtualDisplayName = "Kelvarin 虚拟显示器";
constexpr const char* kMainDisplayName = "Main Display";
// Compared with the beginning of a bundle identifier, so the closing dot matters: "com.kelvarinx"
// does not match.
constexpr const char* kClientBundlePrefix = "com.kelvarin.";

// Single-window sharing.
constexpr const char* kSharedWindowNamePrefix = "[窗口隐私] ";
// Reported for a shared window whatever size it is captured at; it agrees with
// `kWindowPixelsPerPoint`, so the two should change together.
constexpr double kSharedWindowScaleFactor = 2.0;
constexpr double kShareableMinWidth = 160;
constexpr double kShareableMinHeight = 120;
constexpr std::int64_t kWindowPixelsPerPoint = 2;
constexpr std::int64_t kMinWindowCaptureWidth = 320;
// Windows up to 119 points high are captured 240 pixels high, which is also what 120 points give
// at two pixels per point, so there is no jump at the border.
constexpr std::int64_t kShortWindowMaxHeight = 119;
constexpr std::int64_t kShortWindowCaptureHeight = 240;

// The scales are shared by every capturer in the process, so they have a mutex of their own.
// `start` takes it while holding `mutex_`; code that holds this one must therefore not ask for
// `mutex_`, or the two could deadlock.
std::mutex& knownScalesMutex() {
  static std::mutex mutex;
  return mutex;
}
// Created on first use, which avoids depending on the order in which static objects of different
// files are initialised. Touch it only with `knownScalesMutex()` held.
std::map<std::uint32_t, double>& knownScales() {
  static std::map<std::uint32_t, double> scales;
  return scales;
}

// Rounds down to an even number, since NV12 and P010 store colour for blocks of 2x2 pixels: 1081
// becomes 1080. Zero, negative values and 1 become 2, so a stream is never asked for an empty
// picture.
std::int64_t evenAtLeastTwo(std::int64_t value) {
  if (value <= kMinCaptureDimension) return kMinCaptureDimension;
  return value & ~std::int64_t{1};
}

// The pointer leads into `displays`, so it is good only while that vector lives and is not
// changed. Null when the id is not in the list.
const ScreenDisplay* findDisplay(const std::vector<ScreenDisplay>& displays, std::uint32_t id) {
  for (const auto& display : displays) {
    if (display.id == id) return &display;
  }
  return nullptr;
}

const ScreenDisplay* mainDisplay(const std::vector<ScreenDisplay>& displays) {
  for (const auto& display : displays) {
    if (display.isMain) return &display;
  }
  return nullptr;
}

// The capturer's entries in the system log.
void logInfo(const std::string& message) { SystemLog::write(SystemLog::Level::info, "com.kelvarin.core", "capture", message); }
void logError(const std::string& message) { SystemLog::error("com.kelvarin.core", "capture", message); }

std::string boolText(bool value) { return value ? "true" : "false"; }

}  // namespace

// ---- Errors -------------------------------------------------------------------------------------------

ScreenCapturerError ScreenCapturerError::displayNotFound(std::uint32_t displayID) {
  // The kind and the display id let a caller tell the cases apart without reading the text. The
  // other errors carry 0 as their id.
  return {Kind::displayNotFound, displayID, "display " + std::to_string(displayID) + " is not present"};
}
ScreenCapturerError ScreenCapturerError::streamFailure(std::string text) {
  return {Kind::streamFailure, 0, std::move(text)};
}
ScreenCapturerError ScreenCapturerError::noDisplays() {
  return {Kind::noDisplays, 0, "no shareable displays were reported"};
}
ScreenCapturerError ScreenCapturerError::permissionDenied() {
  return {Kind::permissionDenied, 0, "X server permission to read the screen has not been granted"};
}

// ---- Pure rules ---------------------------------------------------------------------------------------

CaptureSize displayCaptureSize(double widthPoints, double heightPoints, double pixelScale, std::int64_t maxWidth,
                               std::int64_t maxHeight) {
  // Works in pixels: points times scale, then one common factor for both sides so the shape is
  // kept. 1920x1080 points at scale 2 are 3840x2160; with limits of 1920x1080 the factor is 0.5
  // and the result 1920x1080. The 1.0 in the minimum keeps a small display from being enlarged.
  const double w = std::round(widthPoints * pixelScale);
  const double h = std::round(heightPoints * pixelScale);
  // Written as a negated comparison so that NaN is caught along with sizes below one pixel. The
  // limits then come back as given, which `predictedDisplayCaptureSize` uses for an unknown
  // display; it also avoids dividing by zero below.
  if (!(w >= 1) || !(h >= 1)) return {maxWidth, maxHeight};
  const double fit = std::min({static_cast<double>(maxWidth) / w, static_cast<double>(maxHeight) / h, 1.0});
  return {evenAtLeastTwo(static_cast<std::int64_t>(std::floor(fit * w))),
          evenAtLeastTwo(static_cast<std::int64_t>(std::floor(fit * h)))};
}

CaptureSize scaledCaptureSize(double scale, CaptureSize base) {
  double s = scale;
  // NaN must be dealt with before the comparisons below, because it compares false with
  // everything; it counts as full size.
  if (std::isnan(s) || s >= kMaxResolutionScale) s = kMaxResolutionScale;
  s = std::max(s, kMinResolutionScale);
  // Clearing the lowest bit makes the side even. The minimum applied afterwards is even too, so
  // the result stays even.
  const auto width = static_cast<std::int64_t>(std::floor(s * static_cast<double>(base.width))) & ~std::int64_t{1};
  const auto height = static_cast<std::int64_t>(std::floor(s * static_cast<double>(base.height))) & ~std::int64_t{1};
  return {std::max(width, kMinScaledWidth), std::max(height, kMinScaledHeight)};
}

int captureQueueDepth(std::int64_t frameRate) {
  return frameRate <= kDeepQueueAboveFrameRate ? kQueueDepth : kDeepQueueDepth;
}

// HDR decides first, whatever the colour mode, because it needs the ten bits of P010. For the
// rest, BGRA keeps the full colour resolution that 4:4:4 needs, while NV12 already halves it in
// both directions.
PixelFormat capturePixelFormat(VideoColorMode colorMode, VideoDynamicRange dynamicRange) {
  if (dynamicRange == VideoDynamicRange::hdr10) return PixelFormat::P010;
  return colorMode == VideoColorMode::yuv444 ? PixelFormat::BGRA : PixelFormat::NV12;
}

// Decides what is masked from a display capture. Either sign is enough: a bundle identifier with
// our prefix, or an application name that equals one of the two names when case is ignored.
bool isClientProgramWindow(const ScreenWindow& window) {
  if (!window.appName && !window.bundleID) return false;  // no owning program known
  // `rfind` with start position 0 can match only at the very beginning, so this is a prefix test
  // that does not search the rest of the string.
  if (window.bundleID && window.bundleID->rfind(kClientBundlePrefix, 0) == 0) return true;
  if (window.appName) {
    std::string name = *window.appName;
    // The characters pass through `unsigned char` because `std::tolower` is undefined for negative
    // values, which bytes of non-ASCII names can be.
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return name == "kelvarin-client" || name == "kelvarinclient";
  }
  return false;
}

// Wider than `isClientProgramWindow`: it adds the host's own application names. It keeps windows
// off the list offered for sharing, whereas masking uses the narrower test, so a host window
// recognised by name alone can still be seen in a display capture.
bool isOwnProgramWindow(const ScreenWindow& window) {
  if (isClientProgramWindow(window)) return true;
  if (!window.appName) return false;
  std::string name = *window.appName;
  std::transform(name.begin(), name.end(), name.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return name == "kelvarin-host" || name == "kelvarinhost";
}

// Compares the last known frame with a fresh snapshot, the strongest change first: closed, hidden,
// resized, moved. A window that moved and changed size at once is reported as resized, and the
// frame handed back holds the new position as well.
SharedWindowChange classifySharedWindowChange(const std::optional<WindowFrame>& previous,
                                              const std::optional<SharedWindowSnapshot>& current, double tolerance) {
  using Kind = SharedWindowChange::Kind;
  if (!current) return {Kind::closed, std::nullopt};
  const WindowFrame& frame = current->frame;
  // A window without a visible area counts as hidden, which also keeps a frame with no size from
  // being passed on for a resize.
  if (!current->isOnScreen || frame.width < 1 || frame.height < 1) return {Kind::hidden, std::nullopt};
  // With nothing to compare with, the first sighting counts as a resize, so the caller receives a
  // frame to begin from.
  if (!previous) return {Kind::resized, frame};
  // A difference equal to the tolerance is still no change: with a tolerance of 1, a width going
  // from 800 to 801 is ignored and 802 is a resize.
  if (std::abs(previous->width - frame.width) > tolerance || std::abs(previous->height - frame.height) > tolerance) {
    return {Kind::resized, frame};
  }
  if (std::abs(previous->x - frame.x) > tolerance || std::abs(previous->y - frame.y) > tolerance) {
    return {Kind::moved, frame};
  }
  return {Kind::unchanged, std::nullopt};
}

// Two pixels per point, with minimums for small windows, then shrunk to the limits with one
// factor. 800x600 points want 1600x1200; limits of 1920x1080 allow a factor of 0.9, giving
// 1440x1080. A window of 100x100 points is captured at 320x240.
CaptureSize windowCaptureSize(const WindowFrame& frame, std::int64_t maxWidth, std::int64_t maxHeight) {
  const auto w = static_cast<std::int64_t>(std::round(frame.width));
  const auto h = static_cast<std::int64_t>(std::round(frame.height));
  const double pw = static_cast<double>(std::max(kWindowPixelsPerPoint * w, kMinWindowCaptureWidth));
  const double ph = static_cast<double>(h <= kShortWindowMaxHeight ? kShortWindowCaptureHeight : kWindowPixelsPerPoint * h);
  const double r = std::min({static_cast<double>(maxWidth) / pw, static_cast<double>(maxHeight) / ph, 1.0});
  return {evenAtLeastTwo(static_cast<std::int64_t>(std::floor(r * pw))),
          evenAtLeastTwo(static_cast<std::int64_t>(std::floor(r * ph)))};
}

// Gives "App — Title", or whichever of the two is there. With neither, the window id keeps the
// label from being empty.
std::string windowLabel(const ScreenWindow& window) {
  std::string label;
  if (window.appName && !window.appName->empty()) label = *window.appName;
  if (!window.title.empty()) label += (label.empty() ? "" : " — ") + window.title;
  return label.empty() ? "Window #" + std::to_string(window.id) : label;
}

// Picks the windows a user may choose to share, in the order they were given: on screen, at least
// 160x120, with a known program that is not one of ours.
std::vector<ShareableWindowInfo> shareableWindows(const std::vector<ScreenWindow>& windows) {
  std::vector<ShareableWindowInfo> list;
  for (const auto& window : windows) {
    if (!window.isOnScreen || window.width < kShareableMinWidth || window.height < kShareableMinHeight) continue;
    if (!window.appName || isOwnProgramWindow(window)) continue;  // no owning program, or one of ours
    std::string title(trimmedWhitespace(window.title));
    // A title of nothing but spaces is empty after trimming and is replaced by the application's
    // name. An entry with neither is left out, as there would be nothing to show for it.
    if (title.empty()) title = *window.appName;
    if (title.empty()) continue;
    list.push_back({.windowID = window.id,
                    .title = Text(title),
                    .appName = Text(*window.appName),
                    .bundleID = Text(window.bundleID.value_or(*window.appName)),
                    .width = window.width,
                    .height = window.height,
                    .isOnScreen = window.isOnScreen});
  }
  return list;
}

namespace {

WindowFrame frameOf(const ScreenWindow& window) {
  return {static_cast<double>(window.x), static_cast<double>(window.y), static_cast<double>(window.width),
          static_cast<double>(window.height)};
}

// A rectangle as the window list's log lines write it: {{x, y}, {width, height}}.
std::string rectText(const WindowFrame& frame) {
  // `%g` leaves out needless decimals, as in {{0, 25}, {800, 600}}. `snprintf` never writes past
  // the buffer; four such numbers fit in it with room to spare.
  char text[128];
  std::snprintf(text, sizeof text, "{{%g, %g}, {%g, %g}}", frame.x, frame.y, frame.width, frame.height);
  return text;
}

// Used when a window picked for sharing is not there or not on screen; the text below is for a
// window already being shared that a later start no longer finds.
std::string windowGoneText(std::uint32_t windowID) { return "找不到指定窗口 (windowID=" + std::to_string(windowID) + ")"; }
std::string windowClosedText(std::uint32_t windowID) {
  return "共享窗口已关闭 (windowID=" + std::to_string(windowID) + ")，已停止采集以保护隐私";
}

}  // namespace

// ---- Life ---------------------------------------------------------------------------------------------

ScreenCapturer::ScreenCapturer(Configuration configuration, platform::ScreenSource& source,
                               platform::SystemAudioSource& audioSource, const Clock& clock)
    : source_(source), audioSource_(&audioSource), clock_(clock), configuration_(configuration) {}

// A capturer made this way has no source of system sound, so `start` sets up the picture alone
// whatever `capturesAudio` says.
ScreenCapturer::ScreenCapturer(Configuration configuration, platform::ScreenSource& source, const Clock& clock)
    : source_(source), clock_(clock), configuration_(configuration) {}

// Queued work holds the capturer weakly and can no longer lock it here, so it ends by itself; what
// remains is the watcher and the streams. The streams are moved out under the lock and stopped
// after it is released.
ScreenCapturer::~ScreenCapturer() {
  std::shared_ptr<platform::ScreenStream> stream;
  std::shared_ptr<platform::AudioStream> audioStream;
  {
    std::lock_guard lock(mutex_);
    ++generation_;
    watchTask_.cancel();
    stream = std::move(stream_);
    audioStream = std::move(audioStream_);
  }
  stopStreams(stream, audioStream);
}

// Takes the streams as arguments rather than reading the fields, so callers can stop them without
// holding `mutex_`. Either may be null.
void ScreenCapturer::stopStreams(const std::shared_ptr<platform::ScreenStream>& stream,
                                 const std::shared_ptr<platform::AudioStream>& audioStream) {
  if (stream) stream->stop();
  if (audioStream) audioStream->stop();
}

bool ScreenCapturer::hasPermission() { return source_.hasAccess(); }

// The X desktop has no permission prompt: access is whether the screen can be read.
bool ScreenCapturer::requestPermission() { return source_.hasAccess(); }

// Runs the display and window queries once ahead of time and throws the answers away. They go to
// the background queue, so the caller does not wait; without access to the screen nothing is
// queued.
void ScreenCapturer::warmUp() {
  if (!source_.hasAccess()) return;
  backgroundQueue_.async([weak = weak_from_this()] {
    auto self = weak.lock();
    if (!self) return;
    try {
      (void)self->source_.displays();
      (void)self->source_.windows();
    } catch (const std::exception&) {
      // Only warming up: the real start reports failures.
    }
  });
}

// ---- Scales and names ---------------------------------------------------------------------------------

void ScreenCapturer::setKnownPixelScale(std::optional<double> scale, std::uint32_t displayID) {
  std::lock_guard lock(knownScalesMutex());
  // An empty `scale` forgets the display, after which `pixelScale` works from what the display
  // itself reports.
  if (scale) {
    knownScales()[displayID] = *scale;
  } else {
    knownScales().erase(displayID);
  }
}

std::optional<double> ScreenCapturer::knownPixelScale(std::uint32_t displayID) {
  std::lock_guard lock(knownScalesMutex());
  const auto found = knownScales().find(displayID);
  if (found == knownScales().end()) return std::nullopt;
  return found->second;
}

// Falls back in steps: the display's own backing scale, then the main display's, then 1. An id
// that is not in the list therefore still gets a usable scale.
double ScreenCapturer::scaleFactor(std::uint32_t displayID, const std::vector<ScreenDisplay>& displays) const {
  if (const auto* display = findDisplay(displays, displayID); display && display->backingScale) {
    return *display->backingScale;
  }
  if (const auto* main = mainDisplay(displays); main && main->backingScale) return *main->backingScale;
  return 1;
}

// Differs from `scaleFactor` in putting two sources first: a scale made known for this display,
// then that of its current mode. This one decides how many pixels are captured; `scaleFactor` is
// what the display descriptions carry.
double ScreenCapturer::pixelScale(std::uint32_t displayID, const std::vector<ScreenDisplay>& displays) const {
  {
    std::lock_guard lock(knownScalesMutex());
    if (auto it = knownScales().find(displayID); it != knownScales().end()) return it->second;
  }
  // A mode's scale is believed only for a display with a width, and is kept within 1 to 3: a mode
  // reporting 4 counts as 3.
  if (const auto* display = findDisplay(displays, displayID);
      display && display->modePixelScale && display->width >= 1) {
    return std::clamp(*display->modePixelScale, kMinPixelScale, kMaxPixelScale);
  }
  return scaleFactor(displayID, displays);
}

// For callers that have a sensible answer without displays. `start` and `refreshDisplays` query
// the source directly instead, since there a failure has to be reported.
std::vector<ScreenDisplay> ScreenCapturer::displaysOrNone() {
  try {
    return source_.displays();
  } catch (const std::exception&) {
    return {};  // read as: no display is connected
  }
}

// Asks the source for the displays on every call. Code that already has the list should use the
// overload that takes it, as `start` does, so that its answers rest on one list.
double ScreenCapturer::pixelScale(std::uint32_t displayID) { return pixelScale(displayID, displaysOrNone()); }

double ScreenCapturer::scaleFactor(std::uint32_t displayID) { return scaleFactor(displayID, displaysOrNone()); }

// The virtual display's name comes before the one the system reports. "Main Display" is used just
// for a main display without a name, and other nameless ones are told apart by their id.
std::string ScreenCapturer::displayName(std::uint32_t displayID, const std::vector<ScreenDisplay>& displays,
                                        std::optional<std::uint32_t> virtualID) const {
  if (virtualID && *virtualID == displayID) return kVirtualDisplayName;
  if (const auto* display = findDisplay(displays, displayID); display && display->name) return *display->name;
  if (const auto* main = mainDisplay(displays); main && main->id == displayID) return kMainDisplayName;
  return "Display " + std::to_string(displayID);
}

// Takes no lock itself. Callers hold `mutex_`, because they pass in `virtualDisplayID_` and store
// the result in `availableDisplays_`.
std::vector<DisplayInfo> ScreenCapturer::buildDescriptors(const std::vector<ScreenDisplay>& displays,
                                                          std::optional<std::uint32_t> virtualID) const {
  std::vector<DisplayInfo> descriptors;
  descriptors.reserve(displays.size());
  for (const auto& display : displays) {
    DisplayInfo info;
    info.displayID = display.id;
    info.name = displayName(display.id, displays, virtualID);
    info.width = display.width;
    info.height = display.height;
    info.scaleFactor = scaleFactor(display.id, displays);
    info.originX = display.originX;
    info.originY = display.originY;
    info.isMain = display.isMain;
    info.isVirtual = virtualID.has_value() && *virtualID == display.id;
    descriptors.push_back(std::move(info));
  }
  return descriptors;
}

// ---- Start and stop -----------------------------------------------------------------------------------

std::vector<std::uint32_t> ScreenCapturer::maskedWindows(const std::vector<ScreenWindow>& windows) const {
  std::vector<std::uint32_t> masked;
  for (const auto& window : windows) {
    if (excludedWindowIDs_.count(window.id) != 0 ||
        (configuration_.excludesRemoteClientWindows && isClientProgramWindow(window))) {
      masked.push_back(window.id);
    }
  }
  return masked;
}

// Restarts with the stored configuration unchanged, including the shared window when one is set.
void ScreenCapturer::start() { start(StartArguments{}); }

void ScreenCapturer::start(const StartArguments& arguments) {
  // A display that is not there is refused before anything changes: the running stream goes on, and
  // nothing of the request is kept for the next start.
  if (arguments.displayID && source_.hasAccess()) {
    std::vector<ScreenDisplay> displays;
    try {
      displays = source_.displays();
    } catch (const std::exception&) {
      displays.clear();  // the start below reports the failed query
    }
    // An empty list is not judged here. The queries further down then decide whether to report a
    // failed query or that there are no displays.
    if (!displays.empty()) {
      std::lock_guard lock(mutex_);
      availableDisplays_ = buildDescriptors(displays, virtualDisplayID_);
      if (!findDisplay(displays, *arguments.displayID)) throw ScreenCapturerError::displayNotFound(*arguments.displayID);
    }
  }
  bool running = false;
  {
    std::lock_guard lock(mutex_);
    auto& config = configuration_;
    // Sizes and rates below 1 are ignored and the stored value stays. A rate of 5 becomes 15 and
    // one of 200 becomes 120. What is stored here is kept for later starts too.
    if (arguments.maxWidth && *arguments.maxWidth >= 1) config.maxWidth = *arguments.maxWidth;
    if (arguments.maxHeight && *arguments.maxHeight >= 1) config.maxHeight = *arguments.maxHeight;
    if (arguments.frameRate && *arguments.frameRate >= 1) {
      config.frameRate = std::clamp(*arguments.frameRate, kStartMinFrameRate, kMaxFrameRate);
    }
    if (arguments.colorMode) config.colorMode = *arguments.colorMode;
    if (arguments.dynamicRange) config.dynamicRange = *arguments.dynamicRange;
    if (arguments.showsCursor) config.showsCursor = *arguments.showsCursor;
    if (arguments.capturesAudio) config.capturesAudio = *arguments.capturesAudio;
    running = stream_ != nullptr;
  }
  // `stop` takes `mutex_` itself, so it is called after the block above has released it. From here
  // on the old stream is gone: any error thrown below leaves capture stopped.
  if (running) stop();

  if (!source_.hasAccess()) throw ScreenCapturerError::permissionDenied();

  // In single-window mode every start looks the window up again; a window that closed is never replaced by
  // the display, so capture stays stopped.
  std::optional<ScreenWindow> sharedWindow;
  // The shared-window fields survive `stop`, which is how a restart finds the window again. A
  // failed lookup is treated like a closed window.
  if (const auto sharedID = activeSharedWindowID()) {
    try {
      sharedWindow = source_.window(*sharedID);
    } catch (const std::exception&) {
      sharedWindow.reset();
    }
    if (!sharedWindow) throw ScreenCapturerError::streamFailure(windowClosedText(*sharedID));
  }

  // Both lists are fetched before the lock is taken, so a slow desktop does not hold up other
  // threads that need `mutex_`.
  ContentSnapshot content;
  try {
    content.displays = source_.displays();
    content.windows = source_.windows();
  } catch (const std::exception& error) {
    throw ScreenCapturerError::streamFailure(std::string("listing the displays and windows failed: ") + error.what());
  }
  if (content.displays.empty()) throw ScreenCapturerError::noDisplays();

  // Held until the generation is taken, so that the choice of display, the size and the spec rest
  // on one state of the configuration. An exception thrown meanwhile releases it.
  std::unique_lock lock(mutex_);
  availableDisplays_ = buildDescriptors(content.displays, virtualDisplayID_);
  const ScreenDisplay* picked = nullptr;
  if (arguments.displayID) {
    picked = findDisplay(content.displays, *arguments.displayID);
    if (!picked) throw ScreenCapturerError::displayNotFound(*arguments.displayID);
    configuration_.displayID = arguments.displayID;
  } else if (configuration_.displayID) {
    // The display an earlier start chose may have gone since (unplugged, a virtual display removed):
    // the main display takes its place rather than every later start failing.
    picked = findDisplay(content.displays, *configuration_.displayID);
    if (!picked) configuration_.displayID.reset();
  }
  if (!picked) {
    // Nothing chosen, or the earlier choice is gone: the main display is taken, or the first in
    // the list when none is marked as main. The list is known not to be empty at this point.
    picked = mainDisplay(content.displays);
    if (!picked) picked = &content.displays.front();
  }
  const ScreenDisplay display = *picked;
  const double scale = pixelScale(display.id, content.displays);
  const CaptureSize size =
      sharedWindow ? windowCaptureSize(frameOf(*sharedWindow), configuration_.maxWidth, configuration_.maxHeight)
                   : displayCaptureSize(display.width, display.height, scale, configuration_.maxWidth,
                                        configuration_.maxHeight);
  // The full size of this capture. `updateResolution` scales from it rather than from the current
  // size, so repeated changes do not add up.
  baseCaptureSize_ = size;

  CaptureSpec spec = baseSpecLocked(size);
  spec.displayID = display.id;
  // A window capture shows that window alone and needs no mask; a display capture has to leave out
  // the client program's windows and the excluded ones.
  if (sharedWindow) {
    spec.windowID = sharedWindow->id;
    activeSharedWindowFrame_ = frameOf(*sharedWindow);
    activeSharedWindowPID_ = sharedWindow->pid;
  } else {
    spec.maskedWindowIDs = maskedWindows(content.windows);
  }

  // Remembers which client windows the mask already covers, so the watcher can tell new ones from
  // those handled here.
  clientWindowIDsInFilter_.clear();
  if (configuration_.excludesRemoteClientWindows && !sharedWindow) {
    for (const auto& window : content.windows) {
      if (isClientProgramWindow(window)) clientWindowIDsInFilter_.insert(window.id);
    }
  }
  const auto maskedCount = spec.maskedWindowIDs.size();
  // Marks this start as the latest. A `stop` or another `start` raises the number again, which is
  // how the check after the unlocked part notices that it was overtaken.
  const std::uint64_t generation = ++generation_;
  const bool capturesAudio = configuration_.capturesAudio && audioSource_ != nullptr;
  lock.unlock();
  if (maskedCount > 0) logInfo("excluding " + std::to_string(maskedCount) + " local/privacy window(s) from capture");

  std::shared_ptr<platform::ScreenStream> stream;
  try {
    // The callbacks hold the capturer weakly so that a stream does not keep its owner alive. This
    // requires the capturer to be owned by a `std::shared_ptr`: otherwise the lock fails and
    // samples are dropped silently.
    std::weak_ptr<ScreenCapturer> weak = weak_from_this();
    stream = source_.start(
        spec, queue_,
        [weak](platform::ScreenSample sample) {
          if (auto self = weak.lock()) self->handleSample(std::move(sample));
        },
        [weak](std::string reason) {
          if (auto self = weak.lock()) self->handleStopped(reason);
        });
  } catch (const std::exception& error) {
    throw ScreenCapturerError::streamFailure(std::string("startCapture failed: ") + error.what());
  }

  // The audio output exists only for a stream started with audio on; turning audio on later adds none.
  // Sound that cannot be had (no sound server, say) costs the stream its sound, not its picture.
  std::shared_ptr<platform::AudioStream> audioStream;
  std::optional<std::string> audioFailure;
  if (capturesAudio) {
    // The sound stream delivers to its own queue, and its callback carries the generation, so
    // `handleAudioBuffer` can refuse buffers of a stream that was replaced.
    platform::AudioCaptureSpec audioSpec;
    audioSpec.sampleRate = kAudioSampleRate;
    audioSpec.channels = kAudioChannelCount;
    audioSpec.excludesCurrentProcessAudio = true;
    try {
      std::weak_ptr<ScreenCapturer> weak = weak_from_this();
      audioStream = audioSource_->start(
          audioSpec, audioQueue_,
          [weak, generation](platform::AudioSampleBuffer buffer) {
            if (auto self = weak.lock()) self->handleAudioBuffer(generation, buffer);
          },
          [weak](std::string reason) {
            if (weak.lock()) logError("system audio capture stopped: " + reason);
          });
    } catch (const std::exception& error) {
      // The text is published with the stream and can be read through `audioFailure()`; the start
      // itself still succeeds.
      audioFailure = error.what();
    }
  }

  lock.lock();
  if (generation != generation_) {
    // A stop came in while the stream was starting: it wins.
    lock.unlock();
    // The two new streams were never stored, so no `stop` could have reached them and they must be
    // ended here. The call returns without an exception, although nothing of this start is
    // running.
    stopStreams(stream, audioStream);
    return;
  }
  // Everything that describes the running stream is set in one locked step, so a live change
  // cannot meet a stream without its spec.
  stream_ = stream;
  audioStream_ = audioStream;
  audioFailure_ = audioFailure;
  streamSpec_ = spec;
  activeDisplay_ = display;
  StreamInfo info;
  info.displayID = display.id;
  info.displayName = sharedWindow ? kSharedWindowNamePrefix + windowLabel(*sharedWindow)
                                   : displayName(display.id, content.displays, virtualDisplayID_);
  info.width = spec.width;
  info.height = spec.height;
  info.scaleFactor = scale;
  info.frameRate = configuration_.frameRate;
  info.colorMode = configuration_.colorMode;
  info.dynamicRange = configuration_.dynamicRange;
  streamInfo_ = info;
  const Configuration config = configuration_;
  lock.unlock();

  logInfo("capturing display " + std::to_string(display.id) + " at " + std::to_string(size.width) + "x" +
            std::to_string(size.height) + " @" + std::to_string(config.frameRate) + "fps mode=" +
            std::string(toString(config.colorMode)) + " range=" + std::string(toString(config.dynamicRange)) +
            " cursor=" + boolText(config.showsCursor) + " audio=" + boolText(config.capturesAudio && !audioFailure));

  // Begun after the lock is released, because the watcher takes it. The generation goes along so
  // that a stop in between keeps the polling from starting.
  if (config.excludesRemoteClientWindows && !sharedWindow) startClientWindowWatcher(generation);
}

// Holds what display and window captures have in common; the caller adds the display, window or
// mask. Call it with `mutex_` held, as it reads the configuration.
CaptureSpec ScreenCapturer::baseSpecLocked(CaptureSize size) const {
  CaptureSpec spec;
  spec.width = static_cast<int>(size.width);
  spec.height = static_cast<int>(size.height);
  spec.frameRate = static_cast<int>(std::max<std::int64_t>(configuration_.frameRate, 1));
  spec.queueDepth = captureQueueDepth(configuration_.frameRate);
  spec.format = capturePixelFormat(configuration_.colorMode, configuration_.dynamicRange);
  spec.showsCursor = configuration_.showsCursor;
  return spec;
}

// May be called when nothing runs. The shared window and the chosen display stay stored, so the
// next `start` returns to them.
void ScreenCapturer::stop() {
  std::shared_ptr<platform::ScreenStream> stream;
  std::shared_ptr<platform::AudioStream> audioStream;
  {
    std::lock_guard lock(mutex_);
    // Raised before the check for a stream: a `start` still bringing its stream up has not stored
    // it yet, and learns only from this number that it has to give up.
    ++generation_;
    watchTask_.cancel();
    watchTask_ = {};
    clientWindowIDsInFilter_.clear();
    if (!stream_) return;
    stream = std::move(stream_);
    stream_.reset();
    audioStream = std::move(audioStream_);
    audioStream_.reset();
    audioFailure_.reset();
    streamSpec_.reset();
    activeDisplay_.reset();
  }
  // Done without the lock, so that a callback waiting for `mutex_`, such as `handleAudioBuffer`,
  // can finish while its stream is being stopped.
  stopStreams(stream, audioStream);
  logInfo("capture stopped");
}

// An empty block run with `sync` returns once the work queued ahead of it is done, so the order of
// the queues in the loop matters.
void ScreenCapturer::finishPendingWork() {
  // Window queries may hand a change on to the capture queue, so that one is waited for after them.
  for (DispatchQueue* queue : {&backgroundQueue_, &queue_, &audioQueue_}) queue->sync([] {});
}

// Tells the size a display capture would have, by the same rules as `start` but without starting
// or storing anything. Missing limits, or limits below 1, come from the configuration. A shared
// window is not considered.
CaptureSize ScreenCapturer::predictedDisplayCaptureSize(std::optional<std::uint32_t> displayID,
                                                        std::optional<std::int64_t> maxWidth,
                                                        std::optional<std::int64_t> maxHeight) {
  const std::vector<ScreenDisplay> displays = displaysOrNone();  // a failed query: the limits as given
  Configuration config = configuration();
  const std::int64_t width = maxWidth && *maxWidth >= 1 ? *maxWidth : config.maxWidth;
  const std::int64_t height = maxHeight && *maxHeight >= 1 ? *maxHeight : config.maxHeight;
  std::optional<std::uint32_t> id = displayID ? displayID : config.displayID;
  if (!id) {
    if (const auto* main = mainDisplay(displays)) id = main->id;
  }
  const ScreenDisplay* display = id ? findDisplay(displays, *id) : nullptr;
  // A size of 0x0 makes `displayCaptureSize` return the limits, which is the best guess for a
  // display that cannot be found.
  if (!display) return displayCaptureSize(0, 0, 1, width, height);
  return displayCaptureSize(display->width, display->height, pixelScale(display->id, displays), width, height);
}

std::vector<DisplayInfo> ScreenCapturer::refreshDisplays() {
  if (!source_.hasAccess()) throw ScreenCapturerError::permissionDenied();
  // A failed query is passed on to the caller, and the stored list then stays as it was.
  const auto displays = source_.displays();
  std::lock_guard lock(mutex_);
  availableDisplays_ = buildDescriptors(displays, virtualDisplayID_);
  return availableDisplays_;
}

// Goes through `start`, so an unknown display is refused while the old stream runs on. As long as
// a window is shared the restart shows that window again, and the display is kept as the choice
// for later.
StreamInfo ScreenCapturer::switchDisplay(std::uint32_t displayID) {
  start({.displayID = displayID});
  auto info = streamInfo();
  if (!info) throw ScreenCapturerError::displayNotFound(displayID);
  return *info;
}

// ---- Single-window sharing ---------------------------------------------------------------------------

std::vector<ShareableWindowInfo> ScreenCapturer::listShareableWindows() {
  if (!source_.hasAccess()) throw ScreenCapturerError::permissionDenied();
  return shareableWindows(source_.windows());
}

// With an id it shares that window, without one it goes back to the display. Access is checked
// before the fields are cleared, so a refused request changes nothing.
std::pair<StreamInfo, std::optional<WindowFrame>> ScreenCapturer::selectShareWindow(std::optional<std::uint32_t> windowID) {
  if (windowID) return switchToWindow(*windowID);
  if (!source_.hasAccess()) throw ScreenCapturerError::permissionDenied();
  {
    std::lock_guard lock(mutex_);
    // Must be cleared before `start`, which looks at this id to decide between a window and a
    // display.
    activeSharedWindowID_.reset();
    activeSharedWindowFrame_.reset();
    activeSharedWindowPID_.reset();
  }
  start();  // on the display chosen before
  auto info = streamInfo();
  if (!info) throw ScreenCapturerError::noDisplays();
  return {*info, std::nullopt};
}

std::pair<StreamInfo, std::optional<WindowFrame>> ScreenCapturer::switchToWindow(std::uint32_t windowID) {
  if (!source_.hasAccess()) throw ScreenCapturerError::permissionDenied();
  std::optional<ScreenWindow> window;
  for (auto& candidate : source_.windows()) {  // a failed query is passed on
    // A window that exists but is not on screen is refused like a missing one.
    if (candidate.id == windowID && candidate.isOnScreen) window = std::move(candidate);
  }
  if (!window) throw ScreenCapturerError::streamFailure(windowGoneText(windowID));
  const WindowFrame frame = frameOf(*window);
  // Needed only to name a display in the stream description when none is active, so a failed query
  // does not stop the switch.
  const std::vector<ScreenDisplay> displays = displaysOrNone();

  std::unique_lock lock(mutex_);
  const CaptureSize size = windowCaptureSize(frame, configuration_.maxWidth, configuration_.maxHeight);
  const bool running = stream_ != nullptr && streamSpec_.has_value();
  // A running stream keeps its format, rate, queue depth and audio; a new one is built as `start` builds
  // its streams, so its pixels always match the stream description the encoder is made from.
  CaptureSpec spec = running ? *streamSpec_ : baseSpecLocked(size);
  spec.width = static_cast<int>(size.width);
  spec.height = static_cast<int>(size.height);
  spec.windowID = windowID;
  spec.maskedWindowIDs.clear();
  // Remembered so that, once the new stream is up, it can be seen whether the one it should
  // replace is still the current one.
  const std::shared_ptr<platform::ScreenStream> previous = running ? stream_ : nullptr;
  lock.unlock();

  // The window's own stream comes up first: when it cannot, the stream and the fields stay as they were.
  std::weak_ptr<ScreenCapturer> weak = weak_from_this();
  auto stream = source_.start(
      spec, queue_,
      [weak](platform::ScreenSample sample) {
        if (auto self = weak.lock()) self->handleSample(std::move(sample));
      },
      [weak](std::string reason) {
        if (auto self = weak.lock()) self->handleStopped(reason);
      });

  lock.lock();
  if (running) {
    // Compares the streams rather than the generation, because another `switchToWindow` replaces a
    // running stream without raising the number. The new stream is not stored yet, so it is
    // stopped here.
    if (stream_ != previous) {  // stopped or restarted meanwhile: that wins
      lock.unlock();
      stream->stop();
      throw ScreenCapturerError::streamFailure("capture changed while switching to window " + std::to_string(windowID));
    }
  } else {
    // Overtakes a `start` that is still in progress. A switch of a running stream leaves the
    // number alone, since the sound goes on and its buffers carry the number they were started
    // with.
    ++generation_;
  }
  // One window needs no mask, so the watcher for client windows has nothing left to do.
  watchTask_.cancel();
  watchTask_ = {};
  clientWindowIDsInFilter_.clear();
  stream_ = stream;
  streamSpec_ = spec;
  activeSharedWindowID_ = windowID;
  activeSharedWindowFrame_ = frame;
  activeSharedWindowPID_ = window->pid;
  baseCaptureSize_ = size;
  StreamInfo info;
  if (activeDisplay_) {
    info.displayID = activeDisplay_->id;
  } else if (const auto* main = mainDisplay(displays)) {
    info.displayID = main->id;
  }
  info.displayName = kSharedWindowNamePrefix + windowLabel(*window);
  info.width = size.width;
  info.height = size.height;
  info.scaleFactor = kSharedWindowScaleFactor;
  info.frameRate = configuration_.frameRate;
  info.colorMode = configuration_.colorMode;
  info.dynamicRange = configuration_.dynamicRange;
  streamInfo_ = info;
  lock.unlock();
  // The old stream ends after the new one has taken its place, and outside the lock.
  if (previous) previous->stop();

  logInfo("single-window privacy sharing active: windowID=" + std::to_string(windowID) + " frame=" + rectText(frame));
  return {info, frame};
}

// Changes the size of the running window stream and waits for its answer. The update runs on the
// capture queue, so this must not be called from there: it would wait for work that it holds up
// itself.
StreamInfo ScreenCapturer::resizeSharedWindowCapture(const WindowFrame& frame) {
  // Shared with the completion, because an answer can arrive after the wait below has given up.
  // The copy held here also keeps the promise alive, so a dropped change shows as a timeout
  // instead of a broken promise.
  auto done = std::make_shared<std::promise<std::optional<std::string>>>();
  auto result = done->get_future();
  CaptureSize size;
  {
    std::lock_guard lock(mutex_);
    if (!activeSharedWindowID_ || !stream_ || !streamSpec_ || !streamInfo_) {
      throw ScreenCapturerError::streamFailure("no active shared-window capture");
    }
    size = windowCaptureSize(frame, configuration_.maxWidth, configuration_.maxHeight);
    streamSpec_->width = static_cast<int>(size.width);
    streamSpec_->height = static_cast<int>(size.height);
    // Handed on under the lock, but waited for without it: the queued block needs `mutex_` to
    // check the generation.
    applyLocked(*streamSpec_, [done](std::optional<std::string> error) { done->set_value(std::move(error)); });
  }
  // A stream stopped meanwhile drops the change without an answer: that counts as a failure too.
  if (result.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    throw ScreenCapturerError::streamFailure("no active shared-window capture");
  }
  if (auto error = result.get()) throw ScreenCapturerError::streamFailure(*error);
  StreamInfo info;
  {
    std::lock_guard lock(mutex_);
    // The frame and the base size are recorded after the stream has accepted the change, so on
    // failure they still describe the earlier size.
    activeSharedWindowFrame_ = frame;
    baseCaptureSize_ = size;
    if (!streamInfo_) throw ScreenCapturerError::streamFailure("no active shared-window capture");
    streamInfo_->width = size.width;
    streamInfo_->height = size.height;
    info = *streamInfo_;
  }
  logInfo("shared window resized -> capture " + std::to_string(size.width) + "x" + std::to_string(size.height));
  return info;
}

// Supplies the `current` value for `classifySharedWindowChange`, where an empty snapshot means
// closed. A window that exists but is hidden still gives a snapshot, with `isOnScreen` false.
std::optional<SharedWindowSnapshot> ScreenCapturer::sharedWindowSnapshot(std::uint32_t windowID) {
  std::optional<ScreenWindow> window;
  try {
    window = source_.window(windowID);
  } catch (const std::exception&) {
    return std::nullopt;  // the desktop cannot be asked: as good as gone, which keeps input suspended
  }
  if (!window) return std::nullopt;
  return SharedWindowSnapshot{frameOf(*window), window->isOnScreen};
}

void ScreenCapturer::clearSharedWindow() { setActiveSharedWindow(std::nullopt, std::nullopt, std::nullopt); }

// Ignored when no window is shared, so a late report cannot bring back a frame after
// `clearSharedWindow`.
void ScreenCapturer::noteSharedWindowFrame(const WindowFrame& frame) {
  std::lock_guard lock(mutex_);
  if (activeSharedWindowID_) activeSharedWindowFrame_ = frame;
}

// Changes the record alone and leaves the running stream as it is; the next `start` acts on it.
// The three fields are set under one lock so that they belong to the same window.
void ScreenCapturer::setActiveSharedWindow(std::optional<std::uint32_t> windowID, std::optional<WindowFrame> frame,
                                           std::optional<std::int32_t> pid) {
  std::lock_guard lock(mutex_);
  activeSharedWindowID_ = windowID;
  activeSharedWindowFrame_ = frame;
  activeSharedWindowPID_ = pid;
}

void ScreenCapturer::setActiveSharedWindowFrame(std::optional<WindowFrame> frame) {
  std::lock_guard lock(mutex_);
  activeSharedWindowFrame_ = frame;
}

std::optional<std::uint32_t> ScreenCapturer::activeSharedWindowID() const {
  std::lock_guard lock(mutex_);
  return activeSharedWindowID_;
}
std::optional<WindowFrame> ScreenCapturer::activeSharedWindowFrame() const {
  std::lock_guard lock(mutex_);
  return activeSharedWindowFrame_;
}
std::optional<std::int32_t> ScreenCapturer::activeSharedWindowPID() const {
  std::lock_guard lock(mutex_);
  return activeSharedWindowPID_;
}

// ---- Frames -------------------------------------------------------------------------------------------

void ScreenCapturer::handleSample(platform::ScreenSample sample) {
  // Only complete frames with a picture go on; idle and other states are dropped without a word.
  if (sample.status != platform::FrameStatus::complete || !sample.buffer || sample.buffer->empty()) return;
  // The time of arrival by the capturer's clock serves as both the capture and the presentation
  // time of the frame.
  const std::uint64_t now = clock_.nowMicros();
  // The callback is read without a lock on the capture queue, so it should be in place before
  // capture starts. Without one the frame is dropped.
  if (!onFrame) return;
  CapturedFrame frame;
  frame.width = sample.buffer->width;
  frame.height = sample.buffer->height;
  frame.pixelBuffer = std::move(*sample.buffer);
  frame.presentationTimeMicros = now;
  frame.capturedAtMicros = now;
  onFrame(frame);
}

// Checks the configured flag as well as the generation, so switching sound off takes effect at
// once for buffers already queued. The callback runs after the lock is released and may therefore
// use the capturer's reading methods.
void ScreenCapturer::handleAudioBuffer(std::uint64_t generation, const platform::AudioSampleBuffer& buffer) {
  {
    std::lock_guard lock(mutex_);
    // A buffer still queued from a stream that was stopped meanwhile belongs to no capture any more.
    if (!configuration_.capturesAudio || generation != generation_) return;
  }
  if (onAudioSampleBuffer) onAudioSampleBuffer(buffer);
}

// Reports a stream that ended by itself. The stored stream and spec are left in place; clearing
// them is the work of `stop`.
void ScreenCapturer::handleStopped(const std::string& reason) {
  logError("capture stream stopped: " + reason);
  if (onStreamStopped) onStreamStopped(reason);
}

// ---- Live changes -------------------------------------------------------------------------------------

void ScreenCapturer::requestFrame() {
  std::shared_ptr<platform::ScreenStream> stream;
  {
    std::lock_guard lock(mutex_);
    // The copy keeps the stream alive for the call below even if a `stop` lets go of it at that
    // moment.
    stream = stream_;
  }
  if (stream) stream->requestFrame();
}

// Must be called with `mutex_` held. The stream and its generation are captured now, so a change
// cannot end up at a later stream. When the generation has moved on, `completion` is not called at
// all, so nobody may rely on an answer.
void ScreenCapturer::applyLocked(const CaptureSpec& spec, std::function<void(std::optional<std::string>)> completion) {
  // Changes come from several threads (the agent's, the window queries on the background queue). Each one
  // edits `streamSpec_` and is handed on under the lock, through the one capture queue, so the stream sees
  // them in the order they were made and ends on the settings `streamSpec_` holds.
  queue_.async([weak = weak_from_this(), stream = stream_, generation = generation_, spec,
                completion = std::move(completion)]() mutable {
    auto self = weak.lock();
    if (!self) return;
    {
      std::lock_guard lock(self->mutex_);
      // The lock ends with this block, before the update, because completions such as the
      // watcher's take `mutex_` themselves.
      if (generation != self->generation_) return;  // that stream was stopped meanwhile
    }
    // Held across the update: the stream hands its answer to our queues, which go with us.
    stream->update(spec, std::move(completion));
  });
}

// Adds the usual treatment of the answer to `applyLocked`: an error is logged behind the `failure`
// text, a success runs `onSuccess` if given. It needs `mutex_` held for the same reason.
void ScreenCapturer::apply(const CaptureSpec& spec, std::string failure, std::function<void()> onSuccess) {
  std::weak_ptr<ScreenCapturer> weak = weak_from_this();
  applyLocked(spec, [weak, failure = std::move(failure), onSuccess = std::move(onSuccess)](
                        std::optional<std::string> error) {
    auto self = weak.lock();
    if (!self) return;
    if (error) {
      logError(failure + *error);
    } else if (onSuccess) {
      onSuccess();
    }
  });
}

// `store` writes the setting and tells whether it changed; an unchanged one goes no further.
// Without a stream the value is simply kept for the next start, otherwise `edit` brings the live
// spec in line and the whole spec is sent.
void ScreenCapturer::changeLive(const std::function<bool(Configuration&)>& store,
                                const std::function<void(CaptureSpec&)>& edit, std::string failure) {
  std::lock_guard lock(mutex_);
  if (!store(configuration_)) return;
  if (!stream_ || !streamSpec_) return;
  edit(*streamSpec_);
  apply(*streamSpec_, std::move(failure));
}

void ScreenCapturer::updateFrameRate(std::int64_t frameRate) {
  // A request for 5 becomes 10 and one for 200 becomes 120. The comparison uses the limited value,
  // so asking for 200 and then 300 sends a single update.
  const std::int64_t fps = std::clamp(frameRate, kLiveMinFrameRate, kMaxFrameRate);
  changeLive(
      [fps](Configuration& config) { return std::exchange(config.frameRate, fps) != fps; },
      [fps](CaptureSpec& spec) { spec.frameRate = static_cast<int>(fps); },  // the queue depth stays as at start
      "updateConfiguration(fps) failed: ");
}

void ScreenCapturer::updateShowsCursor(bool showsCursor) {
  changeLive([showsCursor](Configuration& config) { return std::exchange(config.showsCursor, showsCursor) != showsCursor; },
             [showsCursor](CaptureSpec& spec) { spec.showsCursor = showsCursor; },
             "updateConfiguration(showsCursor) failed: ");
}

void ScreenCapturer::updateAudioCapture(bool capturesAudio) {
  // Always stored, and applied even when unchanged. Only a stream started with audio has an audio output to
  // pause or resume: turning audio on for one started without it gives no audio until the next start.
  std::shared_ptr<platform::AudioStream> audioStream;
  {
    std::lock_guard lock(mutex_);
    configuration_.capturesAudio = capturesAudio;
    if (!stream_) return;
    audioStream = audioStream_;
  }
  if (!audioStream) return;
  // Called outside the lock. If it fails the flag stays stored, and `handleAudioBuffer` goes by
  // that flag in any case.
  audioStream->setCapturing(capturesAudio, [weak = weak_from_this()](std::optional<std::string> error) {
    if (error && weak.lock()) logError("updateConfiguration(audio) failed: " + *error);
  });
}

// Returns the new size, or nothing when there is no stream or the size would not change. The value
// comes back before the stream has answered; a refusal appears in the log alone.
std::optional<CaptureSize> ScreenCapturer::updateResolution(double scale) {
  std::lock_guard lock(mutex_);
  if (!stream_ || !streamSpec_ || baseCaptureSize_.width == 0 || baseCaptureSize_.height == 0) return std::nullopt;
  // Relative to the size at the start: with a base of 1920x1080, a scale of 0.75 gives 1440x810
  // and a later 1 returns to 1920x1080.
  const CaptureSize size = scaledCaptureSize(scale, baseCaptureSize_);
  if (size.width == streamSpec_->width && size.height == streamSpec_->height) return std::nullopt;
  streamSpec_->width = static_cast<int>(size.width);
  streamSpec_->height = static_cast<int>(size.height);
  if (streamInfo_) {
    streamInfo_->width = size.width;
    streamInfo_->height = size.height;
  }
  apply(*streamSpec_, "updateConfiguration(resolution) failed: ", [size] {
    logInfo("BWE scaled capture resolution to " + std::to_string(size.width) + "x" + std::to_string(size.height));
  });
  return size;
}

// The set is stored at once, while the window list it has to be matched with is fetched on the
// background queue, so the caller does not wait for the desktop.
void ScreenCapturer::updateExcludedWindowIDs(std::set<std::uint32_t> windowIDs) {
  std::uint64_t generation = 0;
  {
    std::lock_guard lock(mutex_);
    excludedWindowIDs_ = std::move(windowIDs);
    if (!stream_ || !activeDisplay_ || activeSharedWindowID_) return;  // a shared window shows nothing else
    generation = generation_;
  }
  backgroundQueue_.async([weak = weak_from_this(), generation] {
    auto self = weak.lock();
    if (!self) return;
    std::vector<ScreenWindow> windows;
    try {
      windows = self->source_.windows();
    } catch (const std::exception&) {
      return;  // dropped silently; the next update tries again
    }
    std::lock_guard lock(self->mutex_);
    // The query ran without the lock, so the stream may have gone meanwhile. The mask is worked
    // out from the set stored now, so of several quick updates the newest counts.
    if (generation != self->generation_ || !self->stream_ || !self->streamSpec_) return;
    self->streamSpec_->maskedWindowIDs = self->maskedWindows(windows);
    self->applyLocked(*self->streamSpec_, [](std::optional<std::string>) {});
  });
}

// Stores the set without touching a running stream, unlike `updateExcludedWindowIDs`; it is used
// the next time a mask is built.
void ScreenCapturer::setExcludedWindowIDs(std::set<std::uint32_t> windowIDs) {
  std::lock_guard lock(mutex_);
  excludedWindowIDs_ = std::move(windowIDs);
}

// Takes effect when names and descriptions are next built, for example by `refreshDisplays` or
// `start`.
void ScreenCapturer::setVirtualDisplayID(std::optional<std::uint32_t> displayID) {
  std::lock_guard lock(mutex_);
  virtualDisplayID_ = displayID;
}

// ---- Client-window watcher ----------------------------------------------------------------------------

void ScreenCapturer::startClientWindowWatcher(std::uint64_t generation) {
  std::lock_guard lock(mutex_);
  // `start` released the lock before calling this, so a `stop` may have come in between; polling
  // for its ended stream must not begin.
  if (generation != generation_) return;
  watchTask_.cancel();
  watchTask_ = backgroundQueue_.asyncAfter(kWatcherFastInterval, [weak = weak_from_this(), generation] {
    if (auto self = weak.lock()) self->pollClientWindows(generation, 0);
  });
}

// One step of the watcher: it looks for client windows and, when it finds none, plans the next
// step. The first poll that finds some ends the polling, whether or not the mask has to change.
// `poll` counts from 0 to 31.
void ScreenCapturer::pollClientWindows(std::uint64_t generation, int poll) {
  // Takes `mutex_` itself, so it must be called with the lock released, as both calls below do. It
  // checks the generation under that lock, so a stopped capture gets no new task.
  auto scheduleNext = [&] {
    const int next = poll + 1;
    if (next >= kWatcherFastPolls + kWatcherSlowPolls) return;
    const auto delay = next < kWatcherFastPolls ? kWatcherFastInterval : kWatcherSlowInterval;
    std::lock_guard lock(mutex_);
    if (generation != generation_) return;
    watchTask_ = backgroundQueue_.asyncAfter(delay, [weak = weak_from_this(), generation, next] {
      if (auto self = weak.lock()) self->pollClientWindows(generation, next);
    });
  };
  {
    std::lock_guard lock(mutex_);
    // Leaving without planning another poll ends the watcher, which is right here as there is no
    // display capture left to mask.
    if (generation != generation_ || !stream_ || activeSharedWindowID_) return;
  }
  std::vector<ScreenWindow> windows;
  try {
    windows = source_.windows();
  } catch (const std::exception&) {
    scheduleNext();  // a failed query counts as a poll that found nothing
    return;
  }
  std::set<std::uint32_t> clientIDs;
  for (const auto& window : windows) {
    if (isClientProgramWindow(window)) clientIDs.insert(window.id);
  }
  if (clientIDs.empty()) {
    scheduleNext();
    return;
  }
  std::lock_guard lock(mutex_);
  // Checked again because the window query ran without the lock and the stream may have been
  // stopped during it.
  if (generation != generation_ || !stream_ || !streamSpec_) return;
  // `std::includes` needs both ranges sorted, which `std::set` guarantees. If the mask holds {5,
  // 9} and {9} is found there is nothing to do; finding {9, 12} calls for a new mask.
  if (std::includes(clientWindowIDsInFilter_.begin(), clientWindowIDsInFilter_.end(), clientIDs.begin(),
                    clientIDs.end())) {
    return;
  }
  // The new filter goes into the stream's spec at once, so a live change made while it is applied keeps it.
  streamSpec_->maskedWindowIDs = maskedWindows(windows);
  applyLocked(*streamSpec_, [weak = weak_from_this(), generation, clientIDs](std::optional<std::string> error) {
    auto self = weak.lock();
    if (!self) return;
    if (error) logError("updateContentFilter(client windows) failed: " + *error);
    {
      std::lock_guard lock(self->mutex_);
      if (generation != self->generation_) return;
      self->clientWindowIDsInFilter_ = clientIDs;
    }
    logInfo("excluding " + std::to_string(clientIDs.size()) +
                    " Kelvarin client window(s) from capture (deferred)");
  });
}

// ---- Reading ------------------------------------------------------------------------------------------

ScreenCapturer::Configuration ScreenCapturer::configuration() const {
  // The reading methods return copies made under the lock, so a caller's value does not follow
  // later changes, and two calls in a row may see different states.
  std::lock_guard lock(mutex_);
  return configuration_;
}
std::optional<StreamInfo> ScreenCapturer::streamInfo() const {
  // `stop` does not clear this description, so whether something is running has to be asked
  // through `isCapturing()`.
  std::lock_guard lock(mutex_);
  return streamInfo_;
}
std::optional<std::string> ScreenCapturer::audioFailure() const {
  // Empty when sound was not asked for or came up properly, and cleared again by `stop`.
  std::lock_guard lock(mutex_);
  return audioFailure_;
}
std::vector<DisplayInfo> ScreenCapturer::availableDisplays() const {
  std::lock_guard lock(mutex_);
  return availableDisplays_;
}
CaptureSize ScreenCapturer::baseCaptureSize() const {
  // The size before `updateResolution` scales it; the size currently asked for is in
  // `streamSpec()`.
  std::lock_guard lock(mutex_);
  return baseCaptureSize_;
}
std::set<std::uint32_t> ScreenCapturer::excludedWindowIDs() const {
  std::lock_guard lock(mutex_);
  return excludedWindowIDs_;
}
std::set<std::uint32_t> ScreenCapturer::clientWindowIDsInFilter() const {
  std::lock_guard lock(mutex_);
  return clientWindowIDsInFilter_;
}
std::optional<CaptureSpec> ScreenCapturer::streamSpec() const {
  // Holds the settings last asked of the stream. An update may still be on its way through the
  // capture queue.
  std::lock_guard lock(mutex_);
  return streamSpec_;
}
bool ScreenCapturer::isCapturing() const {
  std::lock_guard lock(mutex_);
  return stream_ != nullptr;
}

}  // namespace kelvarin
