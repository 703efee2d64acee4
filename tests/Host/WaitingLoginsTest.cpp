// The room where logins wait for their answer, and which of them gives way when it or an address is full: one of
// where most wait (the address's own; in the room, the network and in it the address holding the most), a
// stalled one before one that may still answer, otherwise one at random. Time moves only when a test advances
// the fake clock; the random source is the test's.

#include "KelvarinHost/WaitingLogins.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <functional>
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
  WaitingLogins room(std::size_t total, std::size_t perAddress) {
    return WaitingLogins({.total = total, .perAddress = perAddress, .answerWindowMicros = kWindow}, clock,
                         [this] { return random(); });
  }
  // `count` logins from `address`, named address#1, address#2, …
  static void add(WaitingLogins& logins, const std::string& address, int count) {
    for (int i = 1; i <= count; ++i) logins.add(address + "#" + std::to_string(i), address, PeerIdentity::networkKey(address));
  }
  static std::string addressOf(const std::string& id) { return id.substr(0, id.find('#')); }
  // Who gives way for a login from `address`, asked `times` times with fresh random values.
  std::map<std::string, int> choices(WaitingLogins& logins, const std::string& address, int times = 400) {
    std::map<std::string, int> chosen;
    for (int i = 0; i < times; ++i) {
      ++chosen[logins.makingRoomFor(address, PeerIdentity::networkKey(address)).value_or("none")];
    }
    return chosen;
  }
  // The same, by the address of the login chosen.
  std::map<std::string, int> addressesChosen(WaitingLogins& logins, const std::string& address, int times = 400) {
    std::map<std::string, int> chosen;
    for (const auto& [id, count] : choices(logins, address, times)) chosen[addressOf(id)] += count;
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

// Below the address's bound and the room's, nobody gives way, however many addresses of one network wait.
TEST_F(WaitingLoginsTest, BelowEveryBoundNoneGivesWay) {
  auto logins = room(200, 4);
  add(logins, "10.0.0.1", 3);
  for (int a = 2; a < 150; ++a) add(logins, "10.0.0." + std::to_string(a), 1);
  EXPECT_EQ(logins.makingRoomFor("10.0.0.1", "10.0.0.0/24"), std::nullopt);
  EXPECT_EQ(logins.makingRoomFor("10.0.0.200", "10.0.0.0/24"), std::nullopt);
  EXPECT_EQ(logins.makingRoomFor("10.0.1.1", "10.0.1.0/24"), std::nullopt);
  EXPECT_EQ(logins.size(), 151u);
}

// At its own bound an address's own login gives way; at the room's bound one of the network holding the most,
// and in it of the address holding the most, whatever the other networks' addresses hold, counting every login
// that waits. Among the logins of that address it is any of them, at random: not always the oldest.
TEST_F(WaitingLoginsTest, AtABoundOneOfWhereMostWaitGivesWayAtRandom) {
  const struct {
    const char* what;
    std::size_t total;
    std::vector<std::pair<const char*, int>> waiting;  // addresses and how many wait from each
    const char* newcomer;
    const char* givesWay;  // the address whose logins give way
    std::size_t each;      // how many of its logins may
  } cases[] = {
      {"the address's own bound", 12, {{"10.0.0.1", 4}, {"10.0.2.1", 1}}, "10.0.0.1", "10.0.0.1", 4},
      // 10.0.1.1 holds as many as 10.0.0.1, but its network fewer.
      {"the room's bound",
       12,
       {{"10.0.0.1", 4}, {"10.0.0.2", 2}, {"10.0.1.1", 4}, {"10.0.2.1", 1}, {"10.0.3.1", 1}},
       "10.0.9.1",
       "10.0.0.1",
       4},
      // The network first: its busiest address holds fewer than another network's lone one.
      {"the room's bound, the fullest network's busiest address",
       12,
       {{"10.0.0.1", 2}, {"10.0.0.2", 1}, {"10.0.0.3", 1}, {"10.0.0.4", 1}, {"10.0.1.1", 4}, {"10.0.2.1", 3}},
       "10.0.9.1",
       "10.0.0.1",
       2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto logins = room(c.total, 4);
    for (const auto& [address, count] : c.waiting) add(logins, address, count);
    std::set<std::string> ids;
    for (const auto& [id, times] : choices(logins, c.newcomer)) {
      EXPECT_EQ(addressOf(id), c.givesWay) << id;
      ids.insert(id);
    }
    EXPECT_EQ(ids.size(), c.each) << "each of that address's logins, at random";
  }
}

// The owner's neighbours, each holding no more than the owner, make it no weaker: below the room's bound none of
// them makes anyone give way, however many they are (no network bound); at the room's bound a fuller network
// gives way first; and when its own network is the fullest, the owner is one of as many equals as that network
// holds. The same for IPv6 /64s of the owner's /48.
TEST_F(WaitingLoginsTest, TheOwnersNeighboursMakeItOneOfManyEqualsAtMost) {
  const struct {
    const char* what;
    std::string owner;
    std::function<std::string(int)> neighbour;
    std::function<std::string(int)> stranger;  // of a network of its own each
  } cases[] = {
      {"IPv4 /24",
       "127.60.0.1",
       [](int i) { return "127.60.0." + std::to_string(2 + i); },
       [](int i) { return "127.61." + std::to_string(i / 8) + "." + std::to_string(1 + i % 8); }},
      {"IPv6 /48",
       "[fd4b:7:0:1::]/64",
       [](int i) {
         char text[40];
         std::snprintf(text, sizeof text, "[fd4b:7:0:%x::]/64", 2 + i);
         return std::string(text);
       },
       [](int i) {
         char text[40];
         std::snprintf(text, sizeof text, "[fd4b:%x:0:%x::]/64", 8 + i / 8, 1 + i % 8);
         return std::string(text);
       }},
  };
  constexpr int kNeighbours = 120;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto logins = room(448, 4);
    add(logins, c.owner, 1);
    for (int i = 0; i < kNeighbours; ++i) add(logins, c.neighbour(i), 1);
    // Neighbours renewing their logins find room.
    EXPECT_EQ(logins.makingRoomFor(c.neighbour(kNeighbours), PeerIdentity::networkKey(c.owner)), std::nullopt);

    // Strangers fill the rest of the room, four to an address, eight addresses to a network: 32 each, fewer
    // than the owner's network holds, so its logins give way, each of them as likely as the owner's.
    int strangers = 0;
    const auto fill = [&] {
      for (; logins.size() < 448; ++strangers) {
        const std::string address = c.stranger(strangers / 4);
        logins.add(address + "#" + std::to_string(strangers % 4 + 1), address, PeerIdentity::networkKey(address));
      }
    };
    fill();
    const auto chosen = addressesChosen(logins, c.stranger(1'000), 12'100);
    for (const auto& [address, times] : chosen) {
      EXPECT_EQ(PeerIdentity::networkKey(address), PeerIdentity::networkKey(c.owner)) << address;
    }
    EXPECT_EQ(chosen.size(), kNeighbours + 1u) << "the owner and each neighbour alike";
    EXPECT_LT(chosen.count(c.owner) ? chosen.at(c.owner) : 0, 200) << "about 100 of 12,100";

    // With fewer neighbours than a stranger's network holds, that network gives way, not the owner's.
    for (int i = 0; i < 100; ++i) logins.remove(c.neighbour(i) + "#1");
    fill();
    for (const auto& [address, times] : addressesChosen(logins, c.stranger(1'000))) {
      EXPECT_NE(PeerIdentity::networkKey(address), PeerIdentity::networkKey(c.owner)) << address;
    }
  }
}

TEST_F(WaitingLoginsTest, AmongNetworksAndAddressesHoldingAsManyTheChoiceIsAtRandom) {
  auto logins = room(6, 4);
  for (int i = 1; i <= 6; ++i) add(logins, "10.0." + std::to_string(i) + ".1", 1);
  const auto chosen = choices(logins, "10.0.9.1", 600);
  EXPECT_EQ(chosen.size(), 6u) << "every network holding one may give way";
  for (const auto& [id, times] : chosen) EXPECT_GT(times, 40) << id;  // about 100 each
}

// A login greeted longer than the answer window ago that has not answered gives way before any that may still
// answer in time, within the address, among addresses of a network, and among networks holding as many; and it
// stops counting so once it has gone, though its network or address stays.
TEST_F(WaitingLoginsTest, AStalledLoginGivesWayBeforeOneThatMayStillAnswer) {
  auto logins = room(6, 4);
  add(logins, "10.0.1.1", 1);  // stalls
  clock.advance(kWindow + 1);
  for (int i = 2; i <= 6; ++i) add(logins, "10.0." + std::to_string(i) + ".1", 1);
  EXPECT_EQ(choices(logins, "10.0.9.1"), (std::map<std::string, int>{{"10.0.1.1#1", 400}}));
  EXPECT_EQ(logins.anyToGiveWay(), "10.0.1.1#1");

  // Among the addresses of the network holding the most.
  auto inNetwork = room(7, 4);
  inNetwork.add("10.0.0.1#1", "10.0.0.1", "10.0.0.0/24");  // stalls
  clock.advance(kWindow + 1);
  inNetwork.add("10.0.0.2#1", "10.0.0.2", "10.0.0.0/24");
  inNetwork.add("10.0.0.3#1", "10.0.0.3", "10.0.0.0/24");
  add(inNetwork, "10.0.1.1", 2);
  add(inNetwork, "10.0.2.1", 2);
  EXPECT_EQ(choices(inNetwork, "10.0.9.1"), (std::map<std::string, int>{{"10.0.0.1#1", 400}}));

  // Within one address: its stalled login first.
  auto own = room(64, 4);
  own.add("10.0.0.1#1", "10.0.0.1", "10.0.0.0/24");
  clock.advance(kWindow);  // exactly the window: not yet stalled
  for (const char* id : {"10.0.0.1#2", "10.0.0.1#3", "10.0.0.1#4"}) own.add(id, "10.0.0.1", "10.0.0.0/24");
  EXPECT_EQ(choices(own, "10.0.0.1").size(), 4u) << "none has stalled yet";
  clock.advance(1);
  EXPECT_EQ(choices(own, "10.0.0.1"), (std::map<std::string, int>{{"10.0.0.1#1", 400}}));

  // Its stalled login gone, a network holds the logins it still has, none stalled: one holding more goes
  // first, and one holding as many is as likely as it to give way.
  auto after = room(6, 4);
  add(after, "10.0.1.1", 1);  // stalls
  clock.advance(kWindow + 1);
  for (const char* id : {"10.0.1.1#2", "10.0.1.1#3"}) after.add(id, "10.0.1.1", "10.0.1.0/24");
  add(after, "10.0.2.1", 3);
  EXPECT_EQ(choices(after, "10.0.9.1"), (std::map<std::string, int>{{"10.0.1.1#1", 400}}));
  after.remove("10.0.1.1#1");
  for (int i = 0; i < 100; ++i) EXPECT_EQ(addressOf(after.anyToGiveWay().value_or("none")), "10.0.2.1");
  after.add("10.0.1.1#4", "10.0.1.1", "10.0.1.0/24");
  const auto chosen = addressesChosen(after, "10.0.9.1");
  EXPECT_EQ(chosen.size(), 2u) << "either network of three";
  EXPECT_GT(chosen.count("10.0.2.1") ? chosen.at("10.0.2.1") : 0, 100);
}

TEST_F(WaitingLoginsTest, ALoginRemovedLeavesItsPlaceAndItsCounts) {
  auto logins = room(3, 2);
  add(logins, "10.0.0.1", 2);
  add(logins, "10.0.0.2", 1);
  EXPECT_TRUE(logins.makingRoomFor("10.0.0.3", "10.0.0.0/24")) << "the room is full";
  EXPECT_TRUE(logins.makingRoomFor("10.0.0.1", "10.0.0.0/24")) << "the address is full";
  logins.remove("10.0.0.1#1");
  logins.remove("10.0.0.1#1");  // again: nothing
  logins.remove("unknown");
  EXPECT_EQ(logins.size(), 2u);
  EXPECT_EQ(logins.makingRoomFor("10.0.0.1", "10.0.0.0/24"), std::nullopt);
  EXPECT_EQ(logins.makingRoomFor("10.0.0.3", "10.0.0.0/24"), std::nullopt);
  logins.add("10.0.0.1#1", "10.0.0.1", "10.0.0.0/24");
  logins.add("10.0.0.1#1", "10.0.0.1", "10.0.0.0/24");  // again: nothing
  EXPECT_EQ(logins.size(), 3u);
  EXPECT_EQ(addressesChosen(logins, "10.0.9.1"), (std::map<std::string, int>{{"10.0.0.1", 400}}));
  for (const char* id : {"10.0.0.1#1", "10.0.0.1#2", "10.0.0.2#1"}) logins.remove(id);
  EXPECT_EQ(logins.size(), 0u);
  EXPECT_EQ(logins.anyToGiveWay(), std::nullopt);
  EXPECT_EQ(logins.makingRoomFor("10.0.0.1", "10.0.0.0/24"), std::nullopt);
}

}  // namespace
}  // namespace kelvarin::test::waiting_logins
