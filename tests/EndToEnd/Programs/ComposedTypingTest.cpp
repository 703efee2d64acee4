// Dead keys and the Compose key on the controller, typed as people type them: every key of a sequence
// stays on the controller, and the host types what the sequence made and nothing else. Ordinary keys and
// shortcuts still reach the host as keys. What the host's input probe reads is what reached the host.

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>
#include <xkbcommon/xkbcommon.h>

#include <algorithm>
#include <initializer_list>
#include <utility>

#include "EndToEnd/Programs/ProgramPair.h"

namespace kelvarin::e2e {
namespace {

// X keycodes (evdev) of the keys the cases use, whatever the layout puts on them.
constexpr unsigned kEscape = 9, kEqualsKey = 21, kMinusKey = 20, kQ = 24, kE = 26, kO = 32, kJ = 44, kUKey = 34, kControl = 37,
                   kA = 38, kQuoteKey = 48, kB = 56, kC = 54, kPeriodKey = 60, kRightAlt = 108;

// Key presses (true) and releases in order; 0 stands for the window losing the keyboard and getting it back.
using Steps = std::vector<std::pair<unsigned, bool>>;
constexpr unsigned kFocusAwayAndBack = 0;

Steps down(unsigned key) { return {{key, true}}; }
Steps up(unsigned key) { return {{key, false}}; }
// Each key pressed and let go in turn.
Steps tap(std::initializer_list<unsigned> keys) {
  Steps steps;
  for (const unsigned key : keys) steps.insert(steps.end(), {{key, true}, {key, false}});
  return steps;
}
Steps operator+(Steps first, const Steps& then) {
  first.insert(first.end(), then.begin(), then.end());
  return first;
}
Steps focusAwayAndBack() { return {{kFocusAwayAndBack, true}}; }

struct Case {
  const char* name;
  Steps steps;
  // The keys the host typed, one after the other with a space between: each as the character the probe's
  // keysym stands for (its name in angle brackets when it stands for none), "Ctrl+" before it when Control
  // was down at the host; modifier keys left out.
  std::string typed;
};

std::string character(const std::string& keysymName) {
  char utf8[8] = {};
  const auto keysym = static_cast<xkb_keysym_t>(XStringToKeysym(keysymName.c_str()));
  if (xkb_keysym_to_utf32(keysym) == 0 || xkb_keysym_to_utf8(keysym, utf8, sizeof utf8) <= 1) {
    return "<" + keysymName + ">";
  }
  return utf8;
}

class ComposedTypingTest : public ProgramPair {
 protected:
  // Sets the controller's keyboard as `setxkbmap` with `layout` would, then the host with the probe and a
  // client in a UTF-8 locale (whose Compose table has the en dash) showing its picture, with the keyboard.
  void connect(const std::vector<std::string>& layout) {
    ProgramProcess setLayout("/usr/bin/setxkbmap", layout, {.display = clientDesktop.display()});
    ASSERT_EQ(setLayout.waitForExit(kLineLimit), 0) << setLayout.transcript();
    showPattern("bars", /*probe=*/true);
    host = startHost();
    const Ports ports = waitForPorts(*host);
    ASSERT_NE(ports.control, 0);
    client = startClient(ports, code, {}, {"LC_ALL=C.UTF-8"});
    ASSERT_TRUE(waitForBars().matches) << logs(*client);
    const auto place = clientScreen->findWindow(kWindowTitle);
    ASSERT_TRUE(place);
    window = place->window;
    clientScreen->setKeyboardFocus(window);
  }

  // Plays the steps on the controller, taps Return, and waits for the host to see it: what the host typed
  // since the previous Return, as `Case::typed`.
  std::string type(const Steps& steps) {
    for (const auto& [key, pressed] : steps) {
      if (key == kFocusAwayAndBack) {
        clientScreen->setKeyboardFocus(DefaultRootWindow(clientScreen->display()));
        clientScreen->setKeyboardFocus(window);
      } else {
        clientScreen->pressKeycode(key, pressed);
      }
    }
    clientScreen->tapKey(XK_Return);
    const std::string returnReleased = R"(\{"event":"keyRelease","keysym":"Return",.*)";
    EXPECT_TRUE(pattern->waitForLine(Stream::out, returnReleased, kLineLimit, ++returns))
        << pattern->text(Stream::out) << logs(*client);
    std::string typed;
    const auto presses = probeLines({"keyPress"});
    for (std::size_t i = seenPresses; i < presses.size(); ++i) {
      const ProbeEvent press = parseProbe(presses[i]);
      if (press.keysym == "Return" || IsModifierKey(XStringToKeysym(press.keysym.c_str()))) continue;
      if (!typed.empty()) typed += ' ';
      typed += ((press.state & ControlMask) != 0 ? "Ctrl+" : "") + character(press.keysym);
    }
    seenPresses = presses.size();
    return typed;
  }

  void typeCases(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
      EXPECT_EQ(type(c.steps), c.typed) << c.name << "\n" << pattern->text(Stream::out) << logs(*client);
    }
    // No key the controller sent stays down at the host.
    char keys[32] = {};
    XQueryKeymap(hostScreen->display(), keys);
    EXPECT_TRUE(std::all_of(std::begin(keys), std::end(keys), [](char bits) { return bits == 0; }))
        << pattern->text(Stream::out);
  }

  std::unique_ptr<ProgramProcess> host;
  std::unique_ptr<ProgramProcess> client;
  unsigned long window = 0;
  int returns = 0;
  std::size_t seenPresses = 0;
};

TEST_F(ComposedTypingTest, ComposeKeySequencesTypeOnlyWhatTheyMake) {
  ASSERT_NO_FATAL_FAILURE(connect({"-layout", "us", "-option", "compose:ralt"}));
  typeCases({
      {"Compose ' e", tap({kRightAlt, kQuoteKey, kE}), "é"},
      {"Compose o c", tap({kRightAlt, kO, kC}), "©"},
      {"Compose - - .", tap({kRightAlt, kMinusKey, kMinusKey, kPeriodKey}), "–"},
      {"Compose held through the sequence", down(kRightAlt) + tap({kQuoteKey, kE}) + up(kRightAlt), "é"},
      {"a sequence no table has, then b", tap({kRightAlt, kQ, kB}), "b"},
      {"a sequence cancelled with Escape, then b", tap({kRightAlt, kO, kEscape, kB}), "b"},
      {"a shortcut ends the sequence and reaches the host",
       tap({kRightAlt}) + down(kControl) + tap({kA}) + up(kControl) + tap({kO}), "Ctrl+a o"},
      {"leaving the window ends the sequence", tap({kRightAlt}) + focusAwayAndBack() + tap({kO, kC}), "o c"},
      {"ordinary keys", tap({kA, kB}), "a b"},
  });
}

TEST_F(ComposedTypingTest, DeadKeysOnAnyLevelTypeOnlyWhatTheyMake) {
  ASSERT_NO_FATAL_FAILURE(connect({"-layout", "de"}));
  // On this layout the right Alt key is AltGr, ä with AltGr a dead circumflex, ü with AltGr a dead
  // diaeresis, and the key right of ß a dead acute.
  typeCases({
      {"AltGr+ä let go AltGr first, a", down(kRightAlt) + down(kQuoteKey) + up(kRightAlt) + up(kQuoteKey) + tap({kA}),
       "â"},
      {"AltGr+ä let go ä first, a", down(kRightAlt) + tap({kQuoteKey}) + up(kRightAlt) + tap({kA}), "â"},
      {"AltGr+ü, e", down(kRightAlt) + down(kUKey) + up(kRightAlt) + up(kUKey) + tap({kE}), "ë"},
      {"´ e", tap({kEqualsKey, kE}), "é"},
      // A sequence can make more than one character: j and a combining acute.
      {"´ j", tap({kEqualsKey, kJ}), "j \u0301"},
      {"Control with the dead key is a shortcut", down(kControl) + tap({kEqualsKey}) + up(kControl), "Ctrl+="},
  });
}

}  // namespace
}  // namespace kelvarin::e2e
