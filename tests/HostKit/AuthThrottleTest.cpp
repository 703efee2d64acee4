#include "KelvarinHostKit/AuthThrottle.h"
#include "KelvarinCore/PeerIdentity.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace kelvarin {
namespace {

constexpr std::uint64_t second = 1'000'000;
constexpr std::uint64_t start = 1'000 * second;

TEST(AuthThrottleTest, FifthWrongCodeWithinTheWindowLocksTheAddressForTenMinutes) {
  AuthThrottle throttle;
  for (int i = 0; i < 4; ++i) throttle.recordFailure("10.0.0.2", start + i * 60 * second);
  EXPECT_EQ(throttle.retryAfter("10.0.0.2", start + 4 * 60 * second), std::nullopt);
  throttle.recordFailure("10.0.0.2", start + 4 * 60 * second);
  EXPECT_EQ(throttle.retryAfter("10.0.0.2", start + 4 * 60 * second), 600);
  // Rounded up: 0.2 s into the lock still reads 600.
  EXPECT_EQ(throttle.retryAfter("10.0.0.2", start + 4 * 60 * second + 200'000), 600);
  EXPECT_EQ(throttle.retryAfter("10.0.0.2", start + 4 * 60 * second + 599 * second + 1), 1);
  EXPECT_EQ(throttle.retryAfter("10.0.0.2", start + 4 * 60 * second + 600 * second), std::nullopt);
  EXPECT_EQ(throttle.retryAfter("10.0.0.3", start + 4 * 60 * second), std::nullopt) << "other addresses stay free";
}

TEST(AuthThrottleTest, FailuresOutsideTheWindowDoNotCount) {
  AuthThrottle throttle;
  throttle.recordFailure("a", start);
  for (int i = 1; i <= 3; ++i) throttle.recordFailure("a", start + i * 100 * second);
  // The first is exactly 600 s old when the fifth arrives: four remain inside the window.
  throttle.recordFailure("a", start + 600 * second);
  EXPECT_EQ(throttle.retryAfter("a", start + 600 * second), std::nullopt);
  // One more inside the window makes five.
  throttle.recordFailure("a", start + 601 * second);
  EXPECT_EQ(throttle.retryAfter("a", start + 601 * second), 600);
}

TEST(AuthThrottleTest, AfterALockRunsOutTheNextFailureStartsANewSeries) {
  AuthThrottle throttle;
  for (int i = 0; i < 5; ++i) throttle.recordFailure("a", start + i * second);
  const std::uint64_t afterLock = start + 4 * second + 600 * second;
  EXPECT_EQ(throttle.retryAfter("a", afterLock), std::nullopt);
  throttle.recordFailure("a", afterLock);
  EXPECT_EQ(throttle.retryAfter("a", afterLock), std::nullopt);
}

TEST(AuthThrottleTest, SuccessClearsTheCountAndTheAddressLockButNotTheGlobalLock) {
  AuthThrottle throttle;
  for (int i = 0; i < 4; ++i) throttle.recordFailure("a", start + i * second);
  throttle.recordSuccess("a");
  throttle.recordFailure("a", start + 10 * second);
  EXPECT_EQ(throttle.retryAfter("a", start + 10 * second), std::nullopt) << "the count began again";

  for (int i = 0; i < 31; ++i) throttle.recordFailure("g" + std::to_string(i), start + 20 * second);
  ASSERT_EQ(throttle.retryAfter("a", start + 20 * second), 60);
  throttle.recordSuccess("a");
  EXPECT_EQ(throttle.retryAfter("a", start + 20 * second), 60);
}

TEST(AuthThrottleTest, ThirtyFirstFailureFromAnywhereLocksEverybodyForAMinute) {
  AuthThrottle throttle;
  // One address with a lock of its own first: five failures count towards the global limit too.
  for (int i = 0; i < 5; ++i) throttle.recordFailure("long", start);
  for (int i = 0; i < 25; ++i) throttle.recordFailure("addr" + std::to_string(i), start + second);
  EXPECT_EQ(throttle.retryAfter("fresh", start + second), std::nullopt) << "thirty lock nobody";
  throttle.recordFailure("addr-last", start + 2 * second);
  EXPECT_EQ(throttle.retryAfter("fresh", start + 2 * second), 60);
  // The global wait is reported even where an address's own lock is longer.
  EXPECT_EQ(throttle.retryAfter("long", start + 2 * second), 60);
  EXPECT_EQ(throttle.retryAfter("fresh", start + 62 * second), std::nullopt);
  EXPECT_EQ(throttle.retryAfter("long", start + 62 * second), 538);
}

TEST(AuthThrottleTest, AddressKeys) {
  const struct {
    const char* text;
    const char* key;
  } cases[] = {
      {"192.168.1.5:52344", "192.168.1.5"},
      {"192.168.1.5", "192.168.1.5"},
      {"example-host", "example-host"},
      // IPv6, with or without brackets and port, counts by its /64, in one spelling however it was written.
      {"[2001:db8:1:2:aaaa:bbbb:cccc:dddd]:52344", "[2001:db8:1:2::]/64"},
      {"[2001:0DB8:0001:0002::7]:1", "[2001:db8:1:2::]/64"},
      {"2001:db8:1:2::7", "[2001:db8:1:2::]/64"},
      {"[2001:db8::1:2:3:4]:9500", "[2001:db8::]/64"},
      {"[::1]:9500", "[::]/64"},
      {"[::1]", "[::]/64"},
      {"[fe80::1]:52344", "[fe80::]/64"},
      // Link-local addresses of different links are different networks.
      {"[fe80::1%eth0]:52344", "[fe80::%eth0]/64"},
      {"[fe80::9:8:7:6%3]:1", "[fe80::%3]/64"},
      {"fe80::1%wlan0", "[fe80::%wlan0]/64"},
      // An IPv4 peer on a dual-stack socket is its IPv4 address.
      {"[::ffff:192.0.2.7]:52344", "192.0.2.7"},
      {"::ffff:192.0.2.7", "192.0.2.7"},
      // Anything else as it was: before the last ":", or before the "]".
      {"[not-an-address]:1", "[not-an-address]"},
      {"[broken", "[broken"},
      {"host:1", "host"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(PeerIdentity::addressKey(c.text), c.key) << c.text;
  // Connections from one IPv6 /64, whatever address and port each picks, share one key, so its lock
  // holds for all of them and for none beside it.
  AuthThrottle throttle;
  for (int i = 0; i < 5; ++i) {
    const std::string peer = "[2001:db8:5:6::" + std::to_string(i + 1) + "]:4000" + std::to_string(i);
    throttle.recordFailure(PeerIdentity::addressKey(peer), start);
  }
  EXPECT_EQ(throttle.retryAfter(PeerIdentity::addressKey("[2001:db8:5:6:ffff::9]:50000"), start), 600);
  EXPECT_EQ(throttle.retryAfter(PeerIdentity::addressKey("[2001:db8:5:7::1]:50000"), start), std::nullopt);
}

TEST(AuthThrottleTest, ExpiredFailuresAndLocksArePruned) {
  AuthThrottle throttle;
  for (int i = 0; i < 100; ++i) throttle.recordFailure("once" + std::to_string(i), start + i * 10'000);
  for (int i = 0; i < 5; ++i) throttle.recordFailure("locked", start);
  EXPECT_EQ(throttle.trackedAddressCount(), 101u);
  throttle.recordFailure("late", start + 601 * second);
  EXPECT_EQ(throttle.trackedAddressCount(), 1u);
}

TEST(AuthThrottleTest, ConcurrentUseKeepsEveryFailure) {
  AuthThrottle throttle;
  std::vector<std::thread> threads;
  std::atomic<int> locked{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      const std::string address = "10.0.0." + std::to_string(t);
      for (int i = 0; i < 5; ++i) {
        throttle.recordFailure(address, start);
        (void)throttle.retryAfter("other", start);
      }
      if (throttle.retryAfter(address, start)) ++locked;
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(locked.load(), 4);
  EXPECT_EQ(throttle.trackedAddressCount(), 4u);
}

}  // namespace
}  // namespace kelvarin
