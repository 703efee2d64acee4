#include "KelvarinPlatform/Linux/CodecLibraryLog.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>

extern "C" {
#include <libavutil/log.h>
}

namespace kelvarin::platform {
namespace {

// A line the library leaves unfinished waits for its end; one that never ends goes out at this length.
constexpr std::size_t kLongestLine = 4096;
// Room for one formatted piece; a longer one is cut.
constexpr int kPieceSize = 1024;
// The library's level values carry a colour in the bits above these.
constexpr int kLevelMask = 0xff;

struct Route {
  std::mutex mutex;
  std::shared_ptr<const CodecLibraryLog::Sink> sink;
};

// Never destroyed: a library thread may still log while the program's statics go away.
Route& sharedRoute() {
  static Route* const instance = new Route;
  return *instance;
}

std::shared_ptr<const CodecLibraryLog::Sink> currentSink() {
  Route& r = sharedRoute();
  std::lock_guard guard(r.mutex);
  return r.sink;
}

// What one thread has of a line the library is still writing.
struct PendingLine {
  std::string text;
  int printPrefix = 1;  // av_log_format_line2's own state: whether the next piece starts a line
  int level = AV_LOG_WARNING;
};

void libraryLine(void* context, int level, const char* format, va_list arguments) {
  level &= kLevelMask;
  if (level > AV_LOG_WARNING) return;
  const auto sink = currentSink();
  if (!sink) return;
  thread_local PendingLine pending;
  char piece[kPieceSize];
  if (av_log_format_line2(context, level, format, arguments, piece, sizeof piece, &pending.printPrefix) < 0) return;
  pending.text += piece;
  pending.level = std::min(pending.level, level);
  if (pending.text.empty() || (pending.text.back() != '\n' && pending.text.size() < kLongestLine)) return;
  while (!pending.text.empty() && (pending.text.back() == '\n' || pending.text.back() == '\r')) pending.text.pop_back();

  const AVClass* const* kind = static_cast<const AVClass* const*>(context);
  const AVClass* avClass = kind ? *kind : nullptr;
  const char* component = avClass && avClass->item_name ? avClass->item_name(context) : nullptr;
  const auto severity =
      pending.level <= AV_LOG_ERROR ? CodecLibraryLog::Severity::error : CodecLibraryLog::Severity::warning;
  const std::string line = std::move(pending.text);
  pending.text.clear();
  pending.level = AV_LOG_WARNING;
  if (!line.empty()) (*sink)(severity, component ? component : "", line);
}

}  // namespace

void CodecLibraryLog::route(Sink sink) {
  const bool routed = static_cast<bool>(sink);
  Route& r = sharedRoute();
  {
    std::lock_guard guard(r.mutex);
    r.sink = routed ? std::make_shared<const Sink>(std::move(sink)) : nullptr;
  }
  if (routed) {
    // Work the library would only do for lines nobody reads is skipped.
    av_log_set_level(AV_LOG_WARNING);
    av_log_set_callback(libraryLine);
  } else {
    av_log_set_level(AV_LOG_INFO);
    av_log_set_callback(av_log_default_callback);
  }
}

void CodecLibraryLog::write(Severity severity, std::string_view component, std::string_view line) {
  if (const auto sink = currentSink()) {
    (*sink)(severity, component, line);
    return;
  }
  std::fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data());
}

}  // namespace kelvarin::platform
