// Feeds a receiving file-transfer manager arbitrary sequences of offers, chunks, cancels and pauses, as a
// controller could send them, into a download folder deep inside a scratch tree. Fails when anything
// appears outside the download folder, or when a reply cannot be encoded.

#include <fuzzer/FuzzedDataProvider.h>
#include <stdlib.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "KelvarinCore/CryptoSession.h"
#include "KelvarinCore/FileTransferManager.h"
#include "KelvarinProtocol/Text.h"

using namespace kelvarin;
namespace fs = std::filesystem;

namespace {

constexpr int kDepth = 8;

// scratch/l1/…/l8/downloads: a path that climbs out of the download folder lands on one of the levels,
// each of which must hold nothing but the next.
struct Tree {
  fs::path root;
  std::vector<fs::path> levels;
  fs::path downloads;

  Tree() {
    // A memory file system where there is one: the pauses flush files to disk.
    const fs::path base = fs::is_directory("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
    std::string pattern = (base / "kelvarin-ftfuzz-XXXXXX").string();
    if (!mkdtemp(pattern.data())) std::abort();
    root = pattern;
    fs::path level = root;
    levels.push_back(level);
    for (int i = 1; i <= kDepth; ++i) {
      level /= "l" + std::to_string(i);
      levels.push_back(level);
    }
    downloads = level / "downloads";
    fs::create_directories(downloads);
  }

  void checkNothingEscaped() const {
    for (std::size_t i = 0; i < levels.size(); ++i) {
      const fs::path expected = i + 1 < levels.size() ? levels[i + 1] : downloads;
      for (const auto& entry : fs::directory_iterator(levels[i])) {
        if (entry.path() != expected) {
          std::fprintf(stderr, "escaped the download folder: %s\n", entry.path().c_str());
          std::abort();
        }
      }
    }
  }

  ~Tree() {
    std::error_code ignored;
    fs::remove_all(root, ignored);
  }

  void empty() const {
    for (const auto& entry : fs::directory_iterator(downloads)) fs::remove_all(entry.path());
  }
};

Tree& tree() {
  static Tree instance;
  return instance;
}

const std::vector<std::string> kNames = {"a.txt", "..", ".", "", "../x", "a/b", ".kvpart-", "report.pdf",
                                         std::string("nul\0name", 8), std::string(300, 'n') + ".bin", "a (1).txt"};
const std::vector<std::string> kIDs = {"A", "B", "C", ""};

std::string text(FuzzedDataProvider& in, const std::vector<std::string>& choices) {
  if (!choices.empty() && in.ConsumeBool()) return choices[in.ConsumeIntegralInRange<std::size_t>(0, choices.size() - 1)];
  std::string value = in.ConsumeRandomLengthString(80);
  // What arrives in a control message is valid UTF-8: the JSON decoder refuses anything else.
  return isValidUTF8(value) ? value : "x";
}

std::string digest(FuzzedDataProvider& in, const std::vector<std::uint8_t>& lastContent) {
  switch (in.ConsumeIntegralInRange(0, 4)) {
    case 0: return CryptoSession::sha256Hex(ByteView(lastContent));
    case 1: return "/../../../../../" + std::string(48, 'a');
    case 2: return std::string(64, in.ConsumeBool() ? 'A' : 'f');
    case 3: return CryptoSession::sha256Hex(std::string_view(""));
    default: return text(in, {});
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  Tree& scratch = tree();
  // One manager for the whole run; each input ends with every job closed and the list emptied.
  static const std::shared_ptr<FileTransferManager> manager = [&] {
    auto made = FileTransferManager::create(scratch.downloads);
    made->onSendMessage = [](const ControlMessage& message) {
      // Every reply must survive the trip through its JSON text.
      const ControlMessage back = ControlMessage::fromJson(message.toJson());
      if (!(back == message)) std::abort();
    };
    return made;
  }();
  std::vector<std::uint8_t> content;
  for (int step = 0; step < 64 && in.remaining_bytes() > 0; ++step) {
    switch (in.ConsumeIntegralInRange(0, 5)) {
      case 0: {
        FileTransferOffer offer;
        offer.transferID = text(in, kIDs);
        offer.fileName = text(in, kNames);
        if (in.ConsumeBool()) offer.relativePath = text(in, {"../../x", "/../../../", " . ", "a/../../b", "a:b/c"});
        const std::uint64_t sizes[] = {0, 1, 100, 65'536, 200'000, FileTransferManager::maxFileSize,
                                       FileTransferManager::maxFileSize + 1};
        offer.fileSize = in.ConsumeBool() ? sizes[in.ConsumeIntegralInRange<std::size_t>(0, 6)]
                                          : in.ConsumeIntegralInRange<std::uint64_t>(0, 300'000);
        offer.sha256Hex = digest(in, content);
        offer.chunkSize = 65'536;
        manager->handleOffer(offer);
        break;
      }
      case 1: {
        FileTransferChunk chunk;
        chunk.transferID = text(in, kIDs);
        chunk.offset = in.ConsumeBool() ? in.ConsumeIntegralInRange<std::uint64_t>(0, 4) * 65'536
                                        : in.ConsumeIntegral<std::uint64_t>();
        const auto bytes = in.ConsumeBytes<std::uint8_t>(in.ConsumeIntegralInRange<std::size_t>(0, 70'000));
        content.insert(content.end(), bytes.begin(), bytes.end());
        chunk.data = Bytes(bytes.begin(), bytes.end());
        chunk.isLast = in.ConsumeBool();
        manager->handleChunk(chunk);
        break;
      }
      case 2: manager->cancel(text(in, kIDs), in.ConsumeBool()); break;
      case 3: manager->handleCancel({.transferID = text(in, kIDs), .reason = "user cancelled"}); break;
      case 4: manager->pauseAllForReconnect(); break;
      default: manager->clearCompleted(); break;
    }
  }
  manager->pauseAllForReconnect();
  manager->clearCompleted();
  if (!manager->snapshot().empty()) std::abort();
  scratch.checkNothingEscaped();
  scratch.empty();
  return 0;
}
