#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "KelvarinPlatform/ProcessRunner.h"

namespace kelvarin {

// A failure of the administrator step: its domain, the step's exit status and the step's own words.
class LaunchDaemonError : public std::runtime_error {
 public:
  LaunchDaemonError(int code, const std::string& description)
      : std::runtime_error(description), code_(code) {}
  static constexpr const char* domain = "Kelvarin.LaunchDaemon";
  int code() const { return code_; }

 private:
  int code_;
};

// Installs the host as a pre-login service: a system unit started with the display manager and
// restarted whenever it ends. Installing and removing need the administrator: this program runs its
// own install step through the privilege tool (one authorisation prompt), or in process when it is
// root already. Everything runs from argument vectors, never a shell; the unit is handed over in a
// private folder of the user's, so no other user can swap the file root installs.
class LaunchDaemonManager {
 public:
  static constexpr const char* label = "com.kelvarin.host.daemon";
  static constexpr const char* unitName = "kelvarin-host-daemon.service";
  static constexpr const char* outputLogName = "kelvarin-host-daemon.out.log";
  static constexpr const char* errorLogName = "kelvarin-host-daemon.err.log";
  // The hidden forms of this program that carry out the administrator step.
  static constexpr const char* installStepFlag = "--install-daemon-unit";
  static constexpr const char* removeStepFlag = "--remove-daemon-unit";
  // Said when the privilege tool's complaint is not text.
  static constexpr const char* cancelledText = "Authorization cancelled";
  static constexpr std::size_t maxUnitBytes = 64 * 1024;

  struct Settings {
    std::filesystem::path unitFolder = "/etc/systemd/system";
    std::filesystem::path logFolder = "/var/log";
    std::filesystem::path privilegeTool = "/usr/bin/pkexec";
    std::filesystem::path systemctl = "/usr/bin/systemctl";
    // This program: the install step is run from it, and the unit starts it. Absent: the running one.
    std::optional<std::filesystem::path> executable;
    // Where the unit waits for the install step; absent: the user's private temporary folder.
    std::optional<std::filesystem::path> temporaryFolder;
    // Whether the step may run in this process.
    std::function<bool()> isAdministrator;

    // The defaults, with the system unit folder, the service manager's tool and the privilege tool
    // taken from KELVARIN_SYSTEM_UNIT_DIR, KELVARIN_SYSTEMCTL and KELVARIN_PRIVILEGE_TOOL when they hold
    // absolute paths. (The privilege tool clears the environment, so its step always uses the defaults.)
    static Settings fromEnvironment();
  };

  explicit LaunchDaemonManager(platform::ProcessLauncher& launcher);
  LaunchDaemonManager(platform::ProcessLauncher& launcher, Settings settings);

  // The unit file ("plist" where the service is a property list).
  std::string plistPath() const;
  bool isInstalled() const;
  // The unit text starting `executablePath` (absent: this program) with `arguments`.
  std::string generatePlistData(const std::optional<std::filesystem::path>& executablePath,
                                const std::vector<std::string>& arguments) const;

  // Both throw LaunchDaemonError when the step fails or is refused, std::system_error when the
  // privilege tool cannot be started.
  void installWithAdminPrompt(const std::vector<std::string>& arguments);
  void uninstallWithAdminPrompt();

  // The administrator step itself (run as root): copies the unit into place root-owned 0644, reloads
  // the service manager and enables and starts the service; or stops, disables and removes it. Throw
  // LaunchDaemonError with code 1.
  void installUnit(const std::filesystem::path& source);
  void removeUnit();

  // When `arguments` (program path first) ask for the administrator step, carries it out with the
  // default settings and returns the exit status; its failure goes to standard error.
  static std::optional<int> runStepIfRequested(const std::vector<std::string>& arguments,
                                               platform::ProcessLauncher& launcher);

 private:
  std::filesystem::path executable() const;
  void runPrivileged(const std::vector<std::string>& stepArguments);
  // Runs systemctl; its failure is thrown with its words unless `ignoreFailure`.
  void systemctl(const std::vector<std::string>& arguments, bool ignoreFailure);

  platform::ProcessLauncher& launcher_;
  Settings settings_;
};

}  // namespace kelvarin
