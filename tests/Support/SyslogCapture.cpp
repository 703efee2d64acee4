// Preloaded into a program under test (LD_PRELOAD), this takes the place of the C library's syslog: every
// entry the program writes becomes a line of the file KELVARIN_SYSLOG_CAPTURE names, so a test can see what
// the program would have sent to the system log. Without that variable the entries are dropped.
#include <fcntl.h>
#include <syslog.h>
#include <unistd.h>

#include <atomic>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

namespace {

// The file, once a program has asked for its log to be opened at once (LOG_NDELAY): kept open from then on, as
// the system's log connection is, so that entries still arrive when the program has run out of descriptors.
std::atomic<int> kept{-1};

int openCapture() {
  const char* path = std::getenv("KELVARIN_SYSLOG_CAPTURE");
  return path == nullptr ? -1 : ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
}

void capture(const char* format, va_list arguments) {
  if (std::getenv("KELVARIN_SYSLOG_CAPTURE") == nullptr) return;
  char line[4096];
  const int written = std::vsnprintf(line, sizeof line - 1, format, arguments);
  if (written < 0) return;
  std::size_t size = static_cast<std::size_t>(written) < sizeof line - 1 ? static_cast<std::size_t>(written) : sizeof line - 2;
  line[size++] = '\n';
  // One write of the whole line to a file opened for appending: lines of different threads never interleave.
  if (const int file = kept.load(); file >= 0) {
    [[maybe_unused]] const ssize_t ignored = ::write(file, line, size);
    return;
  }
  const int file = openCapture();
  if (file < 0) return;
  [[maybe_unused]] const ssize_t ignored = ::write(file, line, size);
  ::close(file);
}

}  // namespace

extern "C" {

void vsyslog(int, const char* format, va_list arguments) { capture(format, arguments); }

void syslog(int, const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  capture(format, arguments);
  va_end(arguments);
}

void __vsyslog_chk(int, int, const char* format, va_list arguments) { capture(format, arguments); }

void __syslog_chk(int, int, const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  capture(format, arguments);
  va_end(arguments);
}

void openlog(const char*, int option, int) {
  if ((option & LOG_NDELAY) == 0 || kept.load() >= 0) return;
  const int file = openCapture();
  int none = -1;
  if (file >= 0 && !kept.compare_exchange_strong(none, file)) ::close(file);
}
void closelog() {}

}  // extern "C"
