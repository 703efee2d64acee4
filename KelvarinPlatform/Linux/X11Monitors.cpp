/*
 * Reads the monitor layout from the X server through RandR and reduces it to a list in root
 * coordinates with exactly one primary entry. When RandR is older than 1.5 or reports nothing, the
 * whole screen stands in, so the list is never empty. The origin functions take the primary
 * entry's top-left corner from such a list; the overload with a connection reads the layout from
 * the server anew on each call.
 */
#include "KelvarinPlatform/Linux/X11Monitors.h"

#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

#include <algorithm>

#include "KelvarinPlatform/Linux/X11Connection.h"

namespace kelvarin::platform {

std::vector<X11Monitor> readX11Monitors(X11Connection& connection) {
  Display* display = connection.display();
  std::vector<X11Monitor> monitors;
  int eventBase = 0, errorBase = 0, major = 0, minor = 0;
  // XRRGetMonitors came with RandR 1.5, so a server with 1.4 takes the whole-screen path below,
  // while 1.5 or 2.0 passes.
  const bool monitorsAvailable = XRRQueryExtension(display, &eventBase, &errorBase) &&
                                 XRRQueryVersion(display, &major, &minor) && (major > 1 || (major == 1 && minor >= 5));
  if (monitorsAvailable) {
    int count = 0;
    XRRMonitorInfo* list = XRRGetMonitors(display, connection.root(), True, &count);
    const RROutput primaryOutput = XRRGetOutputPrimary(display, connection.root());
    for (int i = 0; i < count && list; ++i) {
      const XRRMonitorInfo& info = list[i];
      X11Monitor monitor;
      monitor.id = static_cast<std::uint32_t>(info.noutput > 0 ? info.outputs[0] : info.name);
      if (char* name = XGetAtomName(display, info.name)) {
        monitor.name = name;
        XFree(name);
      }
      monitor.x = info.x;
      monitor.y = info.y;
      monitor.width = info.width;
      monitor.height = info.height;
      monitor.primary = info.primary != 0;
      // A monitor the server does not flag still counts as primary when one of its outputs is the
      // primary output.
      for (int o = 0; o < info.noutput && !monitor.primary; ++o) monitor.primary = info.outputs[o] == primaryOutput;
      monitors.push_back(std::move(monitor));
    }
    if (list) XRRFreeMonitors(list);
  }
  X11Connection::takeError();
  if (monitors.empty()) {
    // No RandR: the whole screen is one display.
    const int screen = DefaultScreen(display);
    // x and y stay 0, so the main origin is then the root window's own corner.
    X11Monitor whole;
    whole.id = static_cast<std::uint32_t>(connection.root());
    whole.width = DisplayWidth(display, screen);
    whole.height = DisplayHeight(display, screen);
    monitors.push_back(whole);
  }
  // Exactly one main display: the primary one, else the first.
  auto primary = std::find_if(monitors.begin(), monitors.end(), [](const X11Monitor& m) { return m.primary; });
  // With flags {false, true, true} this picks 1 and the loop below clears entry 2; with no flag
  // set it picks 0.
  const std::size_t chosen = primary != monitors.end() ? static_cast<std::size_t>(primary - monitors.begin()) : 0;
  for (std::size_t i = 0; i < monitors.size(); ++i) monitors[i].primary = i == chosen;
  return monitors;
}

X11Origin mainMonitorOrigin(const std::vector<X11Monitor>& monitors) {
  for (const auto& monitor : monitors) {
    if (monitor.primary) return {monitor.x, monitor.y};
  }
  return {};
}

X11Origin mainMonitorOrigin(X11Connection& connection) { return mainMonitorOrigin(readX11Monitors(connection)); }

}  // namespace kelvarin::platform
