#include "KelvarinHost/IncomingTransferLog.h"

namespace kelvarin {

namespace {

std::string bytes(std::uint64_t count) { return std::to_string(count) + (count == 1 ? " byte" : " bytes"); }

bool finished(TransferStatus status) {
  return status == TransferStatus::completed || status == TransferStatus::failed || status == TransferStatus::cancelled;
}

}  // namespace

std::vector<std::string> IncomingTransferLog::update(const std::vector<TransferItem>& items,
                                                     const std::filesystem::path& downloadFolder) {
  std::vector<std::string> lines;
  std::map<std::string, TransferStatus> now;
  // The list is newest first: report in the order the transfers came.
  for (auto item = items.rbegin(); item != items.rend(); ++item) {
    if (item->direction != TransferDirection::download) continue;
    now[item->id] = item->status;
    const auto before = seen_.find(item->id);
    const bool seenBefore = before != seen_.end();
    const bool wasFinished = seenBefore && finished(before->second);
    const std::string name = "'" + item->displayName() + "'";
    if (!item->isFinished()) {
      if (seenBefore && !wasFinished) continue;  // still on its way
      std::filesystem::path folder = downloadFolder;
      if (item->relativePath && !item->relativePath->empty()) folder /= *item->relativePath;
      std::string line = "receiving " + name + " (" + bytes(item->totalBytes);
      if (item->resumedFromOffset > 0) line += ", resuming at " + bytes(item->resumedFromOffset);
      lines.push_back(line + ") into " + folder.string());
      continue;
    }
    if (wasFinished) continue;
    switch (item->status) {
      case TransferStatus::completed:
        lines.push_back("received " + name + " (" + bytes(item->totalBytes) + "), saved as " +
                        item->savedPath.value_or("?"));
        break;
      case TransferStatus::failed:
        lines.push_back("receiving " + name + " failed: " + item->errorMessage.value_or("unknown error"));
        break;
      default: lines.push_back("receiving " + name + " cancelled"); break;
    }
  }
  seen_ = std::move(now);
  return lines;
}

}  // namespace kelvarin
