/*
 * Reports the focused text field and its caret to the streaming side. current() fetches the
 * focused element, lets isTextInput() judge its role, picks a rectangle for the caret and has
 * caretOnDisplay() scale it to the display. A field whose caret is unknown or off the display is
 * still reported as active, just without a caret.
 */
#include "KelvarinHostKit/TextFocusWatcher.h"

#include <algorithm>

namespace kelvarin {

const std::set<std::string>& TextFocusWatcher::textRoles() {
  static const std::set<std::string> roles = {"entry", "text", "password text", "document text"};
  return roles;
}

const std::set<std::string>& TextFocusWatcher::excludedRoles() {
  static const std::set<std::string> roles = {"push button", "toggle button", "check box", "slider", "radio button"};
  return roles;
}

TextFocusWatcher::TextFocusWatcher(platform::TextFocusSource& source) : source_(source) {}

bool TextFocusWatcher::isTextInput(const std::string& role, bool editable) {
  if (textRoles().count(role)) return true;
  if (role == comboBoxRole) return editable;
  return editable && !excludedRoles().count(role);
}

std::optional<NormalizedRect> TextFocusWatcher::caretOnDisplay(const Rect& caret, const Rect& display) {
  // Written as a negated comparison so that NaN is turned away along with zero and negative sizes.
  if (!(display.width > 0) || !(display.height > 0)) return std::nullopt;
  const Rect grown{caret.x - caretGrowth, caret.y - caretGrowth, caret.width + 2 * caretGrowth,
                   caret.height + 2 * caretGrowth};
  const double left = std::max(grown.x, display.x);
  const double top = std::max(grown.y, display.y);
  const double right = std::min(grown.maxX(), display.maxX());
  const double bottom = std::min(grown.maxY(), display.maxY());
  // Rectangles that only touch do not intersect.
  if (!(right > left) || !(bottom > top)) return std::nullopt;
  // On a 1000x500 display at the origin, a 1x20 caret at (100, 50) grows to 5x24 at (98, 48) and
  // gives 0.098, 0.096, 0.005, 0.048.
  return NormalizedRect{(left - display.x) / display.width, (top - display.y) / display.height,
                        (right - left) / display.width, (bottom - top) / display.height};
}

TextFocusPayload TextFocusWatcher::current(const Rect& displayBounds) {
  const auto element = source_.focusedElement();
  if (!element || !isTextInput(element->role, element->isEditable)) return {.active = false};
  std::optional<Rect> rect;
  // A caret without height is taken as unknown, and the element's frame is used instead.
  if (element->caretBounds && element->caretBounds->height > 0) {
    rect = element->caretBounds;
  } else if (element->frame) {
    rect = Rect{element->frame->x, element->frame->y, std::min(element->frame->width, maxFrameWidth),
                std::min(element->frame->height, maxFrameHeight)};
  }
  TextFocusPayload payload{.active = true};
  if (rect) payload.caret = caretOnDisplay(*rect, displayBounds);
  if (element->role == secureRole) payload.isSecure = true;
  return payload;
}

}  // namespace kelvarin
