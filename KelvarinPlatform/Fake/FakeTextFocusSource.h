/*
 * Answers focus queries with whatever the test last stored in `focused`, and with nothing until
 * then.
 */
#pragma once

#include <optional>

#include "KelvarinPlatform/TextFocusSource.h"

namespace kelvarin::platform {

class FakeTextFocusSource final : public TextFocusSource {
 public:
  std::optional<FocusedElement> focusedElement() override { return focused; }
  std::optional<FocusedElement> focused;
};

}  // namespace kelvarin::platform
