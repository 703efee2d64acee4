/*
 * Builds one set of desktop-control objects that refer to each other, so window placement, the
 * left-behind ledger and font zoom work on the same state.
 */
#pragma once

// The desktop-control classes of one desktop, wired to each other once; the host services share them.

#include "KelvarinHost/HostKitServices.h"
#include "KelvarinHostKit/FontZoom.h"
#include "KelvarinHostKit/LeftBehindLedger.h"
#include "KelvarinHostKit/RemoteAppCatalog.h"
#include "KelvarinHostKit/TextFocusWatcher.h"
#include "KelvarinHostKit/WindowPlacer.h"
#include "KelvarinPlatform/Sleeper.h"
#include "KelvarinPlatform/WallClock.h"

namespace kelvarin {

// Members are built in the order declared: zoom and catalog come before the ledger that uses them,
// and the placer follows the ledger. Reordering them would hand out references to unbuilt objects.
struct DesktopControl {
  // The ports are dereferenced here, so none of the pointers may be null. The ledger's callback
  // captures this, so the object must stay at one address.
  explicit DesktopControl(const DesktopControlPorts& ports)
      : ports(ports),
        zoom(ports.stateFolder, *ports.windows, *ports.input, platform::SystemSleeper::shared()),
        catalog(*ports.windows, *ports.entries, *ports.processes, *ports.launcher),
        ledger(ports.stateFolder, platform::SystemWallClock::shared(), *ports.windows, zoom,
               platform::SystemSleeper::shared(), [this] { return catalog.runningAppIDs(); }),
        placer(*ports.windows, *ports.processes, zoom, ledger, platform::SystemSleeper::shared(),
               platform::SystemWallClock::shared()),
        textFocus(*ports.textFocus) {}

  DesktopControlPorts ports;
  FontZoom zoom;
  RemoteAppCatalog catalog;
  LeftBehindLedger ledger;
  WindowPlacer placer;
  TextFocusWatcher textFocus;
};

}  // namespace kelvarin
