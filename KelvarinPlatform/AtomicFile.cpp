/*
 * Replaces and loads small files whole through POSIX calls, and works out the per-user folder for
 * them. Both forms of `write` end in the one that takes options: it makes the folder, fills a
 * temporary file beside the target, syncs it and renames it into place. Because the target's name
 * changes over in that single rename, `read` simply opens it and needs no lock. No state is kept
 * between calls.
 */
#include "KelvarinPlatform/AtomicFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace kelvarin::platform {

namespace fs = std::filesystem;

namespace {

constexpr mode_t folderMode = 0700;
constexpr mode_t fileMode = 0600;
constexpr mode_t sharedFolderMode = 0755;

// A single write may take fewer bytes than offered, so the loop goes on from the offset reached.
// On false, errno still holds the reason for the caller; empty input succeeds without a call.
bool writeAll(int fd, std::string_view bytes) {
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

std::string failure(const char* step, int error) {
  return std::string(step) + " failed (" + std::strerror(error) + ")";
}

// Recurses towards the root until a folder exists. For a/b/c with only a present, b is made first,
// then c; a relative path ends at its empty parent. The result of mkdir is not looked at: in
// `write`, a folder that could not be made surfaces as the "create" failure.
void createFolders(const fs::path& folder, mode_t mode) {
  if (folder.empty()) return;
  struct stat info {};
  if (::stat(folder.c_str(), &info) == 0) return;
  createFolders(folder.parent_path(), mode);
  ::mkdir(folder.c_str(), mode);
}

}  // namespace

void AtomicFile::createPrivateFolder(const fs::path& folder) { createFolders(folder, folderMode); }

std::string AtomicFile::WriteFailure::description() const { return failure(step.c_str(), error); }

std::optional<std::string> AtomicFile::write(const fs::path& path, std::string_view bytes) {
  const auto result = write(path, bytes, WriteOptions{});
  if (!result) return std::nullopt;
  return result->description();
}

std::optional<AtomicFile::WriteFailure> AtomicFile::write(const fs::path& path, std::string_view bytes,
                                                          const WriteOptions& options) {
  const fs::path folder = path.parent_path();
  if (options.privateFolder) {
    createPrivateFolder(folder);
    // An older folder may have been made with wider rights; what we keep there is the user's alone.
    if (!folder.empty()) ::chmod(folder.c_str(), folderMode);
  } else {
    createFolders(folder, sharedFolderMode);
  }
  // Private from the first byte on: created 0600 and only then given its mode. A stale temporary file
  // from a crash is removed first so that O_EXCL cannot refuse for ever.
  fs::path temporary = path;
  // Appends to the file name, so the temporary file shares the target's folder; rename cannot
  // cross file systems.
  temporary += ".tmp";
  ::unlink(temporary.c_str());
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, fileMode);
  if (fd < 0) return WriteFailure{"create", errno};
  // Unlike the mode given to open, fchmod's is not cut by the umask. If it fails, nothing is
  // written and its errno is reported under the step "write".
  const bool moded = options.fileMode == fileMode || ::fchmod(fd, options.fileMode) == 0;
  const int modeError = errno;
  const bool written = moded && writeAll(fd, bytes);
  const int writeError = moded ? errno : modeError;
  const bool synced = written && ::fsync(fd) == 0;
  const int syncError = errno;
  ::close(fd);
  if (!written || !synced) {
    ::unlink(temporary.c_str());
    return written ? WriteFailure{"sync", syncError} : WriteFailure{"write", writeError};
  }
  if (::rename(temporary.c_str(), path.c_str()) != 0) {
    const int error = errno;
    ::unlink(temporary.c_str());
    return WriteFailure{"rename", error};
  }
  // The rename itself reaches the disk with the folder.
  if (const int dir = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return std::nullopt;
}

AtomicFile::Contents AtomicFile::read(const fs::path& path, std::size_t maxBytes) {
  Contents contents;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    const int error = errno;
    if (error == ENOENT) {
      contents.missing = true;
    } else {
      contents.error = std::strerror(error);
    }
    return contents;
  }
  std::string bytes;
  char buffer[4096];
  int readError = 0;
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
      bytes.append(buffer, static_cast<std::size_t>(n));
      // Checked after each chunk, so exactly `maxBytes` passes and memory overshoots by at most
      // one buffer: with a limit of 5000, reading stops at 8192 bytes or fewer.
      if (bytes.size() > maxBytes) {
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
    contents.error = std::strerror(readError);
    return contents;
  }
  // An empty file yields a present, empty string, distinct from a missing one.
  contents.bytes = std::move(bytes);
  return contents;
}

fs::path kelvarinStateFolderPath() {
  fs::path base;
  const char* dataHome = std::getenv("XDG_DATA_HOME");
  // A relative XDG_DATA_HOME is ignored like an unset one, so the result does not depend on the
  // working directory.
  if (dataHome && *dataHome == '/') {
    base = dataHome;
  } else {
    const char* home = std::getenv("HOME");
    base = fs::path(home && *home ? home : "/tmp") / ".local" / "share";
  }
  return base / "Kelvarin";
}

fs::path kelvarinStateFolder() {
  const fs::path folder = kelvarinStateFolderPath();
  AtomicFile::createPrivateFolder(folder);
  return folder;
}

}  // namespace kelvarin::platform
