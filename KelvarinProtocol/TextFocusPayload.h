#pragma once

#include <optional>

#include "KelvarinProtocol/JsonCodec.h"
#include "KelvarinProtocol/NormalizedRect.h"

namespace kelvarin {

// Whether an editable text element has the keyboard focus on the host, and where its caret is.
struct TextFocusPayload {
  bool active{};
  std::optional<NormalizedRect> caret{};
  std::optional<bool> isSecure{};

  bool operator==(const TextFocusPayload&) const = default;
  KELVARIN_JSON_FIELDS(TextFocusPayload, active, caret, isSecure)
};

}  // namespace kelvarin
