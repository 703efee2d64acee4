#pragma once

#include <benchmark/benchmark.h>
#include <time.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "KelvarinCore/TransferItem.h"
#include "KelvarinCore/UIContext.h"
#include "KelvarinCore/UIFontLibrary.h"
#include "KelvarinPlatform/Fake/ManualClock.h"
#include "KelvarinPlatform/Linux/FontconfigFontManager.h"
#include "KelvarinPlatform/Linux/UIGLRenderer.h"

namespace kelvarin {

// Four transfers of 10 MB, a quarter further along each, the last one done: what both windows' benches show.
inline std::vector<TransferItem> sampleTransfers() {
  std::vector<TransferItem> transfers;
  for (int i = 0; i < 4; ++i) {
    TransferItem item;
    item.id = std::to_string(i);
    item.fileName = "file-" + std::to_string(i) + ".bin";
    item.totalBytes = 10'000'000;
    item.transferredBytes = 2'500'000 * static_cast<std::uint64_t>(i);
    item.status = i == 3 ? TransferStatus::completed : TransferStatus::transferring;
    transfers.push_back(item);
  }
  return transfers;
}

inline double processCPUSeconds() {
  timespec now{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// Frames of one interface window on the offscreen GL renderer (Mesa llvmpipe where there is no GPU), at one
// pixel per point. `prepare` gets the window's context and clock once, before the warm-up frame (to open
// panels by scripted input); then each iteration moves the clock 16.7 ms on and lays out, draws and
// finishes one frame. The counter "frameShare" is a frame's time as a share of a 60 Hz frame; "cpuMsPerFrame"
// the processor time of all the process's threads per frame.
inline void runUIFrames(benchmark::State& bench, int width, int height, const ui::UIContext::Content& content,
                        const std::function<void(ui::UIContext&, ManualClock&)>& prepare = {}) {
  constexpr double kFrameAt60Hz = 1.0 / 60;
  std::string error;
  auto renderer = platform::UIOffscreenRenderer::create(error);
  if (!renderer) {
    bench.SkipWithError(error.c_str());
    return;
  }
  platform::FontconfigFontManager fonts;
  UIFontLibrary library(fonts);
  ManualClock clock;
  ui::UIContext context(library, clock);
  context.setOnDestroy([] { platform::UIGLRenderer::releaseCurrentContext(); });
  if (prepare) prepare(context, clock);
  // Warm: fonts baked, textures uploaded.
  context.frame(width, height, 1, content);
  renderer->draw(width, height, {0, 0, 0, 1}, library.generation());
  const double cpuBefore = processCPUSeconds();
  for (auto _ : bench) {
    clock.advance(16'667);
    context.frame(width, height, 1, content);
    renderer->draw(width, height, {0, 0, 0, 1}, library.generation());
  }
  const double cpuSeconds = processCPUSeconds() - cpuBefore;
  bench.counters["cpuMsPerFrame"] =
      cpuSeconds * 1000 / static_cast<double>(std::max<std::int64_t>(bench.iterations(), 1));
  bench.counters["frameShare"] = benchmark::Counter(static_cast<double>(bench.iterations()) * kFrameAt60Hz,
                                                    benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

}  // namespace kelvarin
