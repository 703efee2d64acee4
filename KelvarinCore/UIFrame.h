#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string_view>
#include <tuple>
#include <vector>

#include "KelvarinCore/MacBrand.h"
#include "KelvarinCore/UIFontLibrary.h"
#include "KelvarinCore/UIGeometry.h"
#include "KelvarinCore/UIHitMap.h"
#include "KelvarinCore/UITween.h"

struct ImDrawList;

namespace kelvarin::ui {

class Node;

// What a view sees of the frame being drawn: the scale from points to pixels, fonts, tweens, the hit map,
// and the ways to ask for another frame. Views lay out in points; only drawing turns them into pixels.
// Also used without drawing, to measure a view. Main thread.
class Frame {
 public:
  Frame(UIFontLibrary& fonts, Tweens& tweens, HitMap& hitMap, const Clock& clock, double scale, bool drawing);

  double scale() const { return scale_; }
  bool isDrawing() const { return drawing_; }
  std::uint64_t nowMicros() const { return clock_.nowMicros(); }

  // A font for text in `request`, noting the glyphs of `text`.
  UIFontLibrary::Resolved font(const FontRequest& request, std::string_view text);
  // Height of one line of `request`, in points: the face's ascent plus descent.
  float lineHeight(const FontRequest& request);
  // Width of `text` on one line, in points, with `tracking` points after every character but the last.
  float textWidth(const FontRequest& request, std::string_view text, float tracking = 0);

  // The value under `key` heading for `target` (see Tweens); a running one draws the next frame too.
  double animate(std::string_view key, double target, Animation animation);

  // Runs `action` once this frame is finished (controls act after drawing, so a frame draws one state).
  void defer(std::function<void()> action) { deferred_.push_back(std::move(action)); }
  // Asks for another frame as soon as this one is shown, or after `delay`.
  void requestFrame() { wantsFrame_ = true; }
  void requestFrameAfter(std::chrono::microseconds delay);

  HitMap& hitMap() { return hitMap_; }
  // The draw list of the ImGui window being drawn (drawing frames only).
  ImDrawList& drawList();
  // Points to pixels, rounded only where a shape is drawn.
  float px(float points) const { return points * static_cast<float>(scale_); }

  // The size `node` takes for `proposal`, remembered for the rest of the frame.
  Size measure(Node& node, Proposal proposal);
  // Draws `node` in `rect` (points).
  void place(Node& node, const Rect& rect);

  // What the frame left to do; read by the frame loop.
  std::vector<std::function<void()>> takeDeferred() { return std::move(deferred_); }
  bool wantsFrame() const { return wantsFrame_; }
  std::optional<std::chrono::microseconds> frameAfter() const { return frameAfter_; }

 private:
  UIFontLibrary& fonts_;
  Tweens& tweens_;
  HitMap& hitMap_;
  const Clock& clock_;
  double scale_;
  bool drawing_;
  std::vector<std::function<void()>> deferred_;
  bool wantsFrame_ = false;
  std::optional<std::chrono::microseconds> frameAfter_;
  std::map<std::tuple<std::uint64_t, float, float>, Size> measured_;  // by the element's identity
};

}  // namespace kelvarin::ui
