/*
 * Holds the answers of three yes/no probes and turns them into the wizard's rows and status line.
 * After construction every change goes through the setters: `refresh` asks the probes and writes
 * the answers, and both polling and the login switch end in `refresh`. Reading the rows or the
 * text asks no probe.
 */
#include "KelvarinHost/SetupWizardState.h"

#include "KelvarinHost/HostServices.h"

namespace kelvarin {

namespace {

// An empty probe counts as "no", where calling it would throw.
bool ask(const std::function<bool()>& probe) { return probe ? probe() : false; }

}  // namespace

// Asks through `probes_`, not the moved-from parameter. This relies on `probes_` being declared
// before the flags, since members are set in declaration order.
PermissionsWizardState::PermissionsWizardState(Probes probes)
    : probes_(std::move(probes)),
      hasScreenRecording_(ask(probes_.screenCapture)),
      hasAccessibility_(ask(probes_.inputInjection)),
      hasLaunchAgent_(ask(probes_.launchAgentInstalled)) {}

PermissionsWizardState::~PermissionsWizardState() { timer_.cancel(); }

void PermissionsWizardState::setHasScreenRecording(bool value) {
  hasScreenRecording_ = value;
  ++version_;
}
void PermissionsWizardState::setHasAccessibility(bool value) {
  hasAccessibility_ = value;
  ++version_;
}
void PermissionsWizardState::setHasLaunchAgent(bool value) {
  hasLaunchAgent_ = value;
  ++version_;
}

// Raises the version by 3 even when no answer changed, so a new version does not prove a new
// value.
void PermissionsWizardState::refresh() {
  setHasScreenRecording(ask(probes_.screenCapture));
  setHasAccessibility(ask(probes_.inputInjection));
  setHasLaunchAgent(ask(probes_.launchAgentInstalled));
}

void PermissionsWizardState::startPolling(TaskScheduler& scheduler, std::shared_ptr<SerialQueue> mainQueue) {
  refresh();
  timer_.cancel();
  // The weak reference lets the state be destroyed while a poll is queued; that poll then does
  // nothing.
  timer_ = scheduler.repeating(mainQueue, pollInterval, pollInterval, [weak = weak_from_this()] {
    if (auto self = weak.lock()) self->refresh();
  });
}

void PermissionsWizardState::stopPolling() {
  timer_.cancel();
  timer_ = {};
}

void PermissionsWizardState::setLaunchAtLogin(bool on, LaunchAgentManagerService& launchAgent) {
  try {
    if (on) {
      launchAgent.install({});
    } else {
      launchAgent.uninstall();
    }
  } catch (const std::exception&) {
    // The switch shows what is installed after the refresh below.
  }
  refresh();
}

std::vector<SetupWizardRow> setupWizardRows(const PermissionsWizardState& state) {
  using Permission = PermissionGuide::Permission;
  return {
      {1, "屏幕录制", "让手机看到这块屏幕", state.hasScreenRecording(), Permission::screenRecording},
      {2, "辅助功能", "让手机能点击、打字、移动窗口", state.hasAccessibility(), Permission::accessibility},
      {3, "开机后自动运行", "停电、重启后不用再手动打开", state.hasLaunchAgent(), std::nullopt},
  };
}

std::string setupWizardStatusText(const PermissionsWizardState& state) {
  return state.hasScreenRecording() && state.hasAccessibility() ? "都好了。手机上输入这台电脑的设备码就能连。"
                                                                 : "屏幕录制需要能读取 X 屏幕，辅助功能需要 X 服务器的 XTest 扩展。";
}

}  // namespace kelvarin
