#pragma once

// Words that name another operating system's things (its name, its modifier keys and their symbols, its
// service files, menu bar and settings, its permissions and their settings panes, its graphics, cursor,
// capture, sound and codec frameworks and their calls, its status numbers), which no text of these
// programs may show: neither what they show a person nor the lines they log. A Latin word counts only as
// a whole word: letters around it make it part of another word ("Options", "MacBrand", "commands" pass).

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
      // permissions, their panes and the system's tools
      "Accessibility", "Screen Recording", "Privacy_ScreenCapture", "Privacy_Accessibility", "System Preferences",
      "Keychain", "launchd", "launchctl", "osascript", "pmset", "caffeinate", "Finder", "访达",
      // frameworks and their calls
      "ScreenCaptureKit", "SCShareableContent", "SCStream", "AVFoundation", "AVAudioFormat", "AVAudioConverter",
      "AVAudioEngine", "AudioToolbox", "CoreAudio", "VoiceProcessingIO", "VideoToolbox", "VTCompressionSessionCreate",
      "VTCompressionSessionEncodeFrame", "VTDecompressionSessionCreate", "VTDecompressionSessionDecodeFrame",
      "CoreMedia", "CMVideoFormatDescription", "CMBlockBuffer", "CMSampleBuffer", "CVPixelBuffer", "IOSurface",
      "CGError", "CGDisplay", "CGEvent", "Quartz", "IOKit", "AppKit", "NSWorkspace", "Metal",
  };
  return words;
}

// The first word of the list that `text` uses, or else the first of that system's media status numbers
// in it (-12000 … -12999, as "(-12710)"); none when it uses none.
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
  const auto isDigit = [](char c) { return c >= '0' && c <= '9'; };
  for (std::size_t at = text.find("-12"); at != std::string_view::npos; at = text.find("-12", at + 1)) {
    const std::size_t end = at + 6;
    if (end > text.size() || (at > 0 && (isDigit(text[at - 1]) || isLetter(text[at - 1])))) continue;
    if (!isDigit(text[at + 3]) || !isDigit(text[at + 4]) || !isDigit(text[at + 5])) continue;
    if (end < text.size() && isDigit(text[end])) continue;
    return std::string(text.substr(at, 6));
  }
  return std::nullopt;
}

// Each line of `text` (a program's output) that uses a word of the list, with the word, one per line: empty
// when none does.
inline std::string linesNamingAnotherSystem(std::string_view text) {
  std::string found;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    if (const auto word = foreignPlatformWord(line)) found += "\"" + *word + "\" in: " + std::string(line) + "\n";
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
  }
  return found;
}

}  // namespace kelvarin::testing
