#pragma once

#include <cstdint>

#include "KelvarinProtocol/JsonCodec.h"

namespace kelvarin {

// One piece of a file at `offset`; `isLast` ends the file.
struct FileTransferChunk {
  Text transferID{};
  std::uint64_t offset{};
  Bytes data{};
  bool isLast{};

  bool operator==(const FileTransferChunk&) const = default;
  KELVARIN_JSON_FIELDS(FileTransferChunk, transferID, offset, data, isLast)
};

}  // namespace kelvarin
