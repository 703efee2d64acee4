#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "KelvarinPlatform/Clock.h"
#include "KelvarinPlatform/DispatchQueue.h"
#include "KelvarinPlatform/DisplayInfo.h"
#include "KelvarinPlatform/InputSink.h"
#include "KelvarinPlatform/PixelBuffer.h"
#include "KelvarinPlatform/ScreenSource.h"
#include "KelvarinPlatform/SystemAudioSource.h"
#include "KelvarinProtocol/ShareableWindowInfo.h"
#include "KelvarinProtocol/StreamInfo.h"
#include "KelvarinProtocol/VideoColorMode.h"
#include "KelvarinProtocol/VideoDynamicRange.h"

namespace kelvarin {

// One delivered video frame. Both times are the monotonic clock when the frame reached the capturer.
struct CapturedFrame {
  platform::PixelBuffer pixelBuffer;
  std::uint64_t presentationTimeMicros = 0;
  std::int64_t width = 0;
  std::int64_t height = 0;
  std::uint64_t capturedAtMicros = 0;
};

class ScreenCapturerError : public std::exception {
 public:
  enum class Kind { displayNotFound, streamFailure, noDisplays, permissionDenied };

  static ScreenCapturerError displayNotFound(std::uint32_t displayID);
  static ScreenCapturerError streamFailure(std::string text);
  static ScreenCapturerError noDisplays();
  static ScreenCapturerError permissionDenied();

  Kind kind() const { return kind_; }
  std::uint32_t displayID() const { return displayID_; }
  const std::string& description() const { return description_; }
  const char* what() const noexcept override { return description_.c_str(); }

 private:
  ScreenCapturerError(Kind kind, std::uint32_t displayID, std::string description)
      : kind_(kind), displayID_(displayID), description_(std::move(description)) {}
  Kind kind_;
  std::uint32_t displayID_;
  std::string description_;
};

struct CaptureSize {
  std::int64_t width = 0;
  std::int64_t height = 0;
  bool operator==(const CaptureSize&) const = default;
};

// The pixel size captured from a display of `widthPoints` × `heightPoints` at `pixelScale`, fitted into the
// limits with its aspect kept; even and at least 2 in each dimension. A display without a size is captured
// at the limits exactly.
CaptureSize displayCaptureSize(double widthPoints, double heightPoints, double pixelScale, std::int64_t maxWidth,
                               std::int64_t maxHeight);
// The size bandwidth-driven scaling asks for: `scale` (0.5…1; 1 or more, or not a number, is 1) of the base,
// rounded down to even, at least 640 × 360.
CaptureSize scaledCaptureSize(double scale, CaptureSize base);
// Buffers that may be held downstream: deeper above 60 fps.
int captureQueueDepth(std::int64_t frameRate);
// The buffer format for a colour mode and dynamic range: HDR10 wins over the colour mode.
platform::PixelFormat capturePixelFormat(VideoColorMode colorMode, VideoDynamicRange dynamicRange);
// Whether a window belongs to this system's own client program.
bool isClientProgramWindow(const platform::ScreenWindow& window);
// Whether a window belongs to one of this system's own programs (the host or the client).
bool isOwnProgramWindow(const platform::ScreenWindow& window);

// A window's frame in global points (origin at the main display's top-left corner, y downward).
using WindowFrame = platform::InputRect;

// A shared window as the window list shows it now.
struct SharedWindowSnapshot {
  WindowFrame frame;
  bool isOnScreen = false;
  bool operator==(const SharedWindowSnapshot&) const = default;
};

// How a shared window changed since its frame was last recorded.
struct SharedWindowChange {
  enum class Kind { moved, resized, unchanged, hidden, closed };
  Kind kind = Kind::unchanged;
  std::optional<WindowFrame> frame;  // the current frame, for moved and resized
  bool operator==(const SharedWindowChange&) const = default;
};

// Classifies the current snapshot of a shared window against its previous frame; differences equal to
// `tolerance` points count as unchanged, and a size change wins over a move.
SharedWindowChange classifySharedWindowChange(const std::optional<WindowFrame>& previous,
                                              const std::optional<SharedWindowSnapshot>& current, double tolerance);
// The pixel size a window of `frame` is captured at: twice its size in points (at least 320 wide, and 240
// high for windows up to 119 points), fitted into the limits, even and at least 2.
CaptureSize windowCaptureSize(const WindowFrame& frame, std::int64_t maxWidth, std::int64_t maxHeight);
// The program's name and the window's title joined by " — ", whichever are known; else "Window #<id>".
std::string windowLabel(const platform::ScreenWindow& window);
// The windows a viewer may share alone, in the desktop's order: on screen, at least 160 × 120 points,
// with an owning program that is not one of ours, titled (the title trimmed, else the program's name).
std::vector<ShareableWindowInfo> shareableWindows(const std::vector<platform::ScreenWindow>& windows);

// The host's one capture object: captures a display through the screen source, hands every complete
// frame to `onFrame` (on "com.kelvarin.capture") and every system-audio buffer to `onAudioSampleBuffer` (on
// "com.kelvarin.capture.audio"), describes the running stream and the displays, and keeps chosen windows out
// of the picture.
class ScreenCapturer : public std::enable_shared_from_this<ScreenCapturer> {
 public:
  struct Configuration {
    std::optional<std::uint32_t> displayID{};  // absent: the main display
    std::int64_t maxWidth = 1920;
    std::int64_t maxHeight = 1080;
    std::int64_t frameRate = 60;
    VideoColorMode colorMode = VideoColorMode::yuv420;
    VideoDynamicRange dynamicRange = VideoDynamicRange::sdr8;
    bool showsCursor = true;
    bool capturesAudio = false;
    bool excludesRemoteClientWindows = true;
    bool operator==(const Configuration&) const = default;
  };

  // What `start` may overwrite; absent arguments keep the configuration.
  struct StartArguments {
    std::optional<std::uint32_t> displayID{};
    std::optional<std::int64_t> maxWidth{};
    std::optional<std::int64_t> maxHeight{};
    std::optional<std::int64_t> frameRate{};
    std::optional<VideoColorMode> colorMode{};
    std::optional<VideoDynamicRange> dynamicRange{};
    std::optional<bool> showsCursor{};
    std::optional<bool> capturesAudio{};
  };

  ScreenCapturer(Configuration configuration, platform::ScreenSource& source, platform::SystemAudioSource& audioSource,
                 const Clock& clock);
  // Without a system-audio source: `capturesAudio` is kept but no audio is captured.
  ScreenCapturer(Configuration configuration, platform::ScreenSource& source, const Clock& clock);
  ~ScreenCapturer();
  ScreenCapturer(const ScreenCapturer&) = delete;
  ScreenCapturer& operator=(const ScreenCapturer&) = delete;

  // Permission to read the screen.
  bool hasPermission();
  bool requestPermission();
  // One display and window query in the background, so the first start finds the desktop warm.
  void warmUp();

  // Process-wide pixel scales that override what the desktop reports (the phone screen records its own).
  static void setKnownPixelScale(std::optional<double> scale, std::uint32_t displayID);
  static std::optional<double> knownPixelScale(std::uint32_t displayID);
  double pixelScale(std::uint32_t displayID);
  double scaleFactor(std::uint32_t displayID);

  // (Re)starts capture. Throws ScreenCapturerError. System audio that will not start leaves the stream
  // running without sound (see audioFailure()).
  void start();
  void start(const StartArguments& arguments);
  void stop();
  // Waits for the work already handed to the capture's own queues (a warm-up, a window poll, a live change).
  // Such work holds the capturer while it runs and reads the screen source: after `stop()` and this, the
  // owner's last reference ends the capturer on the owner's thread, and the source may go right after.
  // Not from the capture's own queues.
  void finishPendingWork();
  // The size `start` would choose, without starting anything.
  CaptureSize predictedDisplayCaptureSize(std::optional<std::uint32_t> displayID = std::nullopt,
                                          std::optional<std::int64_t> maxWidth = std::nullopt,
                                          std::optional<std::int64_t> maxHeight = std::nullopt);
  // Re-reads the displays. Throws ScreenCapturerError (permission) or platform::ScreenSourceError.
  std::vector<platform::DisplayInfo> refreshDisplays();
  // Sets the display and restarts; returns the new stream description.
  StreamInfo switchDisplay(std::uint32_t displayID);

  // The running stream delivers its next frame even if the screen is still (a key frame waiting for a
  // picture gets one). Returns at once; nothing without a stream.
  void requestFrame();

  // Live changes: they return at once; the stream applies them later and failures are only logged.
  void updateFrameRate(std::int64_t frameRate);
  void updateShowsCursor(bool showsCursor);
  void updateAudioCapture(bool capturesAudio);
  std::optional<CaptureSize> updateResolution(double scale);
  void updateExcludedWindowIDs(std::set<std::uint32_t> windowIDs);

  // Single-window sharing. An ID switches the stream to that window alone (live when a stream runs);
  // none goes back to the display with a restart. Returns the new description and the window's frame.
  // Throws ScreenCapturerError, or what the desktop throws.
  std::pair<StreamInfo, std::optional<WindowFrame>> selectShareWindow(std::optional<std::uint32_t> windowID);
  // Throws ScreenCapturerError (permission) or platform::ScreenSourceError.
  std::vector<ShareableWindowInfo> listShareableWindows();
  // Re-sizes the running window capture for the window's new frame. Throws ScreenCapturerError.
  StreamInfo resizeSharedWindowCapture(const WindowFrame& frame);
  // The window's current frame and whether it is on screen; absent when it no longer exists. Any thread.
  std::optional<SharedWindowSnapshot> sharedWindowSnapshot(std::uint32_t windowID);
  void clearSharedWindow();
  void noteSharedWindowFrame(const WindowFrame& frame);
  std::optional<std::uint32_t> activeSharedWindowID() const;
  std::optional<WindowFrame> activeSharedWindowFrame() const;
  std::optional<std::int32_t> activeSharedWindowPID() const;
  // The host agent writes the fields directly (leaving a shared window, following a moved one).
  void setActiveSharedWindow(std::optional<std::uint32_t> windowID, std::optional<WindowFrame> frame,
                             std::optional<std::int32_t> pid);
  void setActiveSharedWindowFrame(std::optional<WindowFrame> frame);

  // Written by the host agent before `start`.
  void setExcludedWindowIDs(std::set<std::uint32_t> windowIDs);
  void setVirtualDisplayID(std::optional<std::uint32_t> displayID);

  Configuration configuration() const;
  std::optional<StreamInfo> streamInfo() const;
  // Why the running stream has no sound although it was started with audio on (the sound server's
  // error); absent otherwise.
  std::optional<std::string> audioFailure() const;
  std::vector<platform::DisplayInfo> availableDisplays() const;
  CaptureSize baseCaptureSize() const;
  std::set<std::uint32_t> excludedWindowIDs() const;
  std::set<std::uint32_t> clientWindowIDsInFilter() const;
  // The spec of the running stream (its size, rate, format and masked windows), when one runs.
  std::optional<platform::CaptureSpec> streamSpec() const;
  bool isCapturing() const;

  // Set before `start`; called on "com.kelvarin.capture".
  std::function<void(const CapturedFrame&)> onFrame;
  // Set before `start`; called on "com.kelvarin.capture.audio" with each buffer as the sound server gave it,
  // while `capturesAudio` is on.
  std::function<void(const platform::AudioSampleBuffer&)> onAudioSampleBuffer;
  // Called when the desktop ended the stream by itself (display gone, connection lost), after the log line.
  std::function<void(const std::string& reason)> onStreamStopped;

 private:
  struct ContentSnapshot {
    std::vector<platform::ScreenDisplay> displays;
    std::vector<platform::ScreenWindow> windows;
  };

  std::vector<platform::ScreenDisplay> displaysOrNone();
  std::vector<platform::DisplayInfo> buildDescriptors(const std::vector<platform::ScreenDisplay>& displays,
                                                      std::optional<std::uint32_t> virtualID) const;
  std::string displayName(std::uint32_t displayID, const std::vector<platform::ScreenDisplay>& displays,
                          std::optional<std::uint32_t> virtualID) const;
  double pixelScale(std::uint32_t displayID, const std::vector<platform::ScreenDisplay>& displays) const;
  double scaleFactor(std::uint32_t displayID, const std::vector<platform::ScreenDisplay>& displays) const;
  std::vector<std::uint32_t> maskedWindows(const std::vector<platform::ScreenWindow>& windows) const;  // under mutex_
  void handleSample(platform::ScreenSample sample);
  void handleStopped(const std::string& reason);
  void handleAudioBuffer(std::uint64_t generation, const platform::AudioSampleBuffer& buffer);
  // Stops the screen stream (and the audio stream, if any) of a start that cannot complete.
  static void stopStreams(const std::shared_ptr<platform::ScreenStream>& stream,
                          const std::shared_ptr<platform::AudioStream>& audioStream);
  // Hands `spec` to the running stream, after every change handed on before it. Under mutex_.
  void applyLocked(const platform::CaptureSpec& spec, std::function<void(std::optional<std::string>)> completion);
  // The same for a live change: `failure` is the log text before the error. Under mutex_.
  void apply(const platform::CaptureSpec& spec, std::string failure, std::function<void()> onSuccess = {});
  // Stores a live change in the configuration (`store` returns false when nothing changed) and, with a
  // stream running, edits its spec and applies it.
  void changeLive(const std::function<bool(Configuration&)>& store, const std::function<void(platform::CaptureSpec&)>& edit,
                  std::string failure);
  void startClientWindowWatcher(std::uint64_t generation);
  // The stream spec `start` builds from the configuration for a capture of `size`. Under mutex_.
  platform::CaptureSpec baseSpecLocked(CaptureSize size) const;
  std::pair<StreamInfo, std::optional<WindowFrame>> switchToWindow(std::uint32_t windowID);
  void pollClientWindows(std::uint64_t generation, int poll);

  platform::ScreenSource& source_;
  platform::SystemAudioSource* audioSource_ = nullptr;
  const Clock& clock_;

  mutable std::mutex mutex_;
  Configuration configuration_;
  std::shared_ptr<platform::ScreenStream> stream_;
  std::shared_ptr<platform::AudioStream> audioStream_;  // only when the stream started with audio
  std::optional<std::string> audioFailure_;
  std::optional<platform::CaptureSpec> streamSpec_;
  std::optional<platform::ScreenDisplay> activeDisplay_;
  CaptureSize baseCaptureSize_;
  std::set<std::uint32_t> excludedWindowIDs_;
  std::optional<std::uint32_t> virtualDisplayID_;
  std::set<std::uint32_t> clientWindowIDsInFilter_;
  std::optional<StreamInfo> streamInfo_;
  std::vector<platform::DisplayInfo> availableDisplays_;
  std::optional<std::uint32_t> activeSharedWindowID_;
  std::optional<WindowFrame> activeSharedWindowFrame_;
  std::optional<std::int32_t> activeSharedWindowPID_;
  std::uint64_t generation_ = 0;  // bumped by every start and stop; background work checks it
  ScheduledTask watchTask_;

  // Declared last: destroyed first, so no queued work outlives the fields above.
  DispatchQueue backgroundQueue_{"com.kelvarin.capture.content"};
  DispatchQueue queue_{"com.kelvarin.capture"};
  DispatchQueue audioQueue_{"com.kelvarin.capture.audio"};
};

}  // namespace kelvarin
