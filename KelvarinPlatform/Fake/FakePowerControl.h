/*
 * Stands in for the session manager and the desktop when power actions are tested. Actions pass
 * through one of two helpers, which log the call and return the matching availability flag. Those
 * that carry state, such as inhibitors, caps lock and the screen saver, change it only after the
 * helper has returned true. The log, the inhibitor count and the states share one mutex.
 */
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "KelvarinPlatform/PowerControl.h"

namespace kelvarin::platform {

// Records each call (the fake must outlive the inhibitors it hands out) by name ("suspend", "inhibit sleep:idle Kelvarin <why> block", "release inhibitor",
// "screen saver suspended", "screen saver resumed") and answers with the availability tests set.
class FakePowerControl final : public PowerControl {
 public:
  // Whether the session manager and the desktop answer.
  bool sessionManagerAvailable = true;
  bool desktopAvailable = true;

  // Hands over the log and leaves it empty, so the next call returns only what came after. Held
  // inhibitors and other states are unaffected.
  std::vector<std::string> take() {
    std::lock_guard guard(mutex_);
    return std::exchange(calls_, {});
  }
  int inhibitorsHeld() const {
    std::lock_guard guard(mutex_);
    return held_;
  }
  bool screenSaverSuspended() const {
    std::lock_guard guard(mutex_);
    return saverSuspended_;
  }

  bool lockSession() override { return session("lockSession"); }
  bool suspend() override { return session("suspend"); }
  bool reboot() override { return session("reboot"); }
  bool powerOff() override { return session("powerOff"); }
  std::unique_ptr<SleepInhibitor> inhibit(const std::string& what, const std::string& who, const std::string& why,
                                          const std::string& mode) override {
    // `session` takes and releases the mutex itself, so it has to run before the guard below; the
    // other way round would deadlock. A refused request is still logged but does not raise
    // `held_`.
    if (!session("inhibit " + what + " " + who + " " + why + " " + mode)) return nullptr;
    std::lock_guard guard(mutex_);
    ++held_;
    return std::make_unique<Inhibitor>(*this);
  }

  bool toggleCapsLock() override {
    // When the desktop does not answer, the attempt is logged and caps lock keeps its state.
    if (!desktop("toggleCapsLock")) return false;
    std::lock_guard guard(mutex_);
    capsLock_ = !capsLock_;
    return true;
  }
  bool capsLockOn() override {
    // A plain query: it is not logged and answers even while `desktopAvailable` is false.
    std::lock_guard guard(mutex_);
    return capsLock_;
  }
  bool wakeDisplay() override { return desktop("wakeDisplay"); }
  bool setScreenSaverSuspended(bool suspended) override {
    if (!desktop(suspended ? "screen saver suspended" : "screen saver resumed")) return false;
    std::lock_guard guard(mutex_);
    saverSuspended_ = suspended;
    return true;
  }
  bool toggleShowingDesktop() override { return desktop("toggleShowingDesktop"); }

 private:
  class Inhibitor final : public SleepInhibitor {
   public:
    explicit Inhibitor(FakePowerControl& owner) : owner_(owner) {}
    // Destroying the inhibitor is what releases it. The count drops and the release is logged
    // whatever `sessionManagerAvailable` says at that moment.
    ~Inhibitor() override {
      std::lock_guard guard(owner_.mutex_);
      --owner_.held_;
      owner_.calls_.push_back("release inhibitor");
    }

   private:
    FakePowerControl& owner_;
  };

  // Logs the call before answering, so refused calls appear in `take` as well. It locks `mutex_`,
  // so callers must not hold it.
  bool session(std::string call) {
    std::lock_guard guard(mutex_);
    calls_.push_back(std::move(call));
    return sessionManagerAvailable;
  }
  bool desktop(std::string call) {
    std::lock_guard guard(mutex_);
    calls_.push_back(std::move(call));
    return desktopAvailable;
  }

  mutable std::mutex mutex_;
  std::vector<std::string> calls_;
  int held_ = 0;
  bool saverSuspended_ = false;
  bool capsLock_ = false;
};

}  // namespace kelvarin::platform
