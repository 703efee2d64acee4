#pragma once

#include <cstdint>
#include <optional>

#include "KelvarinProtocol/JsonCodec.h"

namespace kelvarin {

// Accepts an offer from `resumeOffset` on (0 for a fresh start), or refuses it with a reason.
struct FileTransferAccept {
  Text transferID{};
  bool accepted{};
  std::uint64_t resumeOffset{};
  std::optional<Text> reason{};

  bool operator==(const FileTransferAccept&) const = default;
  KELVARIN_JSON_FIELDS(FileTransferAccept, transferID, accepted, resumeOffset, reason)
};

}  // namespace kelvarin
