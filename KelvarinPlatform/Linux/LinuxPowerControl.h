#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "KelvarinPlatform/PowerControl.h"

struct sd_bus;

namespace kelvarin::platform {

class X11Connection;

// The session manager is logind on the system bus (through sd-bus, which honours
// DBUS_SYSTEM_BUS_ADDRESS); the desktop half is the X server: XKB for Caps Lock, the MIT screen saver
// (and DPMS where the server has it) for waking and holding off the saver, and the window manager's
// showing-desktop state. Each half connects on first use and again after its connection was lost.
class LinuxPowerControl final : public PowerControl {
 public:
  // `displayName` absent: $DISPLAY.
  explicit LinuxPowerControl(std::optional<std::string> displayName = std::nullopt);
  ~LinuxPowerControl() override;
  LinuxPowerControl(const LinuxPowerControl&) = delete;
  LinuxPowerControl& operator=(const LinuxPowerControl&) = delete;

  bool lockSession() override;
  bool suspend() override;
  bool reboot() override;
  bool powerOff() override;
  std::unique_ptr<SleepInhibitor> inhibit(const std::string& what, const std::string& who, const std::string& why,
                                          const std::string& mode) override;

  bool toggleCapsLock() override;
  bool capsLockOn() override;
  bool wakeDisplay() override;
  bool setScreenSaverSuspended(bool suspended) override;
  bool toggleShowingDesktop() override;

 private:
  // Calls a logind manager method that takes one boolean (false: no interactive authorisation).
  bool callWithoutPrompt(const char* method);
  // The system bus, connected when needed; null when it cannot be reached. `busLock_` held.
  sd_bus* bus();
  void dropBus();
  // The X connection, opened when needed; null without a server. `displayLock_` held.
  X11Connection* desktop();

  std::mutex busLock_;
  sd_bus* bus_ = nullptr;

  std::mutex displayLock_;
  const std::optional<std::string> displayName_;
  std::unique_ptr<X11Connection> desktop_;
};

}  // namespace kelvarin::platform
