#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace kelvarin {

// Slows down guessing of the host's access code. Wrong proofs are counted per remote address and over
// all addresses: five wrong codes from one address within ten minutes lock that address for ten
// minutes; more than thirty wrong codes from anywhere within ten minutes lock everybody for a minute.
//
// Times are the monotonic clock in microseconds, so a change of the wall clock neither lifts nor
// extends a lock. Several delivery queues authenticate at once, so every member takes the throttle's
// own lock. Failures and locks that have run out are forgotten on each recorded failure, which keeps
// the tables as small as the last ten minutes of wrong codes.
class AuthThrottle {
 public:
  static constexpr std::uint64_t windowMicros = 600'000'000;
  static constexpr std::size_t perAddressLimit = 5;
  static constexpr std::size_t globalLimit = 30;
  static constexpr std::uint64_t addressLockMicros = windowMicros;
  static constexpr std::uint64_t globalLockMicros = 60'000'000;

  AuthThrottle() = default;

  // The whole seconds (rounded up) until the address may try a code again, or none when it may now.
  // The overall lock, while it lasts, wins over an address's own.
  std::optional<std::int64_t> retryAfter(std::string_view address, std::uint64_t nowMicros) const;
  void recordFailure(std::string_view address, std::uint64_t nowMicros);
  // Forgets the address's failures and lock; the overall count and lock stay.
  void recordSuccess(std::string_view address);

  // Addresses with failures or a lock on record (tests).
  std::size_t trackedAddressCount() const;

 private:
  void pruneLocked(std::uint64_t nowMicros);

  mutable std::mutex mutex_;
  std::unordered_map<std::string, std::vector<std::uint64_t>> failures_;
  std::unordered_map<std::string, std::uint64_t> lockedUntil_;
  std::vector<std::uint64_t> globalFailures_;
  std::uint64_t globalLockedUntil_ = 0;  // 0: never locked
};

}  // namespace kelvarin
