#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace kelvarin::platform {

// The current user's well-known folders, as the desktop names them.
struct UserDirectories {
  // The user's downloads folder: XDG_DOWNLOAD_DIR from "$XDG_CONFIG_HOME/user-dirs.dirs" (or
  // "$HOME/.config/user-dirs.dirs"), else "$HOME/Downloads". None when neither can be named (no HOME).
  // Nothing is created.
  static std::optional<std::filesystem::path> downloads();

  // A temporary folder only this user can use: $XDG_RUNTIME_DIR when it is a folder the user owns, else
  // "kelvarin-<uid>" in the system's temporary folder, created 0700 if missing. An existing one is used
  // only when it is a real folder (not a link) owned by the user and closed to others; otherwise a fresh
  // private folder is made beside it. Throws std::filesystem::filesystem_error when nothing can be made.
  static std::filesystem::path privateTemporary();

  // The value of one XDG_*_DIR entry of a user-dirs.dirs text ("$HOME/…" or an absolute path, in double
  // quotes, backslash escapes allowed). None when the key is absent or its value is neither form.
  static std::optional<std::filesystem::path> parseUserDirsEntry(std::string_view text, std::string_view key,
                                                                 const std::filesystem::path& home);
};

}  // namespace kelvarin::platform
