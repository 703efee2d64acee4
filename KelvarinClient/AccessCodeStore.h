#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "KelvarinPlatform/SecretStore.h"

namespace kelvarin {

// The access code that worked for each saved host, kept by the desktop's secret keeper under the
// service "com.kelvarin.macos.accessCode" with the host's saved-entry id as the account. Without a
// secret keeper nothing is stored anywhere and every load gives none, so the launcher asks each time.
class AccessCodeStore {
 public:
  static constexpr std::string_view service = "com.kelvarin.macos.accessCode";

  explicit AccessCodeStore(platform::SecretStore& secrets) : secrets_(secrets) {}

  std::optional<std::string> load(const std::string& account) const;
  // Replaces the account's code, stored unchanged (trimming is the caller's).
  void save(const std::string& code, const std::string& account);
  // Forgets the account's code; nothing stored is no error.
  void remove(const std::string& account);

 private:
  platform::SecretStore& secrets_;
};

}  // namespace kelvarin
