#pragma once

#include <memory>

#include "KelvarinHost/HostServices.h"
#include "KelvarinHostKit/ScreenCapturer.h"
#include "KelvarinPlatform/ScreenSource.h"

namespace kelvarin {

// The windows a viewer may share, and the shared one, from the agent's own capturer.
std::shared_ptr<WindowSharingService> makeCapturerWindowSharing(std::shared_ptr<ScreenCapturer> capturer);
// JPEG screenshots of a window or display of `source`, which must outlive the service.
std::shared_ptr<WindowScreenshotService> makeWindowScreenshotService(platform::ScreenSource& source);

}  // namespace kelvarin
