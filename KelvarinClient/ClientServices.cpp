/*
 * Derives the label and the completed fraction of one file transfer.
 */
#include "KelvarinClient/ClientServices.h"

#include <algorithm>

namespace kelvarin {

std::string FileTransferManagerService::TransferItem::displayName() const {
  if (relativePath && !relativePath->empty()) return *relativePath + "/" + fileName;
  return fileName;
}

double FileTransferManagerService::TransferItem::progress() const {
  // An empty file has no ratio, so its status decides: 1.0 once completed.
  if (totalBytes == 0) return status == Status::completed ? 1.0 : 0.0;
  return std::min(1.0, static_cast<double>(transferredBytes) / static_cast<double>(totalBytes));
}

}  // namespace kelvarin
