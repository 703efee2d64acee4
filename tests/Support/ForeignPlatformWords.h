#pragma once

// Words that name another operating system's things (its name, its modifier keys and their symbols, its
// service files, menu bar and settings, its graphics and cursor classes), which no text of these programs
// may show. A Latin word counts only as a whole word: letters around it make it part of another word
// ("Options", "MacBrand", "commands" pass).

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelvarin::testing {

inline const std::vector<std::string>& foreignPlatformWords() {
  static const std::vector<std::string> words = {
      "Mac",          "macOS",       "Cmd",     "Command",          "Option",           "⌥",
      "⌘",            "⌃",           "LaunchAgent", "LaunchAgents",  "LaunchDaemon",     "LaunchDaemons",
      "plist",        "NSCursor",    "菜单栏",   "CGVirtualDisplay", "CGVirtualDisplayMode", "System Settings",
      "Spotlight",    "Mission Control", "ProMotion", "EDR",        "钥匙串",
  };
  return words;
}

// The first word of the list that `text` uses; none when it uses none.
inline std::optional<std::string> foreignPlatformWord(std::string_view text) {
  const auto isLetter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
  for (const std::string& word : foreignPlatformWords()) {
    const bool latin = isLetter(word.front());
    for (std::size_t at = text.find(word); at != std::string_view::npos; at = text.find(word, at + 1)) {
      const std::size_t end = at + word.size();
      const bool joinedBefore = latin && at > 0 && isLetter(text[at - 1]);
      const bool joinedAfter = latin && end < text.size() && isLetter(text[end]);
      if (!joinedBefore && !joinedAfter) return word;
    }
  }
  return std::nullopt;
}

}  // namespace kelvarin::testing
