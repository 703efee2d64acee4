// Cost of one cursor poll while the shape stays the same: read the cursor, encode it as PNG, hash it and
// compare, as the host does 30 times a second. Reported in µs and as a share of the 33 ms poll period.
// "X11" reads a 32 × 32 translucent arrow from a private Xvfb (started here; without one it reports the
// reason and skips); "Fake" hands the monitor a 64 × 64 image with no server at all.
#include <benchmark/benchmark.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "CursorClient.h"
#include "DesktopEnvironment.h"
#include "KelvarinHostKit/CursorMonitor.h"
#include "KelvarinPlatform/Fake/FakeCursorSource.h"
#include "KelvarinPlatform/Linux/X11CursorSource.h"

namespace {

using namespace kelvarin;

constexpr double kPollPeriodMicros = 1e6 / 30;

// A theme-like arrow: black body, white outline, a soft translucent black edge (the same premultiplied or not).
std::vector<std::uint32_t> arrowPixels(int size) {
  std::vector<std::uint32_t> pixels(static_cast<std::size_t>(size) * size, 0);
  for (int y = 0; y < size; ++y) {
    for (int x = 0; x < size; ++x) {
      std::uint32_t pixel = 0;
      if (x <= y * 2 / 3) {
        pixel = (x == 0 || x == y * 2 / 3 || y == size - 1) ? 0xFFFFFFFF : 0xFF000000;
      } else if (x == y * 2 / 3 + 1) {
        pixel = 0x60000000;
      }
      pixels[static_cast<std::size_t>(y) * size + x] = pixel;
    }
  }
  return pixels;
}

// Runs `poll` for the benchmark's iterations and reports its mean in µs and as a share of the poll period.
void measurePolls(benchmark::State& state, const std::function<void()>& poll) {
  const auto begin = std::chrono::steady_clock::now();
  for (auto _ : state) poll();
  const double micros = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - begin).count();
  const double perPoll = state.iterations() > 0 ? micros / static_cast<double>(state.iterations()) : 0;
  state.counters["us_per_poll"] = perPoll;
  state.counters["pct_of_33ms"] = perPoll / kPollPeriodMicros * 100;
}

struct Desktop {
  std::unique_ptr<testing::DesktopEnvironment> environment;
  std::unique_ptr<testing::CursorClient> client;
  std::string failure;
};

Desktop& desktop() {
  static Desktop instance = [] {
    Desktop d;
    try {
      d.environment = std::make_unique<testing::DesktopEnvironment>(testing::DesktopEnvironment::Options{800, 600, false});
      d.client = std::make_unique<testing::CursorClient>(d.environment->display());
      const auto arrow = d.client->argbCursor(arrowPixels(32), 32, 0, 0);
      d.client->name(arrow, "left_ptr");
      d.client->show(arrow);
      d.environment->movePointer(100, 100);
    } catch (const std::exception& error) {
      d.failure = std::string("no X server could be started: ") + error.what();
    }
    return d;
  }();
  return instance;
}

void BM_CursorPollUnchangedX11(benchmark::State& state) {
  auto& d = desktop();
  if (!d.failure.empty()) {
    state.SkipWithError(d.failure.c_str());
    return;
  }
  auto source = platform::X11CursorSource::open(d.environment->display());
  if (!source || !source->isAvailable()) {
    state.SkipWithError("XFixes 2 is not available");
    return;
  }
  auto monitor = CursorMonitor::create(30, *source);
  int reports = 0;
  monitor->onCursorShapeChanged = [&](const CursorShape&) { ++reports; };
  monitor->pollOnce(false);  // the first poll reports; every later one finds the same shape
  measurePolls(state, [&] { monitor->pollOnce(false); });
  if (reports != 1) state.SkipWithError("the shape was reported more than once");
}
BENCHMARK(BM_CursorPollUnchangedX11)->Unit(benchmark::kMicrosecond);

void BM_CursorPollUnchangedFake(benchmark::State& state) {
  const int size = static_cast<int>(state.range(0));
  platform::FakeCursorSource source;
  platform::CursorImage image;
  image.width = image.height = size;
  image.argb = arrowPixels(size);
  image.name = "left_ptr";
  source.setCursor(image);
  auto monitor = CursorMonitor::create(30, source);
  monitor->pollOnce(false);
  measurePolls(state, [&] { monitor->pollOnce(false); });
}
BENCHMARK(BM_CursorPollUnchangedFake)->Arg(32)->Arg(64)->Unit(benchmark::kMicrosecond);

}  // namespace
