#pragma once

// The host services this system already has, behind the interfaces the agent drives.

#include <memory>

#include "KelvarinHost/HostServices.h"
#include "KelvarinHostKit/CursorMonitor.h"

namespace kelvarin {

// The pointer-shape feed of the X desktop for viewers that draw the pointer themselves.
std::shared_ptr<CursorMonitorService> makeCursorMonitorService(std::shared_ptr<CursorMonitor> monitor);

}  // namespace kelvarin
