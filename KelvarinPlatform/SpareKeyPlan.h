#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <vector>

namespace kelvarin::platform {

// Which characters the spare keys of a keyboard (keycodes its keymap gives no symbol) hold, and when that
// changes, for a sink that types characters no layout has. Each spare key holds up to two characters, the
// second on its shifted level. The plan knows nothing of the window system: the sink tells it which keys are
// spare whenever it reads the keymap, which keys are held down and what time it is, and the plan answers with
// the changes of the keymap to make now, or the time to come back; the sink makes them.
//
// A client of the desktop turns a key press into a character with its own copy of the keymap, when it gets to
// the press: a client that is behind may already hold later changes by then. So a spare key is never given
// another meaning, nor given back, before it has gone unused for kSpareBindingQuietTime (an empty shifted
// level may be filled meanwhile: no press made so far reads it). Every change of the keymap makes every
// client read it again, so changes are few: the characters typists announce are bound together, in one change
// at most every kSpareBindingGap, the free places shared out in turns between the typists waiting for them;
// keys in use are bound anew together rather than one by one as each goes quiet; bindings are given back all
// at once, once none has been used for the quiet time. Not thread-safe: the sink serialises its calls.
class SpareKeyPlan {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  // A symbol as the keymap names it (an X keysym); kNoSymbol where a level holds nothing.
  using Symbol = unsigned long;
  static constexpr Symbol kNoSymbol = 0;
  // The keycodes held down at the time (pressed for a controller's key and not yet let go of).
  using HeldKeys = std::set<unsigned>;

  // How long a spare keycode keeps its binding after its last key press (or release, for a held key):
  // ample for a client to read the press also when a busy machine keeps it seconds behind, short enough
  // that the keymap is the user's again soon after typing stops.
  static constexpr std::chrono::milliseconds kSpareBindingQuietTime{5000};
  // Between the two announcements of a newly bound spare keycode; its first press waits for the second.
  static constexpr std::chrono::milliseconds kSpareKeyAnnouncementGap{20};
  // Between two changes of the keymap that bind characters: a typist sending one character at a time has
  // sent several more by the next, which are bound together.
  static constexpr std::chrono::milliseconds kSpareBindingGap{500};
  // A typist that has not announced its characters again for this long no longer waits for keys.
  static constexpr std::chrono::milliseconds kTypistPatience{1000};

  // A spare keycode bound to characters.
  struct Binding {
    unsigned keycode = 0;
    // Level 1, and level 2 (with Shift); kNoSymbol where nothing is bound.
    std::array<Symbol, 2> symbols{kNoSymbol, kNoSymbol};
    TimePoint lastUsed;
    // When a newly bound level is announced again; none once it has been.
    std::array<std::optional<TimePoint>, 2> announceAgainAt;

    bool holds(Symbol symbol) const { return symbols[0] == symbol || symbols[1] == symbol; }
  };
  // A spare keycode that goes from holding `from` to holding `to` on its two levels. A write from symbols to
  // themselves only announces the key again.
  struct KeyWrite {
    unsigned keycode = 0;
    std::array<Symbol, 2> from{kNoSymbol, kNoSymbol};
    std::array<Symbol, 2> to{kNoSymbol, kNoSymbol};
    bool operator==(const KeyWrite&) const = default;
  };

  // The keymap was read: `symbolless` are its keycodes with no symbol, highest first. Bindings for which
  // `stillBound` is false were taken over (a layout loaded meanwhile gave their keys other symbols): they are
  // the layout's now. The other keys with no symbol are the spare ones, taken highest first.
  void keymapRead(const std::vector<unsigned>& symbolless, const std::function<bool(const Binding&)>& stillBound);
  // The bound keys, oldest binding first, and the spare keys not bound.
  const std::deque<Binding>& bindings() const { return bound_; }
  const std::vector<unsigned>& spareKeys() const { return spare_; }
  const Binding* binding(unsigned keycode) const;

  // A key bound to `symbol` on both levels, for a key a controller presses. `write` is the change to make
  // first when the key is bound now; with no keycode, `freeAt` is when one may be (none: the keymap has no
  // spare key at all). A spare key is taken first, else the binding unused longest once it has gone quiet.
  struct KeyForSymbol {
    unsigned keycode = 0;  // 0: none now
    std::optional<KeyWrite> write;
    std::optional<TimePoint> freeAt;
  };
  KeyForSymbol bindKey(Symbol symbol, TimePoint now, const HeldKeys& held);

  // The characters `typist` waits to have keys for (empty: none any more); symbols that a key of the keymap
  // types already are left out by the caller.
  void expect(std::uint64_t typist, std::vector<Symbol> symbols, TimePoint now);
  // A character about to be typed that no typist announced: it waits with the others.
  void wantUnannounced(Symbol symbol, TimePoint now);
  // The change that binds what the typists waiting announced, when one is due (empty: none): the free places
  // (the empty shifted level of a bound key, a spare keycode, a bound one gone quiet) handed out in turns,
  // one character of each typist's in a turn.
  std::vector<KeyWrite> bindWanted(TimePoint now, const HeldKeys& held);
  // The same once more, after a change that did not hold (a layout took one of its keys meanwhile) and the
  // keymap was read anew: at the time of that change, which the gap does not hold back.
  std::vector<KeyWrite> bindWantedAgain(TimePoint now, const HeldKeys& held);
  // When a character with no key yet may have one: none when the keymap has no spare keycode at all.
  std::optional<TimePoint> whenBindable(TimePoint now, const HeldKeys& held) const;

  // A key was pressed or let go of: a bound one's quiet time starts again. The time a check of quiet bindings
  // is due, for a bound key; none for any other.
  std::optional<TimePoint> used(unsigned keycode, TimePoint now);
  // Before a press of level `level` of `keycode`: a newly bound level is announced again before its first
  // press, kSpareKeyAnnouncementGap after it was bound. `waitUntil`: come back then, press nothing now; else
  // `announce` holds every binding whose second announcement is due (they count as made), in one change.
  struct BeforePress {
    std::optional<TimePoint> waitUntil;
    std::vector<KeyWrite> announce;
  };
  BeforePress beforePress(unsigned keycode, int level, TimePoint now);

  // Whether no binding is in use any more (none held down, none used within the quiet time): then they are
  // all given back at once.
  bool allQuiet(TimePoint now, const HeldKeys& held) const;
  // When to check again for quiet bindings after a check at `now`: when the binding used last goes quiet (a
  // held key's quiet time starts when it is let go of); none when nothing is bound.
  std::optional<TimePoint> nextQuietCheck(TimePoint now) const;
  // When every binding will have gone quiet unless used again; none when nothing is bound.
  std::optional<TimePoint> quietFrom() const;
  // The change that binds every bound key to nothing again; the plan forgets the bindings (which keys are
  // spare it learns from the next read of the keymap).
  std::vector<KeyWrite> unbindAll();

 private:
  // The symbols each typist waits to have keys for, and when it last said so.
  struct Wanted {
    std::vector<Symbol> symbols;
    TimePoint askedAt;
    std::optional<TimePoint> servedAt;  // when it was last given a place
  };

  const Binding* boundTo(Symbol symbol) const;
  Binding* bindingOf(unsigned keycode);
  bool isQuiet(unsigned keycode, TimePoint now, const HeldKeys& held) const;
  // How many keys that were used must have gone quiet before they are bound anew, together: as many as the
  // characters waiting need beyond the free places, or three quarters of the bound keys when that is fewer.
  std::size_t keysToRebindTogether(TimePoint now, const HeldKeys& held) const;

  std::vector<unsigned> spare_;  // keycodes with no symbol, highest first, unbound
  std::deque<Binding> bound_;    // spare keycodes bound to symbols, oldest binding first
  std::map<std::uint64_t, Wanted> wanted_;
  std::optional<TimePoint> lastBindingChange_;
};

}  // namespace kelvarin::platform
