#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "KelvarinPlatform/DispatchQueue.h"
#include "KelvarinPlatform/InputSink.h"

namespace kelvarin::platform {

class X11Connection;

// Posts input into an X display through the XTest extension, on its own connection. Global points
// become root coordinates by the main (primary) monitor's origin. Characters are typed in the keyboard
// group (layout) the user has selected; one that only another group has is typed in that group, which is
// selected for the key press and given back at once; one that no group has is typed through a spare
// keycode (one the keymap gives no symbol) bound to it on demand, any of them. A locked Caps Lock is let
// go of for the key press of a character it would turn into upper case.
//
// An X client turns a key press into a character with its own copy of the keymap, when it gets to the
// press: a client that is behind may already hold later changes by then. So a spare keycode is never
// given another meaning, nor given back, before it has gone unused for kSpareBindingQuietTime; when every
// spare keycode was used more recently, the key press or character is handed back with the time one is
// free (`Posting::later`). Bindings left when the sink goes are given back. The keymap is read again
// whenever the server says it changed, so a layout loaded while the host runs is followed (and keeps the
// keys it gives symbols to). Once the connection to the server is lost, nothing asks it anything more: a
// lost connection may leave Xlib's locks held, and a call would wait for ever.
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
  // Binds spare keycodes, in one change of the keymap, to as many of the characters that no layout has as
  // can be bound now.
  void expectCharacters(const std::vector<char32_t>& upcoming) override;
  std::optional<std::int32_t> frontmostProcessID() override;
  bool activateProcess(std::int32_t pid) override;
  std::chrono::duration<double> doubleClickInterval() override;

  static constexpr double kDoubleClickSeconds = 0.5;
  // How long a spare keycode keeps its binding after its last key press (or release, for a held key):
  // ample for a client to read the press also when a busy machine keeps it seconds behind, short enough
  // that the keymap is the user's again soon after typing stops.
  static constexpr std::chrono::milliseconds kSpareBindingQuietTime{5000};
  // Between the two announcements of a newly bound spare keycode; its first press waits for the second
  // (handed back with `Posting::later`, the sink's lock let go meanwhile).
  static constexpr std::chrono::milliseconds kSpareKeyAnnouncementGap{20};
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
  // A spare keycode bound to `keysym`, or when none can be now, the time one can.
  struct SpareKeycode {
    unsigned keycode = 0;                                         // 0: none
    std::optional<std::chrono::steady_clock::time_point> freeAt;  // with none: when to ask again
    // What a caller that got none answers.
    Posting unavailable() const { return freeAt ? Posting::later(*freeAt) : Posting::noKey(); }
  };
  // The keycode bound to `keysym` already; else a spare one, unbound first, then the one whose binding
  // has gone unused longest, once that is the quiet time. None at all when the keymap has no spare keycode.
  SpareKeycode bindSpareKeycode(unsigned long keysym);
  // Binds a spare keycode to each of `keysyms` not bound yet, chosen as above, as many as can be now, in one
  // change of the keymap.
  void bindSpareKeycodes(const std::vector<unsigned long>& keysyms);
  bool isHeld(unsigned keycode) const;
  // Restarts the quiet time of a bound spare keycode (every press and release of one does), and makes sure
  // a check of quiet bindings is due.
  void spareKeycodeUsed(unsigned keycode);
  // On spareKeysQueue_: gives back the bindings unused for the quiet time, and comes again for the rest.
  void giveBackQuietSpareKeycodes();
  // Binds each bound spare keycode that `which` accepts to nothing again, once the keymap is read anew
  // (a layout loaded meanwhile may have taken a key over: it stays as the layout has it).
  template <class Which>
  void unbindSpareKeycodes(Which which);
  // A spare keycode that goes from holding `from` to holding `to` (NoSymbol: nothing).
  struct SpareKeyWrite {
    unsigned keycode = 0;
    unsigned long from = 0;
    unsigned long to = 0;
  };
  // Makes the writes in one change of the keymap, announced as a change of every spare key (a write from a
  // keysym to itself only announces it again), and reads the keymap again. False when a key did not hold
  // what its write expected (a layout took it over meanwhile): that key is left as it is.
  bool writeSpareKeycodes(const std::vector<SpareKeyWrite>& writes);
  // Before a press of a newly bound spare key: the time to come back when its second announcement is not
  // due yet; else makes the announcements that are due and gives nothing.
  std::optional<Posting> announceAgainBeforeUse(unsigned keycode);
  void fakeKey(unsigned keycode, bool down);
  // Lets go of the keycode pressed for a macOS key code, when one is.
  void releasePressedKey(std::uint16_t macKeyCode);

  std::mutex mutex_;
  std::unique_ptr<X11Connection> connection_;
  int xkbEventType_ = -1;
  std::unique_ptr<Keymap> keymap_;
  std::map<std::uint16_t, unsigned> pressedKeycodes_;  // macOS key code → keycode pressed for it
  std::vector<Monitor> cachedMonitors_;
  std::chrono::steady_clock::time_point monitorsReadAt_{};
  // Where the check of quiet bindings runs: made with the first binding, ended before anything else goes.
  std::unique_ptr<DispatchQueue> spareKeysQueue_;
  bool spareKeysCheckDue_ = false;
};

}  // namespace kelvarin::platform
