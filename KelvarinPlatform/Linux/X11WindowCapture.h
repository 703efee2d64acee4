#pragma once

#include <X11/Xlib.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "KelvarinPlatform/ScreenSource.h"

namespace kelvarin {
class SerialQueue;
}

namespace kelvarin::platform {

class X11Connection;
class X11ScreenGrabber;

// Reads one window's own contents, also where other windows cover it, into a BGRX image: the root's
// children are redirected (Composite, automatic; several clients may hold that at once) and the window is
// composed through an XRender picture into a pixmap, which is read through shared memory.
class X11WindowPicture {
 public:
  X11WindowPicture(X11Connection& connection, Window window);
  ~X11WindowPicture();
  X11WindowPicture(const X11WindowPicture&) = delete;
  X11WindowPicture& operator=(const X11WindowPicture&) = delete;

  // Redirects the windows. Throws ScreenSourceError without Composite or RENDER.
  void open();
  // Reads the window as it is now; false when it is gone or unmapped.
  bool read();
  // Reads it at a size already known (its current one), drawn with `visual`.
  bool read(int width, int height, Visual* visual);
  // The image of the last read.
  X11ScreenGrabber& grabber() { return *grabber_; }

 private:
  bool ensureTarget(int width, int height);
  void releaseTarget();

  X11Connection& connection_;
  Window window_;
  std::unique_ptr<X11ScreenGrabber> grabber_;
  bool redirected_ = false;
  unsigned long source_ = 0;  // XRender Picture
  Pixmap pixmap_ = None;
  unsigned long target_ = 0;  // XRender Picture
  int targetWidth_ = 0, targetHeight_ = 0;
};

// A client window (the one carrying WM_STATE) as the capture port describes it: title, owning process and
// its executable's name, client rectangle in global points (origin at the main monitor's top-left corner),
// and whether it is on screen (viewable, not minimised, on the current desktop or on all of them). Absent
// when the window does not exist.
std::optional<ScreenWindow> readX11ScreenWindow(X11Connection& connection, Window client, int mainOriginX,
                                                int mainOriginY);

// Looks single windows up on a connection of its own, so the several-times-a-second checks of a shared
// window never wait behind the desktop's slower queries.
class X11WindowReader {
 public:
  explicit X11WindowReader(std::optional<std::string> displayName);
  ~X11WindowReader();
  std::optional<ScreenWindow> window(std::uint32_t windowID);

 private:
  std::optional<std::string> displayName_;
  std::mutex mutex_;
  std::unique_ptr<X11Connection> connection_;
};

// Capture of one window alone: the root's children are redirected (Composite, automatic), so each
// window keeps its own contents also where others cover it; the window is read through an XRender picture
// and scaled into the requested size. A frame goes out when XDamage reports drawing in the window (at most
// `frameRate` a second), after start and after every change of the request; none while the window is unmapped
// or gone. The pointer is drawn only over the window. Throws ScreenSourceError.
std::shared_ptr<ScreenStream> startX11WindowStream(const std::optional<std::string>& displayName,
                                                   const CaptureSpec& spec, SerialQueue& queue,
                                                   ScreenSource::SampleHandler onSample,
                                                   ScreenSource::StopHandler onStopped);

// One picture of the requested window (read as above) or display (a plain grab of the monitor with the masked
// windows painted black), BGRA at the requested size. Throws ScreenSourceError.
PixelBuffer captureX11Still(const std::optional<std::string>& displayName, const CaptureSpec& spec);

}  // namespace kelvarin::platform
