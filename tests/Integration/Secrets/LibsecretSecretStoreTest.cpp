// Access codes in a real Secret Service: gnome-keyring on a private session bus, and the same calls on
// a bus with no Secret Service at all. Each case runs in a child process of its own, since GLib keeps
// one session-bus connection per process.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "KelvarinClient/AccessCodeStore.h"
#include "Support/Eventually.h"
#include "KelvarinPlatform/Linux/LibsecretSecretStore.h"

namespace kelvarin {
namespace {

namespace fs = std::filesystem;

// A private home and runtime folder, a session bus that activates nothing, and (on request) a
// gnome-keyring Secret Service unlocked with a throw-away password.
class PrivateSecretService {
 public:
  explicit PrivateSecretService(bool withKeyring) {
    char pattern[] = "/tmp/kelvarin-secrets-XXXXXX";
    folder_ = ::mkdtemp(pattern);
    home_ = folder_ / "home";
    runtime_ = folder_ / "run";
    fs::create_directories(home_);
    fs::create_directories(runtime_);
    fs::permissions(runtime_, fs::perms::owner_all);
    ::setenv("HOME", home_.c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", runtime_.c_str(), 1);
    ::setenv("XDG_DATA_HOME", (home_ / ".local/share").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (home_ / ".config").c_str(), 1);

    // No service directories: a missing Secret Service stays missing instead of being activated.
    const fs::path config = folder_ / "bus.conf";
    std::ofstream(config) << R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig><type>session</type><listen>unix:dir=)" << folder_.string() << R"(</listen>
<policy context="default"><allow send_destination="*" eavesdrop="true"/><allow eavesdrop="true"/>
<allow own="*"/></policy></busconfig>)";
    const std::string command = "dbus-daemon --fork --print-address=1 --print-pid=1 --config-file=" + config.string();
    FILE* out = ::popen(command.c_str(), "r");
    if (out == nullptr) return;
    char line[512] = {};
    if (std::fgets(line, sizeof line, out)) address_ = std::string(line, std::strcspn(line, "\n"));
    if (std::fgets(line, sizeof line, out)) busPID_ = std::atoi(line);
    ::pclose(out);
    ::setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1);

    if (withKeyring) startKeyring();
  }
  ~PrivateSecretService() {
    if (keyringPID_ > 0) {
      ::kill(keyringPID_, SIGTERM);
      ::waitpid(keyringPID_, nullptr, 0);
    }
    if (busPID_ > 0) ::kill(busPID_, SIGTERM);
    std::error_code ignored;
    fs::remove_all(folder_, ignored);
  }

  bool busUp() const { return !address_.empty() && busPID_ > 0; }
  const fs::path& home() const { return home_; }

  // Every regular file under the private home.
  std::vector<fs::path> filesInHome() const {
    std::vector<fs::path> files;
    for (const auto& entry : fs::recursive_directory_iterator(home_)) {
      if (entry.is_regular_file()) files.push_back(entry.path());
    }
    return files;
  }

 private:
  void startKeyring() {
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
      ::execlp("gnome-keyring-daemon", "gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets",
               nullptr);
      ::_exit(127);
    }
    ::close(input[0]);
    const char password[] = "kelvarin-test";
    (void)::write(input[1], password, sizeof password - 1);
    ::close(input[1]);
  }

  fs::path folder_, home_, runtime_;
  std::string address_;
  pid_t busPID_ = -1;
  pid_t keyringPID_ = -1;
};

// Runs `scenario` in a child process; it returns what went wrong, empty when nothing did.
void runIsolated(bool withKeyring, std::string (*scenario)(PrivateSecretService&)) {
  EXPECT_EXIT(
      {
        std::string failures;
        {
          PrivateSecretService service(withKeyring);
          failures = service.busUp() ? scenario(service) : "no private bus";
        }
        std::fprintf(stderr, "%s", failures.c_str());
        std::fflush(stderr);
        std::_Exit(failures.empty() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

#define CHECK(condition)                                                        \
  do {                                                                          \
    if (!(condition)) failures << __LINE__ << ": " << #condition << "\n";       \
  } while (false)

TEST(LibsecretSecretStore, KeepsOneCodePerAccountInTheSecretService) {
  ::testing::FLAGS_gtest_death_test_style = "fast";
  runIsolated(true, [](PrivateSecretService&) -> std::string {
    std::ostringstream failures;
    platform::LibsecretSecretStore secrets;
    AccessCodeStore codes(secrets);
    const std::string account = "relay||123-456-789|9500";
    // The keyring registers on the bus shortly after it starts: wait for the first store to land.
    CHECK(test::eventually([&] { return secrets.save(std::string(AccessCodeStore::service), account, "first"); },
                           std::chrono::seconds(20), std::chrono::milliseconds(100)));
    CHECK(codes.load(account) == std::optional<std::string>("first"));
    codes.save("访问码 2", account);
    CHECK(codes.load(account) == std::optional<std::string>("访问码 2"));
    CHECK(!codes.load("relay||999-999-999|9500"));
    // Another service with the same account is another item.
    CHECK(!secrets.load("com.example.other", account));
    codes.save("other", "relay||111-111-111|9500");
    codes.remove(account);
    CHECK(!codes.load(account));
    CHECK(codes.load("relay||111-111-111|9500") == std::optional<std::string>("other"));
    codes.remove(account);  // nothing left to forget: no error
    return failures.str();
  });
}

TEST(LibsecretSecretStore, WithoutASecretServiceNothingIsStoredAnywhere) {
  ::testing::FLAGS_gtest_death_test_style = "fast";
  runIsolated(false, [](PrivateSecretService& service) -> std::string {
    std::ostringstream failures;
    platform::LibsecretSecretStore secrets;
    AccessCodeStore codes(secrets);
    CHECK(!secrets.save(std::string(AccessCodeStore::service), "relay||123-456-789|9500", "482913"));
    codes.save("482913", "relay||123-456-789|9500");
    CHECK(!codes.load("relay||123-456-789|9500"));
    codes.remove("relay||123-456-789|9500");
    for (const auto& file : service.filesInHome()) failures << "written: " << file << "\n";
    return failures.str();
  });
}

}  // namespace
}  // namespace kelvarin
