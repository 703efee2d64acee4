#include "KelvarinHost/HostUIState.h"

namespace kelvarin {

namespace {

bool ask(const std::function<bool()>& probe) { return probe ? probe() : false; }

}  // namespace

HostUIState::HostUIState(Probes probes) : probes_(std::move(probes)) {
  fields_.primaryMAC = probes_.primaryMAC ? probes_.primaryMAC() : std::nullopt;
  fields_.hasScreenRecording = ask(probes_.screenCapture);
  fields_.hasAccessibility = ask(probes_.inputInjection);
  fields_.launchAtLoginInstalled = ask(probes_.launchAtLoginInstalled);
  fields_.launchDaemonInstalled = ask(probes_.launchDaemonInstalled);
}

void HostUIState::refreshPermissions() {
  write(&HostUIFields::hasScreenRecording, ask(probes_.screenCapture));
  write(&HostUIFields::hasAccessibility, ask(probes_.inputInjection));
  write(&HostUIFields::launchAtLoginInstalled, ask(probes_.launchAtLoginInstalled));
  write(&HostUIFields::launchDaemonInstalled, ask(probes_.launchDaemonInstalled));
  write(&HostUIFields::primaryMAC, probes_.primaryMAC ? probes_.primaryMAC() : std::nullopt);
}

}  // namespace kelvarin
