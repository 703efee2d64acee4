// Input injection through XTest into a private Xvfb desktop with two monitors, observed by a
// recording X client: a window covering both monitors that logs every key, button and motion.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "Support/Eventually.h"
#include "DesktopEnvironment.h"
#include "ProgramProcess.h"
#include "XDesktop.h"
#include "KelvarinHostKit/InputInjector.h"
#include "KelvarinPlatform/Fake/ManualClock.h"
#include "KelvarinPlatform/Linux/LinuxPowerControl.h"
#include "KelvarinPlatform/Linux/X11InputSink.h"
#include "KelvarinPlatform/Linux/X11ScreenSource.h"

#include <X11/Xlib.h>
#include <X11/XKBlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>

namespace kelvarin {
namespace {

using testing::DesktopEnvironment;
using namespace std::chrono_literals;

constexpr int kMonitorWidth = 800;
constexpr int kMonitorHeight = 600;
constexpr auto kEventWait = 20s;
// Keysyms of the CJK unified ideographs (Unicode keysyms are 0x01000000 + the code point).
constexpr unsigned long kFirstIdeograph = 0x01004E00, kLastIdeograph = 0x01009FFF;

struct Recorded {
  int type = 0;          // KeyPress, ButtonPress, …
  int rootX = 0, rootY = 0;
  unsigned state = 0;    // modifier and button mask before the event
  unsigned button = 0;
  char32_t character = 0;  // for key presses: the code point the layout gives
  KeySym keysym = 0;
};

char32_t codePointOf(KeySym keysym) {
  if ((keysym >= 0x20 && keysym <= 0x7E) || (keysym >= 0xA0 && keysym <= 0xFF)) return static_cast<char32_t>(keysym);
  if ((keysym & 0xFF000000) == 0x01000000) return static_cast<char32_t>(keysym & 0x00FFFFFF);
  if (keysym == XK_EuroSign) return U'€';
  // The Cyrillic letters of a Russian layout carry the older keysyms, in this order.
  static constexpr std::u32string_view kCyrillic = U"юабцдефгхийклмнопярстужвьызшэщчъЮАБЦДЕФГХИЙКЛМНОПЯРСТУЖВЬЫЗШЭЩЧЪ";
  if (keysym >= XK_Cyrillic_yu && keysym <= XK_Cyrillic_HARDSIGN) return kCyrillic[keysym - XK_Cyrillic_yu];
  return 0;
}

// A window over the whole root that records input; it holds the keyboard focus.
class RecordingClient {
 public:
  explicit RecordingClient(const std::string& displayName) {
    display_ = XOpenDisplay(displayName.c_str());
    if (!display_) throw std::runtime_error("recording client: cannot open " + displayName);
    const int screen = DefaultScreen(display_);
    XSetWindowAttributes attributes{};
    attributes.override_redirect = True;
    attributes.event_mask = KeyPressMask | KeyReleaseMask | ButtonPressMask | ButtonReleaseMask | PointerMotionMask |
                            StructureNotifyMask;
    window_ = XCreateWindow(display_, RootWindow(display_, screen), 0, 0,
                            static_cast<unsigned>(DisplayWidth(display_, screen)),
                            static_cast<unsigned>(DisplayHeight(display_, screen)), 0, CopyFromParent, InputOutput,
                            CopyFromParent, CWOverrideRedirect | CWEventMask, &attributes);
    // Keyboard bindings change while we run (typed characters get keys of their own, a new layout is
    // loaded): follow them as an XKB-aware toolkit does, translating each key with the keymap in force.
    int opcode = 0, error = 0, major = XkbMajorVersion, minor = XkbMinorVersion;
    if (!XkbQueryExtension(display_, &opcode, &xkbEventBase_, &error, &major, &minor)) {
      throw std::runtime_error("recording client: no XKB");
    }
    constexpr unsigned kKeymapEvents = XkbMapNotifyMask | XkbNewKeyboardNotifyMask;
    XkbSelectEvents(display_, XkbUseCoreKbd, kKeymapEvents, kKeymapEvents);
    readKeymap();
    XMapRaised(display_, window_);
    waitFor([](const Recorded&) { return true; }, MapNotify);
    XSetInputFocus(display_, window_, RevertToParent, CurrentTime);
    XSync(display_, False);
    events_.clear();
  }
  ~RecordingClient() {
    if (keymap_) XkbFreeKeyboard(keymap_, XkbAllComponentsMask, True);
    XCloseDisplay(display_);
  }

  // Waits until an event of `type` that `match` accepts arrives; absent after the time limit.
  std::optional<Recorded> waitFor(const std::function<bool(const Recorded&)>& match, int type) {
    const auto deadline = std::chrono::steady_clock::now() + kEventWait;
    std::size_t seen = 0;
    while (true) {
      for (; seen < events_.size(); ++seen) {
        if (events_[seen].type == type && match(events_[seen])) {
          Recorded found = events_[seen];
          events_.erase(events_.begin(), events_.begin() + static_cast<std::ptrdiff_t>(seen) + 1);
          return found;
        }
      }
      if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
      pump();
    }
  }
  std::optional<Recorded> next(int type) {
    return waitFor([](const Recorded&) { return true; }, type);
  }
  // Drains and returns what is queued (after a round trip to the server).
  std::vector<Recorded> settle() {
    XSync(display_, False);
    while (XPending(display_) > 0) pump();
    return std::exchange(events_, {});
  }
  // Modifier and button mask of the pointer now.
  unsigned pointerState(int* rootX = nullptr, int* rootY = nullptr) {
    Window root = 0, child = 0;
    int x = 0, y = 0, wx = 0, wy = 0;
    unsigned mask = 0;
    XQueryPointer(display_, DefaultRootWindow(display_), &root, &child, &x, &y, &wx, &wy, &mask);
    if (rootX) *rootX = x;
    if (rootY) *rootY = y;
    return mask;
  }
  // The injector talks to the server on a connection of its own, so its last requests may still be
  // queued there after our round trip: poll the server's state until `holds` or the time limit.
  bool eventually(const std::function<bool()>& holds) {
    return test::eventually(
        [&] {
          settle();
          return holds();
        },
        kEventWait, 2ms);
  }
  // Selects keyboard group `group` (0 = the first layout) as a layout switcher does, and reads it back.
  void lockGroup(unsigned group) {
    XkbLockGroup(display_, XkbUseCoreKbd, group);
    XSync(display_, False);
  }
  unsigned lockedGroup() {
    XkbStateRec state{};
    XkbGetState(display_, XkbUseCoreKbd, &state);
    return state.locked_group;
  }
  // The notices of a changed keymap received so far (a change of the keymap may come as several).
  std::size_t keymapNotices() const { return keymapNotices_; }
  int keysDown() {
    char keys[32];
    XQueryKeymap(display_, keys);
    int count = 0;
    for (char byte : keys) count += __builtin_popcount(static_cast<unsigned char>(byte));
    return count;
  }

 private:
  void pump() {
    if (XPending(display_) == 0) {
      std::this_thread::sleep_for(2ms);
      return;
    }
    XEvent event;
    XNextEvent(display_, &event);
    Recorded r;
    r.type = event.type;
    if (event.type == xkbEventBase_) {
      ++keymapNotices_;
      readKeymap();
      return;
    }
    switch (event.type) {
      case KeyPress:
      case KeyRelease: {
        // The event's state carries the group the key was pressed in.
        unsigned consumed = 0;
        KeySym keysym = NoSymbol;
        XkbTranslateKeyCode(keymap_, static_cast<KeyCode>(event.xkey.keycode), event.xkey.state, &consumed, &keysym);
        r.keysym = keysym;
        r.character = codePointOf(keysym);
        r.state = event.xkey.state;
        r.rootX = event.xkey.x_root;
        r.rootY = event.xkey.y_root;
        break;
      }
      case ButtonPress:
      case ButtonRelease:
        r.button = event.xbutton.button;
        r.state = event.xbutton.state;
        r.rootX = event.xbutton.x_root;
        r.rootY = event.xbutton.y_root;
        break;
      case MotionNotify:
        r.state = event.xmotion.state;
        r.rootX = event.xmotion.x_root;
        r.rootY = event.xmotion.y_root;
        break;
      default:
        break;
    }
    events_.push_back(r);
  }

  void readKeymap() {
    if (keymap_) XkbFreeKeyboard(keymap_, XkbAllComponentsMask, True);
    keymap_ = XkbGetMap(display_, XkbAllClientInfoMask, XkbUseCoreKbd);
    if (!keymap_) throw std::runtime_error("recording client: cannot read the keymap");
  }

  Display* display_ = nullptr;
  XkbDescPtr keymap_ = nullptr;
  Window window_ = 0;
  int xkbEventBase_ = 0;
  std::size_t keymapNotices_ = 0;
  std::vector<Recorded> events_;
};

class X11InputInjectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    desktop.setMonitors({{"LEFT", 0, 0, kMonitorWidth, kMonitorHeight, true},
                         {"RIGHT", kMonitorWidth, 0, kMonitorWidth, kMonitorHeight, false}});
    platform::X11ScreenSource screens(desktop.display());
    for (const auto& display : screens.displays()) {
      displays.push_back(DisplayDescriptor{.displayID = display.id, .width = display.width, .height = display.height,
                                           .scaleFactor = 1, .originX = double(display.originX),
                                           .originY = double(display.originY), .isMain = display.isMain});
    }
    ASSERT_EQ(displays.size(), 2u);
    ASSERT_TRUE(displays[0].isMain);
    sink = platform::X11InputSink::open(desktop.display());
    ASSERT_TRUE(sink) << "cannot open " << desktop.display();
    ASSERT_TRUE(sink->isTrusted()) << "XTest missing";
    recorder.emplace(desktop.display());
    injector.emplace(*sink, clock);
    injector->setDisplays(displays);
    injector->setDisplay(displays[0].displayID, kMonitorWidth, kMonitorHeight);
  }

  static InputEvent at(InputEvent::Kind kind, double x, double y, std::optional<std::uint32_t> screen = {}) {
    InputEvent event{.kind = kind};
    event.x = x;
    event.y = y;
    event.screenID = screen;
    return event;
  }
  static InputEvent key(InputEvent::Kind kind, std::uint32_t code, std::uint64_t flags) {
    InputEvent event{.kind = kind};
    event.keyCode = code;
    event.flags = flags;
    return event;
  }

  // Loads a keymap built from XKB layouts, as a desktop's layout switcher does while the host runs.
  void setLayouts(const std::string& layouts) {
    testing::ProgramProcess setxkbmap("/usr/bin/setxkbmap", {"-layout", layouts},
                                      {.display = desktop.display()});
    ASSERT_EQ(setxkbmap.waitForExit(kEventWait), 0) << setxkbmap.transcript();
  }
  // What a client received for typed text: the characters and, to tell a failure, their keysyms.
  struct Typed {
    std::u32string text;
    std::string keysyms;
  };
  // Sends `text` as the controller's typing and reads the next `characters` key presses that give one.
  Typed typeAndRead(const std::string& text, std::size_t characters) {
    InputEvent typed{.kind = InputEvent::Kind::text};
    typed.text = text;
    injector->handle(typed);
    return readTyped(characters);
  }
  Typed readTyped(std::size_t characters) {
    Typed seen;
    while (seen.text.size() < characters) {
      const auto press = recorder->waitFor([](const Recorded& r) { return r.character != 0; }, KeyPress);
      if (!press) break;
      seen.text.push_back(press->character);
      const char* name = XKeysymToString(press->keysym);
      seen.keysyms += std::string(name ? name : "?") + " ";
    }
    return seen;
  }

  DesktopEnvironment desktop{DesktopEnvironment::Options{.width = 2 * kMonitorWidth, .height = kMonitorHeight}};
  std::vector<DisplayDescriptor> displays;
  std::unique_ptr<platform::X11InputSink> sink;
  std::optional<RecordingClient> recorder;
  ManualClock clock;
  std::optional<InputInjector> injector;
};

TEST_F(X11InputInjectionTest, ClicksLandOnTheRightPixelOfEitherDisplay) {
  // The sink and the capture side agree on what a display is.
  EXPECT_EQ(sink->mainDisplayID(), displays[0].displayID);
  ASSERT_TRUE(sink->displayBounds(displays[1].displayID));
  EXPECT_EQ(*sink->displayBounds(displays[1].displayID), (platform::InputRect{800, 0, 800, 600}));

  injector->handle(at(InputEvent::Kind::mouseDown, 0.25, 0.5));
  auto press = recorder->next(ButtonPress);
  ASSERT_TRUE(press);
  EXPECT_EQ(press->button, 1u);
  EXPECT_EQ(press->rootX, 200);
  EXPECT_EQ(press->rootY, 300);
  injector->handle(InputEvent{.kind = InputEvent::Kind::mouseUp});
  ASSERT_TRUE(recorder->next(ButtonRelease));

  auto right = at(InputEvent::Kind::mouseDown, 0.5, 0.75, displays[1].displayID);
  right.button = 1;
  injector->handle(right);
  press = recorder->next(ButtonPress);
  ASSERT_TRUE(press);
  EXPECT_EQ(press->button, 3u);
  EXPECT_EQ(press->rootX, 1200);
  EXPECT_EQ(press->rootY, 450);
  auto up = InputEvent{.kind = InputEvent::Kind::mouseUp};
  up.button = 1;
  injector->handle(up);
  const auto release = recorder->next(ButtonRelease);
  ASSERT_TRUE(release);
  EXPECT_EQ(release->button, 3u);
}

TEST_F(X11InputInjectionTest, ModifierStateMatchesEachEventsFlags) {
  using K = InputEvent::Kind;
  // ⇧⌘A: Command becomes Control here.
  injector->handle(key(K::keyDown, 0, InputInjector::kFlagShift | InputInjector::kFlagCommand));
  auto press = recorder->next(KeyPress);
  ASSERT_TRUE(press);
  while (press && (press->keysym == XK_Shift_L || press->keysym == XK_Control_L)) press = recorder->next(KeyPress);
  ASSERT_TRUE(press);
  EXPECT_EQ(press->keysym, static_cast<KeySym>(XK_A));
  EXPECT_EQ(press->state & (ShiftMask | ControlMask | Mod1Mask), unsigned(ShiftMask | ControlMask));
  injector->handle(key(K::keyUp, 0, 0));

  // ⌥S with no other modifier: Alt alone.
  injector->handle(key(K::keyDown, 1, InputInjector::kFlagOption));
  press = recorder->waitFor([](const Recorded& r) { return r.keysym == XK_s || r.keysym == XK_S; }, KeyPress);
  ASSERT_TRUE(press);
  EXPECT_EQ(press->state & (ShiftMask | ControlMask | Mod1Mask), unsigned(Mod1Mask));
  injector->handle(key(K::keyUp, 1, 0));
  EXPECT_TRUE(recorder->eventually([&] {
    return (recorder->pointerState() & (ShiftMask | ControlMask | Mod1Mask)) == 0 && recorder->keysDown() == 0;
  })) << "modifier mask " << recorder->pointerState() << ", keys down " << recorder->keysDown();
}

TEST_F(X11InputInjectionTest, AccentedLetterAndEuroAreTyped) {
  InputEvent text{.kind = InputEvent::Kind::text};
  text.text = "é€a";
  injector->handle(text);
  // Shift may be pressed for a character on a shifted level: a press that types nothing is not counted.
  std::u32string typed;
  while (typed.size() < 3) {
    const auto press = recorder->next(KeyPress);
    ASSERT_TRUE(press) << "typed so far: " << typed.size();
    if (press->character != 0) typed.push_back(press->character);
  }
  EXPECT_EQ(typed, U"é€a");

  // A key whose text is a printable character types that character, Shift or not (Shift itself is
  // pressed first, as on the controller).
  auto accented = key(InputEvent::Kind::keyDown, 14, InputInjector::kFlagShift | InputInjector::kFlagOption);
  accented.text = "É";
  injector->handle(accented);
  auto press = recorder->next(KeyPress);
  while (press && press->character == 0) press = recorder->next(KeyPress);
  ASSERT_TRUE(press);
  EXPECT_EQ(press->character, U'É');
}

TEST_F(X11InputInjectionTest, ScrollPixelsBecomeWheelClicks) {
  injector->handle(at(InputEvent::Kind::mouseMove, 0.5, 0.5));
  InputEvent scroll{.kind = InputEvent::Kind::scroll};
  scroll.scrollY = 25;  // two clicks of 10 pixels, 5 carried
  injector->handle(scroll);
  scroll.scrollY = 5;  // with the 5 carried over: one more
  injector->handle(scroll);
  scroll.scrollY = 0;
  scroll.scrollX = -10;  // one notch of the controller's wheel
  injector->handle(scroll);
  std::vector<unsigned> buttons;
  for (int i = 0; i < 4; ++i) {
    const auto press = recorder->next(ButtonPress);
    ASSERT_TRUE(press);
    buttons.push_back(press->button);
  }
  EXPECT_EQ(buttons, (std::vector<unsigned>{4, 4, 4, 7}));
  for (const auto& extra : recorder->settle()) EXPECT_NE(extra.type, ButtonPress) << "button " << extra.button;
}

TEST_F(X11InputInjectionTest, EdgeDwellSwitchesDisplaysAndInputFollows) {
  std::vector<std::uint32_t> switches;
  injector->onAutoSwitchDisplay = [&](std::uint32_t id) { switches.push_back(id); };
  injector->handle(at(InputEvent::Kind::mouseMove, 0.999, 0.5));
  clock.advance(MouseEdgePointCompensator::dwellMicros);
  injector->handle(at(InputEvent::Kind::mouseMove, 0.999, 0.5));
  ASSERT_EQ(switches, (std::vector<std::uint32_t>{displays[1].displayID}));

  // The owner streams the chosen display and tells the injector.
  injector->setDisplay(switches[0], kMonitorWidth, kMonitorHeight);
  injector->handle(at(InputEvent::Kind::mouseDown, 0.5, 0.5));
  const auto press = recorder->next(ButtonPress);
  ASSERT_TRUE(press);
  EXPECT_EQ(press->rootX, 1200);
  EXPECT_EQ(press->rootY, 300);
  injector->handle(InputEvent{.kind = InputEvent::Kind::mouseUp});
}

TEST_F(X11InputInjectionTest, ReleaseAllEndsAHalfFinishedDrag) {
  auto down = at(InputEvent::Kind::mouseDown, 0.1, 0.1);
  down.flags = InputInjector::kFlagShift;
  injector->handle(down);
  auto drag = at(InputEvent::Kind::mouseDrag, 0.4, 0.4);
  drag.flags = InputInjector::kFlagShift;
  injector->handle(drag);
  injector->handle(key(InputEvent::Kind::keyDown, 13, InputInjector::kFlagShift));  // W held
  const auto dragged = recorder->waitFor([](const Recorded& r) { return r.rootX == 320; }, MotionNotify);
  ASSERT_TRUE(dragged);
  EXPECT_TRUE(dragged->state & Button1Mask) << "the motion is a drag";
  EXPECT_TRUE(recorder->eventually([&] {
    return (recorder->pointerState() & (Button1Mask | ShiftMask)) != 0 && recorder->keysDown() > 0;
  }));

  // The controller is gone.
  injector->releaseAll();
  const auto release = recorder->next(ButtonRelease);
  ASSERT_TRUE(release);
  EXPECT_EQ(release->button, 1u);
  EXPECT_TRUE(recorder->eventually([&] {
    return (recorder->pointerState() & (Button1Mask | ShiftMask | ControlMask)) == 0 && recorder->keysDown() == 0;
  })) << "pointer mask " << recorder->pointerState() << ", keys down " << recorder->keysDown();
}

TEST_F(X11InputInjectionTest, SystemShortcutsReachTheFocusedClient) {
  // Without system controls the lock is the desktop's lock shortcut: Super+L, never Control+Q.
  injector->execute({SystemCommand::Action::lockScreen});
  auto press = recorder->waitFor([](const Recorded& r) { return r.keysym == XK_l || r.keysym == XK_L; }, KeyPress);
  ASSERT_TRUE(press);
  EXPECT_EQ(press->state & (ShiftMask | ControlMask | Mod1Mask | Mod4Mask), unsigned(Mod4Mask));

  // The overview: Super pressed and let go alone.
  injector->execute({SystemCommand::Action::missionControl});
  press = recorder->waitFor([](const Recorded& r) { return r.keysym == XK_Super_L; }, KeyPress);
  ASSERT_TRUE(press);
  ASSERT_TRUE(recorder->waitFor([](const Recorded& r) { return r.keysym == XK_Super_L; }, KeyRelease));
  EXPECT_TRUE(recorder->eventually([&] { return recorder->keysDown() == 0; }));

  // Caps Lock through the keyboard itself: twice is back where it was.
  auto power = std::make_shared<platform::LinuxPowerControl>(desktop.display());
  injector->setSystemControls({.power = nullptr, .screenLock = nullptr, .desktop = power, .shortcuts = {}});
  const bool before = power->capsLockOn();
  injector->execute({SystemCommand::Action::toggleCapsLock});
  EXPECT_TRUE(recorder->eventually([&] { return power->capsLockOn() != before; }));
  injector->execute({SystemCommand::Action::toggleCapsLock});
  EXPECT_TRUE(recorder->eventually([&] { return power->capsLockOn() == before; }));
}

TEST_F(X11InputInjectionTest, LatinTextStaysLatinWhenAnotherLayoutIsSelected) {
  ASSERT_NO_FATAL_FAILURE(setLayouts("us,ru"));
  recorder->lockGroup(1);  // Russian selected
  // Also a character neither layout has, on a key bound to it for the moment.
  auto typed = typeAndRead("hello é", 7);
  EXPECT_EQ(typed.text, U"hello é") << typed.keysyms;
  EXPECT_TRUE(recorder->eventually([&] { return recorder->lockedGroup() == 1u; }))
      << "the user's layout is not put back after typing";

  // A key whose text is a character types that character too.
  auto a = key(InputEvent::Kind::keyDown, 0, 0);
  a.text = "a";
  injector->handle(a);
  injector->handle(key(InputEvent::Kind::keyUp, 0, 0));
  typed = readTyped(1);
  EXPECT_EQ(typed.text, U"a") << typed.keysyms;
  ASSERT_TRUE(recorder->eventually([&] { return recorder->lockedGroup() == 1u; }));

  // Cyrillic while the Latin layout is selected: on the Russian layout's own keys.
  recorder->lockGroup(0);
  typed = typeAndRead("да", 2);
  EXPECT_EQ(typed.text, U"да") << typed.keysyms;
  EXPECT_EQ(typed.keysyms, "Cyrillic_de Cyrillic_a ");
  EXPECT_TRUE(recorder->eventually([&] { return recorder->lockedGroup() == 0u; }));

  // The layouts change while the host runs: Russian first and selected.
  ASSERT_NO_FATAL_FAILURE(setLayouts("ru,us"));
  recorder->lockGroup(0);
  typed = typeAndRead("hello", 5);
  EXPECT_EQ(typed.text, U"hello") << typed.keysyms;
  EXPECT_TRUE(recorder->eventually([&] { return recorder->lockedGroup() == 0u && recorder->keysDown() == 0; }));
}

TEST_F(X11InputInjectionTest, TypingFollowsALayoutLoadedWhileRunning) {
  // Where Y and Z swap places: the keys that give them are looked up in the keymap now in force.
  auto typed = typeAndRead("yz", 2);
  ASSERT_EQ(typed.text, U"yz") << typed.keysyms;
  ASSERT_NO_FATAL_FAILURE(setLayouts("de"));
  typed = typeAndRead("yz", 2);
  EXPECT_EQ(typed.text, U"yz") << typed.keysyms;
  // Shift held by the controller gives the shifted letter of the new layout.
  auto shifted = key(InputEvent::Kind::keyDown, 16, InputInjector::kFlagShift);  // the key marked Y
  shifted.text = "Y";
  injector->handle(shifted);
  typed = readTyped(1);
  EXPECT_EQ(typed.text, U"Y") << typed.keysyms;
}

TEST_F(X11InputInjectionTest, KeysBoundForCharactersAreGivenBackOnceTheTypingIsOver) {
  testing::XDesktop keyboard(desktop.display());
  const auto boundKeys = [&] { return keyboard.keysGiving(kFirstIdeograph, kLastIdeograph); };
  ASSERT_TRUE(boundKeys().empty());

  // Distinct characters in a row, each committed on its own as an input method does: each arrives as
  // itself, two to a spare key (the desktop has more spare keys than these).
  const std::u32string characters = U"天地玄黄宇宙洪荒日月盈昃";
  const std::string utf8[] = {"天", "地", "玄", "黄", "宇", "宙", "洪", "荒", "日", "月", "盈", "昃"};
  Typed typed;
  for (const auto& character : utf8) {
    const Typed one = typeAndRead(character, 1);
    typed.text += one.text;
    typed.keysyms += one.keysyms;
  }
  EXPECT_EQ(typed.text, characters) << typed.keysyms;
  EXPECT_EQ(boundKeys().size(), characters.size() / 2);
  EXPECT_TRUE(recorder->eventually([&] { return boundKeys().empty(); }))
      << boundKeys().size() << " keys still bound";

  // A key bound for a character that the desktop gives another symbol after the typing (as loading a
  // layout does) is the desktop's from then on: left as it is when the sink gives back its own.
  typed = typeAndRead("中国", 2);
  ASSERT_EQ(typed.text, U"中国") << typed.keysyms;
  const auto taken = keyboard.keysGiving(0x01000000 + U'中', 0x01000000 + U'中');
  ASSERT_EQ(taken.size(), 1u);
  const unsigned takenKey = taken.begin()->first;
  KeySym other = XK_F35;
  XChangeKeyboardMapping(keyboard.display(), static_cast<int>(takenKey), 1, &other, 1);
  XSync(keyboard.display(), False);
  EXPECT_TRUE(recorder->eventually([&] { return boundKeys().empty(); }))
      << boundKeys().size() << " keys still bound";
  EXPECT_TRUE(keyboard.keysGiving(XK_F35, XK_F35).contains(takenKey)) << "key " << takenKey << " was unbound";

  // Keys given back are bound again for the next characters.
  typed = typeAndRead("玄黄宇宙", 4);
  EXPECT_EQ(typed.text, U"玄黄宇宙") << typed.keysyms;
}

// Characters no layout has, committed at once, are bound to spare keys in one change of the keymap however
// many there are: every client of the desktop reads the keymap again once for all of them, not once each.
TEST_F(X11InputInjectionTest, ACommitOfCharactersNoLayoutHasChangesTheKeymapOnceForAll) {
  const auto noticesWhileTyping = [&](const std::string& text, std::size_t characters) {
    recorder->settle();
    const std::size_t before = recorder->keymapNotices();
    const Typed typed = typeAndRead(text, characters);
    EXPECT_EQ(typed.text.size(), characters) << typed.keysyms;
    recorder->settle();
    return recorder->keymapNotices() - before;
  };
  const std::size_t one = noticesWhileTyping("天", 1);
  const std::size_t sixteen = noticesWhileTyping("地玄黄宇宙洪荒日月盈昃辰宿列张寒", 16);
  ASSERT_GT(one, 0u);
  EXPECT_LT(sixteen, 2 * one) << one << " notices for one character, " << sixteen << " for sixteen";
}

// A key the controller holds down (its repeats come as further presses) while the desktop's layout moves
// its character to another key: let go of once, both keys come up.
TEST_F(X11InputInjectionTest, AKeyHeldAcrossALayoutChangeIsLetGoOf) {
  using K = InputEvent::Kind;
  const auto controlA = [](K kind) { return key(kind, 0, InputInjector::kFlagControl); };
  injector->handle(controlA(K::keyDown));
  ASSERT_TRUE(recorder->waitFor([](const Recorded& r) { return r.keysym == XK_a; }, KeyPress));
  ASSERT_NO_FATAL_FAILURE(setLayouts("fr"));  // A is where Q is on a us keyboard
  injector->handle(controlA(K::keyDown));
  ASSERT_TRUE(recorder->waitFor([](const Recorded& r) { return r.keysym == XK_a; }, KeyPress));
  injector->handle(key(K::keyUp, 0, 0));  // Control let go of with it
  EXPECT_TRUE(recorder->eventually([&] { return recorder->keysDown() == 0; }))
      << recorder->keysDown() << " keys still down";
}

}  // namespace
}  // namespace kelvarin
