#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "KelvarinCore/MacBrand.h"
#include "KelvarinCore/UIView.h"

// Helpers the host's window contents share.
namespace kelvarin::hostui {

// `content` padded by `insets` on a rounded fill, outlined with a 1-point `outline` when given.
ui::View card(ui::View content, BrandColor fillColor, float radius, ui::Insets insets,
              std::optional<BrandColor> outline = std::nullopt);

// `content`; pressing Return while its window has the keyboard runs `action` after the frame.
ui::View defaultAction(ui::View content, std::function<void()> action);

// `content` turned about its centre, easing to `radians` over 0.15 s under `key`.
ui::View easedRotation(ui::View content, std::string key, float radians);

// `content`; while `pending` answers true the window draws again after `interval`, so a state that
// changes with time alone (a copy confirmation running out) is shown.
ui::View redrawWhile(ui::View content, std::function<bool()> pending, std::chrono::microseconds interval);

}  // namespace kelvarin::hostui
