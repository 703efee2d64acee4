#include "KelvarinHost/HostPersistentSettings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include "KelvarinCore/Log.h"

namespace kelvarin {

namespace fs = std::filesystem;

namespace {

constexpr mode_t folderMode = 0700;
constexpr mode_t fileMode = 0600;
// Far more than seven short fields take; anything bigger is not a settings file.
constexpr std::size_t maxFileBytes = 1 << 20;

std::string errnoText(int error) { return std::strerror(error); }

// Creates the folder and its missing parents, each new one private to the user.
void createPrivateFolder(const fs::path& folder) {
  if (folder.empty()) return;
  struct stat info {};
  if (::stat(folder.c_str(), &info) == 0) return;
  createPrivateFolder(folder.parent_path());
  ::mkdir(folder.c_str(), folderMode);
}

bool writeAll(int fd, const std::string& bytes) {
  std::size_t written = 0;
  while (written < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    written += static_cast<std::size_t>(n);
  }
  return true;
}

void moveAside(const fs::path& path, const std::string& why) {
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  fs::path aside = path;
  aside += ".corrupt-" + std::to_string(seconds);
  // Never over an earlier one kept aside in the same second.
  for (int n = 1; fs::exists(aside) && n < 1000; ++n) {
    aside = path;
    aside += ".corrupt-" + std::to_string(seconds) + "." + std::to_string(n);
  }
  std::error_code error;
  fs::rename(path, aside, error);
  if (error) {
    Log::warn("host settings " + path.string() + " unreadable (" + why + ") and could not be moved aside (" +
              error.message() + "); starting with defaults");
    return;
  }
  Log::warn("host settings " + path.string() + " unreadable (" + why + "); kept as " + aside.string() +
            ", starting with defaults");
}

}  // namespace

fs::path HostPersistentSettings::fileURL() {
  fs::path base;
  const char* dataHome = std::getenv("XDG_DATA_HOME");
  if (dataHome && *dataHome == '/') {
    base = dataHome;
  } else {
    const char* home = std::getenv("HOME");
    base = fs::path(home && *home ? home : "/tmp") / ".local" / "share";
  }
  const fs::path folder = base / folderName;
  createPrivateFolder(folder);
  return folder / fileName;
}

HostPersistentSettings HostPersistentSettings::load(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    const int error = errno;
    if (error == ENOENT) return {};  // no file yet: the first run
    moveAside(path, errnoText(error));
    return {};
  }
  std::string bytes;
  char buffer[4096];
  int readError = 0;
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
      bytes.append(buffer, static_cast<std::size_t>(n));
      if (bytes.size() > maxFileBytes) {
        readError = EFBIG;
        break;
      }
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) readError = errno;
    break;
  }
  ::close(fd);
  if (readError != 0) {
    moveAside(path, errnoText(readError));
    return {};
  }
  try {
    return json::decode<HostPersistentSettings>(bytes);
  } catch (const std::exception& error) {
    moveAside(path, error.what());
    return {};
  }
}

bool HostPersistentSettings::save(const fs::path& path) const {
  std::string bytes;
  try {
    bytes = json::encode(*this);
  } catch (const std::exception&) {
    return false;  // nothing the file could hold
  }
  const fs::path folder = path.parent_path();
  createPrivateFolder(folder);
  // An older folder may have been made with wider rights; it holds secrets.
  if (!folder.empty()) ::chmod(folder.c_str(), folderMode);
  // Private to the user from the first byte on: created 0600, never widened. A stale temporary file
  // from a crash is removed first so that O_EXCL cannot refuse forever.
  fs::path temporary = path;
  temporary += ".tmp";
  ::unlink(temporary.c_str());
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, fileMode);
  const auto fail = [&](const std::string& step, int error) {
    Log::warn("host settings not saved to " + path.string() + ": " + step + " failed (" + errnoText(error) + ")");
    return false;
  };
  if (fd < 0) return fail("create", errno);
  const bool written = writeAll(fd, bytes);
  const int writeError = errno;
  const bool synced = written && ::fsync(fd) == 0;
  const int syncError = errno;
  ::close(fd);
  if (!written || !synced) {
    ::unlink(temporary.c_str());
    return fail(written ? "sync" : "write", written ? syncError : writeError);
  }
  if (::rename(temporary.c_str(), path.c_str()) != 0) {
    const int error = errno;
    ::unlink(temporary.c_str());
    return fail("rename", error);
  }
  // The rename itself reaches the disk with the folder.
  if (const int dir = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return true;
}

}  // namespace kelvarin
