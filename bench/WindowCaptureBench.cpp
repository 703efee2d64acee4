// Cost of one frame of a 1280×720 window captured alone (Composite redirection, XRender read into a pixmap,
// XShm read, conversion to NV12), next to the display grab of a 1280×720 area (XShm read of the root,
// the same conversion) in the same run. Starts its own Xvfb; without it, reports the reason and skips.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>

#include "DesktopEnvironment.h"
#include "KelvarinPlatform/Linux/DesktopPixelConverter.h"
#include "KelvarinPlatform/Linux/X11Connection.h"
#include "KelvarinPlatform/Linux/X11ScreenGrabber.h"
#include "KelvarinPlatform/Linux/X11WindowCapture.h"
#include "BuildPaths.h"

namespace {

using namespace kelvarin;
using namespace std::chrono_literals;

// These must agree with the size in the pattern program's --geometry argument below, which is
// spelled out there as text.
constexpr int kWidth = 1280;
constexpr int kHeight = 720;

// An empty failure means the other members are all set; otherwise environment may be null and
// window 0. The pattern is declared after the environment, so the child process goes before the X
// server it draws on.
struct Desktop {
  std::unique_ptr<testing::DesktopEnvironment> environment;
  testing::ChildProcess pattern;
  unsigned long window = 0;
  std::string failure;
};

// Built on the first call and shared by both benches. A failed start is kept as well and not tried
// again, so both skip with the same reason.
Desktop& desktop() {
  static Desktop d = [] {
    Desktop made;
    try {
      made.environment =
          std::make_unique<testing::DesktopEnvironment>(testing::DesktopEnvironment::Options{1600, 900, false});
      made.pattern = made.environment->spawn(KELVARIN_TEST_PATTERN_PROGRAM,
                                             {"--geometry", "1280x720+100+100", "--pattern", "bars"});
      // Drops the six characters of "ready " and parses the rest as the window's id: "ready
      // 4194305" gives 4194305. Text that is not a number throws and ends up in failure.
      made.window = std::stoul(made.pattern.waitForLine("ready ", 10s).substr(6));
    } catch (const std::exception& error) {
      made.failure = std::string("no X server could be started: ") + error.what();
    }
    return made;
  }();
  return d;
}

void BM_WindowCaptureToNV12(benchmark::State& state) {
  auto& d = desktop();
  // Has to come before the environment is dereferenced, since it may be null after a failed start.
  if (!d.failure.empty()) return state.SkipWithError(d.failure.c_str());
  auto connection = platform::X11Connection::open(d.environment->display());
  platform::X11WindowPicture picture(*connection, d.window);
  // Opened once outside the loop, so the setup is not part of the per-frame cost.
  picture.open();
  platform::DesktopPixelConverter converter;
  auto buffer = platform::PixelBuffer::allocate(platform::PixelFormat::NV12, kWidth, kHeight);
  for (auto _ : state) {
    // Each round reads the window afresh before converting; the grabber then describes the picture
    // just read.
    if (!picture.read()) return state.SkipWithError("the window could not be read");
    auto& image = picture.grabber();
    converter.convert(image.data(), image.stride(), image.width(), image.height(), buffer);
    benchmark::DoNotOptimize(buffer.planes[0].data);
  }
}
// Wall time, because the X server does its share in another process, which this thread's CPU time
// leaves out.
BENCHMARK(BM_WindowCaptureToNV12)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_DisplayAreaGrabToNV12(benchmark::State& state) {
  auto& d = desktop();
  if (!d.failure.empty()) return state.SkipWithError(d.failure.c_str());
  auto connection = platform::X11Connection::open(d.environment->display());
  platform::X11ScreenGrabber grabber(*connection);
  platform::DesktopPixelConverter converter;
  auto buffer = platform::PixelBuffer::allocate(platform::PixelFormat::NV12, kWidth, kHeight);
  for (auto _ : state) {
    // The offset 100,100 is the one given to the pattern window, so the area spans x 100 to 1380
    // and y 100 to 820 and both benches convert equally large pictures.
    if (!grabber.grab(100, 100, kWidth, kHeight)) return state.SkipWithError("the screen could not be read");
    converter.convert(grabber.data(), grabber.stride(), grabber.width(), grabber.height(), buffer);
    benchmark::DoNotOptimize(buffer.planes[0].data);
  }
}
BENCHMARK(BM_DisplayAreaGrabToNV12)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
