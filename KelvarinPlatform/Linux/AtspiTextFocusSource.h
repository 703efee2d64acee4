#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "KelvarinPlatform/TextFocusSource.h"

namespace kelvarin::platform {

class X11Connection;

// The focused element through AT-SPI2 on the session's accessibility bus: the application whose window
// has the X focus (only that one is asked, so another application that does not answer costs nothing),
// its active window, and in it the first element whose state set holds FOCUSED. Each request waits at
// most `timeout`; no bus, no focused window, or no answer in time, reads as nothing focused. Rectangles
// come out in global points (the main monitor's corner at the origin).
class AtspiTextFocusSource final : public TextFocusSource {
 public:
  // `displayName`: the X display whose focus counts (absent: $DISPLAY).
  explicit AtspiTextFocusSource(std::chrono::milliseconds timeout = std::chrono::milliseconds(100),
                                std::optional<std::string> displayName = std::nullopt);
  ~AtspiTextFocusSource() override;
  std::optional<FocusedElement> focusedElement() override;

 private:
  std::mutex mutex_;
  bool initialised_ = false;
  bool available_ = false;
  std::chrono::milliseconds timeout_;
  std::optional<std::string> displayName_;
  // The desktop's own connection: which process has the focus, and where the main monitor lies.
  std::unique_ptr<X11Connection> x11_;
};

}  // namespace kelvarin::platform
