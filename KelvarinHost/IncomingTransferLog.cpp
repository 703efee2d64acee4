/*
 * Turns successive snapshots of the transfer list into log lines by comparing each download's
 * status with the one remembered in seen_ under its id. A start line comes when an unfinished
 * transfer is new or was finished before, an end line when it has newly finished.
 */
#include "KelvarinHost/IncomingTransferLog.h"

#include "KelvarinCore/PeerText.h"

namespace kelvarin {

namespace {

std::string bytes(std::uint64_t count) { return std::to_string(count) + (count == 1 ? " byte" : " bytes"); }

bool finished(TransferStatus status) {
  return status == TransferStatus::completed || status == TransferStatus::failed || status == TransferStatus::cancelled;
}

}  // namespace

std::vector<IncomingTransferLog::Line> IncomingTransferLog::update(const std::vector<TransferItem>& items,
                                                                   const std::filesystem::path& downloadFolder) {
  std::vector<Line> lines;
  // Rebuilt from scratch at each call, so ids that left the list are forgotten and would count as
  // new if they came back.
  std::map<std::string, TransferStatus> now;
  // The list is newest first: report in the order the transfers came.
  for (auto item = items.rbegin(); item != items.rend(); ++item) {
    if (item->direction != TransferDirection::download) continue;
    // Recorded before the early exits below, so that transfers which produce no line now are still
    // known next time.
    now[item->id] = item->status;
    const auto before = seen_.find(item->id);
    const bool seenBefore = before != seen_.end();
    const bool wasFinished = seenBefore && finished(before->second);
    // The name as the peer sent it, escaped: what it is, whatever the disk keeps of it.
    std::string sent = item->offeredName.value_or(item->fileName);
    // A relative path "a/b" and the name "c.txt" are shown as 'a/b/c.txt'.
    if (item->relativePath && !item->relativePath->empty()) sent = *item->relativePath + "/" + sent;
    const std::string name = "'" + peerText(sent) + "'";
    const auto tell = [&](bool ended, std::string text) { lines.push_back({item->id, ended, std::move(text)}); };
    if (!item->isFinished()) {
      // A transfer that had finished and is running again passes this test and gets a second start
      // line.
      if (seenBefore && !wasFinished) continue;  // still on its way
      std::string folder = downloadFolder.string();
      if (item->relativePath && !item->relativePath->empty()) folder += "/" + peerText(*item->relativePath);
      std::string line = "receiving " + name + " (" + bytes(item->totalBytes);
      if (item->resumedFromOffset > 0) line += ", resuming at " + bytes(item->resumedFromOffset);
      tell(false, line + ") into " + folder);
      continue;
    }
    // A transfer first seen already finished gets its end line without a start line.
    if (wasFinished) continue;
    switch (item->status) {
      case TransferStatus::completed:
        tell(true, "received " + name + " (" + bytes(item->totalBytes) + "), saved as " +
                       peerText(item->savedPath.value_or("?")));
        break;
      case TransferStatus::failed:
        tell(true, "receiving " + name + " failed: " + peerText(item->errorMessage.value_or("unknown error")));
        break;
      default: tell(true, "receiving " + name + " cancelled"); break;
    }
  }
  seen_ = std::move(now);
  return lines;
}

}  // namespace kelvarin
