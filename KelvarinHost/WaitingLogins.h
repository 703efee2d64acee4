#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "KelvarinPlatform/Clock.h"

namespace kelvarin {

// The logins waiting for their peer's answer to the challenge, and which of them gives way when another
// comes and there is no room for it. Anyone who can reach the host can open logins from as many addresses as
// it holds, so the room is large (hundreds to thousands) and bounded three ways: per address, per network
// (the addresses of one network count together as well, so many addresses of one network weigh as few), and
// in all. At a bound, a login of the address or network holding the most gives way: at the address's own
// bound one of its own; at the network's bound one of the address holding the most in that network; at the
// room's bound, in the network holding the most, the address holding the most. The owner, logging in from an
// address and network of its own, holds the least and keeps its place, unless the others spread their logins
// over so many networks that none holds more than it: then it is one of many equals, as likely as each to go.
//
// Among equals, the one that gives way is one a peer cannot aim at: a login that has stalled (greeted more
// than an answer window ago, still without its answer) before one that may still answer in time, otherwise
// one at random. Never simply the oldest: a peer renewing its connections would make the owner's the oldest.
//
// A login that has answered is being checked: it still holds its place but never gives way. The class is not
// safe to share between threads; its owner guards it.
class WaitingLogins {
 public:
  struct Bounds {
    std::size_t total = 0;
    std::size_t perAddress = 0;
    std::size_t perNetwork = 0;
    // How long a greeted login may take to answer before it counts as stalled.
    std::uint64_t answerWindowMicros = 2'000'000;
  };
  // Uniform 64-bit values.
  using Random = std::function<std::uint64_t()>;

  // `clock` outlives this.
  WaitingLogins(Bounds bounds, const Clock& clock, Random random);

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

  // Which login gives way before another from `address`, of `network`, can wait; none when there is room (or
  // every login that would have to go has answered). Nothing changes until `remove`.
  std::optional<std::string> makingRoomFor(const std::string& address, const std::string& network);
  // Which login gives way for something other than a login (a descriptor), chosen as at the room's bound;
  // none when none may.
  std::optional<std::string> anyToGiveWay();

  // The login `id` waits from now on, greeted as it arrives.
  void add(const std::string& id, const std::string& address, const std::string& network);
  // Its answer came: it keeps its place while it is checked, and gives way no more.
  void answered(const std::string& id);
  // It waits no more (admitted, refused, gone, or chosen to give way). An id not here is ignored.
  void remove(const std::string& id);

 private:
  struct Waiting {
    std::string id;
    std::uint64_t since = 0;
    bool answered = false;
  };
  struct Address {
    std::vector<Waiting> logins;
    std::size_t mayGiveWay = 0;  // those that have not answered
  };
  struct Network {
    std::unordered_map<std::string, Address> addresses;
    std::size_t held = 0;
    std::size_t mayGiveWay = 0;
  };
  // Where a login waits.
  struct Place {
    std::string address;
    std::string network;
  };

  // Picks one of the candidates `each` offers that may give way: of those holding the most, one holding a
  // stalled login if any does, at random. `each(visit)` calls `visit(held, mayGiveWay, hasStalled, value)` per
  // candidate; `hasStalled()` is asked only of those holding the most so far.
  template <class Value, class Each>
  std::optional<Value> pick(const Each& each);
  bool stalled(const Waiting& login) const;
  bool hasStalled(const Address& address) const;
  bool hasStalled(const Network& network) const;
  std::optional<std::string> fromNetwork(const Network& network);
  std::optional<std::string> fromAddress(const Address& address);
  std::optional<std::string> fromEverywhere();
  // The waiting login `id` in its address, or null.
  Waiting* find(const std::string& id, Network** network = nullptr, Address** address = nullptr);

  const Bounds bounds_;
  const Clock& clock_;
  const Random random_;
  std::uint64_t now_ = 0;  // read once per choice
  std::unordered_map<std::string, Place> logins_;
  std::unordered_map<std::string, Network> networks_;
};

}  // namespace kelvarin
