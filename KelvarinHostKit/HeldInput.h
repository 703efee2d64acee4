#pragma once

#include <compare>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "KelvarinPlatform/InputSink.h"

namespace kelvarin {

// What controllers hold down on the desktop, and by which of their devices: the one record of it. A thing
// (a key, a modifier, a button) is down while any controller holds it by any device, and goes up when the
// last of them lets go or leaves, as on one machine with several keyboards, mice and pads. A modifier is
// one thing however it was pressed: the left stick of a pad pressed in, a keyboard's Shift key and an
// event's Shift flag all hold the same Shift.
//
// Its own lock guards it, held only for the moment of a look-up or a change, so the input queue may read
// what a controller holds while the desktop is busy with the injector's input.
class HeldInput {
 public:
  using Controller = std::string;
  // Where a controller holds something from: its keyboard (keys, and the modifiers its events' flags
  // name), its pointer (mouse buttons, pen) or its game pad. What one device lets go of leaves what another
  // of the same controller holds down.
  enum class Device : std::uint8_t { keyboard, pointer, gamepad };

  // A thing held down: a key by its macOS key code (a modifier key is its modifier), a modifier as the
  // desktop has it, or a desktop button (1 left, 2 middle, 3 right).
  struct Thing {
    enum class Kind : std::uint8_t { key, modifier, button };
    Kind kind = Kind::key;
    std::uint16_t code = 0;

    static Thing key(std::uint16_t macKeyCode) { return {Kind::key, macKeyCode}; }
    static Thing modifier(platform::ModifierKey modifier) { return {Kind::modifier, static_cast<std::uint16_t>(modifier)}; }
    static Thing button(int number) { return {Kind::button, static_cast<std::uint16_t>(number)}; }
    platform::ModifierKey asModifier() const { return static_cast<platform::ModifierKey>(code); }
    auto operator<=>(const Thing&) const = default;
  };
  // A thing held by one device.
  struct Hold {
    Device device = Device::keyboard;
    Thing thing;
    auto operator<=>(const Hold&) const = default;
  };
  using Holds = std::set<Hold>;

  // What an event or a pad's state does to what its controller holds: each thing it touches, by the device
  // it touches it with, and whether it leaves it down (a pad's state and an event's flags touch every thing
  // they could hold, leaving those they do not hold up).
  struct Change {
    std::map<Hold, bool> leaves;
    bool empty() const { return leaves.empty(); }
  };

  // `controller` holds `thing` by `device`. True when nobody held it before (the desktop is to press it).
  bool press(const Controller& controller, Device device, Thing thing);
  // `controller` lets go of `thing` on `device`. True when it held it and now nobody does (the desktop is to
  // let go of it).
  bool letGo(const Controller& controller, Device device, Thing thing);
  bool holds(const Controller& controller, Device device, Thing thing) const;
  // Whether anyone holds `thing`, by any device.
  bool isDown(Thing thing) const;
  // What `controller` holds, by every device.
  Holds heldBy(const Controller& controller) const;
  // What `controller` holds by `device`, of one kind.
  std::set<Thing> heldBy(const Controller& controller, Device device, Thing::Kind kind) const;
  // Every modifier someone holds.
  std::set<platform::ModifierKey> modifiersDown() const;
  // `controller` has gone: it holds nothing any more. What nobody holds since (the desktop is to let go of).
  std::vector<Thing> remove(const Controller& controller);
  // Nobody holds anything any more; what was held. With `kind`, only things of that kind.
  std::vector<Thing> clear(std::optional<Thing::Kind> kind = std::nullopt);

 private:
  using Holder = std::pair<Controller, Device>;
  mutable std::mutex mutex_;
  std::map<Thing, std::set<Holder>> holders_;
};

}  // namespace kelvarin
