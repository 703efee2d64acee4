#pragma once

namespace kelvarin::platform {

// Whether a VAAPI device could exist here at all: every VAAPI driver works through a DRM render node, so
// without /dev/dri there is nothing to try (and nothing to log failures about).
struct VaapiDevice {
  static bool present();
};

}  // namespace kelvarin::platform
