#pragma once

#include <memory>

#include "KelvarinHost/HostServices.h"
#include "KelvarinPlatform/DispatchQueue.h"
#include "KelvarinPlatform/PrivacyCurtain.h"

namespace kelvarin {

// The privacy curtain on the desktop's own curtain windows, raised and lowered on `mainQueue`. The service
// keeps the curtain alive.
std::shared_ptr<PrivacyScreenControllerService> makePrivacyScreenService(
    std::unique_ptr<platform::PrivacyCurtain> curtain, SerialQueue& mainQueue);

}  // namespace kelvarin
