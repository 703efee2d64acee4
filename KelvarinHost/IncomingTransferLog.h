#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "KelvarinCore/TransferItem.h"

namespace kelvarin {

// The log lines a host without windows shows for each file it receives: one when the file starts to
// arrive (its name, size and the folder it goes to) and one when it ends (where it was saved, or why
// not). Fed the whole transfer list each time it changes; used from one queue at a time.
class IncomingTransferLog {
 public:
  struct Line {
    std::string transferID;
    bool ended = false;  // the file's last line, not its first
    std::string text;

    bool operator==(const Line&) const = default;
  };

  // The lines for what changed since the last list. `downloadFolder` is where received files go. The
  // names are written as the peer sent them, escaped (the file's last line says the name it was saved as).
  std::vector<Line> update(const std::vector<TransferItem>& items, const std::filesystem::path& downloadFolder);

 private:
  std::map<std::string, TransferStatus> seen_;
};

}  // namespace kelvarin
