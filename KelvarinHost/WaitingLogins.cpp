#include "KelvarinHost/WaitingLogins.h"

#include <algorithm>
#include <array>
#include <memory>
#include <random>
#include <span>

#include "KelvarinCore/CryptoPrimitives.h"

namespace kelvarin {

namespace {

// Draws from a generator that is seeded from the system's secure one, and again after this many draws.
constexpr std::uint32_t drawsPerSeed = 1u << 16;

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
  const std::uint64_t left = softLimit > openFilesReserve ? softLimit - openFilesReserve : 0;
  return static_cast<std::size_t>(std::clamp<std::uint64_t>(left / 2, smallestRoom, largestRoom));
}

WaitingLogins::Random WaitingLogins::unpredictable() {
  struct Generator {
    std::mt19937_64 engine = securelySeeded();
    std::uint32_t draws = 0;
  };
  return [generator = std::make_shared<Generator>()] {
    if (++generator->draws == drawsPerSeed) {
      generator->engine = securelySeeded();
      generator->draws = 0;
    }
    return generator->engine();
  };
}

bool WaitingLogins::stalled(const Waiting& login) const {
  return !login.answered && now_ >= login.since && now_ - login.since > bounds_.answerWindowMicros;
}

bool WaitingLogins::hasStalled(const Address& address) const {
  return std::any_of(address.logins.begin(), address.logins.end(), [&](const Waiting& login) { return stalled(login); });
}

bool WaitingLogins::hasStalled(const Network& network) const {
  return std::any_of(network.addresses.begin(), network.addresses.end(),
                     [&](const auto& entry) { return hasStalled(entry.second); });
}

template <class Value, class Each>
std::optional<Value> WaitingLogins::pick(const Each& each) {
  std::size_t most = 0, stalledTies = 0;
  std::vector<std::pair<Value, bool>> ties;  // holding the most so far; whether each holds a stalled login
  each([&](std::size_t held, std::size_t mayGiveWay, const auto& hasStalled, const Value& value) {
    if (mayGiveWay == 0 || held < most) return;
    if (held > most) {
      most = held;
      ties.clear();
      stalledTies = 0;
    }
    const bool withStalled = hasStalled();
    stalledTies += withStalled;
    ties.emplace_back(value, withStalled);
  });
  if (ties.empty()) return std::nullopt;
  // The n-th of the stalled ones when any, else of all of them.
  std::size_t n = random_() % (stalledTies > 0 ? stalledTies : ties.size());
  for (const auto& [value, withStalled] : ties) {
    if (stalledTies > 0 && !withStalled) continue;
    if (n-- == 0) return value;
  }
  return std::nullopt;
}

std::optional<std::string> WaitingLogins::fromAddress(const Address& address) {
  const auto login = pick<const Waiting*>([&](const auto& visit) {
    for (const Waiting& each : address.logins) {
      if (!each.answered) visit(1, 1, [&] { return stalled(each); }, &each);
    }
  });
  return login ? std::optional((*login)->id) : std::nullopt;
}

std::optional<std::string> WaitingLogins::fromNetwork(const Network& network) {
  const auto address = pick<const Address*>([&](const auto& visit) {
    for (const auto& each : network.addresses) {
      const Address& entry = each.second;
      visit(entry.logins.size(), entry.mayGiveWay, [&] { return hasStalled(entry); }, &entry);
    }
  });
  return address ? fromAddress(**address) : std::nullopt;
}

std::optional<std::string> WaitingLogins::fromEverywhere() {
  const auto network = pick<const Network*>([&](const auto& visit) {
    for (const auto& each : networks_) {
      const Network& entry = each.second;
      visit(entry.held, entry.mayGiveWay, [&] { return hasStalled(entry); }, &entry);
    }
  });
  return network ? fromNetwork(**network) : std::nullopt;
}

std::optional<std::string> WaitingLogins::makingRoomFor(const std::string& address, const std::string& network) {
  now_ = clock_.nowMicros();
  if (const auto found = networks_.find(network); found != networks_.end()) {
    if (const auto own = found->second.addresses.find(address);
        own != found->second.addresses.end() && own->second.logins.size() >= bounds_.perAddress) {
      return fromAddress(own->second);
    }
    if (found->second.held >= bounds_.perNetwork) return fromNetwork(found->second);
  }
  if (logins_.size() >= bounds_.total) return fromEverywhere();
  return std::nullopt;
}

std::optional<std::string> WaitingLogins::anyToGiveWay() {
  now_ = clock_.nowMicros();
  return fromEverywhere();
}

WaitingLogins::Waiting* WaitingLogins::find(const std::string& id, Network** network, Address** address) {
  const auto place = logins_.find(id);
  if (place == logins_.end()) return nullptr;
  Network& inNetwork = networks_.at(place->second.network);
  Address& inAddress = inNetwork.addresses.at(place->second.address);
  if (network) *network = &inNetwork;
  if (address) *address = &inAddress;
  const auto login = std::find_if(inAddress.logins.begin(), inAddress.logins.end(),
                                  [&](const Waiting& each) { return each.id == id; });
  return &*login;
}

void WaitingLogins::add(const std::string& id, const std::string& address, const std::string& network) {
  if (!logins_.emplace(id, Place{address, network}).second) return;
  Network& inNetwork = networks_[network];
  Address& inAddress = inNetwork.addresses[address];
  inAddress.logins.push_back({id, clock_.nowMicros(), false});
  ++inAddress.mayGiveWay;
  ++inNetwork.held;
  ++inNetwork.mayGiveWay;
}

void WaitingLogins::answered(const std::string& id) {
  Network* network = nullptr;
  Address* address = nullptr;
  Waiting* login = find(id, &network, &address);
  if (!login || login->answered) return;
  login->answered = true;
  --address->mayGiveWay;
  --network->mayGiveWay;
}

void WaitingLogins::remove(const std::string& id) {
  Network* network = nullptr;
  Address* address = nullptr;
  Waiting* login = find(id, &network, &address);
  if (!login) return;
  if (!login->answered) {
    --address->mayGiveWay;
    --network->mayGiveWay;
  }
  --network->held;
  const Place place = logins_.at(id);
  address->logins.erase(address->logins.begin() + (login - address->logins.data()));
  if (address->logins.empty()) network->addresses.erase(place.address);
  if (network->held == 0) networks_.erase(place.network);
  logins_.erase(id);
}

}  // namespace kelvarin
