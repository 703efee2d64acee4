// The codec library's own log, routed: warnings and errors arrive as whole lines in the library's format
// (its "[part @ 0x…] " prefix, no line break), pieces of one line as one line, anything chattier not at all;
// without a route the library prints for itself again.

#include <gtest/gtest.h>

extern "C" {
#include <libavutil/log.h>
}

#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "KelvarinPlatform/Linux/CodecLibraryLog.h"
#include "Support/CapturedDescriptor.h"

namespace kelvarin::platform {
namespace {

using Severity = CodecLibraryLog::Severity;

struct Heard {
  Severity severity;
  std::string component;
  std::string line;
};

// A context of the library's kind: its first member is its class, which names it.
struct Part {
  const AVClass* avClass;
};

AVClass partClass(const char* name) {
  AVClass c{};
  c.class_name = name;
  c.item_name = av_default_item_name;
  c.version = LIBAVUTIL_VERSION_INT;
  return c;
}

TEST(CodecLibraryLogTest, WarningsAndErrorsArriveAsWholeLinesAndTheRestNotAtAll) {
  std::mutex mutex;
  std::vector<Heard> heard;
  CodecLibraryLog::route([&](Severity severity, std::string_view component, std::string_view line) {
    std::lock_guard guard(mutex);
    heard.push_back({severity, std::string(component), std::string(line)});
  });
  const AVClass decoderClass = partClass("h264");
  Part decoder{&decoderClass};

  av_log(&decoder, AV_LOG_INFO, "Qavg: %.3f\n", 327.236);
  av_log(&decoder, AV_LOG_VERBOSE, "chatter\n");
  av_log(&decoder, AV_LOG_WARNING, "%d frames left in the queue on closing\n", 2);
  av_log(&decoder, AV_LOG_ERROR, "error while decoding MB %d %d", 1, 8);
  av_log(&decoder, AV_LOG_ERROR, ", bytestream %d\n", -5);
  av_log(nullptr, AV_LOG_FATAL, "out of memory\n");
  // From the library's own threads too, each line whole.
  std::thread worker([&] { av_log(&decoder, AV_LOG_ERROR, "from a worker\n"); });
  worker.join();
  CodecLibraryLog::route({});
  test::CapturedDescriptor err(STDERR_FILENO);
  av_log(&decoder, AV_LOG_ERROR, "printed by the library itself\n");
  err.restore();
  EXPECT_NE(err.contents().find("] printed by the library itself\n"), std::string::npos) << err.contents();

  ASSERT_EQ(heard.size(), 4u);
  const std::regex prefixed(R"(\[h264 @ 0x[0-9a-f]+\] .*)");
  EXPECT_EQ(heard[0].severity, Severity::warning);
  EXPECT_EQ(heard[0].component, "h264");
  EXPECT_TRUE(std::regex_match(heard[0].line, prefixed)) << heard[0].line;
  EXPECT_TRUE(heard[0].line.ends_with("] 2 frames left in the queue on closing")) << heard[0].line;
  EXPECT_EQ(heard[1].severity, Severity::error);
  EXPECT_TRUE(heard[1].line.ends_with("] error while decoding MB 1 8, bytestream -5")) << heard[1].line;
  EXPECT_EQ(heard[2].severity, Severity::error);
  EXPECT_EQ(heard[2].component, "");
  EXPECT_EQ(heard[2].line, "out of memory");
  EXPECT_TRUE(heard[3].line.ends_with("] from a worker")) << heard[3].line;
}

}  // namespace
}  // namespace kelvarin::platform
