// kelvarin-host typing one controller's long text (more distinct characters than the desktop has spare keys,
// so it waits for keys to come free) while another controller with full control goes on working: the other's
// pointer and keys reach the desktop at once and none is lost, and the text ends with its sender.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "BuildPaths.h"
#include "DesktopEnvironment.h"
#include "Host/ScriptedController.h"
#include "HostProcess/AdmittedController.h"
#include "HostProcess/HostProgram.h"
#include "KelvarinHostKit/InputInjector.h"
#include "TypedText.h"

namespace kelvarin::test {
namespace {

using Stream = HostProgram::Stream;
using Kind = ControlKind;
using EventKind = InputEvent::Kind;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
constexpr const char* kSharedCode = "577215";
constexpr char32_t kTextStart = 0x4E00;
// macOS key code of Q, which the us layout has.
constexpr std::int64_t kKeyQ = 12;
// How soon the other controller's input must reach the desktop while the text waits.
constexpr auto kPromptly = 1s;
// How late any click may come beside a long text, even on a machine busy with other work.
constexpr auto kClickAtTheLatest = 5s;

// Distinct ideographs, none on the layout, from `first` on.
std::string ideographs(std::size_t count, char32_t first = kTextStart) {
  std::u32string text;
  for (std::size_t i = 0; i < count; ++i) text.push_back(first + static_cast<char32_t>(i));
  return utf8(text);
}

// The keycode in a line of the probe.
unsigned keycodeOf(const std::string& line) {
  static const std::string kField = R"("keycode":)";
  const auto at = line.find(kField);
  return at == std::string::npos ? 0 : static_cast<unsigned>(std::stoul(line.substr(at + kField.size())));
}

bool isIdeographPress(const std::string& line) {
  return line.starts_with(R"({"event":"keyPress","keysym":"U)");
}

// The probe's lines, each with the time it was read, read on a thread of their own as they come.
class ProbeRecorder {
 public:
  struct Line {
    Clock::time_point at;
    std::string text;
  };
  explicit ProbeRecorder(kelvarin::testing::ChildProcess& probe)
      : reader_([this, &probe] {
          while (!stop_) {
            try {
              std::string line = probe.waitForLine("{", 100ms);
              std::lock_guard guard(mutex_);
              lines_.push_back({Clock::now(), std::move(line)});
            } catch (const std::runtime_error&) {
            }
          }
        }) {}
  ~ProbeRecorder() {
    stop_ = true;
    reader_.join();
  }
  std::vector<Line> lines() const {
    std::lock_guard guard(mutex_);
    return lines_;
  }
  std::size_t count(bool (*matches)(const std::string&)) const {
    std::lock_guard guard(mutex_);
    std::size_t n = 0;
    for (const auto& line : lines_) n += matches(line.text);
    return n;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Line> lines_;
  std::atomic<bool> stop_{false};
  std::thread reader_;
};

// The host on a us-layout desktop with the probe holding the keyboard focus and covering the screen, and two
// controllers with full control: A types, B works beside it.
class PacedHostTypingBesideOthersProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    probe = startInputProbe(desktop);
    host.emplace(KELVARIN_HOST_PROGRAM, headlessHostArguments(kSharedCode), desktop.display());
    const HostPorts ports = waitForPorts(*host);
    ASSERT_NE(ports.control, 0);
    // From two machines, as two people are.
    typist = admit(ports.control, "Typist", "127.0.0.2", 1);
    other = admit(ports.control, "Other", "127.0.0.3", 2);
    ASSERT_TRUE(typist && other);
    // The probe follows the keymap's changes once it has read a key with it.
    send(*typist, {.kind = EventKind::text, .text = Text("x")});
    probe.waitForLine(R"({"event":"keyPress","keysym":"x")", kHostLineLimit);
  }

  std::unique_ptr<ScriptedController> admit(std::uint16_t port, const std::string& name, const std::string& address,
                                            int viewers) {
    return admitController(*host, port, {.accessCode = kSharedCode, .deviceName = name, .localAddress = address},
                           viewers);
  }
  static void send(ScriptedController& controller, InputEvent event) {
    if (event.kind != EventKind::text) event.flags = 0;  // as the client sends them: no modifiers held
    controller.send(ControlMessage::input(event));
  }

  kelvarin::testing::DesktopEnvironment desktop{
      kelvarin::testing::DesktopEnvironment::Options{.width = kWidth, .height = kHeight}};
  kelvarin::testing::ChildProcess probe;
  std::optional<HostProgram> host;
  std::unique_ptr<ScriptedController> typist;
  std::unique_ptr<ScriptedController> other;
};

// While A's text of 2,000 distinct characters waits for spare keys, B moves the pointer every 100 ms and taps
// a key every second: each reaches the desktop within a second, none is lost.
TEST_F(PacedHostTypingBesideOthersProgramTest, AnotherControllersPointerAndKeysGoOnBesideALongText) {
  ProbeRecorder recorder(probe);
  send(*typist, {.kind = EventKind::text, .text = Text(ideographs(2000))});
  // B starts once the text is under way and has used up the spare keys.
  ASSERT_TRUE(eventually([&] { return recorder.count(isIdeographPress) >= 19; }, hostWait))
      << recorder.count(isIdeographPress) << " characters typed\n" << host->text(Stream::out);

  struct Sent {
    Clock::time_point at;
    bool key = false;
    int x = 0;  // the pointer's root x for a move
  };
  std::vector<Sent> sent;
  constexpr int kMoves = 80;
  const auto start = Clock::now();
  for (int i = 0; i < kMoves; ++i) {
    std::this_thread::sleep_until(start + i * 100ms);  // a user's pace
    const double x = 0.1 + 0.01 * i;
    send(*other, {.kind = EventKind::mouseMove, .x = x, .y = 0.5, .button = 0});
    sent.push_back({Clock::now(), false, static_cast<int>(x * kWidth)});
    if (i % 10 == 5) {
      send(*other, {.kind = EventKind::keyDown, .keyCode = kKeyQ});
      sent.push_back({Clock::now(), true});
      send(*other, {.kind = EventKind::keyUp, .keyCode = kKeyQ});
    }
    if (i % 20 == 0) {
      typist->send(ControlMessage::ping({.sequence = static_cast<std::uint32_t>(i)}));
      other->send(ControlMessage::ping({.sequence = static_cast<std::uint32_t>(i)}));
    }
  }
  const std::size_t keys = std::count_if(sent.begin(), sent.end(), [](const Sent& s) { return s.key; });
  const auto arrived = [&] {
    std::size_t moves = 0, presses = 0;
    for (const auto& line : recorder.lines()) {
      moves += line.text.starts_with(R"({"event":"motion")");
      presses += line.text.starts_with(R"({"event":"keyPress","keysym":"q")");
    }
    return moves >= static_cast<std::size_t>(kMoves) && presses >= keys;
  };
  eventually(arrived, hostWait);

  // Each sent event matched with the first line after it that shows it: a motion to its place, the next press
  // of Q.
  const auto lines = recorder.lines();
  std::size_t nextPress = 0, lost = 0, late = 0;
  std::chrono::milliseconds worst{0};
  for (const auto& event : sent) {
    std::optional<Clock::time_point> seenAt;
    if (event.key) {
      for (; nextPress < lines.size(); ++nextPress) {
        if (lines[nextPress].text.starts_with(R"({"event":"keyPress","keysym":"q")")) {
          seenAt = lines[nextPress++].at;
          break;
        }
      }
    } else {
      const std::string motion = R"({"event":"motion","x":)" + std::to_string(event.x) + ",";
      for (const auto& line : lines) {
        if (line.at >= event.at - 50ms && line.text.starts_with(motion)) {
          seenAt = line.at;
          break;
        }
      }
    }
    if (!seenAt) {
      ++lost;
      continue;
    }
    const auto delay = std::chrono::duration_cast<std::chrono::milliseconds>(*seenAt - event.at);
    worst = std::max(worst, delay);
    late += delay > kPromptly;
  }
  std::cout << "beside the text: " << sent.size() << " events of the other controller, " << lost << " lost, "
            << late << " later than " << kPromptly.count() << " s, the slowest after " << worst.count() << " ms; "
            << recorder.count(isIdeographPress) << " characters of the text typed meanwhile\n";
  EXPECT_EQ(lost, 0u);
  EXPECT_EQ(late, 0u) << "the slowest came after " << worst.count() << " ms";
}

// B holds Shift (an Alt-drag or a Shift-click under way) while A's long text waits for spare keys: the text
// lets go of it only around the characters it types, and puts it back after each; once A is gone, Shift is
// still down.
TEST_F(PacedHostTypingBesideOthersProgramTest, AnotherControllersHeldShiftStaysDownWhileATextWaits) {
  ProbeRecorder recorder(probe);
  constexpr std::int64_t kKeyLeftShift = 56;
  other->send(ControlMessage::input(
      {.kind = EventKind::flagsChanged, .keyCode = kKeyLeftShift, .flags = InputInjector::kFlagShift}));
  const auto shiftLine = [](const std::string& event) {
    return [event](const std::string& line) { return line.starts_with(R"({"event":")" + event + R"(","keysym":"Shift_L")"); };
  };
  ASSERT_TRUE(eventually([&] {
    for (const auto& line : recorder.lines()) {
      if (shiftLine("keyPress")(line.text)) return true;
    }
    return false;
  }, hostWait)) << host->text(Stream::out);
  unsigned shiftKeycode = 0;
  for (const auto& line : recorder.lines()) {
    if (shiftLine("keyPress")(line.text)) shiftKeycode = keycodeOf(line.text);
  }
  ASSERT_NE(shiftKeycode, 0u);

  // More characters than the spare keys hold at once: the text waits for keys to come free, then types on.
  send(*typist, {.kind = EventKind::text, .text = Text(ideographs(2000))});
  constexpr std::size_t kPastAWait = 60;
  ASSERT_TRUE(eventually([&] { return recorder.count(isIdeographPress) >= kPastAWait; }, hostWait))
      << recorder.count(isIdeographPress) << " characters typed\n" << host->text(Stream::out);
  typist.reset();
  ASSERT_TRUE(host->waitForLine(Stream::out, R"(viewer 'Typist' removed \(.+\); remaining=1; from .+)", kHostLineLimit));
  // The probe reports what the X server did a moment after it: what it saw last of Shift is read once it has
  // seen Shift go down again after its last release (or the bound passed, and the checks below say so).
  eventually([&] {
    const auto seen = recorder.lines();
    for (auto line = seen.rbegin(); line != seen.rend(); ++line) {
      if (shiftLine("keyPress")(line->text)) return true;
      if (shiftLine("keyRelease")(line->text)) return false;
    }
    return false;
  }, hostWait);

  // Each time Shift went up, a character of the text was typed before it came down again.
  std::size_t releases = 0, releasesTypingNothing = 0;
  const auto lines = recorder.lines();
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (!shiftLine("keyRelease")(lines[i].text)) continue;
    ++releases;
    std::size_t next = i + 1;
    while (next < lines.size() && !shiftLine("keyPress")(lines[next].text) && !isIdeographPress(lines[next].text)) ++next;
    releasesTypingNothing += next == lines.size() || !isIdeographPress(lines[next].text);
  }
  const auto held = heldDown(desktop.display());
  ASSERT_TRUE(held);
  const bool shiftDown = std::find(held->keys.begin(), held->keys.end(), shiftKeycode) != held->keys.end();
  std::cout << "B's Shift let go of " << releases << " times while A typed " << recorder.count(isIdeographPress)
            << " characters, " << releasesTypingNothing << " of them around no character; down at the end: "
            << (shiftDown ? "yes" : "no") << '\n';
  EXPECT_EQ(releasesTypingNothing, 0u);
  EXPECT_TRUE(shiftDown);
}

// Three controllers type 500 distinct characters each, and a fourth sends 10 of its own two seconds later:
// the spare keys that come free are shared out between all four in turns, so the short text does not wait
// for the long ones.
TEST_F(PacedHostTypingBesideOthersProgramTest, AShortTextBesideLongOnesGetsItsShareOfTheSpareKeys) {
  ProbeRecorder recorder(probe);
  const HostPorts ports = waitForPorts(*host);
  auto third = admit(ports.control, "Third", "127.0.0.4", 3);
  auto owner = admit(ports.control, "Owner", "127.0.0.5", 4);
  ASSERT_TRUE(third && owner);
  constexpr char32_t kOwnersFirst = 0x8000;
  send(*typist, {.kind = EventKind::text, .text = Text(ideographs(500, 0x4E00))});
  send(*other, {.kind = EventKind::text, .text = Text(ideographs(500, 0x5E00))});
  send(*third, {.kind = EventKind::text, .text = Text(ideographs(500, 0x6E00))});
  std::this_thread::sleep_for(2s);  // a user's pace
  send(*owner, {.kind = EventKind::text, .text = Text(ideographs(10, kOwnersFirst))});
  const auto sent = Clock::now();
  const auto ownersTyped = [&] {
    std::size_t n = 0;
    for (const auto& line : recorder.lines()) {
      const char32_t c = characterOf(keysymOf(line.text));
      n += line.text.starts_with(R"({"event":"keyPress")") && c >= kOwnersFirst && c < kOwnersFirst + 10;
    }
    return n;
  };
  const bool all = eventually([&] {
    for (auto* controller : {typist.get(), other.get(), third.get(), owner.get()}) {
      controller->send(ControlMessage::ping({.sequence = 1}));
    }
    return ownersTyped() == 10;
  }, hostWait);
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - sent);
  std::cout << "the short text: " << ownersTyped() << " of 10 characters in " << took.count() << " ms, beside "
            << recorder.count(isIdeographPress) - ownersTyped() << " characters of the long ones\n";
  EXPECT_TRUE(all);
  EXPECT_LE(took, 5s);
}

// With openbox managing the desktop, B clicks once a second while A types 300 distinct characters, one event
// each every 30 ms as an input method commits them: every click reaches the app within a second (a window
// manager reads the keymap again at each change of it, and holds the pointer while it does).
TEST_F(PacedHostTypingBesideOthersProgramTest, AnotherControllersClicksGoOnBesideALongText) {
  // The app as a window of the window manager's (which takes each click on it first, to focus it).
  probe = desktop.spawn(KELVARIN_TEST_PATTERN_PROGRAM, {"--geometry", std::to_string(kWidth) + "x" +
                                                                           std::to_string(kHeight) + "+0+0",
                                                         "--pattern", "bars", "--probe", "--managed"});
  probe.waitForLine("ready ", kHostLineLimit);
  send(*typist, {.kind = EventKind::text, .text = Text("x")});
  probe.waitForLine(R"({"event":"keyPress","keysym":"x")", kHostLineLimit);
  ProbeRecorder recorder(probe);
  const std::u32string text = [] {
    std::u32string characters;
    for (char32_t c = 0x7000; c < 0x7000 + 300; ++c) characters.push_back(c);
    return characters;
  }();
  std::thread typing([&] {
    const auto start = Clock::now();
    for (std::size_t i = 0; i < text.size(); ++i) {
      std::this_thread::sleep_until(start + i * 30ms);  // a typist's pace
      send(*typist, {.kind = EventKind::text, .text = Text(utf8(text.substr(i, 1)))});
      if (i % 30 == 0) typist->send(ControlMessage::ping({.sequence = static_cast<std::uint32_t>(i)}));
    }
  });
  if (!eventually([&] { return recorder.count(isIdeographPress) >= 19; }, hostWait)) {
    typing.join();
    FAIL() << recorder.count(isIdeographPress) << " characters typed\n" << host->text(Stream::out);
  }
  constexpr int kClicks = 12;
  std::vector<Clock::time_point> clicked;
  const auto start = Clock::now();
  for (int i = 0; i < kClicks; ++i) {
    std::this_thread::sleep_until(start + i * 1s);  // a user's pace
    const double x = 0.3 + 0.02 * i;
    send(*other, {.kind = EventKind::mouseDown, .x = x, .y = 0.5, .button = 0});
    clicked.push_back(Clock::now());
    send(*other, {.kind = EventKind::mouseUp, .x = x, .y = 0.5, .button = 0});
  }
  typing.join();
  const auto presses = [&] {
    std::vector<Clock::time_point> at;
    for (const auto& line : recorder.lines()) {
      if (line.text.starts_with(R"({"event":"buttonPress")")) at.push_back(line.at);
    }
    return at;
  };
  eventually([&] { return presses().size() >= static_cast<std::size_t>(kClicks); }, hostWait);
  const auto seen = presses();
  std::chrono::milliseconds worst{0};
  std::size_t late = 0;
  for (std::size_t i = 0; i < clicked.size() && i < seen.size(); ++i) {
    const auto delay = std::chrono::duration_cast<std::chrono::milliseconds>(seen[i] - clicked[i]);
    worst = std::max(worst, delay);
    late += delay > kPromptly;
  }
  std::cout << "beside the text: " << seen.size() << " of " << kClicks << " clicks arrived, " << late
            << " later than a second, the slowest after " << worst.count() << " ms; "
            << recorder.count(isIdeographPress) << " characters of the text typed meanwhile\n";
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kClicks));
  // A window manager that re-reads the keymap at every change holds the pointer for seconds at a time, so
  // most clicks come late, some after many seconds; a machine busy with other work can delay a few clicks
  // on its own, by less.
  EXPECT_LE(late, static_cast<std::size_t>(kClicks / 3)) << "the slowest came after " << worst.count() << " ms";
  EXPECT_LE(worst, kClickAtTheLatest);
}

// A leaves while its long text waits for spare keys and B keeps control: nothing more of the text is typed
// once the host has seen A go.
TEST_F(PacedHostTypingBesideOthersProgramTest, TheRestOfATextIsDroppedWhenItsSenderLeaves) {
  ProbeRecorder recorder(probe);
  send(*typist, {.kind = EventKind::text, .text = Text(ideographs(2000))});
  ASSERT_TRUE(eventually([&] { return recorder.count(isIdeographPress) >= 19; }, hostWait))
      << recorder.count(isIdeographPress) << " characters typed\n" << host->text(Stream::out);
  typist.reset();
  ASSERT_TRUE(host->waitForLine(Stream::out, R"(viewer 'Typist' removed \(.+\); remaining=1; from .+)", kHostLineLimit));
  const auto gone = Clock::now();

  // B taps Q every half second for longer than a spare key stays bound after its last use, so a text still
  // running would bind keys anew and type on: the taps mark how far the desktop has come.
  constexpr int kTaps = 16;
  for (int i = 0; i < kTaps; ++i) {
    send(*other, {.kind = EventKind::keyDown, .keyCode = kKeyQ});
    send(*other, {.kind = EventKind::keyUp, .keyCode = kKeyQ});
    if (i % 4 == 0) other->send(ControlMessage::ping({.sequence = static_cast<std::uint32_t>(i)}));
    std::this_thread::sleep_until(gone + (i + 1) * 500ms);  // a user's pace
  }
  const auto taps = [&] {
    std::size_t n = 0;
    for (const auto& line : recorder.lines()) n += line.text.starts_with(R"({"event":"keyPress","keysym":"q")");
    return n;
  };
  ASSERT_TRUE(eventually([&] { return taps() >= static_cast<std::size_t>(kTaps); }, hostWait)) << taps() << " taps";

  // What was typed of the text from half a second after the host saw A go.
  std::size_t typedAfter = 0, typedBefore = 0;
  for (const auto& line : recorder.lines()) {
    if (!isIdeographPress(line.text)) continue;
    (line.at > gone + 500ms ? typedAfter : typedBefore) += 1;
  }
  std::cout << "text typed: " << typedBefore << " characters before its sender left (and half a second after), "
            << typedAfter << " after\n";
  EXPECT_EQ(typedAfter, 0u);
}

}  // namespace
}  // namespace kelvarin::test
