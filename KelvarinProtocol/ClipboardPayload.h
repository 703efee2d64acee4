#pragma once

#include <cstdint>
#include <optional>

#include "KelvarinProtocol/JsonCodec.h"
#include "KelvarinProtocol/PeerRole.h"

namespace kelvarin {

KELVARIN_STRING_ENUM(ClipboardKind, text, pngImage, rtf);

// One side's clipboard content. `text` is the plain text (for rtf its plain version, or empty);
// `binaryData` the PNG file or RTF document; `sha256Hex` the lower-case SHA-256 of the content
// (the UTF-8 of `text` for text, `binaryData` otherwise).
struct ClipboardPayload {
  using Kind = ClipboardKind;

  std::optional<ClipboardKind> kind{};
  Text text{};
  std::optional<Bytes> binaryData{};
  Text sha256Hex{};
  PeerRole sourceRole{};
  std::uint64_t timestampMicros{};

  // What receivers act on: an absent kind means text.
  ClipboardKind resolvedKind() const { return kind.value_or(ClipboardKind::text); }

  bool operator==(const ClipboardPayload&) const = default;
  KELVARIN_JSON_FIELDS(ClipboardPayload, kind, text, binaryData, sha256Hex, sourceRole, timestampMicros)
};

}  // namespace kelvarin
