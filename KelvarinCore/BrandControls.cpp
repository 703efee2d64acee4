/*
 * Builds the brand mark, two button looks and a toggle as views. The factory functions at the end
 * fill in the button options and hand `button` a closure that asks a style for the body in the
 * current button state, plus the action to run. The custom shapes are drawn through `canvas`
 * closures, which scale logical sizes to pixels with `frame.px`. The controls keep no state of
 * their own: the on/off value comes from the caller, and the toggle's easing is looked up by key.
 */
#include "KelvarinCore/BrandControls.h"

#include <imgui.h>

#include <cmath>
#include <vector>

#include "KelvarinCore/KLinkGeometry.h"
#include "KelvarinCore/UIFrame.h"

namespace kelvarin::ui {

namespace {

constexpr float kLimeCornerRadius = 10;
constexpr float kLimeSidePadding = 14;
constexpr float kQuietCornerRadius = 9;
constexpr float kQuietSidePadding = 10;
constexpr float kQuietMinimumHeight = 28;
constexpr float kQuietOutlineWidth = 1.5f;
constexpr float kToggleLabelGap = 12;
constexpr float kKnobInset = 3;

// Linear per channel, alpha included, and `t` is not clamped: from 0.2 to 0.6 at 0.25 gives 0.3.
BrandColor mix(BrandColor from, BrandColor to, float t) {
  return {from.red + (to.red - from.red) * t, from.green + (to.green - from.green) * t,
          from.blue + (to.blue - from.blue) * t, from.alpha + (to.alpha - from.alpha) * t};
}

// The capsule and its knob, `on` easing between 0 (off) and 1 (on) under `key`.
View toggleGraphic(bool isOn, std::string key) {
  using Style = MacBrandToggleStyle;
  return canvas({Style::trackWidth, Style::trackHeight},
                [isOn, key = std::move(key)](Frame& frame, ImDrawList& list, const Rect& pixels) {
                  // This one eased value drives the track colour, knob position and knob colour,
                  // so they stay in step.
                  const auto t = static_cast<float>(frame.animate(key, isOn ? 1 : 0, Animation::switchEaseOut()));
                  const float radius = pixels.height / 2;
                  list.AddRectFilled(ImVec2(pixels.x, pixels.y), ImVec2(pixels.maxX(), pixels.maxY()),
                                     packedColor(mix(Style::offTrack, MacBrand::lime, t)), radius);
                  const float knobRadius = frame.px(Style::knobSize) / 2;
                  // The knob's centre travels between two points that leave the same inset at
                  // either end. For a track 40 px wide, a 20 px knob and a 3 px inset it runs from
                  // 13 to 27, passing 20 halfway.
                  const float leftCentre = pixels.x + frame.px(kKnobInset) + knobRadius;
                  const float rightCentre = pixels.maxX() - frame.px(kKnobInset) - knobRadius;
                  list.AddCircleFilled(ImVec2(leftCentre + (rightCentre - leftCentre) * t, pixels.midY()), knobRadius,
                                       packedColor(mix(MacBrand::soft, MacBrand::ink, t)), 32);
                });
}

}  // namespace

// The factor is the stroke in units of the mark's box, so small marks get relatively heavier
// lines: 10 below size 24, 9 from 24 up to but not including 40, and 8 from there.
float KLinkMarkView::strokeWidth(float size) {
  const float factor = size < 24 ? 10.0f : size < 40 ? 9.0f : 8.0f;
  return size / static_cast<float>(KLinkGeometry::kBoxSize) * factor;
}

// The closure captures plain copies of the width and colours instead of `this`, so drawing does
// not depend on this object still existing.
View KLinkMarkView::body() const {
  const float width = strokeWidth(size);
  const BrandColor topColor = top;
  const BrandColor bottomColor = bottom;
  View hooks = canvas({size, size}, [width, topColor, bottomColor](Frame& frame, ImDrawList& list, const Rect& pixels) {
    const float lineWidth = frame.px(width);
    const auto strokePath = [&](const MarkPath& path, BrandColor color) {
      const auto fitted = KLinkGeometry::fitted(path, pixels.x, pixels.y, pixels.width, pixels.height);
      std::vector<ImVec2> points;
      points.reserve(fitted.size());
      for (const auto& element : fitted) {
        const ImVec2 point(static_cast<float>(element.x), static_cast<float>(element.y));
        // The arcs start with a zero-length segment, which a thick polyline would draw as a spike.
        if (!points.empty() && std::abs(points.back().x - point.x) < 0.01f && std::abs(points.back().y - point.y) < 0.01f) continue;
        // Each point is compared with the last one kept, not with its direct predecessor in the
        // path.
        points.push_back(point);
      }
      const unsigned packed = packedColor(color);
      // Flags of 0 leave the line open with flat ends, hence the filled circles of half the line
      // width at both ends.
      list.AddPolyline(points.data(), static_cast<int>(points.size()), packed, 0, lineWidth);
      // Round caps.
      list.AddCircleFilled(points.front(), lineWidth / 2, packed, 16);
      list.AddCircleFilled(points.back(), lineWidth / 2, packed, 16);
    };
    strokePath(KLinkGeometry::top(), topColor);
    // Drawn second, so it covers the top hook wherever the two overlap.
    strokePath(KLinkGeometry::bottom(), bottomColor);
  });
  return frame(hooks, {.width = size, .height = size});
}

View MacLimeButtonStyle::makeBody(const std::string& label, const ButtonState& state) const {
  View content = frame(padding(text(label, MacBrand::system(13, kSemiboldWeight), state.enabled ? MacBrand::ink : MacBrand::muted),
                               Insets::horizontal(kLimeSidePadding)),
                       {.minHeight = height});
  // The fill goes on after padding and minimum height, so it covers the whole button and not just
  // the text.
  View body = background(content, fill(Shape::rounded(kLimeCornerRadius), state.enabled ? MacBrand::lime : MacBrand::raised));
  return state.pressed ? opacity(body, pressedOpacity) : body;
}

// `tint` decides the whole look: with one, semibold text and an outline in that colour and no
// fill; without one, regular soft text on a raised fill.
View MacQuietButtonStyle::makeBody(const std::string& label, const ButtonState& state) const {
  const FontRequest font = MacBrand::system(12, tint ? kSemiboldWeight : kRegularWeight);
  View content = frame(padding(text(label, font, tint.value_or(MacBrand::soft)), Insets::horizontal(kQuietSidePadding)),
                       {.minHeight = kQuietMinimumHeight});
  View body = tint ? overlay(content, stroke(Shape::rounded(kQuietCornerRadius), *tint, kQuietOutlineWidth))
                   : background(content, fill(Shape::rounded(kQuietCornerRadius), MacBrand::raised));
  return state.pressed ? opacity(body, pressedOpacity) : body;
}

View MacBrandToggleStyle::makeBody(const std::string& label, bool isOn, const std::string& tweenKey,
                                   bool labelHidden) const {
  View graphic = toggleGraphic(isOn, tweenKey);
  // Without the label there is no spacer to push the capsule to the right, so trailing alignment
  // does it.
  if (labelHidden) return frame(graphic, {.minHeight = minimumRowHeight, .alignment = Alignment::trailing()});
  return frame(hstack(VerticalAlignment::center, 0,
                      {text(label, MacBrand::system(13), MacBrand::paper), spacer(kToggleLabelGap), graphic}),
               {.minHeight = minimumRowHeight});
}

View limeButton(ButtonOptions options, const std::string& label, float height, std::function<void()> action) {
  // An explicit label in the options wins; the visible text only fills an empty one.
  if (options.label.empty()) options.label = label;
  const MacLimeButtonStyle style{height};
  // Style and label are captured by value, since the closure outlives this call's locals.
  return button(std::move(options), [style, label](const ButtonState& state) { return style.makeBody(label, state); },
                std::move(action));
}

View quietButton(ButtonOptions options, const std::string& label, std::optional<BrandColor> tint,
                 std::function<void()> action) {
  if (options.label.empty()) options.label = label;
  const MacQuietButtonStyle style{tint};
  return button(std::move(options), [style, label](const ButtonState& state) { return style.makeBody(label, state); },
                std::move(action));
}

View brandToggle(ButtonOptions options, const std::string& label, bool isOn, std::function<void(bool)> set,
                 BrandToggleOptions toggleOptions) {
  if (options.label.empty()) options.label = label;
  options.kind = HitMap::Kind::toggle;
  // Must be built before `options` is moved from below. The key has to stay the same from one
  // frame to the next for the easing to continue, and toggles sharing an id would share one
  // animation.
  const std::string key = "toggle." + options.id;
  View row = button(std::move(options),
                    [label, isOn, key, hidden = toggleOptions.labelHidden](const ButtonState&) {
                      return MacBrandToggleStyle{}.makeBody(label, isOn, key, hidden);
                    },
                    [isOn, set = std::move(set)] {
                      // Passes the opposite of the value this view was built with. Nothing flips
                      // here, so the caller has to store the new value and build the toggle again
                      // with it; an empty `set` makes a press do nothing.
                      if (set) set(!isOn);
                    });
  // Set on the outside of the button, so the fixed width bounds the whole row.
  if (toggleOptions.labelHidden) return frame(row, {.width = toggleOptions.hiddenWidth});
  return row;
}

}  // namespace kelvarin::ui
