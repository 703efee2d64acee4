#pragma once

#include <functional>
#include <string_view>

namespace kelvarin::platform {

// The codec libraries' own diagnostics (libavcodec, libavutil, libswscale, libswresample, and libx264 where
// it is driven directly). Left alone they print raw lines of their own to standard error, statistics
// included; routed, only warnings and errors go on, one whole line at a time, to whatever the program
// writes its log with. The libraries log from their own threads: the sink is called on those.
class CodecLibraryLog {
 public:
  enum class Severity { warning, error };
  // `component`: the library part that spoke ("h264", "aac", "swscaler", "libx264"), for telling floods of
  // one part apart; `line`: the line as the library formats it ("[h264 @ 0x…] …"), without a line break.
  using Sink = std::function<void(Severity severity, std::string_view component, std::string_view line)>;

  // From now on the libraries' warnings and errors go to `sink` and everything less severe is dropped; an
  // empty sink gives the libraries their own printing back. Any thread.
  static void route(Sink sink);
  // Hands one line of a library whose log is taken line by line (libx264's) to the sink; with none, prints
  // it to standard error as the library would.
  static void write(Severity severity, std::string_view component, std::string_view line);
};

}  // namespace kelvarin::platform
