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
  // The lines for what changed since the last list. `downloadFolder` is where received files go.
  std::vector<std::string> update(const std::vector<TransferItem>& items, const std::filesystem::path& downloadFolder);

 private:
  std::map<std::string, TransferStatus> seen_;
};

}  // namespace kelvarin
