/*
 * Carries out wake, sleep, reboot and shutdown requests on a shared PowerControl. The last three
 * write a log line, try the direct call and, when it returns false, start systemctl through
 * runUtility(). Waking the display has no second route. The methods return nothing, so the log is
 * where an outcome shows.
 */
#include "KelvarinHostKit/SystemPowerControl.h"

#include <exception>

#include "KelvarinCore/ComponentLog.h"

namespace kelvarin {

namespace {

constexpr ComponentLog log{"com.kelvarin.host", "power-control"};

}  // namespace

SystemPowerControl::SystemPowerControl(std::shared_ptr<platform::PowerControl> power,
                                       platform::ProcessLauncher& launcher)
    : SystemPowerControl(std::move(power), launcher, Settings{}) {}

SystemPowerControl::SystemPowerControl(std::shared_ptr<platform::PowerControl> power,
                                       platform::ProcessLauncher& launcher, Settings settings)
    : power_(std::move(power)), launcher_(launcher), settings_(std::move(settings)) {}

void SystemPowerControl::wakeDisplay() {
  if (power_->wakeDisplay()) {
    log.info("declared user activity to wake display");
  } else {
    // No tool can do more than the desktop call that just failed.
    log.info("could not reach the desktop to wake the display");
  }
}

void SystemPowerControl::sleepSystem() {
  log.info("executing remote sleep");
  if (!power_->suspend()) runUtility(settings_.systemctl, {"suspend"});
}

void SystemPowerControl::rebootSystem() {
  log.info("executing remote reboot");
  if (!power_->reboot()) runUtility(settings_.systemctl, {"reboot"});
}

void SystemPowerControl::shutdownSystem() {
  log.info("executing remote shutdown");
  if (!power_->powerOff()) runUtility(settings_.systemctl, {"poweroff"});
}

void SystemPowerControl::runUtility(const std::filesystem::path& tool, const std::vector<std::string>& arguments) {
  // A failed launch, such as a missing tool, ends as a log line here, so sleepSystem() and its
  // siblings do not throw for it. A tool that starts and then fails is not noticed.
  try {
    launcher_.spawnDetached(tool, arguments, {});
  } catch (const std::exception& error) {
    log.info("could not start " + tool.string() + ": " + error.what());
  }
}

}  // namespace kelvarin
