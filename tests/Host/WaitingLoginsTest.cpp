// The room where logins wait for their answer, and which of them gives way when it, a network or an address
// is full: one of where most wait, a stalled one before one that may still answer, otherwise one at random.
// Time moves only when a test advances the fake clock; the random source is the test's.

#include "KelvarinHost/WaitingLogins.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <map>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "KelvarinCore/PeerIdentity.h"
#include "KelvarinPlatform/Fake/ManualClock.h"

namespace kelvarin::test::waiting_logins {
namespace {

constexpr std::uint64_t kWindow = 2'000'000;

class WaitingLoginsTest : public ::testing::Test {
 protected:
  WaitingLogins room(std::size_t total, std::size_t perAddress, std::size_t perNetwork) {
    return WaitingLogins({.total = total, .perAddress = perAddress, .perNetwork = perNetwork, .answerWindowMicros = kWindow},
                         clock, [this] { return random(); });
  }
  // `count` logins from `address` of `network`, named address#1, address#2, …
  static void add(WaitingLogins& logins, const std::string& address, const std::string& network, int count) {
    for (int i = 1; i <= count; ++i) logins.add(address + "#" + std::to_string(i), address, network);
  }
  static std::string addressOf(const std::string& id) { return id.substr(0, id.find('#')); }
  // Who gives way for a login from `address` of `network`, asked `times` times with fresh random values.
  std::map<std::string, int> choices(WaitingLogins& logins, const std::string& address, const std::string& network,
                                     int times = 400) {
    std::map<std::string, int> chosen;
    for (int i = 0; i < times; ++i) ++chosen[logins.makingRoomFor(address, network).value_or("none")];
    return chosen;
  }

  ManualClock clock{1'000'000'000};
  std::mt19937_64 random{20240611};
};

TEST(WaitingLoginsRoomTest, TheRoomIsHalfOfWhatTheOpenFilesLimitLeavesBesideTheHostsOwn) {
  const struct {
    std::uint64_t softLimit;
    std::size_t room;
  } cases[] = {{0, 16}, {128, 16}, {160, 16}, {1'024, 448}, {4'096, 1'984}, {8'320, 4'096},
               {1'048'576, 4'096}, {std::numeric_limits<std::uint64_t>::max(), 4'096}};
  for (const auto& c : cases) EXPECT_EQ(WaitingLogins::roomForOpenFiles(c.softLimit), c.room) << c.softLimit;
}

TEST(WaitingLoginsRoomTest, AnAddressBelongsToItsSlash24OrSlash48) {
  const struct {
    const char* address;
    const char* network;
  } cases[] = {{"192.168.1.5", "192.168.1.0/24"},
               {"10.0.0.255", "10.0.0.0/24"},
               {"[2001:db8:1:2::]/64", "[2001:db8:1::]/48"},
               {"[2001:db8:1:ffff::]/64", "[2001:db8:1::]/48"},
               {"[fe80::%eth0]/64", "[fe80::%eth0]/48"},
               {"wss://relay.example:443/ws", "wss://relay.example:443/ws"},
               {"", ""}};
  for (const auto& c : cases) EXPECT_EQ(PeerIdentity::networkKey(c.address), c.network) << c.address;
}

TEST_F(WaitingLoginsTest, BelowEveryBoundNoneGivesWay) {
  auto logins = room(10, 4, 6);
  add(logins, "10.0.0.1", "10.0.0.0/24", 3);
  add(logins, "10.0.0.2", "10.0.0.0/24", 2);
  EXPECT_EQ(logins.makingRoomFor("10.0.0.1", "10.0.0.0/24"), std::nullopt);
  EXPECT_EQ(logins.makingRoomFor("10.0.1.1", "10.0.1.0/24"), std::nullopt);
  EXPECT_EQ(logins.size(), 5u);
}

// At each bound the one to give way comes from where most wait: the address's own, the address holding the
// most in the full network, or in the full room the network and then the address holding the most. Among the
// logins of that address it is any of them, at random: never the owner's, and not always the oldest.
TEST_F(WaitingLoginsTest, AtABoundOneOfWhereMostWaitGivesWayAtRandom) {
  const struct {
    const char* what;
    std::vector<std::pair<const char*, int>> waiting;  // addresses of 10.0.N.0/24 and how many wait from each
    const char* newcomer;
    const char* givesWay;  // the address whose logins give way
  } cases[] = {
      {"the address's own bound", {{"10.0.0.1", 4}, {"10.0.2.1", 1}}, "10.0.0.1", "10.0.0.1"},
      {"the network's bound", {{"10.0.0.1", 4}, {"10.0.0.2", 3}, {"10.0.2.1", 1}}, "10.0.0.9", "10.0.0.1"},
      // 10.0.1.1 holds as many as 10.0.0.1, but its network fewer.
      {"the room's bound",
       {{"10.0.0.1", 4}, {"10.0.0.2", 2}, {"10.0.1.1", 4}, {"10.0.2.1", 1}, {"10.0.3.1", 1}},
       "10.0.9.1",
       "10.0.0.1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto logins = room(12, 4, 7);
    for (const auto& [address, count] : c.waiting) add(logins, address, PeerIdentity::networkKey(address), count);
    std::set<std::string> ids;
    for (const auto& [id, times] : choices(logins, c.newcomer, PeerIdentity::networkKey(c.newcomer))) {
      EXPECT_EQ(addressOf(id), c.givesWay) << id;
      ids.insert(id);
    }
    EXPECT_EQ(ids.size(), 4u) << "each of that address's logins, at random";
  }
}

TEST_F(WaitingLoginsTest, AmongNetworksAndAddressesHoldingAsManyTheChoiceIsAtRandom) {
  auto logins = room(6, 4, 64);
  for (int i = 1; i <= 6; ++i) add(logins, "10.0." + std::to_string(i) + ".1", "10.0." + std::to_string(i) + ".0/24", 1);
  const auto chosen = choices(logins, "10.0.9.1", "10.0.9.0/24", 600);
  EXPECT_EQ(chosen.size(), 6u) << "every network holding one may give way";
  for (const auto& [id, times] : chosen) EXPECT_GT(times, 40) << id;  // about 100 each
}

// A login greeted longer than the answer window ago that has not answered gives way before any that may still
// answer in time, within the address, among addresses of a network, and among networks holding as many.
TEST_F(WaitingLoginsTest, AStalledLoginGivesWayBeforeOneThatMayStillAnswer) {
  auto logins = room(6, 4, 64);
  add(logins, "10.0.1.1", "10.0.1.0/24", 1);  // stalls
  add(logins, "10.0.2.1", "10.0.2.0/24", 1);  // stalls, then answers
  clock.advance(kWindow + 1);
  for (int i = 3; i <= 6; ++i) add(logins, "10.0." + std::to_string(i) + ".1", "10.0." + std::to_string(i) + ".0/24", 1);
  logins.answered("10.0.2.1#1");
  EXPECT_EQ(choices(logins, "10.0.9.1", "10.0.9.0/24"), (std::map<std::string, int>{{"10.0.1.1#1", 400}}));

  // Within one address: its stalled login first.
  auto own = room(64, 4, 64);
  own.add("10.0.0.1#1", "10.0.0.1", "10.0.0.0/24");
  clock.advance(kWindow);  // exactly the window: not yet stalled
  for (const char* id : {"10.0.0.1#2", "10.0.0.1#3", "10.0.0.1#4"}) own.add(id, "10.0.0.1", "10.0.0.0/24");
  EXPECT_EQ(choices(own, "10.0.0.1", "10.0.0.0/24").size(), 4u) << "none has stalled yet";
  clock.advance(1);
  EXPECT_EQ(choices(own, "10.0.0.1", "10.0.0.0/24"), (std::map<std::string, int>{{"10.0.0.1#1", 400}}));
}

// A login whose answer is being checked keeps its place and never gives way: an address or a room holding
// only such logins makes no room, and the network holding the most that has nothing to give leaves it to the next.
TEST_F(WaitingLoginsTest, ALoginThatAnsweredNeverGivesWay) {
  auto logins = room(8, 4, 64);
  add(logins, "10.0.0.1", "10.0.0.0/24", 4);
  for (int i = 1; i <= 4; ++i) logins.answered("10.0.0.1#" + std::to_string(i));
  EXPECT_EQ(logins.makingRoomFor("10.0.0.1", "10.0.0.0/24"), std::nullopt);
  add(logins, "10.0.1.1", "10.0.1.0/24", 2);
  add(logins, "10.0.2.1", "10.0.2.0/24", 2);
  for (const auto& [id, times] : choices(logins, "10.0.9.1", "10.0.9.0/24")) {
    EXPECT_NE(addressOf(id), "10.0.0.1") << id;
    EXPECT_NE(id, "none");
  }
  EXPECT_EQ(logins.anyToGiveWay().has_value(), true);
  for (const std::string address : {"10.0.1.1", "10.0.2.1"}) {
    for (int i = 1; i <= 2; ++i) logins.answered(address + "#" + std::to_string(i));
  }
  EXPECT_EQ(logins.makingRoomFor("10.0.9.1", "10.0.9.0/24"), std::nullopt);
  EXPECT_EQ(logins.anyToGiveWay(), std::nullopt);
}

TEST_F(WaitingLoginsTest, ALoginRemovedLeavesItsPlaceAndItsCounts) {
  auto logins = room(4, 2, 3);
  add(logins, "10.0.0.1", "10.0.0.0/24", 2);
  add(logins, "10.0.0.2", "10.0.0.0/24", 1);
  EXPECT_TRUE(logins.makingRoomFor("10.0.0.3", "10.0.0.0/24")) << "the network is full";
  logins.remove("10.0.0.1#1");
  logins.remove("10.0.0.1#1");  // again: nothing
  logins.remove("unknown");
  EXPECT_EQ(logins.size(), 2u);
  EXPECT_EQ(logins.makingRoomFor("10.0.0.1", "10.0.0.0/24"), std::nullopt);
  EXPECT_EQ(logins.makingRoomFor("10.0.0.3", "10.0.0.0/24"), std::nullopt);
  logins.remove("10.0.0.1#2");
  logins.remove("10.0.0.2#1");
  EXPECT_EQ(logins.size(), 0u);
  EXPECT_EQ(logins.anyToGiveWay(), std::nullopt);
}

}  // namespace
}  // namespace kelvarin::test::waiting_logins
