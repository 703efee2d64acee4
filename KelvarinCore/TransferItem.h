#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>

#include "KelvarinProtocol/JsonCodec.h"

namespace kelvarin {

KELVARIN_STRING_ENUM(TransferDirection, upload, download);
KELVARIN_STRING_ENUM(TransferStatus, pending, transferring, completed, failed, cancelled);

// One row of the file-transfer list, shown by the host's popover and the client's HUD.
struct TransferItem {
  using Direction = TransferDirection;
  using Status = TransferStatus;

  std::string id;
  std::string fileName;
  std::optional<std::string> relativePath;
  std::uint64_t totalBytes = 0;
  std::uint64_t transferredBytes = 0;
  Direction direction = Direction::upload;
  Status status = Status::pending;
  std::uint64_t resumedFromOffset = 0;
  std::optional<std::string> savedPath;
  std::optional<std::string> errorMessage;
  // A received file's name as the peer offered it, when cleaning it for the disk changed it (`fileName`).
  std::optional<std::string> offeredName;

  bool operator==(const TransferItem&) const = default;

  // 0…1; an empty file counts as done only once it completed.
  double progress() const {
    if (totalBytes > 0) {
      return std::min(static_cast<double>(transferredBytes) / static_cast<double>(totalBytes), 1.0);
    }
    return status == Status::completed ? 1.0 : 0.0;
  }

  std::string displayName() const {
    if (relativePath && !relativePath->empty()) return *relativePath + "/" + fileName;
    return fileName;
  }

  // The name to show: the one the receiver saved the file under once it says so (a taken name gets the next
  // free one, "a (1).txt"), else the name it was offered under.
  std::string shownName() const {
    if (!savedPath || savedPath->empty() || savedPath->back() == '/') return displayName();
    const std::string saved = savedPath->substr(savedPath->rfind('/') + 1);
    if (relativePath && !relativePath->empty()) return *relativePath + "/" + saved;
    return saved;
  }

  bool isFinished() const {
    return status == Status::completed || status == Status::failed || status == Status::cancelled;
  }
};

}  // namespace kelvarin
