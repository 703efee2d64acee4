// Cost of one 1920×1080 capture frame while the privacy curtain is up: the picture composed from the six
// windows beneath the curtain (XRender into a pixmap), read through shared memory and converted to NV12,
// against the plain grab and conversion of the same screen in the same run. Starts its own Xvfb; without
// it the benchmark reports the reason and skips.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "DesktopEnvironment.h"
#include "KelvarinPlatform/Linux/DesktopPixelConverter.h"
#include "KelvarinPlatform/Linux/X11Connection.h"
#include "KelvarinPlatform/Linux/X11CurtainComposer.h"
#include "KelvarinPlatform/Linux/X11PrivacyCurtain.h"
#include "KelvarinPlatform/Linux/X11ScreenGrabber.h"
#include "BuildPaths.h"

namespace {

using namespace kelvarin;
using namespace std::chrono_literals;

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;
constexpr int kPlainSamples = 50;

// Six overlapping windows beneath the curtain: a full-screen one and five of various sizes and pictures.
const std::vector<std::vector<std::string>> kWindows = {
    {"--geometry", "1920x1080+0+0", "--pattern", "noise"},
    {"--geometry", "1200x800+100+80", "--pattern", "bars"},
    {"--geometry", "800x600+900+300", "--pattern", "noise"},
    {"--geometry", "640x480+300+500", "--pattern", "solid:3366CC"},
    {"--geometry", "500x900+1350+100", "--pattern", "bars"},
    {"--geometry", "400x300+700+200", "--pattern", "noise"},
};

struct Desktop {
  std::unique_ptr<testing::DesktopEnvironment> environment;
  std::vector<testing::ChildProcess> windows;
  std::unique_ptr<platform::X11PrivacyCurtain> curtain;
  std::string failure;
};

Desktop& desktop() {
  static Desktop d = [] {
    Desktop made;
    try {
      made.environment = std::make_unique<testing::DesktopEnvironment>(
          testing::DesktopEnvironment::Options{kWidth, kHeight, false});
      for (const auto& arguments : kWindows) {
        made.windows.push_back(made.environment->spawn(KELVARIN_TEST_PATTERN_PROGRAM, arguments));
        made.windows.back().waitForLine("ready ", 30s);
      }
      made.curtain = platform::X11PrivacyCurtain::open(made.environment->display());
      if (!made.curtain) throw std::runtime_error("no curtain");
      const auto raised = made.curtain->raise("Kelvarin");
      if (raised.windowIDs.empty()) throw std::runtime_error("curtain not raised: " + raised.failure);
    } catch (const std::exception& error) {
      made.failure = std::string("no desktop with a curtain: ") + error.what();
    }
    return made;
  }();
  return d;
}

void BM_CurtainCaptureFrameNV12(benchmark::State& state) {
  auto& d = desktop();
  if (!d.failure.empty()) {
    state.SkipWithError(d.failure.c_str());
    return;
  }
  auto connection = platform::X11Connection::open(d.environment->display());
  platform::X11ScreenGrabber grabber(*connection);
  platform::DesktopPixelConverter converter;
  auto buffer = platform::PixelBuffer::allocate(platform::PixelFormat::NV12, kWidth, kHeight);
  const auto frame = [&](bool composed, platform::X11CurtainComposer* composer) {
    const bool grabbed = composed ? grabber.grabFrom(composer->compose(0, 0, kWidth, kHeight), 0, 0, kWidth, kHeight)
                                  : grabber.grab(0, 0, kWidth, kHeight);
    return grabbed && converter.convert(grabber.data(), grabber.stride(), grabber.width(), grabber.height(), buffer);
  };

  // The plain grab of the same screen (black under the curtain, the same cost) as the reference.
  frame(false, nullptr);
  const auto plainStart = std::chrono::steady_clock::now();
  for (int i = 0; i < kPlainSamples; ++i) frame(false, nullptr);
  const double plainMillis =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - plainStart).count() / kPlainSamples;

  platform::X11CurtainComposer composer(*connection);
  if (!composer.start() || !composer.composing()) {
    state.SkipWithError("the server cannot compose around the curtain");
    return;
  }
  // The composition alone (server side), for where the time goes.
  double composeMillis = 0;
  {
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kPlainSamples; ++i) {
      composer.compose(0, 0, kWidth, kHeight);
      XSync(connection->display(), False);
    }
    composeMillis =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count() / kPlainSamples;
  }
  double totalMillis = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    if (!frame(true, &composer)) {
      state.SkipWithError("composed grab or conversion failed");
      return;
    }
    benchmark::DoNotOptimize(buffer.planes[0].data[0]);
    totalMillis += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  }
  const double composedMillis = totalMillis / static_cast<double>(state.iterations());
  state.counters["composed_ms"] = composedMillis;
  state.counters["plain_ms"] = plainMillis;
  state.counters["compose_only_ms"] = composeMillis;
  state.counters["ratio_to_plain"] = composedMillis / plainMillis;
}
BENCHMARK(BM_CurtainCaptureFrameNV12)->Unit(benchmark::kMillisecond);

}  // namespace
