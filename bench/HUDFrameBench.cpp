// One HUD frame over a 1280 × 800 picture on the offscreen GL renderer (Mesa llvmpipe where there is no
// GPU): the top bar, the diagnostics panel and a four-row transfer drawer laid out, drawn and finished.
// The counter "frameShare" is the frame's time as a share of a 60 Hz frame (16.7 ms); "cpuMsPerFrame" is the
// processor time of every thread of the process (the software rasteriser's workers included) per frame,
// which, unlike the wall time, hardly depends on what else the machine is running.
//
// BM_HUDFontBake bakes the atlas again with every font that HUD frame uses, as a session's first frames do
// and as any new glyph does later; "heapMB" is the process's heap in use after a bake, over what it held
// before the fonts were made, and "firstFrameMs" the first HUD frame of the process, which bakes them first.
#include <benchmark/benchmark.h>
#include <imgui.h>
#include <malloc.h>

#include <chrono>

#include "KelvarinClient/HUDOverlayView.h"
#include "KelvarinPlatform/Fake/ManualTaskScheduler.h"
#include "UIFrameBenchSupport.h"

namespace kelvarin {
namespace {

constexpr int kWidth = 1280;
constexpr int kHeight = 800;

void fillState(ClientHUDState& state) {
  state.phase = ClientSessionPhase::live();
  state.isEncrypted = true;
  state.activeCodec = VideoCodec::h265;
  state.fps = 60;
  state.rttMillis = 12;
  state.e2eMillis = 38;
  state.bitrateMbps = 18.4;
  state.targetFPS = 120;
  state.activeViewerCount = 2;
  PipelineDiagnosticsSnapshot d;
  for (int i = 0; i < 60; ++i) {
    d.e2eHistory.push_back(30 + (i * 7) % 13);
    d.bitrateHistoryMbps.push_back(15 + (i * 3) % 6);
  }
  d.e2eP50 = 36;
  state.diagnostics = d;
  state.showDiagnostics = true;
  state.showFileDrawer = true;
  state.transfers = sampleTransfers();
}

void runFrames(benchmark::State& bench, bool withHUD) {
  auto main = std::make_shared<DispatchQueue>("bench.main");
  ManualTaskScheduler scheduler;
  auto state = ClientHUDState::create(main, scheduler);
  fillState(*state);
  runUIFrames(bench, kWidth, kHeight, [&](ui::Frame& frame) {
    // A picture-sized backdrop stands in for the decoded frame under the HUD.
    ui::View backdrop = ui::fill(ui::Shape::rectangle(), BrandColor::hex(0x3060A0));
    if (!withHUD) return backdrop;
    return ui::zstack(ui::Alignment::center(), {backdrop, hud::hudOverlay(*state, frame)});
  });
}
void BM_HUDFrame(benchmark::State& bench) { runFrames(bench, true); }
// The same frame without the HUD: what the offscreen target itself costs (clear, one fill, finish).
void BM_EmptyFrame(benchmark::State& bench) { runFrames(bench, false); }

double heapMegabytes() {
  const struct mallinfo2 info = mallinfo2();
  return static_cast<double>(info.uordblks + info.hblkhd) / (1 << 20);
}

void BM_HUDFontBake(benchmark::State& bench) {
  const double heapBefore = heapMegabytes();
  auto main = std::make_shared<DispatchQueue>("bench.main");
  ManualTaskScheduler scheduler;
  auto state = ClientHUDState::create(main, scheduler);
  fillState(*state);
  platform::FontconfigFontManager fonts;
  UIFontLibrary library(fonts);
  ManualClock clock;
  ui::UIContext context(library, clock);
  const auto firstStart = std::chrono::steady_clock::now();
  context.frame(kWidth, kHeight, 1, [&](ui::Frame& frame) { return hud::hudOverlay(*state, frame); });
  const std::chrono::duration<double, std::milli> first = std::chrono::steady_clock::now() - firstStart;
  for (auto _ : bench) library.rebuild();
  bench.counters["firstFrameMs"] = first.count();
  bench.counters["fonts"] = library.stats().fonts;
  bench.counters["glyphs"] = library.stats().glyphs;
  bench.counters["heapMB"] = heapMegabytes() - heapBefore;
}

BENCHMARK(BM_HUDFrame)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_EmptyFrame)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_HUDFontBake)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace kelvarin
