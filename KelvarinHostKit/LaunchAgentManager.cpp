/*
 * Builds the text of a systemd user unit, writes it to the user's unit folder and links it into
 * the session target's wants folder, or removes both again. The folders come from Settings, by
 * default worked out from the XDG variables and HOME. The unit file and the link are the only
 * record of an install: the object keeps none, so isInstalled looks at the disk.
 */
#include "KelvarinHostKit/LaunchAgentManager.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <stdexcept>
#include <system_error>

#include "KelvarinHostKit/SystemdUnit.h"
#include "KelvarinPlatform/AtomicFile.h"
#include "KelvarinPlatform/ProcessRunner.h"

namespace kelvarin {

namespace fs = std::filesystem;

namespace {

constexpr mode_t unitMode = 0644;

// "$NAME" when it is an absolute path, else "$HOME/<fallback>".
fs::path xdgFolder(const char* name, const char* fallback) {
  if (const char* value = std::getenv(name); value && *value == '/') return value;
  const char* home = std::getenv("HOME");
  // Without HOME the fallback hangs off the root, so ".config" becomes "/.config"; the result
  // stays absolute either way.
  return fs::path(home && *home ? home : "/") / fallback;
}

}  // namespace

LaunchAgentManager::Settings LaunchAgentManager::Settings::forCurrentUser() {
  return {.unitFolder = xdgFolder("XDG_CONFIG_HOME", ".config") / "systemd" / "user",
          .logFolder = xdgFolder("XDG_STATE_HOME", ".local/state") / "Kelvarin"};
}

LaunchAgentManager::LaunchAgentManager(Settings settings) : settings_(std::move(settings)) {}

fs::path LaunchAgentManager::executablePath() {
  if (auto running = platform::ProcessRunner::currentExecutable()) return *running;
  return fallbackExecutable;
}

fs::path LaunchAgentManager::plistURL() const { return settings_.unitFolder / unitName; }

fs::path LaunchAgentManager::wantsLink() const {
  return settings_.unitFolder / (std::string(sessionTarget) + ".wants") / unitName;
}

bool LaunchAgentManager::isInstalled() const {
  std::error_code error;
  // symlink_status does not follow a link, so a unit that is a dangling link still counts as
  // installed. A path that cannot be examined counts as not installed, without a throw.
  return fs::exists(fs::symlink_status(plistURL(), error));
}

std::string LaunchAgentManager::unitText(const std::vector<std::string>& arguments) const {
  // The program comes first and its arguments after it, all in one vector, so
  // SystemdUnit::commandLine sees the whole command.
  std::vector<std::string> command{settings_.executable ? settings_.executable->string() : executablePath().string()};
  command.insert(command.end(), arguments.begin(), arguments.end());
  const std::string log = SystemdUnit::pathValue(settings_.logFolder / logFileName);
  return std::string("[Unit]\n") +
         "Description=" + label + "\n"
         "PartOf=" + sessionTarget + "\n"
         "After=" + sessionTarget + "\n"
         "\n"
         "[Service]\n"
         "ExecStart=" + SystemdUnit::commandLine(command) + "\n"
         "Restart=on-failure\n"
         "Environment=" + unitEnvironment + "=" + unitName + "\n"
         "StandardOutput=append:" + log + "\n"
         "StandardError=append:" + log + "\n"
         "\n"
         "[Install]\n"
         "WantedBy=" + sessionTarget + "\n";
}

void LaunchAgentManager::install(const std::vector<std::string>& arguments) {
  fs::create_directories(settings_.unitFolder);
  // The log folder is only a convenience: the unit still works without it (systemd makes the file).
  std::error_code ignored;
  fs::create_directories(settings_.logFolder, ignored);

  // The unit is written before its link, so a failure here leaves no new link to a unit that was
  // never written.
  const auto failure =
      platform::AtomicFile::write(plistURL(), unitText(arguments), {.fileMode = unitMode, .privateFolder = false});
  if (failure) {
    throw fs::filesystem_error("cannot write the login agent unit", plistURL(),
                               std::error_code(failure->error, std::generic_category()));
  }
  // What `systemctl --user enable` makes: the session target wants the unit. Replaced atomically, so a
  // second install leaves one link.
  const fs::path link = wantsLink();
  fs::create_directories(link.parent_path());
  fs::path temporary = link;
  temporary += ".tmp";
  // create_symlink fails on a name already taken, so a temporary link left by an interrupted
  // install has to go first.
  fs::remove(temporary, ignored);
  fs::create_symlink(plistURL(), temporary);
  fs::rename(temporary, link);
}

// Removing a path that does not exist is no error, so this also succeeds when nothing is installed
// or only one of the two is left.
void LaunchAgentManager::uninstall() {
  // The link first: a unit without its link is merely not started.
  fs::remove(wantsLink());
  fs::remove(plistURL());
}

}  // namespace kelvarin
