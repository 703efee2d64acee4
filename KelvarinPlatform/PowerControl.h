#pragma once

#include <memory>
#include <string>

namespace kelvarin::platform {

// A sleep inhibitor the system's power manager granted; it lasts exactly as long as this object.
class SleepInhibitor {
 public:
  virtual ~SleepInhibitor() = default;
};

// The machine's power and session manager, and the desktop's own power-related state. Every call acts
// at once and reports whether it reached something that carried it out; none of them decides what to
// do when it did not. Calls may come from any thread.
class PowerControl {
 public:
  virtual ~PowerControl() = default;

  // The system's session manager.
  // Locks the graphical session this program belongs to (or the user's graphical session).
  virtual bool lockSession() = 0;
  // Each asks for the action without an interactive authorisation prompt.
  virtual bool suspend() = 0;
  virtual bool reboot() = 0;
  virtual bool powerOff() = 0;
  // Holds off `what` ("sleep:idle" and the like) until the returned object goes; null when refused.
  virtual std::unique_ptr<SleepInhibitor> inhibit(const std::string& what, const std::string& who,
                                                  const std::string& why, const std::string& mode) = 0;

  // The desktop.
  // Flips the keyboard's Caps Lock state as the key would.
  virtual bool toggleCapsLock() = 0;
  // Whether Caps Lock is on now; false when it cannot be read.
  virtual bool capsLockOn() = 0;
  // Ends the screen saver and powers the monitors on, as user activity would.
  virtual bool wakeDisplay() = 0;
  // Keeps the screen saver (and monitor power saving) from starting while suspended.
  virtual bool setScreenSaverSuspended(bool suspended) = 0;
  // Shows the desktop, or brings the windows back when it is shown.
  virtual bool toggleShowingDesktop() = 0;
};

}  // namespace kelvarin::platform
