// One frame of the host's control window (380 × 600 points at one pixel per point) on the offscreen GL
// renderer (Mesa llvmpipe where there is no GPU): two controllers, four transfers and the extra switches
// open, laid out, drawn and finished. The counter "frameShare" is the frame's time as a share of a 60 Hz
// frame (16.7 ms).
#include <benchmark/benchmark.h>

#include "KelvarinHost/HostPopoverView.h"
#include "UIFrameBenchSupport.h"

namespace kelvarin {
namespace {

constexpr int kWidth = 380;
constexpr int kHeight = 600;

std::shared_ptr<HostUIState> busyState() {
  auto state = std::make_shared<HostUIState>();
  state->write(&HostUIFields::isListening, true);
  state->write(&HostUIFields::deviceID, std::optional<std::string>("482915736"));
  state->write(&HostUIFields::accessCode, "730418");
  state->write(&HostUIFields::hasScreenRecording, true);
  std::vector<ViewerSummary> viewers(2);
  for (std::size_t i = 0; i < viewers.size(); ++i) {
    viewers[i].id = "viewer-" + std::to_string(i);
    viewers[i].name = "viewer " + std::to_string(i) + " 的 iPhone";
    viewers[i].accessMode = i == 0 ? AccessMode::fullControl : AccessMode::viewOnly;
  }
  state->write(&HostUIFields::viewers, viewers);
  state->write(&HostUIFields::statsSummary, "5120×2880 · 18.2 Mbps · rtt 42 ms");
  state->write(&HostUIFields::transfers, sampleTransfers());
  state->onOpenController = [] {};
  return state;
}

void BM_ControlWindowFrame(benchmark::State& bench) {
  HostPopoverView view(busyState(), nullptr, nullptr);
  const ui::UIContext::Content content = [&](ui::Frame&) { return view.body(); };
  runUIFrames(bench, kWidth, kHeight, content, [&](ui::UIContext& context, ManualClock& clock) {
    // The extra switches open, their animation done.
    context.frame(kWidth, kHeight, 1, content);
    context.scriptClick(context.hitMap().control("更多选项")->rect);
    context.runScript(kWidth, kHeight, 1, content);
    clock.advance(1'000'000);
  });
}
BENCHMARK(BM_ControlWindowFrame)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace kelvarin
