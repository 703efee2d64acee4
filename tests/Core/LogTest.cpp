#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "KelvarinCore/Log.h"

namespace kelvarin {
namespace {

// Points one standard descriptor at a temporary file for the life of the object.
class CapturedDescriptor {
 public:
  explicit CapturedDescriptor(int fd) : fd_(fd), path_(tempPath()) {
    std::fflush(stdout);
    saved_ = ::dup(fd_);
    const int file = ::open(path_.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0600);
    ::dup2(file, fd_);
    ::close(file);
  }
  ~CapturedDescriptor() {
    restore();
    ::unlink(path_.c_str());
  }
  // What has reached the descriptor so far (without flushing any stdio buffer).
  std::string contents() const {
    std::ifstream in(path_);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  void restore() {
    if (saved_ < 0) return;
    std::fflush(stdout);
    ::dup2(saved_, fd_);
    ::close(saved_);
    saved_ = -1;
  }

 private:
  static std::string tempPath() {
    char name[] = "/tmp/kelvarin-log-XXXXXX";
    const int fd = ::mkstemp(name);
    ::close(fd);
    return name;
  }
  int fd_;
  std::string path_;
  int saved_ = -1;
};

TEST(LogTest, LineFormatLevelsAndStreams) {
  CapturedDescriptor out(STDOUT_FILENO);
  CapturedDescriptor err(STDERR_FILENO);
  Log::info("hello");
  Log::stat("fps 60");
  // Standard output is line-buffered: the lines are there before any flush.
  const std::string stdoutSoFar = out.contents();
  Log::warn("");
  Log::error("broken\nsecond line");
  const std::string errText = err.contents();  // one unbuffered write, visible at once
  out.restore();
  err.restore();

  const std::string stamp = R"(\[([01]\d|2[0-3]):[0-5]\d:[0-5]\d\.\d{3})";
  EXPECT_TRUE(std::regex_match(stdoutSoFar, std::regex(stamp + R"(\] INFO  hello\n)" + stamp + R"(\] STAT  fps 60\n)")))
      << stdoutSoFar;
  EXPECT_TRUE(std::regex_match(out.contents(), std::regex(stamp + R"(\] INFO  hello\n)" + stamp +
                                                          R"(\] STAT  fps 60\n)" + stamp + R"(\] WARN  \n)")))
      << out.contents();
  EXPECT_TRUE(std::regex_match(errText, std::regex(stamp + R"(\] ERROR broken\nsecond line\n)"))) << errText;
}

TEST(LogTest, UsesLocalTime) {
  setenv("TZ", "Asia/Shanghai", 1);
  tzset();
  CapturedDescriptor out(STDOUT_FILENO);
  const std::time_t before = std::time(nullptr);
  Log::info("tz");
  out.restore();
  std::tm local{};
  localtime_r(&before, &local);
  char hour[3];
  std::snprintf(hour, sizeof hour, "%02d", local.tm_hour);
  // The hour printed is the local (UTC+8) hour, not the UTC one; allow the second the call took.
  EXPECT_EQ(out.contents().substr(1, 2), hour) << out.contents();
  unsetenv("TZ");
  tzset();
}

}  // namespace
}  // namespace kelvarin

#include "KelvarinCore/SystemLog.h"

namespace kelvarin {
namespace {

TEST(SystemLogTest, EntriesGoToTheSinkNotTheConsole) {
  struct Entry {
    SystemLog::Level level;
    std::string subsystem, category, message;
  };
  std::vector<Entry> entries;
  SystemLog::setSink([&](SystemLog::Level level, std::string_view s, std::string_view c, std::string_view m) {
    entries.push_back({level, std::string(s), std::string(c), std::string(m)});
  });
  CapturedDescriptor out(STDOUT_FILENO);
  CapturedDescriptor err(STDERR_FILENO);
  SystemLog::error("com.kelvarin.core", "transport", "control receive error: reset");
  out.restore();
  err.restore();
  SystemLog::setSink({});
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].level, SystemLog::Level::error);
  EXPECT_EQ(entries[0].subsystem, "com.kelvarin.core");
  EXPECT_EQ(entries[0].category, "transport");
  EXPECT_EQ(entries[0].message, "control receive error: reset");
  EXPECT_EQ(out.contents(), "");
  EXPECT_EQ(err.contents(), "");
}

}  // namespace
}  // namespace kelvarin
