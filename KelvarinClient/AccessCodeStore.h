#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "KelvarinPlatform/DispatchQueue.h"
#include "KelvarinPlatform/SecretStore.h"

namespace kelvarin {

// The access code that worked for each saved host, kept by the desktop's secret keeper under the
// service "com.kelvarin.macos.accessCode" with the host's saved-entry id as the account. Without a
// secret keeper, or one without a keyring to keep codes in, nothing is stored anywhere and every load gives
// none, so the launcher asks each time.
//
// The secret keeper may ask the user first (a keyring's password) and take as long as the user does,
// so its calls run on a thread of this store's own, one at a time in the order they were made, and
// each answer comes back on `replies` (the caller's queue). Answers stop once the store is destroyed.
class AccessCodeStore {
 public:
  static constexpr std::string_view service = "com.kelvarin.macos.accessCode";
  // How long a call may take, from its start, before a store being destroyed abandons it and the calls behind
  // it: a code saved just before the program ends is still kept when the keyring does not ask, and a call that
  // has waited that long already (on a prompt) is abandoned at once.
  static constexpr std::chrono::milliseconds closingGrace{50};

  using Loaded = std::function<void(std::optional<std::string> code)>;
  using Saved = std::function<void(const platform::SecretStore::Saved& saved)>;

  AccessCodeStore(std::shared_ptr<platform::SecretStore> secrets, std::shared_ptr<SerialQueue> replies);
  // Waits for the calls it holds as long as each takes the secret keeper at most about `closingGrace`; a call
  // the secret keeper keeps longer (a prompt nobody answers) is abandoned with those behind it, and its thread
  // left to end on its own if even that is not answered. With no call begun or waiting, the secret keeper is
  // left alone.
  ~AccessCodeStore();
  AccessCodeStore(const AccessCodeStore&) = delete;
  AccessCodeStore& operator=(const AccessCodeStore&) = delete;

  // The stored code (none when nothing is stored or it cannot be read).
  void load(const std::string& account, Loaded done);
  // Replaces the account's code, stored unchanged (trimming is the caller's).
  void save(const std::string& code, const std::string& account, Saved done = {});
  // Forgets the account's code; nothing stored is no error.
  void remove(const std::string& account);
  // Whether a code saved now is kept: found out first thing on the store's thread (a secret keeper with a
  // keyring), so any answer of this store already knows it (false until then); after that, what the last save
  // came to, which is the truth the first guess stands in for.
  bool canKeep() const;

 private:
  struct State;
  // Runs `call` on the store's thread; what it returns runs on `replies`.
  void submit(std::function<std::function<void()>(platform::SecretStore&)> call);
  static void run(const std::shared_ptr<State>& state);

  std::shared_ptr<State> state_;
  std::thread thread_;
};

}  // namespace kelvarin
