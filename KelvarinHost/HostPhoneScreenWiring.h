#pragma once

// The phone screen on this desktop, and the window and app lookups its app actions need.

#include <filesystem>
#include <memory>
#include <optional>

#include "KelvarinHost/HostKitServices.h"
#include "KelvarinHost/HostServices.h"
#include "KelvarinPlatform/DisplayConfig.h"

namespace kelvarin {

// The phone screen on the desktop's displays, placing windows through the desktop control's placer
// and font zoom; `helper` is this program's executable (its display-mode helper). Keeps both alive.
std::shared_ptr<DeviceScreenControllerService> makeDeviceScreenService(std::shared_ptr<DesktopControl> control,
                                                                       std::shared_ptr<platform::DisplayConfig> displays,
                                                                       std::optional<std::filesystem::path> helper);

// Sets the phone screen and the window and app lookups of `services` from this desktop's classes.
void wirePhoneScreen(HostServices& services, const DesktopControlServices& desktop,
                     std::shared_ptr<platform::DisplayConfig> displays);

}  // namespace kelvarin
