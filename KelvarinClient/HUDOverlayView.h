#pragma once

#include "KelvarinClient/ClientHUDState.h"
#include "KelvarinCore/UIView.h"

namespace kelvarin::hud {

// The HUD over the session's picture: top bar, diagnostics panel, file-transfer drawer, toast, drop hint and
// the status panel while not live, as a view of the state. Controls call the state's callbacks (when
// installed) or flip its own flags; the picture shows through everywhere else. Main thread.
ui::View hudOverlay(ClientHUDState& state, ui::Frame& frame);

// The layers one at a time, as the overlay places them (tests and previews draw them alone).
ui::View hudTopBar(ClientHUDState& state, ui::Frame& frame);
ui::View hudDiagnosticsPanel(ClientHUDState& state);
ui::View hudFileTransferDrawer(ClientHUDState& state);
ui::View hudStatusPanel(ClientHUDState& state, ui::Frame& frame);

}  // namespace kelvarin::hud
