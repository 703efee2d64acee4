#include "KelvarinPlatform/Linux/X11InputSink.h"

#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xrandr.h>
#include <X11/keysym.h>
#include <xkbcommon/xkbcommon.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <string_view>
#include <thread>

#include "KelvarinPlatform/Linux/MacKeyTable.h"
#include "KelvarinPlatform/Linux/X11Connection.h"
#include "KelvarinPlatform/Linux/X11Monitors.h"
#include "KelvarinPlatform/Linux/X11WindowOwner.h"

namespace kelvarin::platform {

namespace {

// _NET_ACTIVE_WINDOW source indication: a pager or other tool acting for the user.
constexpr long kActivationSourceTool = 2;
constexpr std::string_view kSpareKeysQueueLabel = "com.kelvarin.input.spare-keys";

// Whether a key's keysym types `codePoint`: the keysym itself, or another one for the same character
// (layouts carry older keysyms for many scripts, Cyrillic among them). Keypad keys are left to the keys
// of the main block, and control characters match only their own keysym.
bool typesCharacter(KeySym keysym, unsigned long wanted, char32_t codePoint) {
  if (keysym == NoSymbol) return false;
  if (keysym == wanted) return true;
  return codePoint >= 0x20 && !IsKeypadKey(keysym) &&
         xkb_keysym_to_utf32(static_cast<xkb_keysym_t>(keysym)) == static_cast<std::uint32_t>(codePoint);
}

// Selects keyboard group `group` while it lives, then gives back the group the user had locked, also
// when typing in between fails.
class TemporaryGroup {
 public:
  TemporaryGroup(Display* display, const XkbStateRec& state, int group, int groups)
      : display_(display), restore_(state.locked_group) {
    // The group in force is the sum of the base, latched and locked ones: lock what makes it `group`.
    const int others = static_cast<short>(state.base_group) + static_cast<short>(state.latched_group);
    const int count = std::max(groups, 1);
    XkbLockGroup(display_, XkbUseCoreKbd, static_cast<unsigned>(((group - others) % count + count) % count));
  }
  ~TemporaryGroup() {
    XkbLockGroup(display_, XkbUseCoreKbd, restore_);
    XFlush(display_);
  }
  TemporaryGroup(const TemporaryGroup&) = delete;
  TemporaryGroup& operator=(const TemporaryGroup&) = delete;

 private:
  Display* display_;
  unsigned restore_;
};

// Lets go of a locked Caps Lock while it lives, then locks it again, also when typing in between fails.
class CapsLockLetGo {
 public:
  explicit CapsLockLetGo(Display* display) : display_(display) {
    XkbLockModifiers(display_, XkbUseCoreKbd, LockMask, 0);
  }
  ~CapsLockLetGo() {
    XkbLockModifiers(display_, XkbUseCoreKbd, LockMask, LockMask);
    XFlush(display_);
  }
  CapsLockLetGo(const CapsLockLetGo&) = delete;
  CapsLockLetGo& operator=(const CapsLockLetGo&) = delete;

 private:
  Display* display_;
};

// The modifiers a character is typed with never include these: held, they make a keystroke a command.
constexpr unsigned kCommandMods = ControlMask | Mod1Mask | Mod4Mask;
// The modifiers made to match what a character is typed with (Lock and Num Lock are locks, not held).
constexpr unsigned kHeldMods = ShiftMask | ControlMask | Mod1Mask | Mod3Mask | Mod4Mask | Mod5Mask;

// Lets go of the held modifier keys in the way of a keystroke and presses Shift when it needs Shift, while
// it lives; then presses again what it let go of and lets go of what it pressed, also when typing in between
// fails.
class ModifiersForKeystroke {
 public:
  ModifiersForKeystroke(Display* display, const std::set<unsigned>& held, const unsigned char* modmap, unsigned inForce,
                        unsigned wanted, unsigned shiftKeycode)
      : display_(display) {
    for (const unsigned keycode : held) {
      if (modmap && (modmap[keycode] & kHeldMods & ~wanted) != 0) {
        XTestFakeKeyEvent(display_, keycode, False, CurrentTime);
        letGo_.push_back(keycode);
      }
    }
    if ((wanted & ShiftMask) && !(inForce & ShiftMask) && shiftKeycode != 0) {
      XTestFakeKeyEvent(display_, shiftKeycode, True, CurrentTime);
      pressed_ = shiftKeycode;
    }
  }
  ~ModifiersForKeystroke() {
    if (pressed_) XTestFakeKeyEvent(display_, pressed_, False, CurrentTime);
    for (const unsigned keycode : letGo_) XTestFakeKeyEvent(display_, keycode, True, CurrentTime);
    XFlush(display_);
  }
  ModifiersForKeystroke(const ModifiersForKeystroke&) = delete;
  ModifiersForKeystroke& operator=(const ModifiersForKeystroke&) = delete;

 private:
  Display* display_;
  std::vector<unsigned> letGo_;
  unsigned pressed_ = 0;
};

}  // namespace

// The keymap as this connection last read it.
struct X11InputSink::Keymap {
  XkbDescPtr xkb = nullptr;
  int groups = 1;  // the most groups any key has

  ~Keymap() {
    if (xkb) XkbFreeKeyboard(xkb, XkbAllComponentsMask, True);
  }

  // The group a key uses while `group` is selected (XKB's rule for keys with fewer groups); -1 when the
  // key has none.
  int groupOf(unsigned keycode, int group) const {
    const int count = XkbKeyNumGroups(xkb, keycode);
    if (count <= 0) return -1;
    if (group >= 0 && group < count) return group;
    const unsigned info = XkbKeyGroupInfo(xkb, keycode);
    switch (XkbOutOfRangeGroupAction(info)) {
      case XkbRedirectIntoRange: {
        const int target = XkbOutOfRangeGroupNumber(info);
        return target < count ? target : 0;
      }
      case XkbClampIntoRange: return group < 0 ? 0 : count - 1;
      default: return (group % count + count) % count;
    }
  }
  // The level a key gives in `group` while `mods` are in force.
  int levelOf(unsigned keycode, int group, unsigned mods) const {
    const XkbKeyTypePtr type = XkbKeyKeyType(xkb, keycode, group);
    const unsigned relevant = mods & type->mods.mask;
    for (int i = 0; i < type->map_count; ++i) {
      if (type->map[i].active && type->map[i].mods.mask == relevant) return type->map[i].level;
    }
    return 0;
  }
  // The first key, in keycode order, that `gives(keycode, group)` accepts while group `selected` is in
  // force; else the first that it accepts in another group. The group is the one to select for it.
  template <class Gives>
  std::optional<KeyChoice> find(int selected, Gives gives) const {
    const auto search = [&](int wanted) -> std::optional<KeyChoice> {
      for (int keycode = xkb->min_key_code; keycode <= xkb->max_key_code; ++keycode) {
        const int group = groupOf(static_cast<unsigned>(keycode), wanted);
        if (group >= 0 && gives(static_cast<unsigned>(keycode), group)) {
          return KeyChoice{static_cast<unsigned>(keycode), wanted};
        }
      }
      return std::nullopt;
    };
    if (auto choice = search(selected)) return choice;
    for (int group = 0; group < groups; ++group) {
      if (group == selected) continue;
      if (auto choice = search(group)) return choice;
    }
    return std::nullopt;
  }
  KeySym symbol(unsigned keycode, int group, int level) const {
    if (group < 0 || group >= XkbKeyNumGroups(xkb, keycode)) return NoSymbol;
    if (level < 0 || level >= XkbKeyGroupWidth(xkb, keycode, group)) return NoSymbol;
    return XkbKeySymEntry(xkb, keycode, level, group);
  }
};

std::unique_ptr<X11InputSink> X11InputSink::open(const std::optional<std::string>& displayName) {
  auto connection = X11Connection::open(displayName);
  if (!connection) return nullptr;
  return std::unique_ptr<X11InputSink>(new X11InputSink(std::move(connection)));
}

X11InputSink::X11InputSink(std::unique_ptr<X11Connection> connection) : connection_(std::move(connection)) {
  Display* display = connection_->display();
  int opcode = 0, eventBase = 0, errorBase = 0, major = XkbMajorVersion, minor = XkbMinorVersion;
  if (XkbQueryExtension(display, &opcode, &eventBase, &errorBase, &major, &minor)) {
    // A new layout, or keys bound anew, are told to this connection; the next key reads the keymap again.
    xkbEventType_ = eventBase;
    constexpr unsigned kKeymapEvents = XkbNewKeyboardNotifyMask | XkbMapNotifyMask;
    XkbSelectEvents(display, XkbUseCoreKbd, kKeymapEvents, kKeymapEvents);
  }
  readKeymap();
}

X11InputSink::~X11InputSink() {
  // The check of quiet bindings takes the lock and uses the connection: ended first (one not yet run is
  // dropped; one running sees the queue gone and comes no more).
  std::unique_ptr<DispatchQueue> queue;
  {
    std::lock_guard guard(mutex_);
    queue = std::move(spareKeysQueue_);
  }
  queue.reset();
  std::unique_lock lock(mutex_);
  if (!connection_->isAlive()) return;
  Display* display = connection_->display();
  const auto now = std::chrono::steady_clock::now();
  for (const auto& [macCode, keycode] : pressedKeycodes_) {
    XTestFakeKeyEvent(display, keycode, False, CurrentTime);
    plan_.used(keycode, now);
  }
  pressedKeycodes_.clear();
  for (const unsigned keycode : modifierKeycodesDown_) XTestFakeKeyEvent(display, keycode, False, CurrentTime);
  XFlush(display);
  // A client that is behind may still read the last presses made with spare keys: the bindings are given
  // back once it surely has (a host stopped right after typing waits this out).
  if (const auto quiet = plan_.quietFrom()) {
    lock.unlock();
    std::this_thread::sleep_until(*quiet);
    lock.lock();
  }
  unbindSpareKeycodes();
  X11Connection::takeError();
}

void X11InputSink::unbindSpareKeycodes() {
  followKeymapChanges();
  const auto writes = plan_.unbindAll();
  // The keys are spare again.
  if (!writes.empty()) writeSpareKeycodes(writes);
}

bool X11InputSink::writeSpareKeycodes(const std::vector<SpareKeyPlan::KeyWrite>& writes) {
  if (!connection_->isAlive()) return false;
  Display* display = connection_->display();
  // Every change is announced as a change of the whole span of spare keycodes. A client reads the keys it
  // was told of when it next looks a key up, and forgets what it is told meanwhile: when that look-up came
  // from an announcement of another key, a client behind (a press read seconds late) would read this key
  // with its old symbol. Told of every spare key each time, whatever it reads is read anew.
  unsigned first = 0, last = 0;
  const auto widen = [&](unsigned keycode) {
    first = first == 0 ? keycode : std::min(first, keycode);
    last = std::max(last, keycode);
  };
  for (const unsigned keycode : plan_.spareKeys()) widen(keycode);
  for (const auto& binding : plan_.bindings()) widen(binding.keycode);
  for (const auto& write : writes) widen(write.keycode);
  if (first == 0) return writes.empty();

  ++keymapChanges_;
  // Read, changed and written back with the server to ourselves: a layout loaded at the same moment
  // is neither overwritten with what the keys held before nor given our bindings on its keys.
  XGrabServer(display);
  XkbDescPtr xkb = XkbGetMap(display, XkbKeyTypesMask | XkbKeySymsMask, XkbUseCoreKbd);
  bool written = xkb != nullptr;
  if (xkb) {
    for (const auto& write : writes) {
      const auto keycode = static_cast<int>(write.keycode);
      const auto holds = [&](const std::array<unsigned long, 2>& keysyms) {
        const int count = XkbKeyNumSyms(xkb, keycode);
        if (keysyms[0] == NoSymbol && keysyms[1] == NoSymbol) return count == 0;
        return count == 2 && XkbKeySymsPtr(xkb, keycode)[0] == keysyms[0] &&
               XkbKeySymsPtr(xkb, keycode)[1] == keysyms[1];
      };
      if (!holds(write.from)) {
        written = false;  // taken over meanwhile: left as it is
        continue;
      }
      if (write.from == write.to) continue;  // announced again as it is
      // One group of two levels, the second with Shift (NoSymbol where nothing is bound): Caps Lock changes
      // nothing.
      int twoLevel = XkbTwoLevelIndex;
      if (write.to[0] == NoSymbol && write.to[1] == NoSymbol) {
        XkbChangeTypesOfKey(xkb, keycode, 0, XkbGroup1Mask, &twoLevel, nullptr);
      } else if (XkbChangeTypesOfKey(xkb, keycode, 1, XkbGroup1Mask, &twoLevel, nullptr) == Success) {
        KeySym* syms = XkbResizeKeySyms(xkb, keycode, 2);
        syms[0] = write.to[0];
        syms[1] = write.to[1];
      } else {
        written = false;
      }
    }
    XkbMapChangesRec changes{};
    changes.changed = XkbKeySymsMask;
    changes.first_key_sym = static_cast<KeyCode>(first);
    changes.num_key_syms = static_cast<unsigned char>(last - first + 1);
    XkbChangeMap(display, xkb, &changes);
    XkbFreeKeyboard(xkb, XkbAllComponentsMask, True);
  }
  XUngrabServer(display);
  XSync(display, False);
  followKeymapChanges(true);
  return written;
}

void X11InputSink::spareKeycodeUsed(unsigned keycode) {
  const auto checkAt = plan_.used(keycode, std::chrono::steady_clock::now());
  if (!checkAt) return;
  if (spareKeysCheckDue_) return;  // a check comes, and comes again for bindings still in use then
  if (!spareKeysQueue_) spareKeysQueue_ = std::make_unique<DispatchQueue>(std::string(kSpareKeysQueueLabel));
  spareKeysCheckDue_ = true;
  spareKeysQueue_->asyncAt(*checkAt, [this] { giveBackQuietSpareKeycodes(); });
}

void X11InputSink::giveBackQuietSpareKeycodes() {
  std::lock_guard guard(mutex_);
  spareKeysCheckDue_ = false;
  // The sink is going (and gives back every binding itself), or the server is gone.
  if (!spareKeysQueue_ || !connection_->isAlive()) return;
  const auto now = std::chrono::steady_clock::now();
  // All at once, when none is in use any more: one change of the keymap rather than one for each.
  followKeymapChanges();
  if (plan_.allQuiet(now, heldKeycodes())) {
    unbindSpareKeycodes();
    X11Connection::takeError();
  }
  // Again when the last binding used goes quiet (a held key's quiet time starts when it is let go).
  const auto next = plan_.nextQuietCheck(now);
  if (!next) return;
  spareKeysCheckDue_ = true;
  spareKeysQueue_->asyncAt(*next, [this] { giveBackQuietSpareKeycodes(); });
}

void X11InputSink::followKeymapChanges(bool force) {
  Display* display = connection_->display();
  bool changed = force;
  // This connection asks for no other events.
  while (connection_->isAlive() && XPending(display) > 0) {
    XEvent event;
    XNextEvent(display, &event);
    if (event.type == xkbEventType_ || event.type == MappingNotify) changed = true;
  }
  if (changed) readKeymap();
}

void X11InputSink::readKeymap() {
  if (keymap_ && !connection_->isAlive()) return;  // the keymap read last stays
  auto keymap = std::make_unique<Keymap>();
  keymap->xkb = XkbGetMap(connection_->display(), XkbAllClientInfoMask, XkbUseCoreKbd);
  if (!keymap->xkb) {
    // The keymap read last stays; a server without XKB at all gets the core lookups only.
    if (!keymap_) keymap_ = std::move(keymap);
    return;
  }
  const XkbDescPtr xkb = keymap->xkb;
  for (int keycode = xkb->min_key_code; keycode <= xkb->max_key_code; ++keycode) {
    keymap->groups = std::max(keymap->groups, static_cast<int>(XkbKeyNumGroups(xkb, keycode)));
  }
  // Bindings still in place stay ours; a layout loaded since may have given their keys other symbols.
  std::vector<unsigned> symbolless;
  for (int keycode = xkb->max_key_code; keycode >= xkb->min_key_code; --keycode) {
    if (XkbKeyNumSyms(xkb, keycode) == 0) symbolless.push_back(static_cast<unsigned>(keycode));
  }
  plan_.keymapRead(symbolless, [&](const SpareKeyPlan::Binding& binding) {
    return XkbKeyNumSyms(xkb, binding.keycode) == 2 && keymap->symbol(binding.keycode, 0, 0) == binding.symbols[0] &&
           keymap->symbol(binding.keycode, 0, 1) == binding.symbols[1];
  });
  keymap_ = std::move(keymap);
}

bool X11InputSink::isTrusted() {
  std::lock_guard guard(mutex_);
  int eventBase = 0, errorBase = 0, major = 0, minor = 0;
  return connection_->isAlive() &&
         XTestQueryExtension(connection_->display(), &eventBase, &errorBase, &major, &minor) == True;
}

std::vector<X11InputSink::Monitor> X11InputSink::monitors() {
  // Every pointer event needs the layout; asking the server each time would add a round trip.
  const auto now = std::chrono::steady_clock::now();
  if (!cachedMonitors_.empty() && now - monitorsReadAt_ < kMonitorCacheLifetime) return cachedMonitors_;
  cachedMonitors_ = readMonitors();
  monitorsReadAt_ = now;
  return cachedMonitors_;
}

std::vector<X11InputSink::Monitor> X11InputSink::readMonitors() {
  std::vector<Monitor> result;
  for (const auto& m : readX11Monitors(*connection_)) {
    result.push_back({m.id, {double(m.x), double(m.y), double(m.width), double(m.height)}, m.primary});
  }
  return result;
}

InputPoint X11InputSink::primaryOrigin() {
  for (const auto& monitor : monitors()) {
    if (monitor.primary) return {monitor.root.x, monitor.root.y};
  }
  return {0, 0};
}

std::optional<InputRect> X11InputSink::displayBounds(std::uint32_t displayID) {
  std::lock_guard guard(mutex_);
  if (!connection_->isAlive()) return std::nullopt;
  const auto all = monitors();
  InputPoint origin;
  for (const auto& monitor : all) {
    if (monitor.primary) origin = {monitor.root.x, monitor.root.y};
  }
  for (const auto& monitor : all) {
    if (monitor.id == displayID) {
      return InputRect{monitor.root.x - origin.x, monitor.root.y - origin.y, monitor.root.width, monitor.root.height};
    }
  }
  return std::nullopt;
}

std::uint32_t X11InputSink::mainDisplayID() {
  std::lock_guard guard(mutex_);
  if (!connection_->isAlive()) return 0;
  for (const auto& monitor : monitors()) {
    if (monitor.primary) return monitor.id;
  }
  return 0;
}

std::optional<InputPoint> X11InputSink::cursorLocation() {
  std::lock_guard guard(mutex_);
  if (!connection_->isAlive()) return std::nullopt;
  Window root = 0, child = 0;
  int rootX = 0, rootY = 0, winX = 0, winY = 0;
  unsigned mask = 0;
  if (!XQueryPointer(connection_->display(), connection_->root(), &root, &child, &rootX, &rootY, &winX, &winY, &mask)) {
    return std::nullopt;
  }
  const InputPoint origin = primaryOrigin();
  return InputPoint{rootX - origin.x, rootY - origin.y};
}

void X11InputSink::moveTo(InputPoint global) {
  std::lock_guard guard(mutex_);
  if (!connection_->isAlive()) return;
  const InputPoint origin = primaryOrigin();
  // The pixel that contains the point.
  const double x = std::floor(global.x + origin.x);
  const double y = std::floor(global.y + origin.y);
  constexpr double kLimit = 32767;  // X coordinates are 16-bit
  XTestFakeMotionEvent(connection_->display(), -1, static_cast<int>(std::clamp(x, -kLimit, kLimit)),
                       static_cast<int>(std::clamp(y, -kLimit, kLimit)), CurrentTime);
  XFlush(connection_->display());
}

void X11InputSink::button(int number, bool down) {
  std::lock_guard guard(mutex_);
  if (!connection_->isAlive()) return;
  XTestFakeButtonEvent(connection_->display(), static_cast<unsigned>(number), down ? True : False, CurrentTime);
  XFlush(connection_->display());
}

void X11InputSink::fakeKey(unsigned keycode, bool down) {
  XTestFakeKeyEvent(connection_->display(), keycode, down ? True : False, CurrentTime);
  XFlush(connection_->display());
  // Whatever bound the key, and whoever used it before: a client may read this press or release seconds
  // from now, with the keymap as it is then.
  spareKeycodeUsed(keycode);
}

std::optional<Posting> X11InputSink::announceAgainBeforeUse(unsigned keycode, int level) {
  // Xlib forgets a change it is told of just as the answer to a look-up comes. Told of it again a moment
  // later, before the first press, a client that forgot it reads the key anew.
  const auto before = plan_.beforePress(keycode, level, std::chrono::steady_clock::now());
  if (before.waitUntil) return Posting::later(*before.waitUntil);
  if (!before.announce.empty()) writeSpareKeycodes(before.announce);
  return std::nullopt;
}

unsigned X11InputSink::keycodeForKeysym(unsigned long keysym) {
  const Keymap& keymap = *keymap_;
  Display* display = connection_->display();
  if (!keymap.xkb) return XKeysymToKeycode(display, keysym);
  XkbStateRec state{};
  XkbGetState(display, XkbUseCoreKbd, &state);
  // At any level: the controller's modifiers are pressed around the key as it sent them.
  const auto choice = keymap.find(state.group, [&](unsigned keycode, int group) {
    for (int level = 0; level < XkbKeyGroupWidth(keymap.xkb, keycode, group); ++level) {
      if (keymap.symbol(keycode, group, level) == keysym) return true;
    }
    return false;
  });
  return choice ? choice->keycode : 0;
}

std::optional<X11InputSink::KeyChoice> X11InputSink::keyForCharacter(char32_t codePoint, int selectedGroup,
                                                                     unsigned mods) {
  const Keymap& keymap = *keymap_;
  const unsigned long wanted = keysymForCodePoint(codePoint);
  if (!keymap.xkb) {
    const unsigned keycode = XKeysymToKeycode(connection_->display(), wanted);
    return keycode != 0 ? std::optional<KeyChoice>(KeyChoice{keycode, selectedGroup}) : std::nullopt;
  }
  // Only keys that give the character with the modifiers in force at the key press: Shift held by the
  // controller or the user is kept, not fought.
  return keymap.find(selectedGroup, [&](unsigned keycode, int group) {
    return typesCharacter(keymap.symbol(keycode, group, keymap.levelOf(keycode, group, mods)), wanted, codePoint);
  });
}

std::optional<X11InputSink::CharacterKey> X11InputSink::keyForTyping(char32_t codePoint, int selectedGroup,
                                                                     unsigned mods) {
  const unsigned typing = mods & ~kCommandMods;
  for (const unsigned candidate : {typing, typing & ~unsigned(ShiftMask), typing | ShiftMask}) {
    if (const auto choice = keyForCharacter(codePoint, selectedGroup, candidate)) return CharacterKey{*choice, candidate};
  }
  return std::nullopt;
}

SpareKeyPlan::HeldKeys X11InputSink::heldKeycodes() const {
  SpareKeyPlan::HeldKeys held;
  for (const auto& [macKeyCode, keycode] : pressedKeycodes_) held.insert(keycode);
  return held;
}

X11InputSink::SpareKeycode X11InputSink::bindSpareKeycode(unsigned long keysym) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    const auto key = plan_.bindKey(keysym, std::chrono::steady_clock::now(), heldKeycodes());
    if (!key.write) return {key.keycode, key.freeAt};
    // Once more when a layout took the keycode meanwhile: the keymap is read anew by then.
    const bool written = writeSpareKeycodes({*key.write});
    spareKeycodeUsed(key.keycode);
    if (written) return {key.keycode};
  }
  return {0, plan_.whenBindable(std::chrono::steady_clock::now(), heldKeycodes())};
}

void X11InputSink::bindWantedCharacters() {
  const auto now = std::chrono::steady_clock::now();
  // Once more when a layout took a chosen keycode meanwhile: the keymap is read anew by then, and the
  // bindings that held are kept.
  for (int attempt = 0; attempt < 2; ++attempt) {
    const auto changes = attempt == 0 ? plan_.bindWanted(now, heldKeycodes()) : plan_.bindWantedAgain(now, heldKeycodes());
    if (changes.empty()) return;
    const bool written = writeSpareKeycodes(changes);
    for (const auto& change : changes) spareKeycodeUsed(change.keycode);
    if (written) return;
  }
}

void X11InputSink::expectCharacters(const std::vector<char32_t>& upcoming, std::uint64_t typist) {
  std::lock_guard guard(mutex_);
  if (upcoming.empty()) {
    plan_.expect(typist, {}, std::chrono::steady_clock::now());
    return;
  }
  if (!connection_->isAlive()) return;
  followKeymapChanges();
  if (!keymap_->xkb) return;
  XkbStateRec state{};
  XkbGetState(connection_->display(), XkbUseCoreKbd, &state);
  // Caps Lock is let go of for the characters it would change (see typeCodePoint).
  const unsigned mods = state.mods & ~LockMask;
  std::vector<unsigned long> wanted;
  for (const char32_t codePoint : upcoming) {
    const unsigned long keysym = keysymForCodePoint(codePoint);
    if (std::find(wanted.begin(), wanted.end(), keysym) != wanted.end()) continue;
    if (keyForTyping(codePoint, state.group, mods)) continue;  // a layout has it, or a binding already
    wanted.push_back(keysym);
  }
  const bool waits = !wanted.empty();
  plan_.expect(typist, std::move(wanted), std::chrono::steady_clock::now());
  if (!waits) return;
  bindWantedCharacters();
  X11Connection::takeError();
}

void X11InputSink::releasePressedKey(std::uint16_t macKeyCode) {
  const auto pressed = pressedKeycodes_.find(macKeyCode);
  if (pressed == pressedKeycodes_.end()) return;
  const unsigned keycode = pressed->second;
  pressedKeycodes_.erase(pressed);
  fakeKey(keycode, false);  // when it is a spare key, its quiet time starts now
}

Posting X11InputSink::key(std::uint16_t macKeyCode, bool down) {
  std::lock_guard guard(mutex_);
  if (!connection_->isAlive()) return Posting::noKey();
  const auto keysym = keysymForMacKeyCode(macKeyCode);
  if (!down) {
    releasePressedKey(macKeyCode);
    return keysym ? Posting::posted() : Posting::noKey();
  }
  if (!keysym) return Posting::noKey();
  followKeymapChanges();
  unsigned keycode = keycodeForKeysym(*keysym);
  if (keycode == 0) {
    const SpareKeycode spare = bindSpareKeycode(*keysym);
    if (spare.keycode == 0) return spare.unavailable();
    keycode = spare.keycode;
  }
  if (const auto wait = announceAgainBeforeUse(keycode, 0)) return *wait;
  if (const auto wait = announceAgainBeforeUse(keycode, 1)) return *wait;
  // Pressed again (a repeat) on another key than before, as after a change of layout: the first one is
  // let go, or nothing would ever release it.
  if (const auto pressed = pressedKeycodes_.find(macKeyCode); pressed != pressedKeycodes_.end() && pressed->second != keycode) {
    releasePressedKey(macKeyCode);
  }
  pressedKeycodes_[macKeyCode] = keycode;
  fakeKey(keycode, true);
  return Posting::posted();
}

void X11InputSink::modifier(ModifierKey key, bool down) {
  std::lock_guard guard(mutex_);
  if (!connection_->isAlive()) return;
  KeySym keysym = XK_Shift_L;
  switch (key) {
    case ModifierKey::shift: keysym = XK_Shift_L; break;
    case ModifierKey::control: keysym = XK_Control_L; break;
    case ModifierKey::option: keysym = XK_Alt_L; break;
    case ModifierKey::super: keysym = XK_Super_L; break;
  }
  followKeymapChanges();
  const unsigned keycode = keycodeForKeysym(keysym);
  if (keycode == 0) return;
  if (down) {
    modifierKeycodesDown_.insert(keycode);
  } else {
    modifierKeycodesDown_.erase(keycode);
  }
  fakeKey(keycode, down);
}

Posting X11InputSink::typeCodePoint(char32_t codePoint) {
  std::lock_guard guard(mutex_);
  if (!connection_->isAlive()) return Posting::noKey();
  followKeymapChanges();
  Display* display = connection_->display();
  XkbStateRec state{};
  XkbGetState(display, XkbUseCoreKbd, &state);
  // While Caps Lock is on, clients show a letter in upper case whichever key gives it: a character that
  // would change so is typed with a locked Caps Lock let go of for the key press.
  const unsigned long keysym = keysymForCodePoint(codePoint);
  KeySym lower = NoSymbol, upper = NoSymbol;
  XConvertCase(keysym, &lower, &upper);
  const bool letGoOfCapsLock = (state.locked_mods & LockMask) != 0 && upper != keysym;
  const unsigned mods = letGoOfCapsLock ? state.mods & ~LockMask : state.mods;
  auto choice = keyForTyping(codePoint, state.group, mods);
  if (!choice && keymap_->xkb) {
    // No typist announced it (or its turn has not come): it waits with the others.
    plan_.wantUnannounced(keysym, std::chrono::steady_clock::now());
    bindWantedCharacters();
    choice = keyForTyping(codePoint, state.group, mods);
  }
  X11Connection::takeError();
  if (!choice) {
    const auto when = keymap_->xkb ? plan_.whenBindable(std::chrono::steady_clock::now(), heldKeycodes()) : std::nullopt;
    return when ? Posting::later(*when) : Posting::noKey();
  }
  const unsigned keycode = choice->key.keycode;
  if (keymap_->xkb) {
    const int group = keymap_->groupOf(keycode, choice->key.group);
    if (group >= 0) {
      if (const auto wait = announceAgainBeforeUse(keycode, keymap_->levelOf(keycode, group, choice->mods))) {
        return *wait;
      }
    }
  }
  std::optional<CapsLockLetGo> capsLock;
  if (letGoOfCapsLock) capsLock.emplace(display);
  std::optional<TemporaryGroup> group;
  if (choice->key.group != state.group) group.emplace(display, state, choice->key.group, keymap_->groups);
  {
    const ModifiersForKeystroke modifiers(display, modifierKeycodesDown_, keymap_->xkb ? keymap_->xkb->map->modmap : nullptr,
                                          state.base_mods | state.latched_mods, choice->mods,
                                          (choice->mods & ShiftMask) && !(state.mods & ShiftMask)
                                              ? keycodeForKeysym(XK_Shift_L)
                                              : 0);
    fakeKey(keycode, true);
    fakeKey(keycode, false);
  }
  return Posting::posted();
}

std::optional<std::int32_t> X11InputSink::frontmostProcessID() {
  std::lock_guard guard(mutex_);
  if (!connection_->isAlive()) return std::nullopt;
  const auto active = connection_->cardinalProperty(connection_->root(), "_NET_ACTIVE_WINDOW");
  if (!active || active->empty() || (*active)[0] == 0) return std::nullopt;
  const auto owner = readX11WindowOwner(*connection_, static_cast<Window>((*active)[0]));
  if (!owner) return std::nullopt;
  return owner->pid;
}

bool X11InputSink::activateProcess(std::int32_t pid) {
  std::lock_guard guard(mutex_);
  if (!connection_->isAlive()) return false;
  const auto clients = connection_->cardinalProperty(connection_->root(), "_NET_CLIENT_LIST");
  if (!clients) return false;
  for (const unsigned long window : *clients) {
    const auto owner = readX11WindowOwner(*connection_, static_cast<Window>(window));
    if (!owner || owner->pid != pid) continue;
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = static_cast<Window>(window);
    event.xclient.message_type = connection_->atom("_NET_ACTIVE_WINDOW");
    event.xclient.format = 32;
    event.xclient.data.l[0] = kActivationSourceTool;
    event.xclient.data.l[1] = CurrentTime;
    XSendEvent(connection_->display(), connection_->root(), False, SubstructureRedirectMask | SubstructureNotifyMask,
               &event);
    XFlush(connection_->display());
    return true;
  }
  return false;
}

std::chrono::duration<double> X11InputSink::doubleClickInterval() {
  return std::chrono::duration<double>(kDoubleClickSeconds);
}

}  // namespace kelvarin::platform
