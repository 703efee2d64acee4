/*
 * Files each waiting login under its address and its network, and picks which one gives way. Both
 * groups list their logins by arrival; a network ranks its addresses, and the room ranks its
 * networks, by how many logins they hold. A choice walks down from network to address to login,
 * and merely names an id, so the caller must still remove it. Adding or removing a login takes
 * both groups out of their rankings first and puts them back afterwards, because their place
 * depends on the count and oldest arrival being changed.
 */
#include "KelvarinHost/WaitingLogins.h"

#include <algorithm>
#include <array>
#include <iterator>
#include <memory>
#include <random>
#include <span>

#include "KelvarinCore/CryptoPrimitives.h"

namespace kelvarin {

namespace {

// Draws from a generator that is seeded from the system's secure one, and again after this many draws.
constexpr std::uint32_t drawsPerSeed = 1u << 16;

// Eight 32-bit words give 256 secure bits, which the seed sequence spreads over the engine's much
// larger state.
std::mt19937_64 securelySeeded() {
  std::array<std::uint32_t, 8> seed{};
  crypto::randomBytes(std::span(reinterpret_cast<std::uint8_t*>(seed.data()), sizeof seed));
  std::seed_seq sequence(seed.begin(), seed.end());
  return std::mt19937_64(sequence);
}

}  // namespace

WaitingLogins::WaitingLogins(Bounds bounds, const Clock& clock, Random random)
    : bounds_(bounds), clock_(clock), random_(std::move(random)) {}

std::size_t WaitingLogins::roomForOpenFiles(std::uint64_t softLimit) {
  // Guards the unsigned subtraction from wrapping. A limit of 1,024 leaves 896 and gives 448; a
  // limit of 100 leaves 0 and is raised to 16.
  const std::uint64_t left = softLimit > openFilesReserve ? softLimit - openFilesReserve : 0;
  return static_cast<std::size_t>(std::clamp<std::uint64_t>(left / 2, smallestRoom, largestRoom));
}

WaitingLogins::Random WaitingLogins::unpredictable() {
  struct Generator {
    std::mt19937_64 engine = securelySeeded();
    std::uint32_t draws = 0;
  };
  // `std::function` needs a copyable callable; through the shared pointer, copies draw from one
  // engine instead of repeating the same values.
  return [generator = std::make_shared<Generator>()] {
    if (++generator->draws == drawsPerSeed) {
      generator->engine = securelySeeded();
      generator->draws = 0;
    }
    return generator->engine();
  };
}

// The group must hold a login, as `front()` is read. The count and arrival it is filed under are
// kept in the group, so `erase` can find it by them.
template <class Member>
void WaitingLogins::Ranking<Member>::insert(Member& group) {
  group.rankedCount = group.logins.size();
  group.rankedSince = group.logins.front()->since;
  byCount_[group.rankedCount].insert({Key{group.rankedSince, group.serial}, &group});
}

template <class Member>
void WaitingLogins::Ranking<Member>::erase(Member& group) {
  // A group just created has never been ranked, and `add` relies on this being harmless.
  if (group.rankedCount == 0) return;
  const auto tie = byCount_.find(group.rankedCount);
  tie->second.erase(Key{group.rankedSince, group.serial});
  // An empty tie must not stay: `pick` takes the first one and divides by its size.
  if (tie->second.empty()) byCount_.erase(tie);
  group.rankedCount = 0;
}

template <class Member>
Member* WaitingLogins::Ranking<Member>::pick(std::uint64_t stalledBefore, std::uint64_t random) const {
  if (byCount_.empty()) return nullptr;
  const Tie& fullest = byCount_.begin()->second;
  // Those whose oldest login arrived before `stalledBefore` come first in the order.
  const std::size_t withStalled = fullest.order_of_key(Key{stalledBefore, 0});
  return fullest.find_by_order(random % (withStalled > 0 ? withStalled : fullest.size()))->second;
}

WaitingLogins::~WaitingLogins() = default;

std::uint64_t WaitingLogins::stalledBefore(std::uint64_t now) const {
  // With a window of 2,000,000 and `now` at 5,000,000, logins from before 3,000,000 are stalled.
  // Earlier than one window the result is 0, and nothing counts as stalled.
  return now > bounds_.answerWindowMicros ? now - bounds_.answerWindowMicros : 0;
}

bool WaitingLogins::stalled(const Login& login, std::uint64_t now) const { return login.since < stalledBefore(now); }

std::optional<std::string> WaitingLogins::fromAddress(const Address& address, std::uint64_t now) {
  // An address holds a few logins at most, oldest first: the stalled ones lead.
  std::size_t withStalled = 0;
  for (const Login* login : address.logins) {
    if (!stalled(*login, now)) break;
    ++withStalled;
  }
  // Needs a non-empty address, which holds because `remove` discards emptied groups.
  std::size_t n = random_() % (withStalled > 0 ? withStalled : address.logins.size());
  auto chosen = address.logins.begin();
  std::advance(chosen, static_cast<std::ptrdiff_t>(n));
  return (*chosen)->id;
}

// Fullness outweighs stalling: a stalled login in a less full network or address is passed over.
std::optional<std::string> WaitingLogins::fromEverywhere(std::uint64_t now) {
  const std::uint64_t before = stalledBefore(now);
  Network* network = ranking_.pick(before, random_());
  if (!network) return std::nullopt;
  return fromAddress(*network->ranking.pick(before, random_()), now);
}

std::optional<std::string> WaitingLogins::makingRoomFor(const std::string& address, const std::string& network) {
  const std::uint64_t now = clock_.nowMicros();
  if (const auto inNetwork = networks_.find(network); inNetwork != networks_.end()) {
    // Checked before the room's bound, so an address at its limit gives up one of its own even
    // while the room has space.
    if (const auto own = inNetwork->second->addresses.find(address);
        own != inNetwork->second->addresses.end() && own->second->logins.size() >= bounds_.perAddress) {
      return fromAddress(*own->second, now);
    }
  }
  if (logins_.size() >= bounds_.total) return fromEverywhere(now);
  return std::nullopt;
}

std::optional<std::string> WaitingLogins::anyToGiveWay() { return fromEverywhere(clock_.nowMicros()); }

// No bound is checked here; the caller asks `makingRoomFor` first. A repeated id keeps its first
// arrival time.
void WaitingLogins::add(const std::string& id, const std::string& address, const std::string& network) {
  const auto [entry, added] = logins_.try_emplace(id);
  if (!added) return;
  // Elements of an `unordered_map` stay in place when it rehashes, so the groups may keep pointers
  // to this one.
  Login& login = entry->second;
  login.id = id;
  login.since = clock_.nowMicros();

  auto& inNetwork = networks_[network];
  if (!inNetwork) {
    // Networks and addresses share one counter, so two groups with the same arrival time still
    // have different keys.
    inNetwork = std::make_unique<Network>(++serials_);
    inNetwork->key = network;
  }
  Network& group = *inNetwork;
  auto& inAddress = group.addresses[address];
  if (!inAddress) {
    inAddress = std::make_unique<Address>(++serials_, group);
    inAddress->key = address;
  }
  Address& own = *inAddress;

  ranking_.erase(group);
  group.ranking.erase(own);
  login.address = &own;
  // The kept iterators let `remove` unlink the login without searching either list.
  login.inAddress = own.logins.insert(own.logins.end(), &login);
  login.inNetwork = group.logins.insert(group.logins.end(), &login);
  group.ranking.insert(own);
  ranking_.insert(group);
}

void WaitingLogins::remove(const std::string& id) {
  const auto found = logins_.find(id);
  if (found == logins_.end()) return;
  Login& login = found->second;
  Address& address = *login.address;
  Network& network = address.network;

  ranking_.erase(network);
  network.ranking.erase(address);
  // Both lists are unlinked before the login is erased, since the iterators live inside it.
  address.logins.erase(login.inAddress);
  network.logins.erase(login.inNetwork);
  logins_.erase(found);
  // An emptied group is discarded, not ranked again. The address goes before its network, which
  // owns it.
  if (address.logins.empty()) {
    network.addresses.erase(address.key);
  } else {
    network.ranking.insert(address);
  }
  if (network.logins.empty()) {
    networks_.erase(network.key);
  } else {
    ranking_.insert(network);
  }
}

}  // namespace kelvarin
