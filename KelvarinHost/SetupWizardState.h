#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "KelvarinHost/PermissionGuide.h"
#include "KelvarinPlatform/TaskScheduler.h"

namespace kelvarin {

class LaunchAgentManagerService;

// The three things the setup wizard shows: screen capture, input injection and start at login. Re-read
// every 1.5 s while the wizard is on screen. Main queue only; every write bumps `version()`.
class PermissionsWizardState : public std::enable_shared_from_this<PermissionsWizardState> {
 public:
  static constexpr auto pollInterval = std::chrono::milliseconds(1500);

  struct Probes {
    std::function<bool()> screenCapture;
    std::function<bool()> inputInjection;
    std::function<bool()> launchAgentInstalled;
  };

  explicit PermissionsWizardState(Probes probes = {});
  ~PermissionsWizardState();

  bool hasScreenRecording() const { return hasScreenRecording_; }
  bool hasAccessibility() const { return hasAccessibility_; }
  bool hasLaunchAgent() const { return hasLaunchAgent_; }
  void setHasScreenRecording(bool value);
  void setHasAccessibility(bool value);
  void setHasLaunchAgent(bool value);
  std::uint64_t version() const { return version_; }

  void refresh();
  // Refreshes at once, then every 1.5 s on `mainQueue`; a second start replaces the first poll.
  void startPolling(TaskScheduler& scheduler, std::shared_ptr<SerialQueue> mainQueue);
  void stopPolling();
  bool isPolling() const { return static_cast<bool>(timer_); }

  // The start-at-login switch: installs or removes the login agent, drops any error, and refreshes so
  // the switch settles on what is really installed.
  void setLaunchAtLogin(bool on, LaunchAgentManagerService& launchAgent);

 private:
  const Probes probes_;
  bool hasScreenRecording_ = false;
  bool hasAccessibility_ = false;
  bool hasLaunchAgent_ = false;
  std::uint64_t version_ = 0;
  SchedulerTask timer_;
};

// One numbered row of the wizard.
struct SetupWizardRow {
  int number = 0;
  std::string title;
  std::string subtitle;
  bool done = false;
  // The permission "开启" guides; absent for the start-at-login row, which has a switch instead.
  std::optional<PermissionGuide::Permission> guides;
  bool operator==(const SetupWizardRow&) const = default;
};

std::vector<SetupWizardRow> setupWizardRows(const PermissionsWizardState& state);
// The line under the rows; the start-at-login row plays no part in it.
std::string setupWizardStatusText(const PermissionsWizardState& state);

}  // namespace kelvarin
