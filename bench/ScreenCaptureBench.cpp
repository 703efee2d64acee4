// Cost of one 1920×1080 capture (XShm grab + conversion to NV12 in one swscale pass), and how it compares
// with a bare XShmGetImage of the same area in the same run. Starts its own Xvfb; without one it reports
// the reason and skips.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <benchmark/benchmark.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>

#include "DesktopEnvironment.h"
#include "KelvarinPlatform/Linux/SwsPixelConverter.h"
#include "KelvarinPlatform/Linux/X11Connection.h"
#include "KelvarinPlatform/Linux/X11ScreenGrabber.h"

namespace {

using namespace kelvarin;
using namespace std::chrono_literals;

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;
constexpr int kBareSamples = 50;

struct Desktop {
  std::unique_ptr<testing::DesktopEnvironment> environment;
  testing::ChildProcess pattern;
  std::string failure;
};

Desktop& desktop() {
  static Desktop instance = [] {
    Desktop d;
    try {
      d.environment = std::make_unique<testing::DesktopEnvironment>(
          testing::DesktopEnvironment::Options{kWidth, kHeight, false});
      d.pattern = d.environment->spawn(KELVARIN_TEST_PATTERN_PROGRAM,
                                       {"--geometry", "1920x1080+0+0", "--pattern", "bars"});
      d.pattern.waitForLine("ready ", 10s);
    } catch (const std::exception& error) {
      d.failure = std::string("no X server could be started: ") + error.what();
    }
    return d;
  }();
  return instance;
}

// A bare shared-memory grab of the whole screen, as a reference.
class BareShmGrab {
 public:
  explicit BareShmGrab(Display* display) : display_(display) {
    const int screen = DefaultScreen(display);
    image_ = XShmCreateImage(display, DefaultVisual(display, screen), DefaultDepth(display, screen), ZPixmap, nullptr,
                             &shm_, kWidth, kHeight);
    shm_.shmid = shmget(IPC_PRIVATE, static_cast<std::size_t>(image_->bytes_per_line) * kHeight, IPC_CREAT | 0600);
    shm_.shmaddr = image_->data = static_cast<char*>(shmat(shm_.shmid, nullptr, 0));
    shm_.readOnly = False;
    XShmAttach(display, &shm_);
    XSync(display, False);
    shmctl(shm_.shmid, IPC_RMID, nullptr);
  }
  ~BareShmGrab() {
    XShmDetach(display_, &shm_);
    XSync(display_, False);
    shmdt(shm_.shmaddr);
    image_->data = nullptr;
    XDestroyImage(image_);
  }
  void grab() {
    XShmGetImage(display_, DefaultRootWindow(display_), image_, 0, 0, AllPlanes);
    XSync(display_, False);
  }

 private:
  Display* display_;
  XImage* image_;
  XShmSegmentInfo shm_{};
};

void BM_BareXShmGetImage(benchmark::State& state) {
  auto& d = desktop();
  if (!d.failure.empty()) {
    state.SkipWithError(d.failure.c_str());
    return;
  }
  auto connection = platform::X11Connection::open(d.environment->display());
  BareShmGrab bare(connection->display());
  for (auto _ : state) bare.grab();

}
BENCHMARK(BM_BareXShmGetImage)->Unit(benchmark::kMillisecond);

void captureBenchmark(benchmark::State& state, platform::PixelFormat format) {
  auto& d = desktop();
  if (!d.failure.empty()) {
    state.SkipWithError(d.failure.c_str());
    return;
  }
  auto connection = platform::X11Connection::open(d.environment->display());
  // The reference, measured in this same run.
  double bareMillis = 0;
  {
    BareShmGrab bare(connection->display());
    bare.grab();
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kBareSamples; ++i) bare.grab();
    bareMillis = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count() / kBareSamples;
  }
  platform::X11ScreenGrabber grabber(*connection);
  platform::SwsPixelConverter converter;
  auto buffer = platform::PixelBuffer::allocate(format, kWidth, kHeight);
  double totalMillis = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    if (!grabber.grab(0, 0, kWidth, kHeight) ||
        !converter.convert(grabber.data(), grabber.stride(), grabber.width(), grabber.height(), buffer)) {
      state.SkipWithError("grab or conversion failed");
      return;
    }
    benchmark::DoNotOptimize(buffer.planes[0].data[0]);
    totalMillis += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  }
  const double captureMillis = totalMillis / static_cast<double>(state.iterations());
  state.counters["capture_ms"] = captureMillis;
  state.counters["bare_xshm_ms"] = bareMillis;
  state.counters["ratio_to_bare_xshm"] = captureMillis / bareMillis;
}

void BM_CaptureFrameNV12(benchmark::State& state) { captureBenchmark(state, platform::PixelFormat::NV12); }
void BM_CaptureFrameBGRA(benchmark::State& state) { captureBenchmark(state, platform::PixelFormat::BGRA); }
BENCHMARK(BM_CaptureFrameNV12)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CaptureFrameBGRA)->Unit(benchmark::kMillisecond);

}  // namespace
