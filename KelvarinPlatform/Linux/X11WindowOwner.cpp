/*
 * Works out which local process owns a window, taking the window's own properties first and the X
 * server's record second. readX11WindowOwner fetches the properties and passes the server query as
 * a callback, so that round trip is made only when the properties leave the owner open.
 * x11WindowOwner itself makes no X request, which lets X11WindowSystem.cpp feed it answers already
 * collected through XCB.
 */
#include "KelvarinPlatform/Linux/X11WindowOwner.h"

#include <X11/extensions/XRes.h>
#include <limits.h>
#include <unistd.h>

#include <limits>

#include "KelvarinPlatform/Linux/X11Connection.h"

namespace kelvarin::platform {

namespace {

// Folds ASCII letters only, so the result does not depend on the locale; other bytes pass
// unchanged.
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool sameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// The X server's record of the client that made `window`: the process on this machine at the other end of
// its connection, when the server knows one (a local connection).
std::optional<std::int32_t> localClientPID(X11Connection& connection, Window window) {
  Display* display = connection.display();
  int eventBase = 0, errorBase = 0;
  if (!XResQueryExtension(display, &eventBase, &errorBase)) return std::nullopt;
  XResClientIdSpec spec{window, XRES_CLIENT_ID_PID_MASK};
  long count = 0;
  XResClientIdValue* values = nullptr;
  if (XResQueryClientIds(display, 1, &spec, &count, &values) != Success) {
    X11Connection::takeError();
    return std::nullopt;
  }
  std::optional<std::int32_t> found;
  // If several positive PIDs come back, the last one wins.
  for (long i = 0; i < count; ++i) {
    if (XResGetClientIdType(&values[i]) == XRES_CLIENT_ID_PID) {
      if (const pid_t pid = XResGetClientPid(&values[i]); pid > 0) found = pid;
    }
  }
  XResClientIdsDestroy(count, values);
  return found;
}

}  // namespace

bool namesThisMachine(std::string_view machine, std::string_view hostName) {
  // Dots go before the emptiness check, so a bare "." counts as empty too.
  if (!machine.empty() && machine.back() == '.') machine.remove_suffix(1);
  if (!hostName.empty() && hostName.back() == '.') hostName.remove_suffix(1);
  if (machine.empty() || hostName.empty()) return false;
  if (sameName(machine, hostName)) return true;
  const bool machineIsShort = machine.find('.') == std::string_view::npos;
  const bool hostIsShort = hostName.find('.') == std::string_view::npos;
  if (machineIsShort == hostIsShort) return false;
  const std::string_view shortName = machineIsShort ? machine : hostName;
  const std::string_view fullName = machineIsShort ? hostName : machine;
  // "pc" matches "pc.lan" because index 2 holds the dot, but not "pc2.lan", where it holds '2'.
  // The size test comes first to keep that index in range.
  return fullName.size() > shortName.size() && fullName[shortName.size()] == '.' && sameName(fullName.substr(0, shortName.size()), shortName);
}

std::string thisHostName() {
  char name[HOST_NAME_MAX + 1] = {};
  // The last byte is held back and stays zero, so a truncated name is still terminated.
  if (::gethostname(name, sizeof name - 1) != 0) return {};
  return name;
}

std::optional<X11WindowOwner> x11WindowOwner(const std::optional<std::string>& clientMachine,
                                             std::optional<unsigned long> namedPID,
                                             const std::function<std::optional<std::int32_t>()>& localClient) {
  // When the host name cannot be read, a window that names a machine gets no owner.
  if (clientMachine && !namesThisMachine(*clientMachine, thisHostName())) return std::nullopt;
  // Checked before the narrowing cast: 4294967295 would turn into -1. Zero and oversized values go
  // on to the server's record instead.
  if (namedPID && *namedPID > 0 && *namedPID <= static_cast<unsigned long>(std::numeric_limits<std::int32_t>::max())) {
    return X11WindowOwner{static_cast<std::int32_t>(*namedPID), true};
  }
  if (const auto pid = localClient(); pid && *pid > 0) return X11WindowOwner{*pid, false};
  return std::nullopt;
}

std::optional<X11WindowOwner> readX11WindowOwner(X11Connection& connection, Window window) {
  const auto machine = connection.textProperty(window, "WM_CLIENT_MACHINE");
  const auto named = connection.cardinalProperty(window, "_NET_WM_PID");
  // The property can exist with no items, and front() needs at least one.
  return x11WindowOwner(machine, named && !named->empty() ? std::optional(named->front()) : std::nullopt,
                        [&] { return localClientPID(connection, window); });
}

}  // namespace kelvarin::platform
