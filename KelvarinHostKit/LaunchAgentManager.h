#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace kelvarin {

// Installs the host as the user's login agent: a systemd user unit that the graphical session starts
// at each login, and restarts when the host exits unsuccessfully (75 included: the host's own relaunch
// request). The unit names itself to the host in KELVARIN_UNIT, by which the host knows it runs as the
// agent. Writing the unit and its link is the install: nothing starts now, the next login does.
class LaunchAgentManager {
 public:
  static constexpr const char* label = "com.kelvarin.host";
  static constexpr const char* unitName = "kelvarin-host.service";
  // The variable the unit sets to its own name for the host it starts.
  static constexpr const char* unitEnvironment = "KELVARIN_UNIT";
  static constexpr const char* sessionTarget = "graphical-session.target";
  static constexpr const char* logFileName = "host.log";
  static constexpr const char* fallbackExecutable = "/usr/local/bin/kelvarin-host";

  struct Settings {
    // Where user units live: "$XDG_CONFIG_HOME/systemd/user" ("~/.config/systemd/user").
    std::filesystem::path unitFolder;
    // The agent's log folder: "$XDG_STATE_HOME/Kelvarin" ("~/.local/state/Kelvarin").
    std::filesystem::path logFolder;
    // The program the unit starts; absent: this program.
    std::optional<std::filesystem::path> executable;

    static Settings forCurrentUser();
  };

  explicit LaunchAgentManager(Settings settings = Settings::forCurrentUser());

  // The unit file ("plist" where the launch agent is a property list).
  std::filesystem::path plistURL() const;
  bool isInstalled() const;
  // The unit text for this program followed by `arguments`.
  std::string unitText(const std::vector<std::string>& arguments) const;
  // Both throw std::filesystem::filesystem_error (or std::runtime_error) with the failure.
  void install(const std::vector<std::string>& arguments);
  void uninstall();

  // This program's path as units name it: the running executable, else the fallback path.
  static std::filesystem::path executablePath();

 private:
  std::filesystem::path wantsLink() const;

  Settings settings_;
};

}  // namespace kelvarin
