/*
 * Turns an Exec line into a program path and arguments in separate steps: split cuts it into
 * words, expand fills in the field codes and resolve looks a program up. Splitting comes before
 * expanding, so spaces in a name or path never cut a word in two.
 */
#include "KelvarinHostKit/DesktopEntryCommand.h"

#include <unistd.h>

#include <cstdlib>
#include <system_error>

namespace kelvarin {

std::optional<std::vector<std::string>> DesktopEntryCommand::split(std::string_view exec) {
  std::vector<std::string> words;
  std::string word;
  // Kept apart from the word's text, so that a pair of quotes with nothing between them still
  // yields an empty word.
  bool inWord = false;
  bool quoted = false;
  for (std::size_t i = 0; i < exec.size(); ++i) {
    const char c = exec[i];
    if (quoted) {
      if (c == '"') {
        quoted = false;
      } else if (c == '\\' && i + 1 < exec.size() &&
                 (exec[i + 1] == '"' || exec[i + 1] == '`' || exec[i + 1] == '$' || exec[i + 1] == '\\')) {
        word += exec[++i];
      } else {
        word += c;
      }
      continue;
    }
    if (c == ' ' || c == '\t' || c == '\n') {
      if (inWord) words.push_back(std::move(word));
      // A moved-from string has no defined content, so it is cleared before the next word.
      word.clear();
      inWord = false;
    } else if (c == '"') {
      quoted = true;
      inWord = true;
    } else {
      word += c;
      inWord = true;
    }
  }
  if (quoted) return std::nullopt;
  if (inWord) words.push_back(std::move(word));
  return words;
}

std::vector<std::string> DesktopEntryCommand::expand(const std::vector<std::string>& words,
                                                     const platform::DesktopEntry& entry, const std::string& name) {
  std::vector<std::string> result;
  for (const auto& word : words) {
    // Only a word that is exactly %i can become two arguments; inside a longer word the code is
    // dropped below.
    if (word == "%i") {
      if (!entry.icon.empty()) {
        result.push_back("--icon");
        result.push_back(entry.icon);
      }
      continue;
    }
    std::string expanded;
    for (std::size_t i = 0; i < word.size(); ++i) {
      // A percent sign at the very end has no code after it and is kept as text.
      if (word[i] != '%' || i + 1 == word.size()) {
        expanded += word[i];
        continue;
      }
      switch (word[++i]) {
        case '%': expanded += '%'; break;
        case 'c': expanded += name; break;
        case 'k': expanded += entry.path.string(); break;
        default: break;  // %f %F %u %U, the deprecated codes and unknown ones
      }
    }
    // "%u" disappears, while a word that was empty from the start remains an empty argument.
    if (expanded.empty() && !word.empty()) continue;
    result.push_back(std::move(expanded));
  }
  return result;
}

std::optional<std::filesystem::path> DesktopEntryCommand::resolve(const std::string& program,
                                                                  std::string_view searchPath) {
  if (program.empty()) return std::nullopt;
  const auto isProgram = [](const std::filesystem::path& path) {
    // With an error code, a missing or unreadable path gives false where the other overload would
    // throw.
    std::error_code error;
    return std::filesystem::is_regular_file(path, error) && ::access(path.c_str(), X_OK) == 0;
  };
  if (program.find('/') != std::string::npos) {
    const std::filesystem::path path(program);
    if (path.is_absolute() && isProgram(path)) return path;
    // A relative path with a slash is refused, so the result never depends on the current folder.
    return std::nullopt;
  }
  std::size_t start = 0;
  while (start <= searchPath.size()) {
    // Without a further colon, find gives npos and the minimum makes the last folder end with the
    // text; start then passes the size and the loop ends.
    const std::size_t end = std::min(searchPath.find(':', start), searchPath.size());
    const std::string_view folder = searchPath.substr(start, end - start);
    // Only absolute folders: an empty or relative PATH entry would name the current folder.
    if (!folder.empty() && folder.front() == '/') {
      const auto candidate = std::filesystem::path(folder) / program;
      if (isProgram(candidate)) return candidate;
    }
    start = end + 1;
  }
  return std::nullopt;
}

std::string DesktopEntryCommand::defaultSearchPath() {
  const char* path = std::getenv("PATH");
  return path && *path ? path : "/usr/local/bin:/usr/bin:/bin";
}

}  // namespace kelvarin
