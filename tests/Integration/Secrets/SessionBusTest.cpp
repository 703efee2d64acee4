// Where a program finds the desktop session's message bus, and what one without a bus does: its D-Bus libraries
// find none instead of starting their own, the keyring keeps nothing, and a program it starts gets the
// environment it was given. Each case runs in a child process of its own: they change the environment.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "KelvarinPlatform/Linux/LibsecretSecretStore.h"
#include "KelvarinPlatform/Linux/SessionBus.h"

namespace kelvarin {
namespace {

namespace fs = std::filesystem;
using platform::SessionBus::address;

// A listening Unix socket at `path`, as a bus daemon leaves it.
bool makeSocket(const fs::path& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un where{};
  where.sun_family = AF_UNIX;
  std::strncpy(where.sun_path, path.c_str(), sizeof where.sun_path - 1);
  return fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&where), sizeof where) == 0 && ::listen(fd, 1) == 0;
}

void setOrUnset(const char* name, const std::optional<std::string>& value) {
  if (value) ::setenv(name, value->c_str(), 1);
  else ::unsetenv(name);
}

TEST(SessionBusTest, TheBusIsTheNamedAddressElseTheUsersBusSocket) {
  char pattern[] = "/tmp/kelvarin-bus-XXXXXX";
  const fs::path folder = ::mkdtemp(pattern);
  const fs::path withSocket = folder / "with-socket", withFile = folder / "with-file", empty = folder / "empty";
  for (const fs::path& runtime : {withSocket, withFile, empty}) fs::create_directories(runtime);
  ASSERT_TRUE(makeSocket(withSocket / "bus"));
  std::ofstream(withFile / "bus") << "not a socket";
  struct Case {
    std::optional<std::string> named;
    std::optional<std::string> runtime;
    std::optional<std::string> found;
  };
  const std::string socketAddress = "unix:path=" + (withSocket / "bus").string();
  const Case cases[] = {
      {"unix:path=/run/user/1000/bus", std::nullopt, "unix:path=/run/user/1000/bus"},
      {"unix:path=/somewhere", withSocket.string(), "unix:path=/somewhere"},
      {std::nullopt, withSocket.string(), socketAddress},
      {std::nullopt, withFile.string(), std::nullopt},
      {std::nullopt, empty.string(), std::nullopt},
      {std::nullopt, std::nullopt, std::nullopt},
      {std::nullopt, "", std::nullopt},
      // Named as none: an empty address, or one that reaches nothing.
      {"", withSocket.string(), std::nullopt},
      {"disabled:", withSocket.string(), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.named.value_or("(unset)") + " / " + c.runtime.value_or("(unset)"));
    EXPECT_EXIT(
        {
          setOrUnset("DBUS_SESSION_BUS_ADDRESS", c.named);
          setOrUnset("XDG_RUNTIME_DIR", c.runtime);
          std::exit(address() == c.found ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
  }
  fs::remove_all(folder);
}

// The variable's entries in an environment.
std::vector<std::string> busEntries(const std::vector<std::string>& environment) {
  std::vector<std::string> found;
  std::copy_if(environment.begin(), environment.end(), std::back_inserter(found),
               [](const std::string& entry) { return entry.starts_with("DBUS_SESSION_BUS_ADDRESS="); });
  return found;
}

TEST(SessionBusTest, WithoutABusNothingIsStartedOrKeptAndChildrenGetTheEnvironmentAsGiven) {
  struct Case {
    std::optional<std::string> named;
    std::vector<std::string> forChildren;
  };
  for (const Case& c : {Case{std::nullopt, {}}, Case{"", {"DBUS_SESSION_BUS_ADDRESS="}}}) {
    SCOPED_TRACE(c.named.value_or("(unset)"));
    EXPECT_EXIT(
        {
          setOrUnset("DBUS_SESSION_BUS_ADDRESS", c.named);
          ::unsetenv("XDG_RUNTIME_DIR");
          platform::SessionBus::keepLibrariesFromStartingOne();
          // The libraries are told of an address they refuse, and none is found.
          const char* told = std::getenv("DBUS_SESSION_BUS_ADDRESS");
          if (told == nullptr || std::string(told) != "disabled:" || address()) std::exit(1);
          if (busEntries(platform::SessionBus::childEnvironment()) != c.forChildren) std::exit(2);
          // The keyring keeps nothing and says why.
          platform::LibsecretSecretStore secrets;
          const auto saved = secrets.save("com.kelvarin.test", "account", "123456");
          if (saved.stored || saved.failure != "no session bus") std::exit(3);
          if (secrets.load("com.kelvarin.test", "account")) std::exit(4);
          std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
  }
  // With a bus, nothing changes, for this program or the ones it starts.
  EXPECT_EXIT(
      {
        ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/run/user/1000/bus", 1);
        platform::SessionBus::keepLibrariesFromStartingOne();
        if (address() != "unix:path=/run/user/1000/bus") std::exit(1);
        const std::vector<std::string> expected = {"DBUS_SESSION_BUS_ADDRESS=unix:path=/run/user/1000/bus"};
        std::exit(busEntries(platform::SessionBus::childEnvironment()) == expected ? 0 : 2);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace kelvarin
