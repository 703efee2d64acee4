// Typing on the controller as people do: characters no key of its layout has, a key a Mac keyboard lacks
// that types a character, and an input method on the controller that would take the keys for itself. What
// the host's input probe reads is what reached the host.

#include <X11/Xlib.h>
#include <X11/keysym.h>

#include <algorithm>

#include "EndToEnd/Programs/ProgramPair.h"
#include "PrivateInputMethod.h"

namespace kelvarin::e2e {
namespace {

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

  // Runs xdotool on the controller's desktop. Unlike this test's own connection, it reads the keyboard
  // layout as it is now.
  void xdotool(const std::vector<std::string>& arguments) {
    ProgramProcess run("/usr/bin/xdotool", arguments, {.display = clientDesktop.display()});
    EXPECT_EQ(run.waitForExit(kLineLimit), 0) << run.transcript();
  }

  // Taps Return and waits for the probe to see it: whatever was typed before has reached the host then. The
  // keysyms of every key press the probe saw, Return's included.
  std::vector<std::string> typedUpToReturn() {
    clientScreen->tapKey(XK_Return);
    EXPECT_TRUE(pattern->waitForLine(Stream::out, R"(\{"event":"keyRelease","keysym":"Return",.*)", kLineLimit))
        << pattern->text(Stream::out) << logs(*client);
    std::vector<std::string> keysyms;
    for (const auto& line : probeLines({"keyPress"})) keysyms.push_back(parseProbe(line).keysym);
    return keysyms;
  }

  std::unique_ptr<ProgramProcess> host;
  std::unique_ptr<ProgramProcess> client;
};

TEST_F(TypingTest, CharactersWithoutAKeyOfTheirOwnAreTypedOnTheHost) {
  ASSERT_NO_FATAL_FAILURE(connect());
  // What the layout (us) lacks, xdotool types on a spare key it binds for the moment: the window gets the
  // text with no key it knows.
  xdotool({"type", "--delay", "40", "aЖä中b"});
  // Print Screen, which a Mac keyboard lacks, made to type ö.
  Display* display = clientScreen->display();
  KeySym odiaeresis = XK_odiaeresis;
  XChangeKeyboardMapping(display, XKeysymToKeycode(display, XK_Print), 1, &odiaeresis, 1);
  XSync(display, False);
  xdotool({"key", "odiaeresis"});
  EXPECT_EQ(typedUpToReturn(),
            (std::vector<std::string>{"a", "U0416", "adiaeresis", "U4E2D", "b", "odiaeresis", "Return"}))
      << logs(*client);
}

TEST_F(TypingTest, KeysReachTheHostPastTheControllersInputMethod) {
  testing::PrivateInputMethod inputMethod(clientDesktop.display(), "libpinyin");
  if (!inputMethod.running()) GTEST_SKIP() << "no input method to type through: " << inputMethod.failure();
  ASSERT_NO_FATAL_FAILURE(connect(inputMethod.environment()));
  // Pinyin would take n, i and space for 你 and leave the host nothing: the keys go to the host, whose own
  // input method is the one to compose.
  for (const unsigned long key : {XK_n, XK_i, XK_space}) clientScreen->tapKey(key);
  // A dead key still composes on the controller: é reaches the host, not e.
  ProgramProcess layout("/usr/bin/setxkbmap", {"-layout", "de"}, {.display = clientDesktop.display()});
  ASSERT_EQ(layout.waitForExit(kLineLimit), 0) << layout.transcript();
  xdotool({"key", "--delay", "40", "dead_acute", "e"});
  const auto typed = typedUpToReturn();
  ASSERT_GE(typed.size(), 5u) << ::testing::PrintToString(typed) << "\n" << logs(*client);
  EXPECT_EQ(std::vector<std::string>(typed.begin(), typed.begin() + 3), (std::vector<std::string>{"n", "i", "space"}));
  EXPECT_EQ(std::vector<std::string>(typed.end() - 2, typed.end()), (std::vector<std::string>{"eacute", "Return"}));
  EXPECT_EQ(std::count(typed.begin(), typed.end(), "e"), 0);
}

}  // namespace
}  // namespace kelvarin::e2e
