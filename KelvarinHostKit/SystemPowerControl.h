#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "KelvarinPlatform/PowerControl.h"
#include "KelvarinPlatform/ProcessRunner.h"

namespace kelvarin {

// Wakes the display and sleeps, restarts or shuts down the machine for a controller: through the
// session manager first, and through the service manager's command-line tool when that does not answer.
class SystemPowerControl {
 public:
  struct Settings {
    std::filesystem::path systemctl = "/usr/bin/systemctl";
  };

  SystemPowerControl(std::shared_ptr<platform::PowerControl> power, platform::ProcessLauncher& launcher);
  SystemPowerControl(std::shared_ptr<platform::PowerControl> power, platform::ProcessLauncher& launcher,
                     Settings settings);

  void wakeDisplay();
  void sleepSystem();
  void rebootSystem();
  void shutdownSystem();

  // Starts a tool and returns at once; the tool is reaped when it ends, its outcome is not looked at.
  void runUtility(const std::filesystem::path& tool, const std::vector<std::string>& arguments);

 private:
  std::shared_ptr<platform::PowerControl> power_;
  platform::ProcessLauncher& launcher_;
  Settings settings_;
};

}  // namespace kelvarin
