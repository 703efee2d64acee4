#pragma once

#include <optional>
#include <string>
#include <vector>

// The desktop session's message bus, found the way the libraries this program uses (GLib, libdbus) find it:
// the address in DBUS_SESSION_BUS_ADDRESS, else the user's bus socket $XDG_RUNTIME_DIR/bus. Where neither is
// there, those libraries start a bus of their own for the program (through dbus-launch), which stays behind
// once the program ends, and so does what the bus starts in turn (a keyring daemon and its unlock prompt).
namespace kelvarin::platform::SessionBus {

// The address given for this process, tried by nothing; none when there is no session bus to reach.
std::optional<std::string> address();

// Without a session bus, has every library of this process find none rather than start one: it names an
// address that reaches nothing, for this process only (see `childEnvironment`). Call at the start of the
// program, before any thread exists: it changes the environment.
void keepLibrariesFromStartingOne();

// The environment for a program this one starts: this process's own, with the session bus as the process was
// given it (none stays none), "NAME=value" each.
std::vector<std::string> childEnvironment();
// The same as changes to this process's environment: none, "NAME=value", or "NAME" alone for a variable left
// out (as ProcessRunner takes them).
std::vector<std::string> childEnvironmentChanges();

}  // namespace kelvarin::platform::SessionBus
