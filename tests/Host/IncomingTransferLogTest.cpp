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

  using Line = IncomingTransferLog::Line;
  const struct {
    std::vector<TransferItem> items;  // newest first, as the manager lists them
    std::vector<Line> lines;
  } steps[] = {
      {{outgoing, incoming("a", TransferStatus::pending)},
       {{"a", false, "receiving 'report.pdf' (1000 bytes) into /home/u/Downloads/Kelvarin"}}},
      {{incoming("a", TransferStatus::transferring)}, {}},
      {{inFolder, done},
       {{"a", true, "received 'report.pdf' (1000 bytes), saved as /home/u/Downloads/Kelvarin/report (1).pdf"},
        {"b", false,
         "receiving 'album/nested/b.bin' (1000 bytes, resuming at 400 bytes) into "
         "/home/u/Downloads/Kelvarin/album/nested"}}},
      {{broken, done}, {{"b", true, "receiving 'album/nested/b.bin' failed: SHA-256 校验失败"}}},
      {{broken, done}, {}},
      // The same transfer offered again after it ended is a new arrival.
      {{inFolder, done},
       {{"b", false,
         "receiving 'album/nested/b.bin' (1000 bytes, resuming at 400 bytes) into /home/u/Downloads/Kelvarin/album/nested"}}},
      // One that ends as soon as it is seen (refused, or cancelled at once) is told once.
      {{incoming("d", TransferStatus::cancelled), inFolder, done}, {{"d", true, "receiving 'report.pdf' cancelled"}}},
  };
  IncomingTransferLog log;
  int step = 0;
  for (const auto& s : steps) {
    SCOPED_TRACE("step " + std::to_string(++step));
    EXPECT_EQ(log.update(s.items, "/home/u/Downloads/Kelvarin"), s.lines);
  }
}

// A name is told as its sender gave it, escaped: it can neither start a line of its own nor hide what the
// file is, whatever the receiver made of it for the disk.
TEST(IncomingTransferLogTest, TheSendersNamesAreToldAsTheyCameAndCannotStartALineOfTheirOwn) {
  TransferItem arriving = incoming("x", TransferStatus::transferring);
  arriving.offeredName = "a\xc2\x85[12:00:00.000] INFO  E2EE\xe2\x80\xa8" "b\xff.txt";
  arriving.fileName = "a_[12:00:00.000] INFO  E2EE_b_.txt";
  arriving.relativePath = "dir_";
  TransferItem failed = arriving;
  failed.status = TransferStatus::failed;
  failed.errorMessage = "bad\nline";
  TransferItem hidden = incoming("y", TransferStatus::completed);
  hidden.offeredName = "photo\u202Egpj.exe";
  hidden.fileName = "photo_gpj.exe";
  hidden.savedPath = "/tmp/in/photo_gpj.exe";
  IncomingTransferLog log;
  EXPECT_EQ(log.update({arriving}, "/tmp/in"),
            (std::vector<IncomingTransferLog::Line>{
                {"x", false,
                 "receiving 'dir_/a\\x85[12:00:00.000] INFO  E2EE\\u2028b\\xFF.txt' (1000 bytes) into /tmp/in/dir_"}}));
  EXPECT_EQ(log.update({failed}, "/tmp/in"),
            (std::vector<IncomingTransferLog::Line>{
                {"x", true, "receiving 'dir_/a\\x85[12:00:00.000] INFO  E2EE\\u2028b\\xFF.txt' failed: bad\\nline"}}));
  EXPECT_EQ(log.update({hidden}, "/tmp/in"),
            (std::vector<IncomingTransferLog::Line>{
                {"y", true, "received 'photo\\u202Egpj.exe' (1000 bytes), saved as /tmp/in/photo_gpj.exe"}}));
}

}  // namespace
}  // namespace kelvarin
