#pragma once

#include <string>
#include <vector>

namespace kelvarin {

// Draws the control window of an idle host and of a host with one controller, and the setup wizard, with
// fixed sample states, offscreen at two pixels per point, into "host-idle.png", "host-active.png" and
// "wizard.png" in `folder`. What could not be done, one text each (empty when all three were written):
// a missing folder (it is never made) ends the work at once; otherwise each failure costs only its own
// file. Main thread, before any agent exists.
std::vector<std::string> renderHostUIPreview(const std::string& folder);

}  // namespace kelvarin
