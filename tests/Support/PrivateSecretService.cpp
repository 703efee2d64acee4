/*
 * Builds a private home, a D-Bus session bus and, if asked, a keyring daemon on that bus. The
 * constructor sets the environment before it starts either daemon, since both inherit it. A bus
 * that fails to start does not throw: address_ or busPID_ then lacks a usable value and busUp() is
 * false.
 */
#include "PrivateSecretService.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

namespace kelvarin::testing {

namespace fs = std::filesystem;

PrivateSecretService::PrivateSecretService(bool withKeyring, bool withDefaultKeyring) {
  char pattern[] = "/tmp/kelvarin-secrets-XXXXXX";
  folder_ = ::mkdtemp(pattern);
  home_ = folder_ / "home";
  runtime_ = folder_ / "run";
  fs::create_directories(home_);
  fs::create_directories(runtime_);
  // The runtime folder is meant for its owner alone, hence mode 0700.
  fs::permissions(runtime_, fs::perms::owner_all);
  ::setenv("HOME", home_.c_str(), 1);
  ::setenv("XDG_RUNTIME_DIR", runtime_.c_str(), 1);
  ::setenv("XDG_DATA_HOME", (home_ / ".local/share").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (home_ / ".config").c_str(), 1);

  // No service directories: a missing Secret Service stays missing instead of being activated.
  const fs::path config = folder_ / "bus.conf";
  // unix:dir= lets the bus choose a socket name inside our folder, so the real address is known
  // only from what the daemon prints.
  std::ofstream(config) << R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig><type>session</type><listen>unix:dir=)" << folder_.string() << R"(</listen>
<policy context="default"><allow send_destination="*" eavesdrop="true"/><allow eavesdrop="true"/>
<allow own="*"/></policy></busconfig>)";
  // With --fork the command returns once the daemon is in the background, having printed its
  // address and then its process id, a line each.
  const std::string command = "dbus-daemon --fork --print-address=1 --print-pid=1 --config-file=" + config.string();
  FILE* out = ::popen(command.c_str(), "r");
  if (out == nullptr) return;
  char line[512] = {};
  if (std::fgets(line, sizeof line, out)) address_ = std::string(line, std::strcspn(line, "\n"));
  // Text that is not a number gives 0, which busUp() and the destructor both treat as no bus.
  if (std::fgets(line, sizeof line, out)) busPID_ = std::atoi(line);
  ::pclose(out);
  ::setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1);

  // Comes after the bus address is exported, because the keyring finds its bus through it.
  if (withKeyring) startKeyring(withDefaultKeyring);
}
PrivateSecretService::~PrivateSecretService() {
  // The test for a positive id matters: kill with -1, the initial value, would signal every
  // process we may signal.
  if (keyringPID_ > 0) {
    ::kill(keyringPID_, SIGTERM);
    ::waitpid(keyringPID_, nullptr, 0);
  }
  // The bus put itself in the background and is not our child, so it is signalled but not waited
  // for.
  if (busPID_ > 0) ::kill(busPID_, SIGTERM);
  std::error_code ignored;
  fs::remove_all(folder_, ignored);
}

std::vector<fs::path> PrivateSecretService::filesInHome() const {
  std::vector<fs::path> files;
  for (const auto& entry : fs::recursive_directory_iterator(home_)) {
    if (entry.is_regular_file()) files.push_back(entry.path());
  }
  return files;
}

// If the pipe or the fork fails, keyringPID_ stays negative and the destructor leaves it alone.
// Nothing here waits for the service to appear on the bus.
void PrivateSecretService::startKeyring(bool unlocked) {
  int input[2];
  if (::pipe(input) != 0) return;
  keyringPID_ = ::fork();
  if (keyringPID_ == 0) {
    ::dup2(input[0], 0);
    ::close(input[0]);
    ::close(input[1]);
    const int devNull = ::open("/dev/null", O_WRONLY);
    ::dup2(devNull, 1);
    ::dup2(devNull, 2);
    // Unlocked with a password, it makes the login keyring, the default one; without, it has none.
    if (unlocked) {
      ::execlp("gnome-keyring-daemon", "gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets",
               nullptr);
    } else {
      ::execlp("gnome-keyring-daemon", "gnome-keyring-daemon", "--foreground", "--components=secrets", nullptr);
    }
    ::_exit(127);
  }
  ::close(input[0]);
  // sizeof counts the closing zero byte, so one less is written; closing the pipe then marks the
  // end of the password.
  const char password[] = "kelvarin-test";
  (void)::write(input[1], password, sizeof password - 1);
  ::close(input[1]);
}

}  // namespace kelvarin::testing
