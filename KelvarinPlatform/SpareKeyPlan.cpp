#include "KelvarinPlatform/SpareKeyPlan.h"

#include <algorithm>

namespace kelvarin::platform {

void SpareKeyPlan::keymapRead(const std::vector<unsigned>& symbolless,
                              const std::function<bool(const Binding&)>& stillBound) {
  // Bindings still in place stay ours; a layout loaded since may have given their keys other symbols.
  std::erase_if(bound_, [&](const Binding& binding) { return !stillBound(binding); });
  spare_.clear();
  for (const unsigned keycode : symbolless) {
    if (!binding(keycode)) spare_.push_back(keycode);
  }
}

const SpareKeyPlan::Binding* SpareKeyPlan::binding(unsigned keycode) const {
  for (const auto& binding : bound_) {
    if (binding.keycode == keycode) return &binding;
  }
  return nullptr;
}

SpareKeyPlan::Binding* SpareKeyPlan::bindingOf(unsigned keycode) {
  for (auto& binding : bound_) {
    if (binding.keycode == keycode) return &binding;
  }
  return nullptr;
}

const SpareKeyPlan::Binding* SpareKeyPlan::boundTo(Symbol symbol) const {
  for (const auto& binding : bound_) {
    if (binding.holds(symbol)) return &binding;
  }
  return nullptr;
}

bool SpareKeyPlan::isQuiet(unsigned keycode, TimePoint now, const HeldKeys& held) const {
  const Binding* binding = this->binding(keycode);
  if (!binding) return true;
  return !held.contains(keycode) && now - binding->lastUsed >= kSpareBindingQuietTime;
}

SpareKeyPlan::KeyForSymbol SpareKeyPlan::bindKey(Symbol symbol, TimePoint now, const HeldKeys& held) {
  for (const auto& binding : bound_) {
    if (binding.symbols[0] == symbol && binding.symbols[1] == symbol) return {binding.keycode};
  }
  KeyWrite write;
  if (!spare_.empty()) {
    write = {spare_.front(), {kNoSymbol, kNoSymbol}, {symbol, symbol}};
    spare_.erase(spare_.begin());
  } else {
    // The binding unused longest, once a client that is behind has surely read the last press made with it:
    // bound anew before that, the press would read as the new character.
    auto quietest = bound_.end();
    for (auto binding = bound_.begin(); binding != bound_.end(); ++binding) {
      if (!held.contains(binding->keycode) && (quietest == bound_.end() || binding->lastUsed < quietest->lastUsed)) {
        quietest = binding;
      }
    }
    if (quietest == bound_.end() || now - quietest->lastUsed < kSpareBindingQuietTime) {
      return {0, std::nullopt, whenBindable(now, held)};
    }
    write = {quietest->keycode, quietest->symbols, {symbol, symbol}};
    bound_.erase(quietest);
  }
  // The window system may miss the change as it is told of it: told again a moment later, before the first
  // press, a client that missed it reads the key anew.
  const auto again = now + kSpareKeyAnnouncementGap;
  bound_.push_back({write.keycode, write.to, now, {again, again}});
  return {write.keycode, write};
}

void SpareKeyPlan::expect(std::uint64_t typist, std::vector<Symbol> symbols, TimePoint now) {
  if (symbols.empty()) {
    wanted_.erase(typist);
    return;
  }
  Wanted& waits = wanted_[typist];
  waits.symbols = std::move(symbols);
  waits.askedAt = now;
}

void SpareKeyPlan::wantUnannounced(Symbol symbol, TimePoint now) {
  if (std::any_of(wanted_.begin(), wanted_.end(), [&](const auto& w) {
        return std::find(w.second.symbols.begin(), w.second.symbols.end(), symbol) != w.second.symbols.end();
      })) {
    return;
  }
  // Typist 0 stands for anyone.
  auto& anyone = wanted_[0];
  if (std::find(anyone.symbols.begin(), anyone.symbols.end(), symbol) == anyone.symbols.end()) {
    anyone.symbols.push_back(symbol);
  }
  anyone.askedAt = now;
}

std::size_t SpareKeyPlan::keysToRebindTogether(TimePoint now, const HeldKeys& held) const {
  std::set<Symbol> waiting;
  for (const auto& [typist, wants] : wanted_) {
    if (now - wants.askedAt > kTypistPatience) continue;
    for (const Symbol symbol : wants.symbols) {
      if (!boundTo(symbol)) waiting.insert(symbol);
    }
  }
  std::size_t free = 2 * spare_.size();
  for (const auto& binding : bound_) free += binding.symbols[1] == kNoSymbol && !isQuiet(binding.keycode, now, held);
  if (waiting.size() <= free) return 1;
  const std::size_t wantedKeys = (waiting.size() - free + 1) / 2;
  return std::max<std::size_t>(1, std::min(wantedKeys, bound_.size() * 3 / 4));
}

std::optional<SpareKeyPlan::TimePoint> SpareKeyPlan::whenBindable(TimePoint now, const HeldKeys& held) const {
  if (bound_.empty() && spare_.empty()) return std::nullopt;  // no spare keycode at all
  const auto due = lastBindingChange_ ? std::max(now, *lastBindingChange_ + kSpareBindingGap) : now;
  bool room = !spare_.empty();
  std::vector<TimePoint> quietAt;
  for (const auto& binding : bound_) {
    if (binding.symbols[1] == kNoSymbol && !isQuiet(binding.keycode, now, held)) room = true;
    if (!held.contains(binding.keycode)) quietAt.push_back(binding.lastUsed + kSpareBindingQuietTime);
  }
  if (room) return due;
  // Every spare keycode is held down: asked again once one may have been let go of and gone quiet.
  if (quietAt.empty()) return std::max(due, now + kSpareBindingQuietTime);
  // Else once as many keys have gone quiet as are bound anew together.
  std::sort(quietAt.begin(), quietAt.end());
  return std::max(due, quietAt[std::min(keysToRebindTogether(now, held), quietAt.size()) - 1]);
}

std::vector<SpareKeyPlan::KeyWrite> SpareKeyPlan::bindWanted(TimePoint now, const HeldKeys& held) {
  if (lastBindingChange_ && now < *lastBindingChange_ + kSpareBindingGap) return {};
  return bindWantedAgain(now, held);
}

std::vector<SpareKeyPlan::KeyWrite> SpareKeyPlan::bindWantedAgain(TimePoint now, const HeldKeys& held) {
  // Who waits for what still has no key, the one served longest ago (or never) first, and of those the one
  // waiting for fewest characters (a short text beside long ones is not left a character short).
  struct Waiting {
    std::uint64_t typist;
    std::optional<TimePoint> servedAt;
    std::deque<Symbol> symbols;
  };
  std::vector<Waiting> typists;
  for (auto it = wanted_.begin(); it != wanted_.end();) {
    std::deque<Symbol> symbols;
    for (const Symbol symbol : it->second.symbols) {
      if (!boundTo(symbol)) symbols.push_back(symbol);
    }
    if (symbols.empty() || now - it->second.askedAt > kTypistPatience) {
      it = wanted_.erase(it);
      continue;
    }
    typists.push_back({it->first, it->second.servedAt, std::move(symbols)});
    ++it;
  }
  if (typists.empty()) return {};
  std::stable_sort(typists.begin(), typists.end(), [now](const Waiting& a, const Waiting& b) {
    if (a.servedAt.has_value() != b.servedAt.has_value()) return !a.servedAt.has_value();
    if (a.servedAt.value_or(now) != b.servedAt.value_or(now)) return a.servedAt.value_or(now) < b.servedAt.value_or(now);
    return a.symbols.size() < b.symbols.size();
  });

  // The free places: empty shifted levels first, then spare keycodes, then bindings gone quiet, oldest first.
  struct Place {
    unsigned keycode;
    int level;
  };
  std::vector<Place> places;
  for (const auto& binding : bound_) {
    if (binding.symbols[0] != kNoSymbol && binding.symbols[1] == kNoSymbol && !isQuiet(binding.keycode, now, held)) {
      places.push_back({binding.keycode, 1});
    }
  }
  for (const unsigned keycode : spare_) {
    places.push_back({keycode, 0});
    places.push_back({keycode, 1});
  }
  std::vector<const Binding*> quiet;
  for (const auto& binding : bound_) {
    if (isQuiet(binding.keycode, now, held)) quiet.push_back(&binding);
  }
  std::sort(quiet.begin(), quiet.end(), [](auto* a, auto* b) { return a->lastUsed < b->lastUsed; });
  // Keys in use are bound anew together, not one by one as each goes quiet.
  if (quiet.size() < keysToRebindTogether(now, held)) quiet.clear();
  for (const auto* binding : quiet) {
    places.push_back({binding->keycode, 0});
    places.push_back({binding->keycode, 1});
  }

  // A typist waiting for no more than twice its share of the places gets all it waits for first (a short
  // text beside long ones is not left a few characters short until the next keys come free); then one
  // character of each typist's in a turn, while there are places. A character several wait for takes one
  // place.
  std::map<unsigned, KeyWrite> writes;
  std::set<Symbol> given;
  std::size_t next = 0;
  const std::size_t share = std::max<std::size_t>(1, places.size() / typists.size());
  for (int pass = 0; pass < 2; ++pass) {
    for (bool gave = true; gave && next < places.size();) {
      gave = false;
      for (auto& [typist, servedAt, symbols] : typists) {
        if (pass == 0 && symbols.size() > 2 * share) continue;
        while (!symbols.empty() && given.contains(symbols.front())) symbols.pop_front();
        if (symbols.empty() || next == places.size()) continue;
        given.insert(symbols.front());
        const Place place = places[next++];
        auto [write, added] = writes.try_emplace(place.keycode);
        if (added) {
          const Binding* binding = this->binding(place.keycode);
          const std::array<Symbol, 2> none{kNoSymbol, kNoSymbol};
          write->second.keycode = place.keycode;
          write->second.from = binding ? binding->symbols : none;
          // A key bound anew whole loses both its characters; one whose shifted level is filled keeps its first.
          write->second.to = place.level == 1 && binding ? binding->symbols : none;
        }
        write->second.to[place.level] = symbols.front();
        symbols.pop_front();
        wanted_[typist].servedAt = now;
        gave = true;
      }
    }
  }
  if (writes.empty()) return {};

  // The window system may miss a change as it is told of it: told again a moment later, before the first
  // press, a client that missed it reads the key anew.
  const auto again = now + kSpareKeyAnnouncementGap;
  std::vector<KeyWrite> changes;
  for (const auto& [keycode, write] : writes) {
    changes.push_back(write);
    std::erase(spare_, keycode);
    Binding* binding = bindingOf(keycode);
    if (!binding) {
      bound_.push_back({keycode});
      binding = &bound_.back();
    }
    for (int level = 0; level < 2; ++level) {
      if (write.to[level] != write.from[level] && write.to[level] != kNoSymbol) binding->announceAgainAt[level] = again;
    }
    binding->symbols = write.to;
    binding->lastUsed = now;
  }
  lastBindingChange_ = now;
  return changes;
}

std::optional<SpareKeyPlan::TimePoint> SpareKeyPlan::used(unsigned keycode, TimePoint now) {
  Binding* binding = bindingOf(keycode);
  if (!binding) return std::nullopt;
  binding->lastUsed = now;
  return now + kSpareBindingQuietTime;
}

SpareKeyPlan::BeforePress SpareKeyPlan::beforePress(unsigned keycode, int level, TimePoint now) {
  const Binding* binding = this->binding(keycode);
  if (!binding || level < 0 || level > 1 || !binding->announceAgainAt[level]) return {};
  if (now < *binding->announceAgainAt[level]) return {.waitUntil = *binding->announceAgainAt[level]};
  // Every binding whose time has come, in one announcement.
  BeforePress result;
  for (auto& other : bound_) {
    bool due = false;
    for (auto& at : other.announceAgainAt) {
      if (at && *at <= now) {
        at.reset();
        due = true;
      }
    }
    if (due) result.announce.push_back({other.keycode, other.symbols, other.symbols});
  }
  return result;
}

bool SpareKeyPlan::allQuiet(TimePoint now, const HeldKeys& held) const {
  return std::all_of(bound_.begin(), bound_.end(),
                     [&](const Binding& binding) { return isQuiet(binding.keycode, now, held); });
}

std::optional<SpareKeyPlan::TimePoint> SpareKeyPlan::nextQuietCheck(TimePoint now) const {
  if (bound_.empty()) return std::nullopt;
  auto next = now;
  for (const auto& binding : bound_) next = std::max(next, binding.lastUsed + kSpareBindingQuietTime);
  if (next == now) next = now + kSpareBindingQuietTime;
  return next;
}

std::optional<SpareKeyPlan::TimePoint> SpareKeyPlan::quietFrom() const {
  std::optional<TimePoint> lastUse;
  for (const auto& binding : bound_) lastUse = std::max(lastUse.value_or(binding.lastUsed), binding.lastUsed);
  if (!lastUse) return std::nullopt;
  return *lastUse + kSpareBindingQuietTime;
}

std::vector<SpareKeyPlan::KeyWrite> SpareKeyPlan::unbindAll() {
  std::vector<KeyWrite> writes;
  for (const auto& binding : bound_) writes.push_back({binding.keycode, binding.symbols, {kNoSymbol, kNoSymbol}});
  bound_.clear();
  return writes;
}

}  // namespace kelvarin::platform
