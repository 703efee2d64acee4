/*
 * Supports end-to-end file tests with scratch folders, random contents and the two running
 * programs. A host is started first, since its ports are stored in `ports` and the controller is
 * then started with them. A drop goes to the controller's window, and the result is checked by
 * polling the disk for the exact bytes.
 */
#include "EndToEnd/Services/ServicesPair.h"

#include <stdlib.h>

#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include "TestFiles.h"
#include "XdndDrop.h"

namespace kelvarin::e2e {

namespace fs = std::filesystem;

ScratchFolder::ScratchFolder(const std::string& prefix) : path_(testing::makeTemporaryFolder(prefix)) {}

ScratchFolder::~ScratchFolder() {
  // The error-code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ignored;
  fs::remove_all(path_, ignored);
}

std::string readFile(const fs::path& path) { return testing::readWholeFile(path); }

void writeFile(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  // The stream is a temporary, so the file is flushed and closed when this statement ends.
  std::ofstream(path, std::ios::binary) << bytes;
}

std::string randomBytes(std::size_t size) {
  static std::mt19937_64 generator{std::random_device{}()};
  std::string bytes(size, '\0');
  for (auto& byte : bytes) byte = static_cast<char>(generator());
  return bytes;
}

ServicesPair::ServicesPair() {
  writeFile(hostHome.path() / "config" / "user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"$HOME/Incoming\"\n");
}

std::unique_ptr<ProgramProcess> ServicesPair::startServicesHost() {
  auto host = startHost({}, ports, hostHome.path());
  // The ports the host reports replace the ones it was started with, so a later start asks for
  // them again.
  ports = waitForPorts(*host);
  return host;
}

std::unique_ptr<ProgramProcess> ServicesPair::startLiveClient() {
  auto client = startClient(ports, code);
  EXPECT_TRUE(client->waitForLine(Stream::out, R"(E2EE active \(access=fullControl, session=\d+\))", kLineLimit))
      << logs(*client);
  EXPECT_TRUE(clientScreen->waitForWindow(kWindowTitle, kLineLimit)) << logs(*client);
  return client;
}

bool ServicesPair::drop(const std::vector<fs::path>& files) {
  const auto window = clientScreen->waitForWindow(kWindowTitle, kLineLimit);
  return window && testing::dropFiles(clientDesktop.display(), window->window, files, kLineLimit);
}

bool ServicesPair::waitForFile(const fs::path& path, const std::string& bytes, std::chrono::milliseconds limit) {
  return test::eventually(
      [&] {
        std::error_code error;
        // A missing file gives the largest size value, so it never matches, even when `bytes` is
        // empty. Comparing sizes first avoids reading a file that is still growing on every poll.
        return fs::file_size(path, error) == bytes.size() && !error && readFile(path) == bytes;
      },
      limit, std::chrono::milliseconds(50));
}

}  // namespace kelvarin::e2e
