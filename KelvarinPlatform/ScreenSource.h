#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "KelvarinPlatform/PixelBuffer.h"

namespace kelvarin {
class SerialQueue;
}

namespace kelvarin::platform {

// One display as the desktop reports it. Coordinates are points in the global space whose origin is the
// top-left corner of the main display (y downward).
struct ScreenDisplay {
  std::uint32_t id = 0;
  std::optional<std::string> name;   // the desktop's own name for the screen, when it has one
  int originX = 0;
  int originY = 0;
  int width = 0;                      // points
  int height = 0;
  std::optional<double> modePixelScale;  // pixels per point of the current mode, when a mode is known
  std::optional<double> backingScale;    // the screen's backing scale factor, when the desktop has one
  bool isMain = false;
};

// One top-level window, in stacking order (bottom first).
struct ScreenWindow {
  std::uint32_t id = 0;
  std::optional<std::int32_t> pid;
  std::string title;
  std::optional<std::string> appName;   // the owning program's name, when known
  std::optional<std::string> bundleID;  // the owning program's identifier, when the desktop has one
  int x = 0, y = 0, width = 0, height = 0;  // global points, as ScreenDisplay
  // Mapped, not minimised, and on the current desktop (or on every desktop).
  bool isOnScreen = true;
};

// What a capture stream produces and how.
struct CaptureSpec {
  std::uint32_t displayID = 0;
  int width = 0;       // pixels of the delivered buffers (the display is scaled to fill them)
  int height = 0;
  int frameRate = 60;  // at most this many frames per second
  int queueDepth = 6;  // buffers that may be held downstream at once; beyond that frames are skipped
  PixelFormat format = PixelFormat::NV12;
  bool showsCursor = true;
  std::vector<std::uint32_t> maskedWindowIDs;  // windows painted black in every frame
  // Present: that window alone, whatever covers it, scaled to width × height (`displayID` and the masks
  // are not used). Nothing is delivered while the window is not mapped.
  std::optional<std::uint32_t> windowID;

  bool operator==(const CaptureSpec&) const = default;
};

// The status a stream gives each sample; only complete ones carry a picture worth showing.
enum class FrameStatus { complete, idle, blank, suspended, started, stopped };

struct ScreenSample {
  FrameStatus status = FrameStatus::complete;
  std::optional<PixelBuffer> buffer;
};

// A failure of the desktop; `what()` is the description shown in logs.
class ScreenSourceError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A running capture. Its callbacks run on the queue the stream was started on.
class ScreenStream {
 public:
  virtual ~ScreenStream() = default;
  // Applies a new spec on the stream's queue and returns at once; `completion` gets the failure text, if any.
  virtual void update(const CaptureSpec& spec, std::function<void(std::optional<std::string> error)> completion) = 0;
  // Ends capture; after it returns no further sample is delivered. Never fails.
  virtual void stop() = 0;
  // Delivers the next frame even when nothing on screen changed (a still screen sends nothing by itself),
  // at the stream's next opportunity. Returns at once.
  virtual void requestFrame() = 0;
};

// The desktop's screens and windows, and capture of one screen.
class ScreenSource {
 public:
  using SampleHandler = std::function<void(ScreenSample)>;
  using StopHandler = std::function<void(std::string reason)>;

  virtual ~ScreenSource() = default;
  // Whether this process may read the screen.
  virtual bool hasAccess() = 0;
  // Whether its 10-bit pictures carry the HDR10 transfer curve (PQ), so a stream of them may be offered
  // as HDR10. A desktop drawn in 8-bit SDR whose pictures are only widened and matrixed does not.
  virtual bool deliversHDR10() { return false; }
  // The displays, in the desktop's order. Throws ScreenSourceError.
  virtual std::vector<ScreenDisplay> displays() = 0;
  // The on-screen top-level windows. Throws ScreenSourceError.
  virtual std::vector<ScreenWindow> windows() = 0;
  // One top-level window by ID, whether on screen or not; absent when it no longer exists. Cheap enough
  // to ask several times a second from any thread.
  virtual std::optional<ScreenWindow> window(std::uint32_t windowID) {
    for (auto& candidate : windows()) {
      if (candidate.id == windowID) return candidate;
    }
    return std::nullopt;
  }
  // One BGRA picture of `spec`'s window or display at `spec`'s size, apart from any running stream. The
  // pointer is drawn only when `spec.showsCursor`. Throws ScreenSourceError.
  virtual PixelBuffer captureStill(const CaptureSpec& spec) {
    (void)spec;
    throw ScreenSourceError("still pictures are not available from this desktop");
  }
  // Starts capturing; samples go to `onSample` on `queue`; `onStopped` tells when the desktop ended the
  // stream by itself (display gone, connection lost). Throws ScreenSourceError.
  virtual std::shared_ptr<ScreenStream> start(const CaptureSpec& spec, SerialQueue& queue, SampleHandler onSample,
                                              StopHandler onStopped) = 0;
};

}  // namespace kelvarin::platform
