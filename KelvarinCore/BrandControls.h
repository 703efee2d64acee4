#pragma once

#include <functional>
#include <optional>
#include <string>

#include "KelvarinCore/MacBrand.h"
#include "KelvarinCore/UIView.h"

namespace kelvarin::ui {

// The brand mark drawn at `size` points square in two colours, the upper hook in `top`, the lower in
// `bottom`. Small marks are stroked relatively bolder so they stay legible.
struct KLinkMarkView {
  float size = 18;
  BrandColor top = MacBrand::lime;
  BrandColor bottom = MacBrand::paper;

  // Stroke width in points: size/64 × 10 below 24 points, × 9 below 40, × 8 from 40 up.
  static float strokeWidth(float size);
  View body() const;
};

// The primary button: semibold 13-point label, ink on lime (muted on raised while disabled), 14 points of
// side padding, at least `height` high, radius 10; drawn at 85 % opacity while pressed.
struct MacLimeButtonStyle {
  float height = 28;

  static constexpr float pressedOpacity = 0.85f;
  View makeBody(const std::string& label, const ButtonState& state) const;
};

// The secondary button: 12-point label, soft on raised without a tint; with a tint, tinted semibold text in
// a 1.5-point tinted outline on a clear fill. At least 28 high, radius 9; 70 % opacity while pressed.
struct MacQuietButtonStyle {
  std::optional<BrandColor> tint;

  static constexpr float pressedOpacity = 0.7f;
  View makeBody(const std::string& label, const ButtonState& state) const;
};

// The switch: its label in 13-point paper, a flexible gap of at least 12 points and the 36 × 22 capsule
// with its knob, the whole row at least 36 high and clickable. Knob and colours ease over 0.15 s.
struct MacBrandToggleStyle {
  static constexpr float minimumRowHeight = 36;
  static constexpr float trackWidth = 36;
  static constexpr float trackHeight = 22;
  static constexpr float knobSize = 16;
  static constexpr BrandColor offTrack = BrandColor::hex(0x3A3D36);

  // `tweenKey` names the knob's animation within its window.
  View makeBody(const std::string& label, bool isOn, const std::string& tweenKey, bool labelHidden = false) const;
};

// A button drawn by one of the two button styles; the hit map names it by `options.label` (the label
// text when that is empty).
View limeButton(ButtonOptions options, const std::string& label, float height, std::function<void()> action);
View quietButton(ButtonOptions options, const std::string& label, std::optional<BrandColor> tint,
                 std::function<void()> action);

// A brand switch showing `isOn`; a click anywhere on the row calls `set` with the other value. The shown
// value only follows when the caller's state changes. `labelHidden`: the graphic alone, `hiddenWidth` wide.
struct BrandToggleOptions {
  bool labelHidden = false;
  float hiddenWidth = 44;
};
View brandToggle(ButtonOptions options, const std::string& label, bool isOn, std::function<void(bool)> set,
                 BrandToggleOptions toggleOptions = {});

}  // namespace kelvarin::ui
