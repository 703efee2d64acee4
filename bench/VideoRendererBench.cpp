// One decoded frame through the OpenGL renderer into an offscreen target (Mesa llvmpipe here, so
// these figures are CPU rendering: upload + shader + present, finished with glFinish via read-back).
#include <benchmark/benchmark.h>

#include <memory>
#include <stdexcept>
#include <string>

#include "KelvarinCore/GLVideoRenderer.h"
#include "KelvarinPlatform/DispatchQueue.h"
#include "KelvarinPlatform/Linux/EGLHeadlessContext.h"
#include "KelvarinPlatform/Linux/GLOffscreenSurface.h"
#include "KelvarinPlatform/Linux/GLVideoRenderDevice.h"

namespace {

using kelvarin::GLVideoRenderer;
using kelvarin::platform::PixelBuffer;
using kelvarin::platform::PixelFormat;

// Frame size in, drawable size out, HDR view or not.
void drawFrame(benchmark::State& state, PixelFormat format, int frameWidth, int frameHeight, int targetWidth,
               int targetHeight, bool hdr) {
  std::string error;
  // Created before the device, renderer and target because they issue GL calls. Being the first of
  // these locals, it is also destroyed after them, so their GL objects can still be released.
  auto context = kelvarin::platform::EGLHeadlessContext::create(error);
  if (!context) {
    state.SkipWithError(("no headless GL context: " + error).c_str());
    return;
  }
  kelvarin::MainQueue mainQueue;
  auto device = std::make_shared<kelvarin::platform::GLVideoRenderDevice>();
  auto renderer = GLVideoRenderer::create(device, mainQueue);
  auto target = std::make_shared<kelvarin::platform::GLOffscreenSurface>(*device, targetWidth, targetHeight);
  renderer->attach(target, 60, hdr);
  // Allocated once and enqueued again in each round, so neither allocation nor filling a picture
  // counts towards the frame time.
  PixelBuffer frame = PixelBuffer::allocate(format, frameWidth, frameHeight);
  for (auto _ : state) {
    // The order matters: the tick presents what was enqueued before it, and the finish keeps the
    // rendering inside the iteration that asked for it.
    renderer->enqueue(frame);
    target->tick();
    target->finish();
  }
  // Each iteration must have presented exactly one frame. With 500 iterations and 499 presented
  // frames, one round timed no drawing, so the result becomes an error instead of a figure that
  // looks too fast.
  if (target->presentedFrames() != static_cast<int>(state.iterations())) state.SkipWithError("frames were not drawn");
}

void BM_NV12_1080p_SDR(benchmark::State& state) { drawFrame(state, PixelFormat::NV12, 1920, 1080, 1920, 1080, false); }
// Halves each side, so four source pixels fall on each target pixel.
void BM_NV12_4K_to_1080p_AreaAverage(benchmark::State& state) {
  drawFrame(state, PixelFormat::NV12, 3840, 2160, 1920, 1080, false);
}
// Doubles each side, so one source pixel covers four target pixels.
void BM_NV12_720p_to_1440p_CatmullRom(benchmark::State& state) {
  drawFrame(state, PixelFormat::NV12, 1280, 720, 2560, 1440, false);
}
void BM_P010_1080p_EDR(benchmark::State& state) { drawFrame(state, PixelFormat::P010, 1920, 1080, 1920, 1080, true); }
void BM_BGRA_1080p_SDR(benchmark::State& state) { drawFrame(state, PixelFormat::BGRA, 1920, 1080, 1920, 1080, false); }

// Wall time is used because llvmpipe rasterises on worker threads, whose work the calling thread's
// CPU time would miss.
BENCHMARK(BM_NV12_1080p_SDR)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_NV12_4K_to_1080p_AreaAverage)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_NV12_720p_to_1440p_CatmullRom)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_P010_1080p_EDR)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_BGRA_1080p_SDR)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
