/*
 * Writes each message to syslog, then passes it as an entry to one process-wide observer kept
 * behind a mutex.
 */
#include "KelvarinHostKit/ComponentLog.h"

#include <syslog.h>

#include <mutex>

namespace kelvarin {

namespace {

std::mutex& observerMutex() {
  static std::mutex mutex;
  return mutex;
}

std::function<void(const ComponentLog::Entry&)>& observerSlot() {
  static std::function<void(const ComponentLog::Entry&)> observer;
  return observer;
}

}  // namespace

ComponentLog::ComponentLog(std::string subsystem, std::string category)
    : subsystem_(std::move(subsystem)), category_(std::move(category)) {}

void ComponentLog::info(std::string_view message) const { write(Level::info, message); }
void ComponentLog::error(std::string_view message) const { write(Level::error, message); }

void ComponentLog::setObserver(std::function<void(const Entry&)> observer) {
  std::lock_guard lock(observerMutex());
  observerSlot() = std::move(observer);
}

void ComponentLog::write(Level level, std::string_view message) const {
  static std::once_flag opened;
  // openlog keeps the pointer it is given, so the name must be a literal that outlives every later
  // call.
  std::call_once(opened, [] { openlog("kelvarin", LOG_PID | LOG_NDELAY, LOG_USER); });
  // The precision argument bounds the text, since a string_view need not end in a zero byte.
  syslog(level == Level::error ? LOG_ERR : LOG_INFO, "[%s:%s] %.*s", subsystem_.c_str(), category_.c_str(),
         static_cast<int>(message.size()), message.data());
  // Copied under the lock but called after it is released, so an observer may call setObserver
  // without a deadlock.
  std::function<void(const Entry&)> observer;
  {
    std::lock_guard lock(observerMutex());
    observer = observerSlot();
  }
  if (observer) observer(Entry{subsystem_, category_, level, std::string(message)});
}

}  // namespace kelvarin
