/*
 * Tracks which controller and device hold each thing down, so that several holders share one
 * press. press reports the first holder arriving and letGo the last one leaving, which are the
 * moments the shared state changes. An entry exists only while its holder set is non-empty; isDown
 * and modifiersDown rely on that and look at the entries alone. Each method here takes the same
 * mutex for its whole run.
 */
#include "KelvarinHostKit/HeldInput.h"

#include <algorithm>

namespace kelvarin {

bool HeldInput::press(const Controller& controller, Device device, Thing thing) {
  std::lock_guard guard(mutex_);
  // The subscript may create an empty set, which the insert fills under the same lock. A repeat
  // from the same holder changes nothing and returns false.
  auto& holders = holders_[thing];
  const bool first = holders.empty();
  holders.insert({controller, device});
  return first;
}

bool HeldInput::letGo(const Controller& controller, Device device, Thing thing) {
  std::lock_guard guard(mutex_);
  const auto found = holders_.find(thing);
  // False covers both a holder that was not registered and others still holding: with A and B on
  // one thing, A's release gives false and B's then gives true.
  if (found == holders_.end() || found->second.erase({controller, device}) == 0) return false;
  if (!found->second.empty()) return false;
  holders_.erase(found);
  return true;
}

bool HeldInput::holds(const Controller& controller, Device device, Thing thing) const {
  std::lock_guard guard(mutex_);
  const auto found = holders_.find(thing);
  return found != holders_.end() && found->second.contains({controller, device});
}

bool HeldInput::isDown(Thing thing) const {
  std::lock_guard guard(mutex_);
  return holders_.contains(thing);
}

HeldInput::Holds HeldInput::heldBy(const Controller& controller) const {
  std::lock_guard guard(mutex_);
  Holds result;
  for (const auto& [thing, holders] : holders_) {
    for (const auto& [holder, device] : holders) {
      if (holder == controller) result.insert({device, thing});
    }
  }
  return result;
}

std::set<HeldInput::Thing> HeldInput::heldBy(const Controller& controller, Device device, Thing::Kind kind) const {
  std::lock_guard guard(mutex_);
  std::set<Thing> result;
  for (const auto& [thing, holders] : holders_) {
    if (thing.kind == kind && holders.contains({controller, device})) result.insert(thing);
  }
  return result;
}

std::set<platform::ModifierKey> HeldInput::modifiersDown() const {
  std::lock_guard guard(mutex_);
  std::set<platform::ModifierKey> result;
  for (const auto& [thing, holders] : holders_) {
    if (thing.kind == Thing::Kind::modifier) result.insert(thing.asModifier());
  }
  return result;
}

std::vector<HeldInput::Thing> HeldInput::remove(const Controller& controller) {
  std::lock_guard guard(mutex_);
  std::vector<Thing> upNow;
  for (auto it = holders_.begin(); it != holders_.end();) {
    auto& holders = it->second;
    // All of the controller's devices go at once; a thing another controller still holds stays
    // down and is not returned.
    const bool held = std::erase_if(holders, [&](const Holder& holder) { return holder.first == controller; }) > 0;
    if (held && holders.empty()) {
      upNow.push_back(it->first);
      it = holders_.erase(it);
    } else {
      ++it;
    }
  }
  return upNow;
}

std::vector<HeldInput::Thing> HeldInput::clear(std::optional<Thing::Kind> kind) {
  std::lock_guard guard(mutex_);
  std::vector<Thing> upNow;
  for (auto it = holders_.begin(); it != holders_.end();) {
    if (kind && it->first.kind != *kind) {
      ++it;
      continue;
    }
    // The holders are dropped whoever they are, so a later letGo for this thing returns false
    // unless it is pressed again.
    upNow.push_back(it->first);
    it = holders_.erase(it);
  }
  return upNow;
}

}  // namespace kelvarin
