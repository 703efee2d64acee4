#include "KelvarinHostKit/AuthThrottle.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <iterator>

namespace kelvarin {

namespace {

constexpr std::uint64_t microsPerSecond = 1'000'000;

std::int64_t ceilSeconds(std::uint64_t micros) {
  return static_cast<std::int64_t>((micros + microsPerSecond - 1) / microsPerSecond);
}

// Whether a failure at `at` still counts at `now`: less than the window ago.
bool withinWindow(std::uint64_t at, std::uint64_t now) { return at + AuthThrottle::windowMicros > now; }

void keepRecent(std::vector<std::uint64_t>& times, std::uint64_t now) {
  std::erase_if(times, [now](std::uint64_t at) { return !withinWindow(at, now); });
}

// One machine, or one network, usually holds a whole /64 and can pick a new address in it for every
// connection: an IPv6 address counts by its first 64 bits, "[2001:db8:1:2::]/64", with the zone of a
// link-local one kept ("[fe80::%eth0]/64": another link is another network). An IPv4 address written
// as IPv6 (::ffff:192.0.2.7) is that IPv4 address. None when `text` is no IPv6 address.
std::optional<std::string> ipv6Key(std::string_view text) {
  const auto percent = text.find('%');
  const std::string address(text.substr(0, percent));
  in6_addr bytes{};
  if (address.find(':') == std::string::npos || ::inet_pton(AF_INET6, address.c_str(), &bytes) != 1) {
    return std::nullopt;
  }
  char written[INET6_ADDRSTRLEN] = {};
  if (IN6_IS_ADDR_V4MAPPED(&bytes)) {
    ::inet_ntop(AF_INET, &bytes.s6_addr[12], written, sizeof written);
    return std::string(written);
  }
  std::fill(std::begin(bytes.s6_addr) + 8, std::end(bytes.s6_addr), std::uint8_t{0});
  ::inet_ntop(AF_INET6, &bytes, written, sizeof written);
  std::string key = "[";
  key += written;
  if (percent != std::string_view::npos) key += text.substr(percent);
  return key + "]/64";
}

}  // namespace

std::optional<std::int64_t> AuthThrottle::retryAfter(std::string_view address, std::uint64_t nowMicros) const {
  std::lock_guard guard(mutex_);
  if (nowMicros < globalLockedUntil_) return ceilSeconds(globalLockedUntil_ - nowMicros);
  const auto lock = lockedUntil_.find(std::string(address));
  if (lock != lockedUntil_.end() && nowMicros < lock->second) return ceilSeconds(lock->second - nowMicros);
  return std::nullopt;
}

void AuthThrottle::recordFailure(std::string_view address, std::uint64_t nowMicros) {
  std::lock_guard guard(mutex_);
  pruneLocked(nowMicros);
  const std::string key(address);
  auto& times = failures_[key];
  times.push_back(nowMicros);
  if (times.size() >= perAddressLimit) {
    lockedUntil_[key] = nowMicros + addressLockMicros;
    failures_.erase(key);
  }
  globalFailures_.push_back(nowMicros);
  if (globalFailures_.size() > globalLimit) {
    globalLockedUntil_ = nowMicros + globalLockMicros;
    globalFailures_.clear();
  }
}

void AuthThrottle::recordSuccess(std::string_view address) {
  std::lock_guard guard(mutex_);
  const std::string key(address);
  failures_.erase(key);
  lockedUntil_.erase(key);
}

void AuthThrottle::pruneLocked(std::uint64_t nowMicros) {
  for (auto it = failures_.begin(); it != failures_.end();) {
    keepRecent(it->second, nowMicros);
    it = it->second.empty() ? failures_.erase(it) : std::next(it);
  }
  std::erase_if(lockedUntil_, [nowMicros](const auto& entry) { return entry.second <= nowMicros; });
  keepRecent(globalFailures_, nowMicros);
}

std::string AuthThrottle::addressKey(std::string_view text) {
  std::string_view address = text;
  if (text.starts_with('[')) {
    // "[v6]:port": the bracketed address without the port.
    const auto close = text.find(']');
    if (close == std::string_view::npos) return std::string(text);
    address = text.substr(1, close - 1);
    if (auto key = ipv6Key(address)) return *key;
    return std::string(text.substr(0, close + 1));
  }
  if (auto key = ipv6Key(text)) return *key;
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::string(text);
  return std::string(text.substr(0, colon));
}

std::size_t AuthThrottle::trackedAddressCount() const {
  std::lock_guard guard(mutex_);
  std::size_t count = lockedUntil_.size();
  for (const auto& entry : failures_) {
    if (!lockedUntil_.contains(entry.first)) ++count;
  }
  return count;
}

}  // namespace kelvarin
