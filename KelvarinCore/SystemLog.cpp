/*
 * Hands each diagnostic entry to a replaceable sink or, while none is set, to syslog as one line.
 */
#include "KelvarinCore/SystemLog.h"

#include <syslog.h>

#include <mutex>
#include <string>

namespace kelvarin {
namespace {

std::mutex sinkLock;
SystemLog::Sink& sink() {
  static SystemLog::Sink instance;
  return instance;
}

int priorityOf(SystemLog::Level level) {
  switch (level) {
    case SystemLog::Level::debug: return LOG_DEBUG;
    case SystemLog::Level::info: return LOG_INFO;
    case SystemLog::Level::error: return LOG_ERR;
  }
  return LOG_ERR;
}

}  // namespace

void SystemLog::write(Level level, std::string_view subsystem, std::string_view category, std::string_view message) {
  Sink current;
  {
    // The lock covers only the copy; the sink then runs without it, so it may itself write an
    // entry or replace the sink.
    std::lock_guard lock(sinkLock);
    current = sink();
  }
  if (current) {
    current(level, subsystem, category, message);
    return;
  }
  const std::string line = "[" + std::string(subsystem) + ":" + std::string(category) + "] " + std::string(message);
  // The text is passed as an argument, so a percent sign in it isn't read as a format directive.
  syslog(LOG_USER | priorityOf(level), "%s", line.c_str());
}

void SystemLog::connect() { openlog(nullptr, LOG_NDELAY, LOG_USER); }

void SystemLog::setSink(Sink replacement) {
  std::lock_guard lock(sinkLock);
  sink() = std::move(replacement);
}

}  // namespace kelvarin
