#pragma once

#include <optional>

#include "KelvarinProtocol/JsonCodec.h"

namespace kelvarin {

// The receiver's outcome after the last piece: its digest and saved path on success, the error on failure.
struct FileTransferComplete {
  Text transferID{};
  bool success{};
  std::optional<Text> sha256Hex{};
  std::optional<Text> savedPath{};
  std::optional<Text> error{};

  bool operator==(const FileTransferComplete&) const = default;
  KELVARIN_JSON_FIELDS(FileTransferComplete, transferID, success, sha256Hex, savedPath, error)
};

}  // namespace kelvarin
