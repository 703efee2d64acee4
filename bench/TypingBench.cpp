// How long the host takes to type one text of characters that no keyboard layout has (an input method's
// commit of a phrase) into an X client on a us layout, with the real X11 sink and injector on a private
// Xvfb desktop: from handing the text to the injector until the client has read the last key press.
// Such characters go on spare keys, which are never given a new character while a press made with them
// may still be unread, so a text with more distinct characters than there are spare keys waits for them.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstddef>
#include <string>

#include "KelvarinHostKit/InputInjector.h"
#include "KelvarinPlatform/Clock.h"
#include "KelvarinPlatform/Linux/X11InputSink.h"
#include "BuildPaths.h"
#include "DesktopEnvironment.h"
#include "TypedText.h"

namespace kelvarin {
namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

// `count` distinct CJK ideographs from the start of the common block, none on any layout's key.
std::u32string distinctCharacters(std::size_t count, char32_t first) {
  std::u32string text;
  for (std::size_t i = 0; i < count; ++i) text += static_cast<char32_t>(first + i);
  return text;
}

// state.range(0) distinct characters in one text. Each iteration types characters it has not typed
// before, so no spare key already holds one of them.
void BM_TypeDistinctCharacters(benchmark::State& state) {
  const auto count = static_cast<std::size_t>(state.range(0));
  testing::DesktopEnvironment desktop{testing::DesktopEnvironment::Options{.width = 1280, .height = 720}};
  auto probe = desktop.spawn(KELVARIN_TEST_PATTERN_PROGRAM, {"--geometry", "1280x720+0+0", "--probe"});
  probe.waitForLine("ready ", 30s);
  auto sink = platform::X11InputSink::open(desktop.display());
  if (!sink) {
    state.SkipWithError("no X display");
    return;
  }
  MonotonicClock clock;
  InputInjector injector(*sink, clock);
  char32_t next = 0x4E00;
  std::size_t wrong = 0;
  double posted = 0;
  for (auto _ : state) {
    const std::u32string text = distinctCharacters(count, next);
    next += static_cast<char32_t>(count);
    const auto start = SteadyClock::now();
    injector.handle(InputEvent{.kind = InputEvent::Kind::text, .text = test::utf8(text)});
    posted += std::chrono::duration<double>(SteadyClock::now() - start).count();
    for (const char32_t expected : text) {
      wrong += test::characterOf(test::keysymOf(probe.waitForLine(R"({"event":"keyPress")", 60s))) != expected;
    }
  }
  state.counters["characters"] = static_cast<double>(count);
  state.counters["wrong"] = static_cast<double>(wrong);
  state.counters["posted_s"] = benchmark::Counter(posted, benchmark::Counter::kAvgIterations);
}
// As many as there are spare keys on the standard evdev keymap, and ten times as many.
BENCHMARK(BM_TypeDistinctCharacters)->Arg(19)->Arg(200)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
}  // namespace kelvarin
