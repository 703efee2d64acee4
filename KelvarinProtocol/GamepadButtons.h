#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <utility>

#include "KelvarinProtocol/JsonCodec.h"

namespace kelvarin {

// The pressed buttons of a game controller: a bit set over a 32-bit raw value. Bits above rightThumb
// are never set by a sampler and carry no meaning, but are kept as they are.
class GamepadButtons {
 public:
  static const GamepadButtons a;
  static const GamepadButtons b;
  static const GamepadButtons x;
  static const GamepadButtons y;
  static const GamepadButtons leftShoulder;
  static const GamepadButtons rightShoulder;
  static const GamepadButtons dpadUp;
  static const GamepadButtons dpadDown;
  static const GamepadButtons dpadLeft;
  static const GamepadButtons dpadRight;
  static const GamepadButtons menu;
  static const GamepadButtons options;
  static const GamepadButtons leftThumb;
  static const GamepadButtons rightThumb;

  constexpr GamepadButtons() = default;
  constexpr explicit GamepadButtons(std::uint32_t rawValue) : raw_(rawValue) {}
  // The bitwise OR of the members; an empty list is the empty set.
  constexpr GamepadButtons(std::initializer_list<GamepadButtons> members) {
    for (auto m : members) raw_ |= m.raw_;
  }

  constexpr std::uint32_t rawValue() const { return raw_; }
  constexpr bool isEmpty() const { return raw_ == 0; }
  constexpr bool contains(GamepadButtons m) const { return (raw_ & m.raw_) == m.raw_; }
  constexpr bool isSubset(GamepadButtons of) const { return (raw_ & ~of.raw_) == 0; }
  constexpr bool isDisjoint(GamepadButtons with) const { return (raw_ & with.raw_) == 0; }

  constexpr GamepadButtons unionWith(GamepadButtons o) const { return GamepadButtons(raw_ | o.raw_); }
  constexpr GamepadButtons intersection(GamepadButtons o) const { return GamepadButtons(raw_ & o.raw_); }
  constexpr GamepadButtons symmetricDifference(GamepadButtons o) const { return GamepadButtons(raw_ ^ o.raw_); }
  constexpr GamepadButtons subtracting(GamepadButtons o) const { return GamepadButtons(raw_ & ~o.raw_); }

  // Adds the member; reports whether it was new, and the member as it is in the set afterwards.
  constexpr std::pair<bool, GamepadButtons> insert(GamepadButtons m) {
    const bool wasNew = !contains(m);
    raw_ |= m.raw_;
    return {wasNew, m};
  }
  // Removes the member; gives the bits that were set, or nothing when none were.
  constexpr std::optional<GamepadButtons> remove(GamepadButtons m) {
    const GamepadButtons removed = intersection(m);
    raw_ &= ~m.raw_;
    if (removed.isEmpty()) return std::nullopt;
    return removed;
  }
  // Adds the member; gives the bits of it that were already set, or nothing when none were.
  constexpr std::optional<GamepadButtons> update(GamepadButtons m) {
    const GamepadButtons previous = intersection(m);
    raw_ |= m.raw_;
    if (previous.isEmpty()) return std::nullopt;
    return previous;
  }

  constexpr bool operator==(const GamepadButtons&) const = default;

 private:
  std::uint32_t raw_ = 0;
};

inline constexpr GamepadButtons GamepadButtons::a(1u << 0);
inline constexpr GamepadButtons GamepadButtons::b(1u << 1);
inline constexpr GamepadButtons GamepadButtons::x(1u << 2);
inline constexpr GamepadButtons GamepadButtons::y(1u << 3);
inline constexpr GamepadButtons GamepadButtons::leftShoulder(1u << 4);
inline constexpr GamepadButtons GamepadButtons::rightShoulder(1u << 5);
inline constexpr GamepadButtons GamepadButtons::dpadUp(1u << 6);
inline constexpr GamepadButtons GamepadButtons::dpadDown(1u << 7);
inline constexpr GamepadButtons GamepadButtons::dpadLeft(1u << 8);
inline constexpr GamepadButtons GamepadButtons::dpadRight(1u << 9);
inline constexpr GamepadButtons GamepadButtons::menu(1u << 10);
inline constexpr GamepadButtons GamepadButtons::options(1u << 11);
inline constexpr GamepadButtons GamepadButtons::leftThumb(1u << 12);  // left stick pressed in
inline constexpr GamepadButtons GamepadButtons::rightThumb(1u << 13);  // right stick pressed in

namespace json {

// On its own the bit set travels as its raw number.
template <>
struct Codec<GamepadButtons> {
  static JsonWriter write(GamepadButtons v) { return v.rawValue(); }
  static GamepadButtons read(const Json& j) { return GamepadButtons(Codec<std::uint32_t>::read(j)); }
};

}  // namespace json
}  // namespace kelvarin
