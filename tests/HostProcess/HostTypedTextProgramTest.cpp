// kelvarin-host typing a controller's text into an X client on a us layout: what the client reads is what
// was sent, also when the client is busy for a moment and reads its key presses late (with the keymap as
// it is by then) or while Caps Lock is on there; the control characters of a text are the keys that type
// them or nothing.

#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "BuildPaths.h"
#include "DesktopEnvironment.h"
#include "Host/ScriptedController.h"
#include "HostProcess/AdmittedController.h"
#include "HostProcess/HostProgram.h"
#include "TypedText.h"
#include "XDesktop.h"

// After the test framework: X defines macros (None, Bool) that clash with it.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>

namespace kelvarin::test {
namespace {

using Stream = HostProgram::Stream;
using namespace std::chrono_literals;
constexpr const char* kTypingCode = "314159";
constexpr const char* kKeyPress = R"({"event":"keyPress")";
// The pace of a fast typist sending a character at a time, and of one faster still.
constexpr auto kTypistPace = 100ms;
constexpr auto kFastTypistPace = 30ms;
// How often a controller that waits for the typing says it is still there.
constexpr auto kKeepAlive = 2s;

std::size_t differences(const std::u32string& sent, const std::u32string& typed) {
  std::size_t wrong = 0;
  for (std::size_t i = 0; i < sent.size(); ++i) wrong += i >= typed.size() || typed[i] != sent[i];
  return wrong;
}

// The host on a us-layout desktop, the probe (the test pattern that reports every key it reads) holding
// the keyboard focus, and a controller with full control.
class HostTypedTextProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    probe = startInputProbe(desktop);
    host.emplace(KELVARIN_HOST_PROGRAM, headlessHostArguments(kTypingCode), desktop.display());
    const HostPorts ports = waitForPorts(*host);
    ASSERT_NE(ports.control, 0);
    controller = admitController(*host, ports.control, {.accessCode = kTypingCode, .deviceName = "Typist"});
    ASSERT_TRUE(controller);
    // The probe has read a key with its keymap once: from then on it follows the keymap's changes as any
    // client does.
    type("x");
    ASSERT_EQ(readTyped(1), U"x");
  }
  void TearDown() override {
    if (probe.pid() > 0) kill(probe.pid(), SIGCONT);
  }

  void type(const std::string& text) {
    controller->send(ControlMessage::input({.kind = InputEvent::Kind::text, .text = Text(text)}));
  }
  // The next key press line of the probe. The controller keeps its session alive meanwhile, as the client
  // program does, however long the typing takes.
  std::string nextPress() {
    const auto deadline = std::chrono::steady_clock::now() + kHostLineLimit;
    for (std::uint32_t sequence = 0;; ++sequence) {
      try {
        return probe.waitForLine(kKeyPress, kKeepAlive);
      } catch (const std::runtime_error&) {
        if (std::chrono::steady_clock::now() >= deadline) throw;
        controller->send(ControlMessage::ping({.sequence = sequence}));
      }
    }
  }
  // The keysym names of the next `count` key presses the probe reports that type something (Shift pressed
  // for a character on a shifted level is not counted).
  std::vector<std::string> readPresses(std::size_t count) {
    std::vector<std::string> names;
    try {
      while (names.size() < count) {
        std::string name = keysymOf(nextPress());
        if (characterOf(name) != 0) names.push_back(std::move(name));
      }
    } catch (const std::runtime_error& error) {
      ADD_FAILURE() << error.what() << " after " << names.size() << " of " << count << " key presses\n"
                    << host->text(Stream::out) << host->text(Stream::err);
    }
    return names;
  }
  std::u32string readTyped(std::size_t count) {
    std::u32string typed;
    for (const auto& name : readPresses(count)) typed.push_back(characterOf(name));
    return typed;
  }
  void pauseReader(bool paused) { kill(probe.pid(), paused ? SIGSTOP : SIGCONT); }

  kelvarin::testing::DesktopEnvironment desktop{
      kelvarin::testing::DesktopEnvironment::Options{.width = kWidth, .height = kHeight}};
  kelvarin::testing::ChildProcess probe;
  std::optional<HostProgram> host;
  std::unique_ptr<ScriptedController> controller;
};

// Far more distinct characters than a keymap has free keys, none on the layout: long commits of an input
// method, typed while the reader keeps up and while it is a moment behind, and fast typists on another
// layout sending one character at a time while the reader is behind, from the start or once characters
// typed on spare keys come again (a key typed a moment ago must not take another character while the
// reader may not have read that press yet).
TEST_F(HostTypedTextProgramTest, TextComesOutAsSentWhileTheReaderKeepsUpOrIsBehind) {
  const auto ideographs = [](char32_t first) {
    std::u32string text;
    for (char32_t c = first; text.size() < 40; c += 3) text.push_back(c);
    return text;
  };
  // The reader is kept from reading for `busyFor` from `busyFrom` after the typing starts, as a client busy
  // with something else is.
  const struct {
    const char* name;
    std::u32string text;
    std::optional<std::chrono::milliseconds> pace;  // a character at a time; none: one commit
    std::chrono::milliseconds busyFrom;
    std::chrono::milliseconds busyFor;
  } cases[] = {
      {"one commit", ideographs(0x4E00), std::nullopt, 0ms, 0ms},
      {"one commit, the reader behind", ideographs(0x4E01), std::nullopt, 0ms, 1500ms},
      {"a typist, the reader behind", U"съешь же ещё этих мягких французских булок, да выпей чаю", kTypistPace, 0ms,
       1500ms},
      {"a fast typist, the reader behind a while in", U"съешь же ещё этих мягких французских булок, да выпей чаю; "
       U"широкая электрификация южных губерний", kFastTypistPace, 4000ms, 2000ms}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto start = std::chrono::steady_clock::now();
    enum class Reader { waiting, busy, reading } reader = c.busyFor > 0ms ? Reader::waiting : Reader::reading;
    const auto keepReaderBusyAsPlanned = [&] {
      const auto now = std::chrono::steady_clock::now();
      if (reader == Reader::waiting && now - start >= c.busyFrom) reader = Reader::busy, pauseReader(true);
      if (reader == Reader::busy && now - start >= c.busyFrom + c.busyFor) reader = Reader::reading, pauseReader(false);
    };
    keepReaderBusyAsPlanned();
    if (c.pace) {
      for (const char32_t character : c.text) {
        type(utf8(std::u32string(1, character)));
        std::this_thread::sleep_for(*c.pace);
        keepReaderBusyAsPlanned();
      }
    } else {
      type(utf8(c.text));
    }
    while (reader != Reader::reading) {
      std::this_thread::sleep_until(start + (reader == Reader::waiting ? c.busyFrom : c.busyFrom + c.busyFor));
      keepReaderBusyAsPlanned();
    }
    const std::u32string typed = readTyped(c.text.size());
    EXPECT_EQ(utf8(typed), utf8(c.text)) << differences(c.text, typed) << " of " << c.text.size()
                                         << " characters wrong";
  }
}

TEST_F(HostTypedTextProgramTest, ControlCharactersInTextAreTypedAsReturnAndTabOrLeftOut) {
  // Newline, tab, CR LF, CR, then ESC, NUL, DEL and a C1 control (NEL) that nothing types.
  type(std::string("a\tb\nc\r\nd\re\x1b" "f") + std::string(1, '\0') + "g\x7Fh\xC2\x85i");
  const std::vector<std::string> expected = {"a", "Tab", "b", "Return", "c", "Return", "d", "Return",
                                             "e", "f",   "g", "h",      "i"};
  std::vector<std::string> typed;
  while (typed.empty() || typed.back() != "i") {
    const auto next = readPresses(1);
    if (next.empty()) break;
    typed.push_back(next.front());
  }
  EXPECT_EQ(typed, expected);
}

// Caps Lock locked on the host while the controller types text in lower case (its own Caps Lock is off):
// the letters come out as sent, with or without a key of their own in the layout, and Caps Lock stays on.
TEST_F(HostTypedTextProgramTest, CapsLockOnTheHostLeavesTypedTextAsSent) {
  kelvarin::testing::XDesktop keyboard(desktop.display());
  XkbLockModifiers(keyboard.display(), XkbUseCoreKbd, LockMask, LockMask);
  XSync(keyboard.display(), False);
  const std::u32string text = U"aäжZÄЖ1€";
  type(utf8(text));
  const std::u32string typed = readTyped(text.size());
  EXPECT_EQ(utf8(typed), utf8(text)) << differences(text, typed) << " of " << text.size() << " characters wrong";
  XkbStateRec state{};
  XkbGetState(keyboard.display(), XkbUseCoreKbd, &state);
  EXPECT_EQ(state.locked_mods & LockMask, static_cast<unsigned>(LockMask));
}

}  // namespace
}  // namespace kelvarin::test
