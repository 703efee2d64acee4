/*
 * Turns a stream of pointer positions into an occasional display switch. Each call names the edge
 * touched, waits until the same edge has been held for the dwell time, then scores the other
 * displays beyond it and returns the lowest score. The candidate edge and two timestamps carry
 * over between calls, so progress depends on being called repeatedly with the same clock.
 */
#include "KelvarinHostKit/MouseEdgePointCompensator.h"

#include <cmath>

namespace kelvarin {

std::optional<std::uint32_t> MouseEdgePointCompensator::evaluate(double normX, double normY,
                                                                 std::uint32_t activeDisplayID,
                                                                 const std::vector<DisplayDescriptor>& displays,
                                                                 std::uint64_t nowMicros) {
  if (!isEnabled || displays.size() < 2) return std::nullopt;
  // Returns before any edge is noted, so dwell starts only after the cooldown: two switches are at
  // least 900 + 180 = 1,080 ms apart.
  if (nowMicros - lastSwitchAtMicros < cooldownMicros) return std::nullopt;

  std::optional<Edge> edge;
  // In a corner the horizontal edge wins, since left and right are tested first.
  if (normX <= kNearEdge) {
    edge = Edge::left;
  } else if (normX >= kFarEdge) {
    edge = Edge::right;
  } else if (normY <= kNearEdge) {
    edge = Edge::top;
  } else if (normY >= kFarEdge) {
    edge = Edge::bottom;
  }
  if (!edge) {
    candidateEdge.reset();
    return std::nullopt;
  }
  // Moving straight to another edge restarts the dwell.
  if (edge != candidateEdge) {
    candidateEdge = edge;
    edgeEnteredAtMicros = nowMicros;
    return std::nullopt;
  }
  if (nowMicros - edgeEnteredAtMicros < dwellMicros) return std::nullopt;

  const DisplayDescriptor* active = nullptr;
  for (const auto& display : displays) {
    if (display.displayID == activeDisplayID) {
      active = &display;
      break;
    }
  }
  if (active == nullptr) return std::nullopt;
  const double aMinX = active->originX;
  const double aMinY = active->originY;
  const double aMaxX = aMinX + static_cast<double>(active->width);
  const double aMaxY = aMinY + static_cast<double>(active->height);
  const double px = aMinX + normX * static_cast<double>(active->width);
  const double py = aMinY + normY * static_cast<double>(active->height);

  std::optional<std::uint32_t> winner;
  double bestScore = 0;
  for (const auto& display : displays) {
    if (&display == active) continue;
    const double dMinX = display.originX;
    const double dMinY = display.originY;
    const double dMaxX = dMinX + static_cast<double>(display.width);
    const double dMaxY = dMinY + static_cast<double>(display.height);
    const double midX = (dMinX + dMaxX) / 2;
    const double midY = (dMinY + dMaxY) / 2;
    std::optional<double> score;
    // A display may intrude up to 40 points and still count as beyond the edge. The score is the
    // gap plus a quarter of the sideways offset: touching but 400 off centre scores 100, beating a
    // level one 120 away.
    switch (*edge) {
      case Edge::left:
        if (dMaxX <= aMinX + kOverlapPoints) score = std::abs(aMinX - dMaxX) + kCrossAxisWeight * std::abs(py - midY);
        break;
      case Edge::right:
        if (dMinX >= aMaxX - kOverlapPoints) score = std::abs(dMinX - aMaxX) + kCrossAxisWeight * std::abs(py - midY);
        break;
      case Edge::top:
        if (dMaxY <= aMinY + kOverlapPoints) score = std::abs(aMinY - dMaxY) + kCrossAxisWeight * std::abs(px - midX);
        break;
      case Edge::bottom:
        if (dMinY >= aMaxY - kOverlapPoints) score = std::abs(dMinY - aMaxY) + kCrossAxisWeight * std::abs(px - midX);
        break;
    }
    // On a tie the earlier display in the list stays.
    if (score && (!winner || *score < bestScore)) {
      winner = display.displayID;
      bestScore = *score;
    }
  }
  // The dwell is kept here, so a neighbour that appears later is picked at the next call.
  if (!winner) return std::nullopt;
  candidateEdge.reset();
  lastSwitchAtMicros = nowMicros;
  return winner;
}

}  // namespace kelvarin
