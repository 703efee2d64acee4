/*
 * Finds the user's downloads folder and a private temporary folder from the environment, with
 * fallbacks for each. The downloads path comes from the text of user-dirs.dirs, read whole and
 * handed to a line parser that touches no files itself. The temporary folder is the runtime
 * directory, or else one made under the system's temporary folder and checked for owner and mode
 * before use.
 */
#include "KelvarinPlatform/UserDirectories.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>

namespace kelvarin::platform {

namespace fs = std::filesystem;

namespace {

std::optional<std::string> environment(const char* name) {
  const char* value = std::getenv(name);
  // An empty variable counts as unset, so callers may look at front() without a length check.
  if (!value || !*value) return std::nullopt;
  return std::string(value);
}

std::string_view trimmed(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\r");
  return text.substr(first, last - first + 1);
}

// A folder that exists, is not a link, belongs to this user and is closed to everyone else.
bool isPrivateFolder(const fs::path& path) {
  struct stat info {};
  // lstat looks at the name itself, so a link to a folder fails the directory test.
  if (lstat(path.c_str(), &info) != 0) return false;
  // Mode 0700 & 077 is 0 and passes; 0750 & 077 is 050 and is refused.
  return S_ISDIR(info.st_mode) && info.st_uid == geteuid() && (info.st_mode & 077) == 0;
}

}  // namespace

std::optional<fs::path> UserDirectories::parseUserDirsEntry(std::string_view text, std::string_view key,
                                                            const fs::path& home) {
  std::istringstream lines{std::string(text)};
  std::string line;
  std::optional<fs::path> found;
  while (std::getline(lines, line)) {
    std::string_view rest = trimmed(line);
    if (rest.empty() || rest.front() == '#') continue;
    if (rest.substr(0, key.size()) != key) continue;
    rest = trimmed(rest.substr(key.size()));
    // Requiring '=' after the key rejects longer names with the same start, such as
    // XDG_DOWNLOAD_DIR_OLD.
    if (rest.empty() || rest.front() != '=') continue;
    rest = trimmed(rest.substr(1));
    // The length test keeps a lone quote from serving as both the opening and the closing one.
    if (rest.size() < 2 || rest.front() != '"' || rest.back() != '"') continue;
    rest = rest.substr(1, rest.size() - 2);
    std::string value;
    for (std::size_t i = 0; i < rest.size(); ++i) {
      if (rest[i] == '\\' && i + 1 < rest.size()) ++i;
      value.push_back(rest[i]);
    }
    // The file's own rule: "$HOME/…" or an absolute path; later entries win, as when the shell reads it.
    if (value == "$HOME") {
      if (!home.empty()) found = home;
    } else if (value.rfind("$HOME/", 0) == 0) {
      // Dropping all six characters of "$HOME/" leaves a relative path: with home /home/u,
      // "$HOME/Files" gives /home/u/Files. A leading slash would make the / operator discard home.
      if (!home.empty()) found = home / value.substr(6);
    } else if (!value.empty() && value.front() == '/') {
      found = fs::path(value);
    }
  }
  return found;
}

std::optional<fs::path> UserDirectories::downloads() {
  const auto home = environment("HOME");
  const auto configHome = environment("XDG_CONFIG_HOME");
  std::optional<fs::path> configFile;
  if (configHome && configHome->front() == '/') {
    configFile = fs::path(*configHome) / "user-dirs.dirs";
  } else if (home) {
    configFile = fs::path(*home) / ".config" / "user-dirs.dirs";
  }
  if (configFile) {
    std::ifstream in(*configFile);
    if (in) {
      std::ostringstream text;
      text << in.rdbuf();
      if (auto entry = parseUserDirsEntry(text.str(), "XDG_DOWNLOAD_DIR", home ? fs::path(*home) : fs::path())) {
        return entry;
      }
    }
  }
  if (home) return fs::path(*home) / "Downloads";
  return std::nullopt;
}

fs::path UserDirectories::privateTemporary() {
  if (const auto runtime = environment("XDG_RUNTIME_DIR"); runtime && runtime->front() == '/') {
    struct stat info {};
    if (stat(runtime->c_str(), &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == geteuid()) {
      return fs::path(*runtime);
    }
  }
  const fs::path base = fs::temp_directory_path();
  const fs::path folder = base / ("kelvarin-" + std::to_string(geteuid()));
  // EEXIST is let through because the name may be our own folder from an earlier run; the check
  // below decides.
  if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    throw fs::filesystem_error("cannot create private temporary folder", folder,
                               std::error_code(errno, std::generic_category()));
  }
  if (isPrivateFolder(folder)) return folder;
  // Someone else holds the name: never write into their folder; make a fresh one of our own.
  std::string pattern = (base / ("kelvarin-" + std::to_string(geteuid()) + "-XXXXXX")).string();
  // mkdtemp creates the folder with mode 0700 and writes the chosen name over the X's, so pattern
  // becomes the path to return.
  if (!mkdtemp(pattern.data())) {
    throw fs::filesystem_error("cannot create private temporary folder", fs::path(pattern),
                               std::error_code(errno, std::generic_category()));
  }
  return fs::path(pattern);
}

}  // namespace kelvarin::platform
