#include "KelvarinClient/ClientMicrophoneSwitch.h"

#include <cstdlib>
#include <string_view>

namespace kelvarin {

bool microphoneRequestedByEnvironment() {
  const char* value = std::getenv(microphoneEnvironmentVariable);
  if (value == nullptr) return false;
  const std::string_view text(value);
  return text == "on" || text == "1" || text == "yes";
}

void turnMicrophoneOnWhenLive(const std::shared_ptr<ClientSession>& session, std::shared_ptr<SerialQueue> mainQueue) {
  // Pressed once per entry into the live phase: a view-only session answers the press with a toast, which
  // changes the state again and must not press once more.
  auto wasLive = std::make_shared<bool>(false);
  const std::weak_ptr<ClientSession> weak = session;
  ClientHUDState& state = session->hudState();
  state.objectWillChange = [weak, mainQueue, wasLive, observer = std::move(state.objectWillChange)] {
    if (observer) observer();
    // Told before the change: look once it is made.
    mainQueue->async([weak, wasLive] {
      const auto self = weak.lock();
      if (!self) return;
      ClientHUDState& hud = self->hudState();
      const bool live = hud.phase().kind == ClientSessionPhase::Case::live;
      const bool entered = live && !*wasLive;
      *wasLive = live;
      if (entered && !hud.isMicEnabled() && hud.onToggleMic) hud.onToggleMic();
    });
  };
}

}  // namespace kelvarin
