#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "KelvarinProtocol/DisplayDescriptor.h"

namespace kelvarin {

// While the controller's pointer rests on an edge of the streamed display, picks the neighbouring
// display beyond that edge so the owner can stream it instead.
class MouseEdgePointCompensator {
 public:
  enum class Edge { left, right, top, bottom };

  static constexpr std::uint64_t dwellMicros = 180'000;
  static constexpr std::uint64_t cooldownMicros = 900'000;
  static constexpr double kNearEdge = 0.004;
  static constexpr double kFarEdge = 0.996;
  static constexpr double kOverlapPoints = 40;
  static constexpr double kCrossAxisWeight = 0.25;

  bool isEnabled = true;

  // The display to switch to, if any, for a pointer at (normX, normY) of the active display.
  std::optional<std::uint32_t> evaluate(double normX, double normY, std::uint32_t activeDisplayID,
                                        const std::vector<DisplayDescriptor>& displays, std::uint64_t nowMicros);

  std::optional<Edge> candidateEdge;
  std::uint64_t edgeEnteredAtMicros = 0;
  std::uint64_t lastSwitchAtMicros = 0;
};

}  // namespace kelvarin
