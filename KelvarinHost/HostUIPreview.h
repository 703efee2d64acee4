#pragma once

#include <string>

namespace kelvarin {

// Draws the control window of an idle host and of a host with one controller, and the setup wizard, with
// fixed sample states, offscreen at two pixels per point, into "host-idle.png", "host-active.png" and
// "wizard.png" in `folder`. Silent: each failure costs only its own file, and the folder is never made.
// Main thread, before any agent exists.
void renderHostUIPreview(const std::string& folder);

}  // namespace kelvarin
