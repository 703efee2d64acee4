/*
 * Stamps each message with local time and a level tag and writes it as one line. Info, stat and
 * warn lines go through stdio to stdout, while errors go straight to the stderr descriptor, past
 * stdio's buffers.
 */
#include "KelvarinCore/Log.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <string>

namespace kelvarin {
namespace {

std::once_flag lineBuffered;

// "[" + local "HH:mm:ss.SSS" + tag + message + "\n". Milliseconds are truncated, never rounded.
std::string buildLine(std::string_view tag, std::string_view message) {
  // Line buffering sends a line out at its newline even when stdout is a pipe or a file.
  std::call_once(lineBuffered, [] { std::setvbuf(stdout, nullptr, _IOLBF, 0); });
  const auto now = std::chrono::system_clock::now();
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  const auto millis =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm local{};
  // Fills the caller's own struct, so threads logging at once do not share a result.
  localtime_r(&seconds, &local);
  char stamp[16];
  std::snprintf(stamp, sizeof stamp, "%02d:%02d:%02d.%03d", local.tm_hour, local.tm_min, local.tm_sec,
                static_cast<int>(millis < 0 ? millis + 1000 : millis));
  std::string line;
  line.reserve(1 + 12 + tag.size() + message.size() + 1);
  line += '[';
  line += stamp;
  line += tag;
  line += message;
  line += '\n';
  return line;
}

void writeOut(std::string_view tag, std::string_view message) {
  const std::string line = buildLine(tag, message);
  std::fwrite(line.data(), 1, line.size(), stdout);  // one locked stdio call per line
}

}  // namespace

void Log::info(std::string_view message) { writeOut("] INFO  ", message); }
void Log::stat(std::string_view message) { writeOut("] STAT  ", message); }
void Log::warn(std::string_view message) { writeOut("] WARN  ", message); }

void Log::error(std::string_view message) {
  const std::string line = buildLine("] ERROR ", message);
  std::size_t written = 0;
  while (written < line.size()) {
    // write() may take only part of the line, so the loop goes on from where it stopped. An
    // interrupted call is repeated; another failure drops the rest.
    const ssize_t n = ::write(STDERR_FILENO, line.data() + written, line.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    written += static_cast<std::size_t>(n);
  }
}

}  // namespace kelvarin
