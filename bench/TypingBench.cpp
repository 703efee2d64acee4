// How long the host takes to type characters that no keyboard layout has (an input method's commit of a
// phrase, or a typist's characters one event each) into an X client on a us layout, with the real X11 sink
// and injector on a private Xvfb desktop: from handing the text over until the client has read the last key
// press; and how often the sink changed the keymap meanwhile (every X client of the desktop reads it again at
// each change, so these are what typing costs the rest of the desktop).
// Such characters go on spare keys, which are never given a new character while a press made with them
// may still be unread, so a text with more distinct characters than there are spare keys waits for them.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "KelvarinHostKit/InputInjector.h"
#include "KelvarinHostKit/InputQueue.h"
#include "KelvarinPlatform/Clock.h"
#include "KelvarinPlatform/Linux/X11InputSink.h"
#include "BuildPaths.h"
#include "DesktopEnvironment.h"
#include "TypedText.h"

namespace kelvarin {
namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

// `count` distinct CJK ideographs from `first` on, none on any layout's key.
std::u32string distinctCharacters(std::size_t count, char32_t first) {
  std::u32string text;
  for (std::size_t i = 0; i < count; ++i) text += static_cast<char32_t>(first + i);
  return text;
}

// Counts the notices of changes of the keymap an X client of the desktop gets (one for each of the keyboard's
// devices), on a connection of its own.
class KeymapNotices {
 public:
  explicit KeymapNotices(const std::string& displayName) : display_(XOpenDisplay(displayName.c_str())) {
    int opcode = 0, error = 0, major = XkbMajorVersion, minor = XkbMinorVersion;
    if (!display_ || !XkbQueryExtension(display_, &opcode, &xkbEventBase_, &error, &major, &minor)) return;
    XkbSelectEvents(display_, XkbUseCoreKbd, XkbMapNotifyMask, XkbMapNotifyMask);
    XSync(display_, False);
    reader_ = std::thread([this] {
      while (!stop_) {
        while (XPending(display_) > 0) {
          XEvent event;
          XNextEvent(display_, &event);
          count_ += event.type == xkbEventBase_;
        }
        std::this_thread::sleep_for(2ms);
      }
    });
  }
  ~KeymapNotices() {
    stop_ = true;
    if (reader_.joinable()) reader_.join();
    if (display_) XCloseDisplay(display_);
  }
  std::size_t count() const { return count_; }

 private:
  Display* display_;
  int xkbEventBase_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<std::size_t> count_{0};
  std::thread reader_;
};

// The sink and injector on a private desktop whose probe holds the keyboard focus.
struct TypingDesktop {
  testing::DesktopEnvironment environment{testing::DesktopEnvironment::Options{.width = 1280, .height = 720}};
  testing::ChildProcess probe =
      environment.spawn(KELVARIN_TEST_PATTERN_PROGRAM, {"--geometry", "1280x720+0+0", "--probe"});
  std::unique_ptr<platform::X11InputSink> sink;
  MonotonicClock clock;
  std::optional<InputInjector> injector;
  std::optional<KeymapNotices> notices;

  TypingDesktop() {
    probe.waitForLine("ready ", 30s);
    sink = platform::X11InputSink::open(environment.display());
    if (!sink) return;
    injector.emplace(*sink, clock);
    notices.emplace(environment.display());
  }
  // How many of `text` the probe read other than as sent, waiting for each key press in turn.
  std::size_t wrongAfterReading(const std::u32string& text) {
    std::size_t wrong = 0;
    for (const char32_t expected : text) {
      wrong += test::characterOf(test::keysymOf(probe.waitForLine(R"({"event":"keyPress","keysym":"U)", 60s))) != expected;
    }
    return wrong;
  }
};

// Each iteration has `type` type state.range(0) distinct characters it has not typed before (so no spare key
// already holds one of them), from `first` on, and waits until the probe read them all.
template <class Type>
void typeDistinctCharacters(benchmark::State& state, char32_t first, Type type) {
  const auto count = static_cast<std::size_t>(state.range(0));
  TypingDesktop desktop;
  if (!desktop.sink) {
    state.SkipWithError("no X display");
    return;
  }
  char32_t next = first;
  std::size_t wrong = 0, typed = 0;
  double seconds = 0;
  for (auto _ : state) {
    const std::u32string text = distinctCharacters(count, next);
    next += static_cast<char32_t>(count);
    const auto start = SteadyClock::now();
    type(*desktop.injector, text);
    wrong += desktop.wrongAfterReading(text);
    seconds += std::chrono::duration<double>(SteadyClock::now() - start).count();
    typed += text.size();
  }
  state.counters["characters"] = static_cast<double>(typed);
  state.counters["wrong"] = static_cast<double>(wrong);
  // Those made while typing: the bindings given back afterwards are one more.
  const auto changes = static_cast<double>(desktop.sink->keymapChanges());
  state.counters["keymap_changes"] = changes;
  state.counters["changes_per_char"] = typed ? changes / static_cast<double>(typed) : 0;
  state.counters["keymap_notices"] = static_cast<double>(desktop.notices->count());
  state.counters["typed_s"] = seconds;
}

// One text of state.range(0) characters, as an input method commits a phrase.
void BM_TypeDistinctCharacters(benchmark::State& state) {
  typeDistinctCharacters(state, 0x4E00, [](InputInjector& injector, const std::u32string& text) {
    injector.handle(InputEvent{.kind = InputEvent::Kind::text, .text = test::utf8(text)});
  });
}
// As many as there are spare keys on the standard evdev keymap, and ten times as many.
BENCHMARK(BM_TypeDistinctCharacters)->Arg(19)->Arg(200)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// state.range(0) characters, one text event each, sent every 30 ms as a typist's input method commits them,
// carried out through the host's input queue.
void BM_TypeOneCharacterPerEvent(benchmark::State& state) {
  InputQueue queue;
  typeDistinctCharacters(state, 0x6000, [&queue](InputInjector& injector, const std::u32string& text) {
    const auto start = SteadyClock::now();
    for (std::size_t i = 0; i < text.size(); ++i) {
      std::this_thread::sleep_until(start + i * 30ms);
      queue.submit("typist", InputEvent{.kind = InputEvent::Kind::text, .text = test::utf8(text.substr(i, 1))},
                   [&injector, progress = InputInjector::Progress()](const InputEvent& event,
                                                                      const InputQueue::Ahead& ahead) mutable {
                     return injector.handle(event, progress, ahead);
                   });
    }
  });
}
BENCHMARK(BM_TypeOneCharacterPerEvent)->Arg(200)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
}  // namespace kelvarin
