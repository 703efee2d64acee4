// Files dropped on the controller's window land, verified, in the host's download folder; a transfer
// broken by the controller leaving resumes when the same file is dropped again.

#include <csignal>
#include <optional>
#include <thread>

#include "EndToEnd/Services/ServicesPair.h"

namespace kelvarin::e2e {
namespace {

namespace fs = std::filesystem;

class FileTransferProgramsTest : public ServicesPair {};

// `text` matched as it stands.
std::string receivedFileLogLiteral(const std::string& text) {
  static const std::string special = R"(\^$.|?*+()[]{})";
  std::string escaped;
  for (const char c : text) {
    if (special.find(c) != std::string::npos) escaped += '\\';
    escaped += c;
  }
  return escaped;
}

TEST_F(FileTransferProgramsTest, AFileAndAFolderLandInTheHostsDownloadFolder) {
  auto host = startServicesHost();
  ASSERT_NE(ports.control, 0);
  auto client = startLiveClient();

  const fs::path file = outbox.path() / "report 1.bin";
  const std::string fileBytes = randomBytes(300'000);  // five chunks, the last one short
  writeFile(file, fileBytes);
  const fs::path album = outbox.path() / "album";
  const std::string first = "first file\n", second = randomBytes(70'000);
  writeFile(album / "a.txt", first);
  writeFile(album / "nested" / "b.bin", second);
  writeFile(album / ".hidden", "not sent");
  writeFile(album / "empty.txt", "");

  ASSERT_TRUE(drop({file, album})) << logs(*client);

  EXPECT_TRUE(waitForFile(downloads() / "report 1.bin", fileBytes, 30s)) << logs(*host) << logs(*client);
  EXPECT_TRUE(waitForFile(downloads() / "album" / "a.txt", first, 30s));
  EXPECT_TRUE(waitForFile(downloads() / "album" / "nested" / "b.bin", second, 30s));
  EXPECT_TRUE(waitForFile(downloads() / "album" / "empty.txt", "", 30s));
  EXPECT_FALSE(fs::exists(downloads() / "album" / ".hidden"));
  // Nothing half-written stays behind once every file is in place.
  for (const auto& entry : fs::recursive_directory_iterator(downloads())) {
    EXPECT_EQ(entry.path().filename().string().find(".kvpart-"), std::string::npos) << entry.path();
  }

  // Without windows, the host's log tells where each file went.
  ASSERT_TRUE(host->waitForLine(Stream::out,
                                "receiving 'report 1\\.bin' \\(300000 bytes\\) into " + receivedFileLogLiteral(downloads().string()),
                                kLineLimit))
      << logs(*host);
  EXPECT_TRUE(host->waitForLine(Stream::out,
                                "received 'album/nested/b\\.bin' \\(70000 bytes\\), saved as " +
                                    receivedFileLogLiteral((downloads() / "album" / "nested" / "b.bin").string()),
                                kLineLimit))
      << logs(*host);

  // The same file again is kept beside the first, never over it.
  ASSERT_TRUE(drop({file})) << logs(*client);
  EXPECT_TRUE(waitForFile(downloads() / "report 1 (1).bin", fileBytes, 30s));
  EXPECT_EQ(readFile(downloads() / "report 1.bin"), fileBytes);
  EXPECT_TRUE(host->waitForLine(Stream::out,
                                "received 'report 1\\.bin' \\(300000 bytes\\), saved as " +
                                    receivedFileLogLiteral((downloads() / "report 1 (1).bin").string()),
                                kLineLimit))
      << logs(*host);

  EXPECT_EQ(client->stop(), 0) << logs(*client);
  EXPECT_EQ(host->stop(), 0) << logs(*host);
}

// The partial file of a transfer in flight, once it holds at least `bytes`.
std::optional<fs::path> partialFile(const fs::path& folder, std::uintmax_t bytes, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(folder, error)) {
      const std::string name = entry.path().filename().string();
      if (name.starts_with(".kvpart-") && name.ends_with(".part") && entry.file_size(error) >= bytes) {
        return entry.path();
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return std::nullopt;
}

TEST_F(FileTransferProgramsTest, ATransferBrokenByTheControllerLeavingResumes) {
  auto host = startServicesHost();
  ASSERT_NE(ports.control, 0);
  auto client = startLiveClient();

  // About three seconds at the upload pace: long enough to leave half way.
  const fs::path file = outbox.path() / "large.bin";
  const std::string bytes = randomBytes(48 * 1024 * 1024);
  writeFile(file, bytes);
  ASSERT_TRUE(drop({file})) << logs(*client);
  const auto partial = partialFile(downloads(), 4 * 1024 * 1024, 30s);
  ASSERT_TRUE(partial) << logs(*host) << logs(*client);

  // The controller goes mid-file; the host keeps what arrived.
  EXPECT_EQ(client->stop(), 0) << logs(*client);
  ASSERT_TRUE(host->waitForLine(Stream::out, R"(viewer '.*' removed \(.*\); remaining=0; from .+)", kLineLimit)) << logs(*host);
  std::error_code error;
  const auto kept = fs::file_size(*partial, error);
  ASSERT_FALSE(error) << "the partial file is kept for a resume";
  EXPECT_GT(kept, 0u);
  EXPECT_LT(kept, bytes.size());
  EXPECT_FALSE(fs::exists(downloads() / "large.bin"));
  const std::string head = readFile(*partial);
  EXPECT_EQ(head, bytes.substr(0, head.size())) << "what arrived was written in order";

  // A new controller drops the same file: it continues and lands whole, verified.
  client = startLiveClient();
  ASSERT_TRUE(drop({file})) << logs(*client);
  EXPECT_TRUE(waitForFile(downloads() / "large.bin", bytes, 60s)) << logs(*host) << logs(*client);
  EXPECT_FALSE(fs::exists(*partial));
  EXPECT_EQ(host->countLines(Stream::out, "receiving 'large\\.bin' cancelled"), 1) << logs(*host);
  EXPECT_EQ(host->countLines(Stream::out, R"(receiving 'large\.bin' \(50331648 bytes, resuming at \d+ bytes\) into .*)"), 1)
      << logs(*host);
  EXPECT_FALSE(fs::exists(downloads() / "large (1).bin"));

  EXPECT_EQ(client->stop(), 0) << logs(*client);
  EXPECT_EQ(host->stop(), 0) << logs(*host);
}

}  // namespace
}  // namespace kelvarin::e2e
