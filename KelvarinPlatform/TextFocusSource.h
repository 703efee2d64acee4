#pragma once

#include <optional>
#include <string>

#include "KelvarinPlatform/InputSink.h"

namespace kelvarin::platform {

// The element that has the keyboard focus, as the desktop's accessibility service describes it.
struct FocusedElement {
  // The accessibility role's name ("entry", "password text", "push button", …); empty when unknown.
  std::string role;
  // Its content can be changed by the user.
  bool isEditable = false;
  // Text elements: the bounds of the selected text, or of the character at the caret when nothing is
  // selected; global points.
  std::optional<InputRect> caretBounds;
  // The element's own bounds, global points.
  std::optional<InputRect> frame;

  bool operator==(const FocusedElement&) const = default;
};

class TextFocusSource {
 public:
  virtual ~TextFocusSource() = default;
  // Absent when nothing has the focus, or the accessibility service cannot be reached or does not
  // answer in time.
  virtual std::optional<FocusedElement> focusedElement() = 0;
};

}  // namespace kelvarin::platform
