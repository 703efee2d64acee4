#pragma once

#include <optional>
#include <set>
#include <string>

#include "KelvarinPlatform/InputSink.h"
#include "KelvarinPlatform/TextFocusSource.h"
#include "KelvarinProtocol/TextFocusPayload.h"

namespace kelvarin {

// Whether the host's user is typing into a text field, where its caret is on the streamed display, and
// whether the field takes a password. Holds no state: every call asks the accessibility service afresh.
class TextFocusWatcher {
 public:
  using Rect = platform::InputRect;

  // Roles that always count as text input.
  static const std::set<std::string>& textRoles();
  // Roles that never do, even when their content can be changed.
  static const std::set<std::string>& excludedRoles();
  // The role of fields that take a password.
  static constexpr const char* secureRole = "password text";
  // A combo box takes text only when it is editable; otherwise it is a pop-up button.
  static constexpr const char* comboBoxRole = "combo box";
  // The caret grows this much on every side before it is matched against the display.
  static constexpr double caretGrowth = 2;
  // An element's own bounds stand for the caret, held to this size.
  static constexpr double maxFrameWidth = 400;
  static constexpr double maxFrameHeight = 40;

  explicit TextFocusWatcher(platform::TextFocusSource& source);

  TextFocusPayload current(const Rect& displayBounds);

  // Whether an element of this role and editability takes text.
  static bool isTextInput(const std::string& role, bool editable);
  // The caret rectangle as a fraction of the display, when it touches the display.
  static std::optional<NormalizedRect> caretOnDisplay(const Rect& caret, const Rect& display);

 private:
  platform::TextFocusSource& source_;
};

}  // namespace kelvarin
