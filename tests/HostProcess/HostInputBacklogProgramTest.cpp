// kelvarin-host carrying out a controller's pointer and keys while a long text holds its typing up (more
// distinct characters than it has spare keys, so it waits for keys to come free): the pointer motion sent
// meanwhile, as a client sends every move, goes ahead of the text or, behind a button waiting too, takes no
// more room than its newest position, and the button and the key pressed and let go meanwhile are clicked
// and typed after the text, with nothing left held down.

#include <gtest/gtest.h>

#include <chrono>
#include <iostream>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "BuildPaths.h"
#include "DesktopEnvironment.h"
#include "Host/ScriptedController.h"
#include "HostProcess/AdmittedController.h"
#include "HostProcess/HostProgram.h"

namespace kelvarin::test {
namespace {

using Stream = HostProgram::Stream;
using Kind = ControlKind;
using EventKind = InputEvent::Kind;
using namespace std::chrono_literals;
constexpr const char* kBacklogCode = "161803";
// How often a controller that waits says it is still there.
constexpr auto kKeepAlive = 2s;
// Generous for a long text on a loaded machine: it takes about 10 s.
constexpr auto kTypingLimit = 90s;

std::string utf8(char32_t c) {
  std::string out;
  out += static_cast<char>(0xE0 | (c >> 12));
  out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
  out += static_cast<char>(0x80 | (c & 0x3F));
  return out;
}

// What the probe (the test pattern holding the keyboard focus) reports, read as it comes.
class ProbeLines {
  static bool matches(const std::string& line, const std::string& event, const std::string& field) {
    return line.starts_with(R"({"event":")" + event + '"') && line.find(field) != std::string::npos;
  }

 public:
  explicit ProbeLines(kelvarin::testing::ChildProcess& probe) : probe_(probe) {}
  // Reads the lines the probe prints until it has been quiet for `quiet`, or for at most `limit` (a key
  // held down repeats).
  void read(std::chrono::milliseconds quiet, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    try {
      while (std::chrono::steady_clock::now() < end) lines_.push_back(probe_.waitForLine("{", quiet));
    } catch (const std::runtime_error&) {
    }
  }
  // Lines of an event, with `field` in them when given.
  std::size_t count(const std::string& event, const std::string& field = "") const {
    std::size_t n = 0;
    for (const auto& line : lines_) n += matches(line, event, field);
    return n;
  }
  // Where the `nth` (from 1) line of an event with `field` in it came among the lines read; none when it
  // did not come.
  std::optional<std::size_t> position(const std::string& event, const std::string& field, std::size_t nth = 1) const {
    for (std::size_t i = 0; i < lines_.size(); ++i) {
      if (matches(lines_[i], event, field) && --nth == 0) return i;
    }
    return std::nullopt;
  }

 private:
  kelvarin::testing::ChildProcess& probe_;
  std::vector<std::string> lines_;
};

std::string describe(const HeldDown& held) {
  if (held.empty()) return "nothing";
  std::ostringstream out;
  out << "buttons";
  for (const int button : held.buttons) out << ' ' << button;
  out << ", keycodes";
  for (const unsigned key : held.keys) out << ' ' << key;
  return out.str();
}

// The host on a us-layout desktop with the probe holding the keyboard focus, and a controller with full
// control.
class HostInputBacklogProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const HostPorts ports = waitForPorts(host);
    ASSERT_NE(ports.control, 0);
    controller = admitController(host, ports.control, {.accessCode = kBacklogCode, .deviceName = "Mover"});
    ASSERT_TRUE(controller);
  }

  kelvarin::testing::DesktopEnvironment desktop{
      kelvarin::testing::DesktopEnvironment::Options{.width = kWidth, .height = kHeight}};
  kelvarin::testing::ChildProcess probe = startInputProbe(desktop);
  HostProgram host{KELVARIN_HOST_PROGRAM, headlessHostArguments(kBacklogCode), desktop.display()};
  std::unique_ptr<ScriptedController> controller;
};

TEST_F(HostInputBacklogProgramTest, MotionAndReleasesSentDuringALongTextAreCarriedOutAfterIt) {
  const auto send = [&](InputEvent event) {
    event.flags = 0;  // as the client sends them: the modifiers held, none here
    controller->send(ControlMessage::input(event));
  };
  // The probe follows the keymap's changes once it has read a key with it.
  send({.kind = EventKind::text, .text = Text("x")});
  probe.waitForLine(R"({"event":"keyPress","keysym":"x")", kHostLineLimit);

  // Twice as many distinct characters as there are spare keys, none on the layout.
  constexpr int kCharacters = 40;
  std::string text;
  for (int i = 0; i < kCharacters; ++i) text += utf8(static_cast<char32_t>(0x4E00 + 3 * i));
  send({.kind = EventKind::text, .text = Text(text)});
  // Meanwhile the user moves on, presses the A key and drags with the left button, then lets both go,
  // a move for every step of the pointer.
  double x = 0.2;
  const auto moves = [&](EventKind kind, int count) {
    for (int i = 0; i < count; ++i, x += 0.001) send({.kind = kind, .x = x, .y = 0.5, .button = 0});
  };
  moves(EventKind::mouseMove, 20);
  const int firstStretchX = static_cast<int>((x - 0.001) * kWidth);
  send({.kind = EventKind::keyDown, .keyCode = 0});
  send({.kind = EventKind::mouseDown, .x = x, .y = 0.5, .button = 0});
  moves(EventKind::mouseDrag, 400);
  send({.kind = EventKind::mouseUp, .x = x, .y = 0.5, .button = 0});
  send({.kind = EventKind::keyUp, .keyCode = 0});
  moves(EventKind::mouseMove, 20);
  const double lastX = x - 0.001;

  ProbeLines lines(probe);
  std::uint32_t pings = 0;
  auto lastPing = std::chrono::steady_clock::now();
  const auto readProbe = [&] {
    lines.read(100ms, 500ms);
    if (std::chrono::steady_clock::now() - lastPing >= kKeepAlive) {
      controller->send(ControlMessage::ping({.sequence = ++pings}));
      lastPing = std::chrono::steady_clock::now();
    }
  };
  ASSERT_TRUE(eventually([&] {
    readProbe();
    return lines.count("keyPress", R"("keysym":"U)") >= kCharacters;
  }, kTypingLimit)) << lines.count("keyPress", R"("keysym":"U)") << " characters typed\n" << host.text(Stream::out);
  const auto typed = std::chrono::steady_clock::now();

  std::optional<HeldDown> held;
  const bool released = eventually([&] {
    readProbe();
    held = heldDown(desktop.display());
    return held && held->empty() && lines.count("buttonRelease", R"("button":1)") >= 1 &&
           lines.count("keyRelease", R"("keysym":"a")") >= 1;
  }, hostWait);
  const auto drain = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - typed);

  // The drops the host reported (its log line is held back now and then, so this is the last it gave).
  const std::string log = host.text(Stream::out);
  const std::regex droppedLine(R"(input from 'Mover' dropped: the desktop is behind \((\d+) events dropped so far\))");
  std::string dropped = "0";
  for (auto it = std::sregex_iterator(log.begin(), log.end(), droppedLine); it != std::sregex_iterator(); ++it) {
    dropped = (*it)[1];
  }
  std::cout << "after the text: " << (held ? describe(*held) : "desktop unreachable") << " held; "
            << (released ? "drained in " + std::to_string(drain.count()) + " ms" : "never drained")
            << "; " << lines.count("motion") << " pointer motions carried out; events dropped (last reported): "
            << dropped << '\n';

  EXPECT_TRUE(released) << (held ? describe(*held) : "desktop unreachable") << " held, "
                        << lines.count("buttonPress", R"("button":1)") << " presses and "
                        << lines.count("buttonRelease", R"("button":1)") << " releases of the left button, "
                        << lines.count("keyRelease", R"("keysym":"a")") << " releases of A";
  EXPECT_EQ(lines.count("buttonPress", R"("button":1)"), 1u);
  EXPECT_GE(lines.count("keyPress", R"("keysym":"a")"), 1u);
  EXPECT_EQ(dropped, "0") << "motion took the room of the rest";
  // The pointer moved before anything waited for but the text went ahead of it; what came after the key
  // and the button waited in order.
  const auto movedAhead = lines.position("motion", R"("x":)" + std::to_string(firstStretchX) + ",");
  const auto textDone = lines.position("keyPress", R"("keysym":"U)", kCharacters);
  ASSERT_TRUE(movedAhead && textDone);
  EXPECT_LT(*movedAhead, *textDone) << "the first moves waited for the text";
  const auto buttonPressed = lines.position("buttonPress", R"("button":1)");
  ASSERT_TRUE(buttonPressed);
  EXPECT_GT(*buttonPressed, *textDone) << "the click went ahead of the text it was sent after";
  // Motion carried out in the end where it was last sent.
  const auto pointer = pointerPosition(desktop.display());
  ASSERT_TRUE(pointer);
  EXPECT_NEAR(pointer->first, lastX * kWidth, 1.0);
  EXPECT_NEAR(pointer->second, 0.5 * kHeight, 1.0);
}

// A controller whose typing goes beyond what the host holds for it (a text of the longest kind waiting for
// spare keys, and more after it) is told that some of it did not arrive, in a notice its client shows.
TEST_F(HostInputBacklogProgramTest, AControllerWhoseTypingGoesBeyondItsBacklogIsToldSo) {
  std::string text;
  for (char32_t c = 0x4E00; c < 0x4E00 + 4096; ++c) text += utf8(c);
  controller->send(ControlMessage::input({.kind = EventKind::text, .text = Text(text)}));
  controller->send(ControlMessage::input({.kind = EventKind::text, .text = Text("and more")}));
  const std::string notice = "输入太快，被控端来不及处理，部分按键或文字没有送达";
  const auto told = [&] {
    for (const auto& message : controller->messages.values()) {
      if (message.kind() == Kind::error && message.get<Kind::error>().str() == notice) return true;
    }
    return false;
  };
  const bool wasTold = eventually(told, hostWait);
  std::cout << "beyond the backlog: the controller was " << (wasTold ? "told" : "not told") << '\n';
  EXPECT_TRUE(wasTold) << controller->count(Kind::error) << " error notices; host:\n" << host.text(Stream::out);
}

}  // namespace
}  // namespace kelvarin::test
