#pragma once

#include <cstdint>
#include <optional>

#include "KelvarinProtocol/JsonCodec.h"

namespace kelvarin {

// Announces one file. `relativePath` is the folder path inside a sent folder (absent for a lone
// file); `sha256Hex` the digest of the whole file; `chunkSize` the sender's largest chunk.
struct FileTransferOffer {
  Text transferID{};
  Text fileName{};
  std::optional<Text> relativePath{};
  std::uint64_t fileSize{};
  Text sha256Hex{};
  std::int64_t chunkSize{};

  bool operator==(const FileTransferOffer&) const = default;
  KELVARIN_JSON_FIELDS(FileTransferOffer, transferID, fileName, relativePath, fileSize, sha256Hex, chunkSize)
};

}  // namespace kelvarin
