#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "KelvarinPlatform/ScreenSource.h"

namespace kelvarin::platform {

class X11Connection;
class X11WindowReader;

// The X11 desktop as a screen source. Displays are the RandR 1.5 monitors, moved so that the primary
// monitor's top-left corner is the origin; a monitor's ID is its first output's XID, or its name atom when it
// has no output (both stable for the server's life). Each stream has its own connection and grabs through
// XShm on its queue, at most `frameRate` times a second and only when XDamage reports a change inside the
// display (or the pointer moved while it is drawn). Windows to keep out are painted black: X11 cannot leave
// a window out of a screen grab.
class X11ScreenSource final : public ScreenSource {
 public:
  // `displayName` absent: $DISPLAY.
  explicit X11ScreenSource(std::optional<std::string> displayName = std::nullopt);
  ~X11ScreenSource() override;

  bool hasAccess() override;
  std::vector<ScreenDisplay> displays() override;
  std::vector<ScreenWindow> windows() override;
  std::optional<ScreenWindow> window(std::uint32_t windowID) override;
  PixelBuffer captureStill(const CaptureSpec& spec) override;
  std::shared_ptr<ScreenStream> start(const CaptureSpec& spec, SerialQueue& queue, SampleHandler onSample,
                                      StopHandler onStopped) override;

 private:
  X11Connection& connection();  // under mutex_; throws ScreenSourceError when the server is unreachable

  std::optional<std::string> displayName_;
  std::mutex mutex_;
  std::unique_ptr<X11Connection> connection_;
  std::unique_ptr<X11WindowReader> windowReader_;  // its own connection: a shared window is looked up several times a second
};

}  // namespace kelvarin::platform
