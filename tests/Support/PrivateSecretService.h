#pragma once

// A Secret Service of the test's own: a private home and runtime folder, a session bus that activates
// nothing, and (on request) gnome-keyring unlocked with a throw-away password, or gnome-keyring without a
// default keyring (started without the login keyring, as it is outside a desktop login: saving fails). The process environment
// points at them (HOME, XDG_*, DBUS_SESSION_BUS_ADDRESS) while the object lives; programs started after it
// inherit them.

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

namespace kelvarin::testing {

class PrivateSecretService {
 public:
  explicit PrivateSecretService(bool withKeyring, bool withDefaultKeyring = true);
  ~PrivateSecretService();
  PrivateSecretService(const PrivateSecretService&) = delete;
  PrivateSecretService& operator=(const PrivateSecretService&) = delete;

  bool busUp() const { return !address_.empty() && busPID_ > 0; }
  const std::filesystem::path& home() const { return home_; }
  // The bus address, as DBUS_SESSION_BUS_ADDRESS holds it.
  const std::string& address() const { return address_; }
  // Every regular file under the private home.
  std::vector<std::filesystem::path> filesInHome() const;

 private:
  void startKeyring(bool unlocked);

  std::filesystem::path folder_, home_, runtime_;
  std::string address_;
  pid_t busPID_ = -1;
  pid_t keyringPID_ = -1;
};

}  // namespace kelvarin::testing
