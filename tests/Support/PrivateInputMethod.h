#pragma once

// An input method of the test's own on one X display, as a desktop with a Chinese input method has it: a
// session bus that activates nothing, IBus's daemon on it (no panel, no extensions) and one of its engines
// selected. A program started with `environment()` finds it as SDL does: the session bus from
// DBUS_SESSION_BUS_ADDRESS, the daemon through the address file under XDG_CONFIG_HOME.

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "ProgramProcess.h"

namespace kelvarin::testing {

class PrivateSecretService;

class PrivateInputMethod {
 public:
  // Starts the bus and the daemon on `display` and selects `engine` ("libpinyin"); when that fails,
  // `running()` is false and `failure()` says why (IBus not installed, what its programs printed).
  PrivateInputMethod(const std::string& display, const std::string& engine);
  ~PrivateInputMethod();
  PrivateInputMethod(const PrivateInputMethod&) = delete;
  PrivateInputMethod& operator=(const PrivateInputMethod&) = delete;

  bool running() const { return failure_.empty(); }
  const std::string& failure() const { return failure_; }
  // NAME=value entries for a program that should use the input method.
  std::vector<std::string> environment() const;

 private:
  std::vector<std::string> ibusEnvironment() const;

  std::filesystem::path folder_;
  std::string display_;
  std::unique_ptr<PrivateSecretService> session_;
  std::unique_ptr<ProgramProcess> daemon_;
  std::string failure_;
};

}  // namespace kelvarin::testing
