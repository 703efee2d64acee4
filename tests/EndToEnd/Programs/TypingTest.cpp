// Typing on the controller as people do: characters no key of its layout has, a key a Mac keyboard lacks
// that types a character, and an input method on the controller that would take the keys for itself. What
// the host's input probe reads is what reached the host.

#include <X11/Xlib.h>
#include <X11/keysym.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <iostream>
#include <string>
#include <utility>

#include "Eventually.h"
#include "TypedText.h"

#include "EndToEnd/Programs/ProgramPair.h"
#include "PrivateInputMethod.h"

namespace kelvarin::e2e {
namespace {

// X keycodes (evdev): the key right of 0, E, and one no keyboard has.
constexpr unsigned kEqualsKeycode = 21, kEKeycode = 26, kSpareKeycode = 8;

class TypingTest : public ProgramPair {
 protected:
  // The host with the probe, and a client (its environment plus `environment`) showing its picture, with
  // the keyboard.
  void connect(const std::vector<std::string>& environment = {}) {
    showPattern("bars", /*probe=*/true);
    host = startHost();
    const Ports ports = waitForPorts(*host);
    ASSERT_NE(ports.control, 0);
    client = startClient(ports, code, {}, environment);
    ASSERT_TRUE(waitForBars().matches) << logs(*client);
    const auto window = clientScreen->findWindow(kWindowTitle);
    ASSERT_TRUE(window);
    clientScreen->setKeyboardFocus(window->window);
  }

  // Types a character no key of the layout has as xdotool does: on a spare key (keycode 8, no key SDL
  // knows) bound to it for the moment.
  void typeOnSpareKey(unsigned long keysym) {
    Display* display = clientScreen->display();
    KeySym levels[] = {keysym, keysym};  // on both levels: a single one would stand for ж and Ж
    XChangeKeyboardMapping(display, kSpareKeycode, 2, levels, 1);
    XSync(display, False);
    clientScreen->tapKeycode(kSpareKeycode);
  }
  // Waits until the probe has seen `count` key presses. The client reads a key's binding when it gets to
  // the key press, so the spare key is bound to the next character only once the host has this one.
  void waitForPresses(int count) {
    EXPECT_TRUE(pattern->waitForLine(Stream::out, R"(\{"event":"keyPress",.*)", kLineLimit, count))
        << pattern->text(Stream::out);
  }

  // Taps Return and waits for the probe to see it: whatever was typed before has reached the host then. The
  // keysyms of every key press the probe saw that typed something, Return's included.
  std::vector<std::string> typedUpToReturn() {
    clientScreen->tapKey(XK_Return);
    EXPECT_TRUE(pattern->waitForLine(Stream::out, R"(\{"event":"keyRelease","keysym":"Return",.*)", kLineLimit))
        << pattern->text(Stream::out) << logs(*client);
    std::vector<std::string> keysyms;
    for (const auto& line : probeLines({"keyPress"})) {
      // Shift pressed for a character on a shifted level types nothing of its own.
      if (std::string keysym = parseProbe(line).keysym; test::characterOf(keysym) != 0) keysyms.push_back(keysym);
    }
    return keysyms;
  }

  std::unique_ptr<ProgramProcess> host;
  std::unique_ptr<ProgramProcess> client;
};

TEST_F(TypingTest, CharactersWithoutAKeyOfTheirOwnAreTypedOnTheHost) {
  ASSERT_NO_FATAL_FAILURE(connect());
  // "aЖä中b" on a us layout: the window gets Ж, ä and 中 with no key it knows.
  clientScreen->tapKey(XK_a);
  int presses = 1;
  waitForPresses(presses);
  for (const unsigned long keysym : std::initializer_list<unsigned long>{XK_Cyrillic_ZHE, XK_adiaeresis, 0x1004E2D}) {
    typeOnSpareKey(keysym);
    waitForPresses(++presses);
  }
  clientScreen->tapKey(XK_b);
  // Pause, which a Mac keyboard lacks, made to type ö.
  Display* display = clientScreen->display();
  const KeyCode pause = XKeysymToKeycode(display, XK_Pause);
  KeySym odiaeresis[] = {XK_odiaeresis, XK_odiaeresis};
  XChangeKeyboardMapping(display, pause, 2, odiaeresis, 1);
  XSync(display, False);
  clientScreen->tapKeycode(pause);
  EXPECT_EQ(typedUpToReturn(),
            (std::vector<std::string>{"a", "U0416", "adiaeresis", "U4E2D", "b", "odiaeresis", "Return"}))
      << pattern->text(Stream::out) << logs(*client);
}

TEST_F(TypingTest, KeysReachTheHostPastTheControllersInputMethod) {
  testing::PrivateInputMethod inputMethod(clientDesktop.display(), "libpinyin");
  if (!inputMethod.running()) GTEST_SKIP() << "no input method to type through: " << inputMethod.failure();
  ASSERT_NO_FATAL_FAILURE(connect(inputMethod.environment()));
  // Pinyin would take n, i and space for 你 and leave the host nothing: the keys go to the host, whose own
  // input method is the one to compose.
  for (const unsigned long key : {XK_n, XK_i, XK_space}) clientScreen->tapKey(key);
  // A dead key still composes on the controller: é reaches the host, neither e nor what the dead key's
  // position types on the host's layout (= on a us host). On a German layout the key right of 0 is a dead
  // acute.
  ProgramProcess layout("/usr/bin/setxkbmap", {"-layout", "de"}, {.display = clientDesktop.display()});
  ASSERT_EQ(layout.waitForExit(kLineLimit), 0) << layout.transcript();
  clientScreen->tapKeycode(kEqualsKeycode);
  clientScreen->tapKeycode(kEKeycode);
  EXPECT_EQ(typedUpToReturn(), (std::vector<std::string>{"n", "i", "space", "eacute", "Return"}))
      << pattern->text(Stream::out) << logs(*client);
}

// Russian typed by a typing tool on a controller whose keyboard has a Russian layout beside the us one, a
// character every 30 ms, into the host's probe: the host has keys for none of the letters, and types them on
// spare keys as those come free. Every character arrives, in order, within a minute.
TEST_F(TypingTest, RussianTypedAtATypistsPaceArrivesWhole) {
  if (::access("/usr/bin/xdotool", X_OK) != 0) GTEST_SKIP() << "xdotool is not installed";
  ASSERT_NO_FATAL_FAILURE(connect());
  ProgramProcess layout("/usr/bin/setxkbmap", {"-layout", "us,ru"}, {.display = clientDesktop.display()});
  ASSERT_EQ(layout.waitForExit(kLineLimit), 0) << layout.transcript();
  // The probe follows the keymap's changes once it has read a key with it.
  clientScreen->tapKey(XK_space);
  waitForPresses(1);
  const std::u32string text = U"Съешь же ещё этих мягких французских булок, да выпей чаю. Съешь же ещё этих мягких французских булок, да выпей чаю. Съешь же ещё этих мягких французских булок, да выпей чаю. Съешь ж";
  ASSERT_EQ(text.size(), 181u);
  const auto start = std::chrono::steady_clock::now();
  // xdotool reads its text by the locale: under a bare machine's C locale it takes none of the letters.
  ProgramProcess typing("/usr/bin/xdotool", {"type", "--delay", "30", test::utf8(text)},
                        {.display = clientDesktop.display(), .environment = {"LC_ALL=C.UTF-8"}});
  ASSERT_EQ(typing.waitForExit(std::chrono::seconds(60)), 0) << typing.transcript();
  const auto sent = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  const auto typed = [&] {
    std::u32string got;
    bool first = true;  // the space before
    for (const auto& line : probeLines({"keyPress"})) {
      if (std::exchange(first, false)) continue;
      if (const char32_t c = test::characterOf(parseProbe(line).keysym); c >= 0x20) got += c;
    }
    return got;
  };
  const bool whole = test::eventually([&] { return typed().size() >= text.size(); }, std::chrono::seconds(60));
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  std::cout << "Russian at 30 ms a character: " << typed().size() << " of " << text.size() << " characters arrived, in "
            << took.count() << " ms (typed on the controller in " << sent.count() << " ms)\n";
  EXPECT_TRUE(whole);
  EXPECT_EQ(test::utf8(typed()), test::utf8(text)) << logs(*host);
}

}  // namespace
}  // namespace kelvarin::e2e
