#include "KelvarinHost/IncomingTransferLog.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kelvarin {
namespace {

TransferItem incoming(std::string id, TransferStatus status) {
  return {.id = std::move(id), .fileName = "report.pdf", .totalBytes = 1'000, .direction = TransferDirection::download,
          .status = status};
}

TEST(IncomingTransferLogTest, EachReceivedFileIsToldOnceWhenItStartsAndOnceWhenItEnds) {
  TransferItem inFolder = incoming("b", TransferStatus::transferring);
  inFolder.fileName = "b.bin";
  inFolder.relativePath = "album/nested";
  inFolder.resumedFromOffset = 400;
  TransferItem done = incoming("a", TransferStatus::completed);
  done.savedPath = "/home/u/Downloads/Kelvarin/report (1).pdf";
  TransferItem broken = inFolder;
  broken.status = TransferStatus::failed;
  broken.errorMessage = "SHA-256 校验失败";
  TransferItem outgoing = incoming("c", TransferStatus::transferring);
  outgoing.direction = TransferDirection::upload;

  const struct {
    std::vector<TransferItem> items;  // newest first, as the manager lists them
    std::vector<std::string> lines;
  } steps[] = {
      {{outgoing, incoming("a", TransferStatus::pending)},
       {"receiving 'report.pdf' (1000 bytes) into /home/u/Downloads/Kelvarin"}},
      {{incoming("a", TransferStatus::transferring)}, {}},
      {{inFolder, done},
       {"received 'report.pdf' (1000 bytes), saved as /home/u/Downloads/Kelvarin/report (1).pdf",
        "receiving 'album/nested/b.bin' (1000 bytes, resuming at 400 bytes) into "
        "/home/u/Downloads/Kelvarin/album/nested"}},
      {{broken, done}, {"receiving 'album/nested/b.bin' failed: SHA-256 校验失败"}},
      {{broken, done}, {}},
      // The same transfer offered again after it ended is a new arrival.
      {{inFolder, done},
       {"receiving 'album/nested/b.bin' (1000 bytes, resuming at 400 bytes) into /home/u/Downloads/Kelvarin/album/nested"}},
      // One that ends as soon as it is seen (refused, or cancelled at once) is told once.
      {{incoming("d", TransferStatus::cancelled), inFolder, done}, {"receiving 'report.pdf' cancelled"}},
  };
  IncomingTransferLog log;
  int step = 0;
  for (const auto& s : steps) {
    SCOPED_TRACE("step " + std::to_string(++step));
    EXPECT_EQ(log.update(s.items, "/home/u/Downloads/Kelvarin"), s.lines);
  }
}

}  // namespace
}  // namespace kelvarin
