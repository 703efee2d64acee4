#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

#include <ext/pb_ds/assoc_container.hpp>
#include <ext/pb_ds/tree_policy.hpp>

#include "KelvarinPlatform/Clock.h"

namespace kelvarin {

// The logins waiting for their peer's answer to the challenge, and which of them gives way when another comes
// and there is no room for it. Anyone who can reach the host can open logins from as many addresses as it holds,
// so the room is large (hundreds to thousands) and bounded twice: per address, and in all. A login gives way only
// from where more wait: at its address's bound, one of that address's own; at the room's bound, one of the
// network holding the most (the addresses of one network count together, so many addresses of one network weigh
// as one), and in it one of the address holding the most. No bound of a network's own: it would make the owner,
// holding one login, one of a few equals beside neighbours that each hold as little as it does, while the room's
// bound already makes the fullest network give way. So the owner keeps its place unless the others fill the whole
// room with no network holding more than the owner's (more networks than the room holds, or the owner's own
// network the fullest): then it is one of as many equals as that network holds.
//
// Among equals, the one that gives way is one a peer cannot aim at: a login that has stalled (greeted more than an
// answer window ago, still without its answer) before one that may still answer in time, otherwise one at random.
// Never simply the oldest: a peer renewing its connections would make the owner's the oldest.
//
// A login that has answered leaves the room (its owner removes it as its answer moves it on): it is being
// checked and never gives way. Every step (a login added or removed, a choice) takes time that grows with the
// logarithm of the room at most, however full it is. The class is not safe to share between threads; its owner
// guards it.
class WaitingLogins {
 public:
  struct Bounds {
    std::size_t total = 0;
    std::size_t perAddress = 0;
    // How long a greeted login may take to answer before it counts as stalled.
    std::uint64_t answerWindowMicros = 2'000'000;
  };
  // Uniform 64-bit values.
  using Random = std::function<std::uint64_t()>;

  // `clock` outlives this.
  WaitingLogins(Bounds bounds, const Clock& clock, Random random);
  ~WaitingLogins();
  WaitingLogins(const WaitingLogins&) = delete;
  WaitingLogins& operator=(const WaitingLogins&) = delete;

  // The room a host keeps for logins of its own descriptors, with a soft open-files limit of `softLimit`:
  // half of what is left after a reserve for its own descriptors (connections that end, its listeners,
  // files), between 16 and 4,096.
  static constexpr std::size_t openFilesReserve = 128;
  static constexpr std::size_t smallestRoom = 16;
  static constexpr std::size_t largestRoom = 4'096;
  static std::size_t roomForOpenFiles(std::uint64_t softLimit);
  // Values no peer can foresee: a fast generator seeded from the system's secure one, and seeded again now
  // and then. A peer learns at most which of its own logins gave way, a few bits of each of many values.
  static Random unpredictable();

  std::size_t size() const { return logins_.size(); }

  // Which login gives way before another from `address`, of `network`, can wait; none when there is room.
  // Nothing changes until `remove`.
  std::optional<std::string> makingRoomFor(const std::string& address, const std::string& network);
  // Which login gives way for something other than a login (a descriptor), chosen as at the room's bound; none
  // when the room is empty.
  std::optional<std::string> anyToGiveWay();

  // The login `id` waits from now on, greeted as it arrives. An id already here is ignored.
  void add(const std::string& id, const std::string& address, const std::string& network);
  // It waits no more (answered, admitted, refused, gone, or chosen to give way). An id not here is ignored.
  void remove(const std::string& id);

 private:
  struct Login;
  using Logins = std::list<Login*>;  // oldest first

  // Groups of one kind (addresses, networks) by how many logins each holds, the most first, and among those
  // holding as many by their oldest login: so the fullest are found at once, whether any of them holds a
  // stalled login too, and one of them at random.
  template <class Member>
  class Ranking {
   public:
    void insert(Member& group);
    void erase(Member& group);
    // One of the groups holding the most: of those holding a login that arrived before `stalledBefore`, if any
    // does, else of all, the `random`-th.
    Member* pick(std::uint64_t stalledBefore, std::uint64_t random) const;
    bool empty() const { return byCount_.empty(); }

   private:
    using Key = std::pair<std::uint64_t, std::uint64_t>;  // its oldest login's arrival, its serial
    using Tie = __gnu_pbds::tree<Key, Member*, std::less<Key>, __gnu_pbds::rb_tree_tag,
                                 __gnu_pbds::tree_order_statistics_node_update>;
    std::map<std::size_t, Tie, std::greater<>> byCount_;
  };

  // What a group keeps of itself: its logins, and where it stands in its ranking.
  struct Group {
    explicit Group(std::uint64_t serial) : serial(serial) {}
    const std::uint64_t serial;
    Logins logins;
    std::size_t rankedCount = 0;  // 0: not ranked
    std::uint64_t rankedSince = 0;
  };
  struct Network;
  struct Address : Group {
    Address(std::uint64_t serial, Network& network) : Group(serial), network(network) {}
    Network& network;
    std::string key;
  };
  struct Network : Group {
    using Group::Group;
    std::string key;
    std::unordered_map<std::string, std::unique_ptr<Address>> addresses;
    Ranking<Address> ranking;
  };
  struct Login {
    std::string id;
    std::uint64_t since = 0;
    Address* address = nullptr;
    Logins::iterator inAddress;
    Logins::iterator inNetwork;
  };

  std::uint64_t stalledBefore(std::uint64_t now) const;
  // Whether `login` waits longer than the answer window at `now`.
  bool stalled(const Login& login, std::uint64_t now) const;
  std::optional<std::string> fromAddress(const Address& address, std::uint64_t now);
  std::optional<std::string> fromEverywhere(std::uint64_t now);

  const Bounds bounds_;
  const Clock& clock_;
  const Random random_;
  std::uint64_t serials_ = 0;
  std::unordered_map<std::string, Login> logins_;
  std::unordered_map<std::string, std::unique_ptr<Network>> networks_;
  Ranking<Network> ranking_;
};

}  // namespace kelvarin
