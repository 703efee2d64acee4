#pragma once

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kelvarin::platform {

// Small state files (settings, journals, preferences) written so that a reader sees the old file or
// the new one, never a part of either, also after a crash or a power cut; private to the user.
struct AtomicFile {
  // Writes `bytes` to a temporary file created 0600 beside `path` (O_EXCL, no links followed),
  // syncs it, renames it over `path` and syncs the folder. The folder and its missing parents are
  // created 0700, and the folder is narrowed to 0700 if it was wider. None on success, else
  // "<step> failed (<reason>)" with the step one of "create", "write", "sync", "rename".
  static std::optional<std::string> write(const std::filesystem::path& path, std::string_view bytes);

  // The same write for files that are not private state (service units and the like), with the step
  // and the system's error number of a failure.
  struct WriteOptions {
    // The file's exact mode, whatever the umask.
    mode_t fileMode = 0600;
    // Missing folders are made 0700 and the folder is narrowed to 0700; otherwise missing folders are
    // made 0755 and an existing folder is left as it is.
    bool privateFolder = true;
  };
  struct WriteFailure {
    std::string step;  // "create", "write", "sync" or "rename"
    int error = 0;     // errno
    // "<step> failed (<reason>)"
    std::string description() const;
  };
  static std::optional<WriteFailure> write(const std::filesystem::path& path, std::string_view bytes,
                                           const WriteOptions& options);

  // The whole file; or `missing` when there is none; or the reason it cannot be read (a read error,
  // or more than `maxBytes`).
  struct Contents {
    std::optional<std::string> bytes;  // absent when the file is missing or unreadable
    bool missing = false;              // no such file
    std::string error;                 // why it could not be read, when it exists
  };
  static Contents read(const std::filesystem::path& path, std::size_t maxBytes);

  // Creates `folder` and its missing parents, each new one 0700.
  static void createPrivateFolder(const std::filesystem::path& folder);
};

// The folder of Kelvarin's state files: "$XDG_DATA_HOME/Kelvarin", else "$HOME/.local/share/Kelvarin";
// created 0700 when missing.
std::filesystem::path kelvarinStateFolder();
// The same folder's path, for readers: nothing is created.
std::filesystem::path kelvarinStateFolderPath();

}  // namespace kelvarin::platform
