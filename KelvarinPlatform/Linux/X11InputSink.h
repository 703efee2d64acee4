#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <atomic>
#include <string>
#include <vector>

#include "KelvarinPlatform/DispatchQueue.h"
#include "KelvarinPlatform/InputSink.h"
#include "KelvarinPlatform/SpareKeyPlan.h"

namespace kelvarin::platform {

class X11Connection;

// Posts input into an X display through the XTest extension, on its own connection. Global points
// become root coordinates by the main (primary) monitor's origin. Characters are typed in the keyboard
// group (layout) the user has selected; one that only another group has is typed in that group, which is
// selected for the key press and given back at once; one that no group has is typed through a spare
// keycode (one the keymap gives no symbol) bound to it, two characters to a spare keycode (the second on
// its shifted level). A character is typed with exactly the modifiers its key needs: modifiers pressed
// through this sink that are in the way are let go of for the keystroke and pressed again after it, and
// Shift is pressed for a shifted level; a locked Caps Lock is let go of for the key press of a character
// it would turn into upper case.
//
// Which characters go on which spare keys, and when they are bound, bound anew and given back, is the
// `SpareKeyPlan`'s to decide (see there: a spare key keeps its meaning until no client can still be reading
// a press made with it, and the keymap changes seldom); this sink tells it the spare keys, the keys held and
// the time, and makes the changes it plans. When there is no room, the key press or character is handed
// back with the time there may be (`Posting::later`); the characters typists announce (`expectCharacters`)
// are bound together; when the sink goes it waits out the quiet time of the last key used before it gives
// the bindings back. The keymap is read again whenever the server says it changed, so a layout loaded while
// the host runs is followed (and keeps the keys it gives symbols to). Once the connection to the server is
// lost, nothing asks it anything more: a lost connection may leave Xlib's locks held, and a call would wait
// for ever.
class X11InputSink final : public InputSink {
 public:
  // Null when the display cannot be opened.
  static std::unique_ptr<X11InputSink> open(const std::optional<std::string>& displayName = std::nullopt);
  ~X11InputSink() override;

  bool isTrusted() override;
  std::optional<InputRect> displayBounds(std::uint32_t displayID) override;
  std::uint32_t mainDisplayID() override;
  std::optional<InputPoint> cursorLocation() override;
  void moveTo(InputPoint global) override;
  void button(int number, bool down) override;
  Posting key(std::uint16_t macKeyCode, bool down) override;
  void modifier(ModifierKey key, bool down) override;
  Posting typeCodePoint(char32_t codePoint) override;
  // Notes the characters no layout has that `typist` is about to type, and binds them to spare keycodes
  // when a change is due.
  void expectCharacters(const std::vector<char32_t>& upcoming, std::uint64_t typist) override;
  std::optional<std::int32_t> frontmostProcessID() override;
  bool activateProcess(std::int32_t pid) override;
  std::chrono::duration<double> doubleClickInterval() override;
  // The changes of the keymap this sink has made so far (diagnostics, benchmarks).
  std::size_t keymapChanges() const { return keymapChanges_.load(); }

  static constexpr double kDoubleClickSeconds = 0.5;
  // How long a read of the monitor layout is trusted.
  static constexpr std::chrono::milliseconds kMonitorCacheLifetime{500};

 private:
  struct Monitor {
    std::uint32_t id = 0;
    InputRect root;
    bool primary = false;
  };
  struct Keymap;
  // A key that gives a keysym, and the keyboard group it gives it in.
  struct KeyChoice {
    unsigned keycode = 0;
    int group = 0;
  };

  explicit X11InputSink(std::unique_ptr<X11Connection> connection);
  std::vector<Monitor> monitors();
  std::vector<Monitor> readMonitors();
  InputPoint primaryOrigin();
  // Reads the keymap again when the server reported a change since the last look, or when `force`.
  void followKeymapChanges(bool force = false);
  void readKeymap();
  // A key that gives `keysym` at some level: in the selected group when one does, else in any group.
  unsigned keycodeForKeysym(unsigned long keysym);
  // A key that types `codePoint` while modifiers `mods` are in force: in the selected group when one does,
  // else in another group.
  std::optional<KeyChoice> keyForCharacter(char32_t codePoint, int selectedGroup, unsigned mods);
  // A key for `codePoint` while group `selectedGroup` and modifiers `mods` are in force, and the modifiers
  // to type it with: those in force but the ones that make commands, else the same without or with Shift.
  struct CharacterKey {
    KeyChoice key;
    unsigned mods = 0;
  };
  std::optional<CharacterKey> keyForTyping(char32_t codePoint, int selectedGroup, unsigned mods);
  // A spare keycode bound to `keysym` on both levels (a key the controller presses), bound now when the
  // plan can; when none can be now, the time one can.
  struct SpareKeycode {
    unsigned keycode = 0;                                         // 0: none
    std::optional<std::chrono::steady_clock::time_point> freeAt;  // with none: when to ask again
    // What a caller that got none answers.
    Posting unavailable() const { return freeAt ? Posting::later(*freeAt) : Posting::noKey(); }
  };
  SpareKeycode bindSpareKeycode(unsigned long keysym);
  // Binds what the typists waiting announced, when the plan has a change due, in one change of the keymap.
  void bindWantedCharacters();
  // The keycodes held down for a controller's keys.
  SpareKeyPlan::HeldKeys heldKeycodes() const;
  // Tells the plan a key was pressed or let go of (a bound spare key's quiet time starts again), and makes
  // sure a check of quiet bindings is due when it was a bound spare key.
  void spareKeycodeUsed(unsigned keycode);
  // On spareKeysQueue_: gives back the bindings once none has been used for the quiet time, and comes again
  // till then.
  void giveBackQuietSpareKeycodes();
  // Binds every bound spare keycode to nothing again, once the keymap is read anew (a layout loaded
  // meanwhile may have taken a key over: it stays as the layout has it).
  void unbindSpareKeycodes();
  // Makes the writes in one change of the keymap, announced as a change of every spare key (a write from
  // keysyms to themselves only announces them again), and reads the keymap again. False when a key did not
  // hold what its write expected (a layout took it over meanwhile): that key is left as it is.
  bool writeSpareKeycodes(const std::vector<SpareKeyPlan::KeyWrite>& writes);
  // Before a press of a level of a spare key: the time to come back when the plan holds the press back;
  // else makes the announcements that are due and gives nothing.
  std::optional<Posting> announceAgainBeforeUse(unsigned keycode, int level);
  void fakeKey(unsigned keycode, bool down);
  // Lets go of the keycode pressed for a macOS key code, when one is.
  void releasePressedKey(std::uint16_t macKeyCode);

  std::mutex mutex_;
  std::unique_ptr<X11Connection> connection_;
  int xkbEventType_ = -1;
  std::unique_ptr<Keymap> keymap_;
  std::map<std::uint16_t, unsigned> pressedKeycodes_;  // macOS key code → keycode pressed for it
  std::set<unsigned> modifierKeycodesDown_;            // modifier keys pressed through `modifier`
  // Which spare keycodes hold which characters, and who waits for which.
  SpareKeyPlan plan_;
  std::atomic<std::size_t> keymapChanges_{0};
  std::vector<Monitor> cachedMonitors_;
  std::chrono::steady_clock::time_point monitorsReadAt_{};
  // Where the check of quiet bindings runs: made with the first binding, ended before anything else goes.
  std::unique_ptr<DispatchQueue> spareKeysQueue_;
  bool spareKeysCheckDue_ = false;
};

}  // namespace kelvarin::platform
