#pragma once

// A peer that leaves the files it sends unfinished, against a real receiving program: it offers files one
// after another and ends each accepted one a byte short of its announced size, which leaves a partial
// file on the receiver's disk. And what such partial files take there.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "Eventually.h"
#include "KelvarinCore/FileTransferManager.h"
#include "KelvarinProtocol/ControlMessage.h"

namespace kelvarin::test {

struct UnfinishedFilesOutcome {
  int accepted = 0;
  int refused = 0;
  int unanswered = 0;                    // offers or last chunks the receiver never answered
  std::vector<std::string> refusals;     // the reasons given, one per refused offer
};

// The offer of file `n` of `size` bytes: "unfinished-<n>.bin" with a digest of its own, under `transferID`.
inline FileTransferOffer unfinishedFileOffer(int n, std::uint64_t size, const std::string& transferID) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string digest(64, '0');
  digest[0] = 'f';
  for (int rest = n, at = 63; rest > 0 && at > 0; rest /= 16, --at) digest[static_cast<std::size_t>(at)] = digits[rest % 16];
  return {.transferID = Text(transferID),
          .fileName = Text("unfinished-" + std::to_string(n) + ".bin"),
          .fileSize = size,
          .sha256Hex = Text(digest),
          .chunkSize = 65'536};
}

// The first message of `kind` about transfer `id` among `received`, waiting up to `limit` for it and looking
// every `poll`.
inline std::optional<ControlMessage> fileAnswer(const std::function<std::vector<ControlMessage>()>& received,
                                                ControlKind kind, const std::string& id,
                                                std::chrono::milliseconds limit = std::chrono::seconds(20),
                                                std::chrono::milliseconds poll = std::chrono::milliseconds(1)) {
  std::optional<ControlMessage> found;
  eventually(
      [&] {
        for (const auto& message : received()) {
          if (message.kind() == kind && FileTransferManager::transferIDOf(message) == id) {
            found = message;
            return true;
          }
        }
        return false;
      },
      limit, poll);
  return found;
}

// Waits until the receiver's file queue has dealt with every offer sent before through `send`: an offer after
// them whose digest is no digest is refused for that once the queue gets to it (it is offered again while it
// is refused at once because too many offers still wait). Gives up after `limit`.
inline ::testing::AssertionResult offersSettled(const std::function<void(const ControlMessage&)>& send,
                                                const std::function<std::vector<ControlMessage>()>& received,
                                                std::chrono::seconds limit = std::chrono::seconds(60)) {
  static std::atomic<int> asked{0};
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    const std::string id = "SETTLED-" + std::to_string(asked++);
    FileTransferOffer offer = unfinishedFileOffer(0, 1, id);
    offer.sha256Hex = Text("not a digest");
    send(ControlMessage::fileOffer(offer));
    // After a flood the answers to it pile up among `received` meanwhile: looked through now and then.
    const auto answer = fileAnswer(received, ControlKind::fileAccept, id, limit, std::chrono::milliseconds(20));
    if (!answer) return ::testing::AssertionFailure() << "no answer to the offer " << id;
    if (answer->get<ControlKind::fileAccept>().reason == Text(FileTransferManager::invalidDigestReason)) {
      return ::testing::AssertionSuccess();
    }
  }
  return ::testing::AssertionFailure() << "every offer refused at once for " << limit.count() << " s";
}

// `offersSettled` after a flood of offers whose answers come into a recorder that `take` empties: the answers
// come in by the hundred thousand, behind the flood, so each is looked at once and only the answers to the
// settling offers are kept (copying all of them at every look starves the connection reading them on a busy
// machine). What was on its way is a small part of the flood, taken in within a multiple of the time the flood
// took however slow the machine (alone about three times; on a machine whose disk and cores sixteen tests
// share, over twenty).
inline ::testing::AssertionResult offersSettledAfterFlood(const std::function<void(const ControlMessage&)>& send,
                                                          const std::function<std::vector<ControlMessage>()>& take,
                                                          std::chrono::steady_clock::duration flooding) {
  std::vector<ControlMessage> settling;
  const auto received = [&] {
    for (auto& message : take()) {
      if (message.kind() == ControlKind::fileAccept &&
          message.get<ControlKind::fileAccept>().transferID.str().starts_with("SETTLED-")) {
        settling.push_back(std::move(message));
      }
    }
    return settling;
  };
  const auto limit = 32 * std::chrono::ceil<std::chrono::seconds>(flooding);
  return offersSettled(send, received, limit);
}

// Offers `count` files of `size` bytes (`unfinishedFileOffer` first … first + count − 1, under the IDs
// "UNFINISHED-<n>") through `send`, waits for each answer among `received`, and sends every accepted file
// one byte short, marked last.
inline UnfinishedFilesOutcome leaveFilesUnfinished(const std::function<void(const ControlMessage&)>& send,
                                                   const std::function<std::vector<ControlMessage>()>& received,
                                                   int count, std::uint64_t size, int first = 0) {
  UnfinishedFilesOutcome outcome;
  for (int i = first; i < first + count; ++i) {
    const std::string id = "UNFINISHED-" + std::to_string(i);
    send(ControlMessage::fileOffer(unfinishedFileOffer(i, size, id)));
    const auto answer = fileAnswer(received, ControlKind::fileAccept, id);
    if (!answer) {
      ++outcome.unanswered;
      continue;
    }
    const auto& accept = answer->get<ControlKind::fileAccept>();
    if (!accept.accepted) {
      ++outcome.refused;
      outcome.refusals.push_back(accept.reason.value_or(Text()).str());
      continue;
    }
    ++outcome.accepted;
    send(ControlMessage::fileChunk(
        {.transferID = Text(id), .offset = 0, .data = Bytes(static_cast<std::size_t>(size - 1), 0x5A), .isLast = true}));
    if (!fileAnswer(received, ControlKind::fileComplete, id)) ++outcome.unanswered;
  }
  return outcome;
}

// The partial files (".kvpart-…") under a folder: how many, and their bytes.
struct PartialFilesOnDisk {
  int files = 0;
  std::uint64_t bytes = 0;
};
inline PartialFilesOnDisk partialFilesUnder(const std::filesystem::path& folder) {
  PartialFilesOnDisk found;
  std::error_code error;
  for (std::filesystem::recursive_directory_iterator walk(folder, error), end; !error && walk != end;
       walk.increment(error)) {
    if (walk->path().filename().string().rfind(".kvpart-", 0) != 0) continue;
    ++found.files;
    found.bytes += walk->file_size(error);
  }
  return found;
}

// Dates a file's last change back by `age` (a link itself, not what it leads to); false when that fails.
inline bool backdate(const std::filesystem::path& path, std::chrono::hours age) {
  const auto then = std::chrono::system_clock::now() - age;
  const auto seconds = std::chrono::time_point_cast<std::chrono::seconds>(then).time_since_epoch().count();
  const struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
  return utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) == 0;
}

}  // namespace kelvarin::test
