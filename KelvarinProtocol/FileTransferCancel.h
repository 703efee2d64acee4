#pragma once

#include "KelvarinProtocol/JsonCodec.h"

namespace kelvarin {

// Stops a transfer, from either side.
struct FileTransferCancel {
  Text transferID{};
  Text reason{};

  bool operator==(const FileTransferCancel&) const = default;
  KELVARIN_JSON_FIELDS(FileTransferCancel, transferID, reason)
};

}  // namespace kelvarin
