#pragma once

#include <chrono>
#include <mutex>

#include "KelvarinPlatform/TextFocusSource.h"

namespace kelvarin::platform {

// The focused element through AT-SPI2 on the session's accessibility bus: for each application, its
// active window, and in it the first element whose state set holds FOCUSED. Each request waits at
// most `timeout`; no bus, or no answer in time, reads as nothing focused.
class AtspiTextFocusSource final : public TextFocusSource {
 public:
  explicit AtspiTextFocusSource(std::chrono::milliseconds timeout = std::chrono::milliseconds(100));
  std::optional<FocusedElement> focusedElement() override;

 private:
  std::mutex mutex_;
  bool initialised_ = false;
  bool available_ = false;
  std::chrono::milliseconds timeout_;
};

}  // namespace kelvarin::platform
