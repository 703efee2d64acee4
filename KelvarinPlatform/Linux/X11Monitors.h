#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kelvarin::platform {

class X11Connection;

// One RandR monitor in root coordinates. Capture and input injection name displays by the same `id`:
// the monitor's first output, else its name atom.
struct X11Monitor {
  std::uint32_t id = 0;
  std::string name;
  int x = 0, y = 0, width = 0, height = 0;
  bool primary = false;  // exactly one monitor of a list is primary
};

// The server's monitors (RandR 1.5), or the whole screen as one monitor without RandR. Exactly one is
// primary: the one the server marks, else the first.
std::vector<X11Monitor> readX11Monitors(X11Connection& connection);

// The global space's origin in root coordinates: the main monitor's top-left corner. Positions this
// system exchanges (window frames, display bounds, the pointer, carets) are root coordinates minus it.
struct X11Origin {
  int x = 0, y = 0;
};
X11Origin mainMonitorOrigin(const std::vector<X11Monitor>& monitors);
X11Origin mainMonitorOrigin(X11Connection& connection);

}  // namespace kelvarin::platform
