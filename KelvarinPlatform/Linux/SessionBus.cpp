#include "KelvarinPlatform/Linux/SessionBus.h"

#include <sys/stat.h>

#include <cstdlib>
#include <string_view>

extern char** environ;

namespace kelvarin::platform::SessionBus {

namespace {

constexpr const char* kAddressVariable = "DBUS_SESSION_BUS_ADDRESS";
// An address of a kind no D-Bus library connects to: GLib and libdbus both refuse it at once, and neither
// starts a bus in its place.
constexpr std::string_view kNowhere = "disabled:";

// What DBUS_SESSION_BUS_ADDRESS held before this process named nowhere in it; set only once it has.
struct Given {
  bool replaced = false;
  std::optional<std::string> value;
};
Given& given() {
  static Given instance;
  return instance;
}

}  // namespace

std::optional<std::string> address() {
  if (const char* named = std::getenv(kAddressVariable); named != nullptr) {
    if (*named == '\0' || std::string_view(named) == kNowhere) return std::nullopt;
    return std::string(named);
  }
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime == nullptr || *runtime == '\0') return std::nullopt;
  const std::string socket = std::string(runtime) + "/bus";
  struct stat status {};
  if (::stat(socket.c_str(), &status) != 0 || !S_ISSOCK(status.st_mode)) return std::nullopt;
  return "unix:path=" + socket;
}

void keepLibrariesFromStartingOne() {
  if (address() || given().replaced) return;
  const char* before = std::getenv(kAddressVariable);
  given() = Given{true, before != nullptr ? std::optional<std::string>(before) : std::nullopt};
  ::setenv(kAddressVariable, std::string(kNowhere).c_str(), 1);
}

std::vector<std::string> childEnvironment() {
  const std::string prefix = std::string(kAddressVariable) + "=";
  std::vector<std::string> entries;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    if (given().replaced && text.starts_with(prefix)) continue;
    entries.emplace_back(text);
  }
  if (given().replaced && given().value) entries.push_back(prefix + *given().value);
  return entries;
}

std::vector<std::string> childEnvironmentChanges() {
  if (!given().replaced) return {};
  if (given().value) return {std::string(kAddressVariable) + "=" + *given().value};
  return {kAddressVariable};
}

}  // namespace kelvarin::platform::SessionBus
