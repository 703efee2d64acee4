#pragma once

#include <X11/Xlib.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace kelvarin::platform {

class X11Connection;

// Which process of this machine made a window. A window's _NET_WM_PID is written by its own client and is a
// process of the machine the client runs on, the one its WM_CLIENT_MACHINE names: a program shown here from
// another machine (over TCP, or through ssh) names a process of that machine, and the same number here is
// some unrelated process. So the number counts only when the window names no machine or names this one; a
// window of another machine has no process here at all (the X server's own record of its client would be
// whatever forwards it, such as sshd). Without _NET_WM_PID, the X server's record of the client
// (X-Resource) tells.

// Whether `machine` (a WM_CLIENT_MACHINE) names the machine `hostName` (as gethostname gives it). Names
// are compared without regard to case or a final root dot; a short name and a fully-qualified one match
// when the short one is the other's first label, since a client may write either form of its host's name.
// Two fully-qualified names, or two short ones, match only when equal. An empty name names no machine.
bool namesThisMachine(std::string_view machine, std::string_view hostName);

// This machine's name, as gethostname gives it; empty when it cannot be read.
std::string thisHostName();

// The process of this machine that made a window.
struct X11WindowOwner {
  std::int32_t pid = 0;
  // The window names it itself (_NET_WM_PID), rather than the X server knowing it as the window's client's.
  bool isNamedByWindow = false;
};

// The owner from what the window says: its WM_CLIENT_MACHINE (absent when it has none; the property's bytes
// however encoded), the first item of its _NET_WM_PID (absent when it has none), and, asked only when those
// leave it open, the X server's record of the window's client on this machine (X-Resource's local client
// PID). Absent when no process of this machine is known to own it.
std::optional<X11WindowOwner> x11WindowOwner(const std::optional<std::string>& clientMachine,
                                             std::optional<unsigned long> namedPID,
                                             const std::function<std::optional<std::int32_t>()>& localClient);

// The same for one window read through `connection` (Xlib, a few round trips).
std::optional<X11WindowOwner> readX11WindowOwner(X11Connection& connection, Window window);

}  // namespace kelvarin::platform
