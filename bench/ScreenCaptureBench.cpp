// Cost of one 1920×1080 capture (XShm grab + conversion to NV12 as the capture does it: our BT.709
// converter; swscale for comparison), and how it compares with a bare XShmGetImage of the same area in
// the same run; and the scaled path, a 2560×1440 desktop captured at 1920×1080 (libyuv scale, then the
// converter). Starts its own Xvfb servers; without them it reports the reason and skips.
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
#include <vector>

#include "DesktopEnvironment.h"
#include "KelvarinPlatform/Linux/DesktopPixelConverter.h"
#include "KelvarinPlatform/Linux/SwsPixelConverter.h"
#include "KelvarinPlatform/Linux/X11Connection.h"
#include "KelvarinPlatform/Linux/X11ScreenGrabber.h"
#include "BuildPaths.h"

namespace {

using namespace kelvarin;
using namespace std::chrono_literals;

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;
constexpr int kLargeWidth = 2560;
constexpr int kLargeHeight = 1440;
// The bare grab is averaged over this many calls because it becomes the divisor of the reported
// ratio, where one slow sample would distort the result.
constexpr int kBareSamples = 50;

// A desktop is usable only while `failure` is empty, so the benchmarks test that before touching
// `environment`. Members are destroyed in reverse order, so the pattern's process handle goes
// before the environment that spawned it.
struct Desktop {
  std::unique_ptr<testing::DesktopEnvironment> environment;
  testing::ChildProcess pattern;
  std::string failure;
};

Desktop makeDesktop(int width, int height) {
  Desktop d;
  try {
    d.environment = std::make_unique<testing::DesktopEnvironment>(
        testing::DesktopEnvironment::Options{width, height, false});
    const std::string geometry = std::to_string(width) + "x" + std::to_string(height) + "+0+0";
    d.pattern = d.environment->spawn(KELVARIN_TEST_PATTERN_PROGRAM, {"--geometry", geometry, "--pattern", "bars"});
    // Waits for the pattern program to report that it is up, so that no benchmark measures the
    // desktop while it is still starting.
    d.pattern.waitForLine("ready ", 10s);
  } catch (const std::exception& error) {
    // Keeping the error as text lets the static in the accessor finish its initialization. If the
    // exception escaped, the next call would try to start the server all over again; this way
    // later benchmarks skip at once with the same reason.
    d.failure = std::string("no X server could be started: ") + error.what();
  }
  return d;
}

// Started on first use and kept until the process exits, because the library may call a benchmark
// function several times while it settles on an iteration count. The larger desktop has its own
// accessor, so it starts only if a scaled benchmark runs.
Desktop& desktop() {
  static Desktop instance = makeDesktop(kWidth, kHeight);
  return instance;
}

Desktop& largeDesktop() {
  static Desktop instance = makeDesktop(kLargeWidth, kLargeHeight);
  return instance;
}

// A bare shared-memory grab of the whole screen, as a reference.
class BareShmGrab {
 public:
  // The area starts at the root window's origin and must fit inside it, since the server refuses
  // to read beyond the drawable.
  explicit BareShmGrab(Display* display, int width = kWidth, int height = kHeight) : display_(display) {
    const int screen = DefaultScreen(display);
    image_ = XShmCreateImage(display, DefaultVisual(display, screen), DefaultDepth(display, screen), ZPixmap, nullptr,
                             &shm_, width, height);
    // Sized by `bytes_per_line`, which includes row padding. At 32 bits per pixel, 1920×1080 needs
    // 7,680 × 1,080 = 8,294,400 bytes.
    shm_.shmid = shmget(IPC_PRIVATE, static_cast<std::size_t>(image_->bytes_per_line) * height, IPC_CREAT | 0600);
    shm_.shmaddr = image_->data = static_cast<char*>(shmat(shm_.shmid, nullptr, 0));
    shm_.readOnly = False;
    XShmAttach(display, &shm_);
    // Waits until the server has handled the attach request, so both sides hold the segment before
    // it is marked for removal below.
    XSync(display, False);
    // A marked segment lives on until its last user detaches, so the kernel reclaims it even if
    // the process ends without running the destructor.
    shmctl(shm_.shmid, IPC_RMID, nullptr);
  }
  ~BareShmGrab() {
    // The server is told to let go first, and the sync makes sure it has done so before this side
    // unmaps the memory.
    XShmDetach(display_, &shm_);
    XSync(display_, False);
    shmdt(shm_.shmaddr);
    // The pixels belonged to the segment just detached, so the image must not carry that pointer
    // into its own destruction.
    image_->data = nullptr;
    XDestroyImage(image_);
  }
  void grab() {
    XShmGetImage(display_, DefaultRootWindow(display_), image_, 0, 0, AllPlanes);
    // The image call already waits for the server's reply; this sync adds another round trip,
    // which counts in every bare sample.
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

// Grabs the whole desktop and converts it into a buffer of `format` at the capture size, with the capture's
// converter or with swscale alone; the bare grab of the same desktop in the same run is the reference.
template <class Converter>
void captureBenchmark(benchmark::State& state, Desktop& d, int width, int height, platform::PixelFormat format,
                      int captureWidth, int captureHeight) {
  if (!d.failure.empty()) {
    state.SkipWithError(d.failure.c_str());
    return;
  }
  auto connection = platform::X11Connection::open(d.environment->display());
  double bareMillis = 0;
  {
    // The inner scope releases this segment before the capture loop starts. One grab goes untimed
    // first, so the cost of touching fresh pages stays out of the average; 50 grabs in 100 ms then
    // give 2 ms each.
    BareShmGrab bare(connection->display(), width, height);
    bare.grab();
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kBareSamples; ++i) bare.grab();
    bareMillis = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count() / kBareSamples;
  }
  platform::X11ScreenGrabber grabber(*connection);
  Converter converter;
  auto buffer = platform::PixelBuffer::allocate(format, captureWidth, captureHeight);
  double totalMillis = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    // The source geometry is read from the grabber after the grab, and the short circuit keeps the
    // converter from running on a failed one. A failure leaves the function before the counters
    // are set.
    if (!grabber.grab(0, 0, width, height) ||
        !converter.convert(grabber.data(), grabber.stride(), grabber.width(), grabber.height(), buffer)) {
      state.SkipWithError("grab or conversion failed");
      return;
    }
    benchmark::DoNotOptimize(buffer.planes[0].data[0]);
    // Wall time from the same clock as the bare samples, so the ratio compares like with like: 3
    // ms against a bare 2 ms reports 1.5.
    totalMillis += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  }
  const double captureMillis = totalMillis / static_cast<double>(state.iterations());
  state.counters["capture_ms"] = captureMillis;
  state.counters["bare_xshm_ms"] = bareMillis;
  state.counters["ratio_to_bare_xshm"] = captureMillis / bareMillis;
}

using platform::DesktopPixelConverter;
using platform::PixelFormat;
using platform::SwsPixelConverter;

void BM_CaptureFrameNV12(benchmark::State& state) {
  captureBenchmark<DesktopPixelConverter>(state, desktop(), kWidth, kHeight, PixelFormat::NV12, kWidth, kHeight);
}
void BM_CaptureFrameNV12Swscale(benchmark::State& state) {
  captureBenchmark<SwsPixelConverter>(state, desktop(), kWidth, kHeight, PixelFormat::NV12, kWidth, kHeight);
}
void BM_CaptureFrameBGRA(benchmark::State& state) {
  captureBenchmark<DesktopPixelConverter>(state, desktop(), kWidth, kHeight, PixelFormat::BGRA, kWidth, kHeight);
}
// The bare reference here is a grab of the full 2560×1440 desktop, so this ratio has a different
// divisor from the unscaled benchmarks. Compare `capture_ms` across sizes instead.
void BM_CaptureScaledFrameNV12(benchmark::State& state) {
  captureBenchmark<DesktopPixelConverter>(state, largeDesktop(), kLargeWidth, kLargeHeight, PixelFormat::NV12, kWidth,
                                          kHeight);
}
void BM_CaptureScaledFrameNV12Swscale(benchmark::State& state) {
  captureBenchmark<SwsPixelConverter>(state, largeDesktop(), kLargeWidth, kLargeHeight, PixelFormat::NV12, kWidth,
                                      kHeight);
}
// The conversion alone, on a 1920×1080 image in memory (no X server needed).
void BM_ConvertBGRXToNV12(benchmark::State& state) {
  std::vector<std::uint8_t> image(static_cast<std::size_t>(kWidth) * kHeight * 4);
  // Fills the image with varied bytes that are the same on every run. The cast keeps bits 24 to 31
  // of the product: index 1 gives 158 and index 2 gives 60.
  for (std::size_t i = 0; i < image.size(); ++i) image[i] = static_cast<std::uint8_t>(i * 2654435761u >> 24);
  auto buffer = platform::PixelBuffer::allocate(PixelFormat::NV12, kWidth, kHeight);
  DesktopPixelConverter converter;
  for (auto _ : state) {
    converter.convert(image.data(), kWidth * 4, kWidth, kHeight, buffer);
    benchmark::DoNotOptimize(buffer.planes[0].data);
  }
}
BENCHMARK(BM_ConvertBGRXToNV12)->Unit(benchmark::kMillisecond);
// Iterations are chosen by this thread's CPU time, which leaves out work done in the X server
// process; `capture_ms` includes the wait for it.
BENCHMARK(BM_CaptureFrameNV12)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CaptureFrameNV12Swscale)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CaptureFrameBGRA)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CaptureScaledFrameNV12)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CaptureScaledFrameNV12Swscale)->Unit(benchmark::kMillisecond);

}  // namespace
