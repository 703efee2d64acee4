/*
 * Fills the fields that describe this machine by asking a set of probes. The constructor takes the
 * first answers, refreshPermissions() takes them again later, and systemProbes() builds probes
 * that ask the real screen, input and service objects. A state built without probes still works,
 * since a missing one has a fixed answer.
 */
#include "KelvarinHost/HostUIState.h"

#include <filesystem>
#include <system_error>

#include "KelvarinHost/HostServices.h"
#include "KelvarinPlatform/InputSink.h"
#include "KelvarinPlatform/ScreenSource.h"

namespace kelvarin {

namespace {

bool ask(const std::function<bool()>& probe) { return probe ? probe() : false; }

}  // namespace

// Sets the fields directly, not through write(), so version() is still 0 after construction.
HostUIState::HostUIState(Probes probes) : probes_(std::move(probes)) {
  fields_.primaryMAC = probes_.primaryMAC ? probes_.primaryMAC() : std::nullopt;
  fields_.hasScreenRecording = ask(probes_.screenCapture);
  fields_.hasAccessibility = ask(probes_.inputInjection);
  fields_.launchAtLoginInstalled = ask(probes_.launchAtLoginInstalled);
  fields_.launchDaemonInstalled = ask(probes_.launchDaemonInstalled);
}

HostUIState::Probes HostUIState::systemProbes(platform::ScreenSource& screen, platform::InputSink& input,
                                              const HostServices& services,
                                              std::function<std::optional<std::string>()> primaryMAC) {
  return {.screenCapture = [&screen] { return screen.hasAccess(); },
          .inputInjection = [&input] { return input.isTrusted(); },
          .launchAtLoginInstalled = [agent = services.launchAgent] { return agent && agent->isInstalled(); },
          .launchDaemonInstalled = [daemon = services.launchDaemon] {
            // With an error code, exists() answers false when the path cannot be examined, instead
            // of throwing.
            std::error_code error;
            return daemon && std::filesystem::exists(daemon->plistPath(), error);
          },
          .primaryMAC = std::move(primaryMAC)};
}

void HostUIState::refreshPermissions() {
  // Five writes raise the version by five, from 0 to 5 on a new state, even when no answer
  // changed.
  write(&HostUIFields::hasScreenRecording, ask(probes_.screenCapture));
  write(&HostUIFields::hasAccessibility, ask(probes_.inputInjection));
  write(&HostUIFields::launchAtLoginInstalled, ask(probes_.launchAtLoginInstalled));
  write(&HostUIFields::launchDaemonInstalled, ask(probes_.launchDaemonInstalled));
  write(&HostUIFields::primaryMAC, probes_.primaryMAC ? probes_.primaryMAC() : std::nullopt);
}

}  // namespace kelvarin
