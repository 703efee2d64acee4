/*
 * Installs and removes a system-wide systemd unit in two halves, one run by the user's process and
 * one that needs root. The user's half writes the unit into a private folder and, unless it is the
 * administrator already, starts this same program through the privilege tool with a step flag and
 * waits for its exit status. In that second process runStepIfRequested recognises the flag and
 * calls installUnit or removeUnit, which change the unit folder and drive systemctl. Failures of
 * the root half travel back as an exit status and standard error, which runPrivileged turns into a
 * LaunchDaemonError.
 */
#include "KelvarinHostKit/LaunchDaemonManager.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "KelvarinHostKit/LaunchAgentManager.h"
#include "KelvarinHostKit/SystemdUnit.h"
#include "KelvarinPlatform/AtomicFile.h"
#include "KelvarinPlatform/UserDirectories.h"
#include "KelvarinProtocol/Text.h"

namespace kelvarin {

namespace fs = std::filesystem;

namespace {

constexpr mode_t unitMode = 0644;
constexpr const char* startTarget = "graphical.target";
constexpr const char* displayManager = "display-manager.service";
// Starting the service may take a while; a service manager that hangs longer has failed.
constexpr std::chrono::seconds systemctlLimit{90};

// Code 1 is also the exit status runStepIfRequested returns on failure, so a failed step carries
// the same code in process and through the privilege tool.
[[noreturn]] void fail(const std::string& text) { throw LaunchDaemonError(1, text); }

// The unit handed over by the user's side: a regular file, not a link, of sane size.
std::string readUnit(const fs::path& source) {
  // O_NOFOLLOW makes the open fail when the last part of the path is a link; O_CLOEXEC keeps the
  // descriptor out of programs started later.
  const int fd = ::open(source.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) fail("cannot read " + source.string() + ": " + std::strerror(errno));
  struct stat info {};
  std::string bytes;
  // The checks ask the open descriptor, not the path, so they concern the very file that is read
  // below, even if the path is replaced meanwhile.
  bool ok = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) &&
            static_cast<std::size_t>(info.st_size) <= LaunchDaemonManager::maxUnitBytes;
  char buffer[4096];
  while (ok) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    // A read interrupted by a signal has delivered nothing and is simply tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = n == 0;
      break;
    }
    bytes.append(buffer, static_cast<std::size_t>(n));
    // Counted again while reading, since the file may grow after fstat. With the limit at 65536
    // bytes, sixteen full reads of 4096 still pass; one byte more ends the loop and the unit is
    // refused.
    ok = bytes.size() <= LaunchDaemonManager::maxUnitBytes;
  }
  ::close(fd);
  if (!ok) fail("not a service unit: " + source.string());
  return bytes;
}

// A private folder of the user's, removed with everything in it when this goes.
class HandOverFolder {
 public:
  explicit HandOverFolder(const fs::path& base) {
    std::string pattern = (base / (std::string(LaunchDaemonManager::label) + "-XXXXXX")).string();
    // mkdtemp replaces the six X in place and creates the folder with access for its owner only,
    // so afterwards the pattern holds the real path.
    if (!::mkdtemp(pattern.data())) {
      throw fs::filesystem_error("cannot create a private folder", fs::path(pattern),
                                 std::error_code(errno, std::generic_category()));
    }
    path_ = pattern;
  }
  ~HandOverFolder() {
    std::error_code ignored;
    // The error_code form does not throw on a failed removal, which matters in a destructor that
    // may run while another exception is under way.
    fs::remove_all(path_, ignored);
  }
  // A copy would delete the folder while the other object still uses it.
  HandOverFolder(const HandOverFolder&) = delete;
  HandOverFolder& operator=(const HandOverFolder&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

std::string joined(const std::vector<std::string>& words) {
  std::string text;
  for (const auto& word : words) text += (text.empty() ? "" : " ") + word;
  return text;
}

}  // namespace

LaunchDaemonManager::Settings LaunchDaemonManager::Settings::fromEnvironment() {
  Settings settings;
  const auto take = [](const char* name, fs::path& setting) {
    // An unset, empty or relative value leaves the default in place.
    if (const char* value = std::getenv(name); value && *value == '/') setting = value;
  };
  take("KELVARIN_SYSTEM_UNIT_DIR", settings.unitFolder);
  take("KELVARIN_SYSTEMCTL", settings.systemctl);
  take("KELVARIN_PRIVILEGE_TOOL", settings.privilegeTool);
  return settings;
}

LaunchDaemonManager::LaunchDaemonManager(platform::ProcessLauncher& launcher)
    : LaunchDaemonManager(launcher, Settings{}) {}

LaunchDaemonManager::LaunchDaemonManager(platform::ProcessLauncher& launcher, Settings settings)
    : launcher_(launcher), settings_(std::move(settings)) {
  // Filled in when the caller gave none, so the install and uninstall calls can use it without
  // checking. The effective user counts, as that decides what the process may write.
  if (!settings_.isAdministrator) settings_.isAdministrator = [] { return ::geteuid() == 0; };
}

std::string LaunchDaemonManager::plistPath() const { return (settings_.unitFolder / unitName).string(); }

bool LaunchDaemonManager::isInstalled() const {
  std::error_code error;
  // The link itself is looked at, not its target, so a dangling link counts as installed; an error
  // while looking counts as not installed.
  return fs::exists(fs::symlink_status(plistPath(), error));
}

fs::path LaunchDaemonManager::executable() const {
  return settings_.executable ? *settings_.executable : LaunchAgentManager::executablePath();
}

std::string LaunchDaemonManager::generatePlistData(const std::optional<fs::path>& executablePath,
                                                   const std::vector<std::string>& arguments) const {
  std::vector<std::string> command{(executablePath ? *executablePath : executable()).string()};
  command.insert(command.end(), arguments.begin(), arguments.end());
  return std::string("[Unit]\n") +
         "Description=" + label + "\n"
         "After=" + displayManager + "\n"
         "\n"
         "[Service]\n"
         "ExecStart=" + SystemdUnit::commandLine(command) + "\n"
         "Restart=always\n"
         "StandardOutput=append:" + SystemdUnit::pathValue(settings_.logFolder / outputLogName) + "\n"
         "StandardError=append:" + SystemdUnit::pathValue(settings_.logFolder / errorLogName) + "\n"
         "\n"
         "[Install]\n"
         "WantedBy=" + startTarget + "\n";
}

void LaunchDaemonManager::installWithAdminPrompt(const std::vector<std::string>& arguments) {
  const std::string unit = generatePlistData(std::nullopt, arguments);
  // Must outlive the step: the folder and the unit in it are deleted when this function ends, by
  // return or by exception, and installUnit reads the file before that.
  const HandOverFolder folder(settings_.temporaryFolder ? *settings_.temporaryFolder
                                                        : platform::UserDirectories::privateTemporary());
  const fs::path file = folder.path() / unitName;
  if (const auto failure = platform::AtomicFile::write(file, unit, platform::AtomicFile::WriteOptions{})) {
    throw fs::filesystem_error("cannot write the service unit", file,
                               std::error_code(failure->error, std::generic_category()));
  }
  if (settings_.isAdministrator()) {
    installUnit(file);
  } else {
    // The flag and the path, after the program's own path, make the three arguments
    // runStepIfRequested expects for an install.
    runPrivileged({installStepFlag, file.string()});
  }
}

void LaunchDaemonManager::uninstallWithAdminPrompt() {
  if (settings_.isAdministrator()) {
    removeUnit();
  } else {
    runPrivileged({removeStepFlag});
  }
}

void LaunchDaemonManager::runPrivileged(const std::vector<std::string>& stepArguments) {
  // The privilege tool is given this program's path followed by the step's flag, so the root half
  // runs the same executable.
  std::vector<std::string> arguments{executable().string()};
  arguments.insert(arguments.end(), stepArguments.begin(), stepArguments.end());
  // No time limit: the person at the machine may take a while over the authorisation prompt.
  const auto output = launcher_.run(settings_.privilegeTool, arguments, {});
  if (output.exitStatus == 0) return;
  // The step prints its failure to standard error, which becomes the exception's text here; bytes
  // that are not UTF-8 are replaced by a fixed text.
  const std::string text = isValidUTF8(output.standardError) ? std::string(trimmedWhitespace(output.standardError))
                                                             : std::string(cancelledText);
  throw LaunchDaemonError(output.exitStatus, text);
}

// With `ignoreFailure`, both a systemctl that cannot be started and one that exits with a failure
// are passed over.
void LaunchDaemonManager::systemctl(const std::vector<std::string>& arguments, bool ignoreFailure) {
  platform::ProcessOutput output;
  try {
    output = launcher_.run(settings_.systemctl, arguments, {.timeout = systemctlLimit});
  } catch (const std::exception& error) {
    if (ignoreFailure) return;
    fail(settings_.systemctl.string() + " cannot be started: " + error.what());
  }
  if (output.exitStatus == 0 || ignoreFailure) return;
  std::string text = "systemctl " + joined(arguments) + " failed (" + std::to_string(output.exitStatus) + ")";
  const auto said = trimmedWhitespace(output.standardError);
  if (!said.empty() && isValidUTF8(said)) text += ": " + std::string(said);
  fail(text);
}

void LaunchDaemonManager::installUnit(const fs::path& source) {
  // The unit is read and checked completely before the target is touched, so a refused source
  // leaves an installed unit as it was.
  const std::string unit = readUnit(source);
  const fs::path target = plistPath();
  if (const auto failure =
          platform::AtomicFile::write(target, unit, {.fileMode = unitMode, .privateFolder = false})) {
    fail("cannot write " + target.string() + ": " + failure->description());
  }
  if (::chown(target.c_str(), 0, 0) != 0) fail("cannot give " + target.string() + " to root: " + std::strerror(errno));
  // The service manager has to reload its units before enable, or it would start the service from
  // what it knew before.
  systemctl({"daemon-reload"}, false);
  systemctl({"enable", "--now", unitName}, false);
}

void LaunchDaemonManager::removeUnit() {
  // Stopping a service that is not there fails; removing is what counts.
  systemctl({"disable", "--now", unitName}, true);
  std::error_code error;
  // A missing file gives false without an error, so removing twice succeeds and the reload is
  // skipped when nothing changed.
  const bool removed = fs::remove(plistPath(), error);
  if (error) fail("cannot remove " + plistPath() + ": " + error.message());
  if (removed) systemctl({"daemon-reload"}, true);
}

std::optional<int> LaunchDaemonManager::runStepIfRequested(const std::vector<std::string>& arguments,
                                                           platform::ProcessLauncher& launcher) {
  const bool install = arguments.size() == 3 && arguments[1] == installStepFlag;
  const bool remove = arguments.size() == 2 && arguments[1] == removeStepFlag;
  // No value means these are ordinary arguments and the caller carries on; a flag with the wrong
  // number of arguments counts as ordinary too.
  if (!install && !remove) return std::nullopt;
  LaunchDaemonManager manager(launcher);
  try {
    if (install) {
      manager.installUnit(arguments[2]);
    } else {
      manager.removeUnit();
    }
    return 0;
  } catch (const std::exception& error) {
    // Caught here so that the failure leaves the process as text and status 1, the form
    // runPrivileged reads on the other side.
    std::fprintf(stderr, "%s\n", error.what());
    return 1;
  }
}

}  // namespace kelvarin
