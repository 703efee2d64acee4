#pragma once

// The session window of this build draws no HUD, so its microphone button is out of reach. Instead, the
// environment may ask for the microphone: with KELVARIN_MICROPHONE=on the session presses that button
// itself each time it goes live (a disconnect turns the microphone off, as the button's state says).

#include <memory>

#include "KelvarinClient/ClientSession.h"
#include "KelvarinPlatform/TaskScheduler.h"

namespace kelvarin {

inline constexpr const char* microphoneEnvironmentVariable = "KELVARIN_MICROPHONE";

// Whether KELVARIN_MICROPHONE asks for the microphone ("on", "1" or "yes").
bool microphoneRequestedByEnvironment();

// Presses the HUD's microphone button whenever the session becomes live with the microphone off. Watches the
// HUD state's changes after the observer already set there; main thread only.
void turnMicrophoneOnWhenLive(const std::shared_ptr<ClientSession>& session, std::shared_ptr<SerialQueue> mainQueue);

}  // namespace kelvarin
