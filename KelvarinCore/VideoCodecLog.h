#pragma once

#include <cstdio>
#include <string>
#include <string_view>

#include "KelvarinCore/SystemLog.h"
#include "KelvarinPlatform/VideoCodecKind.h"
#include "KelvarinProtocol/VideoCodec.h"

namespace kelvarin {

// The system log of the video encoder and decoder ("com.kelvarin.core" with their category), with the
// printf-style lines and codec names ("H264", "H265", "AV1") their messages use.
class VideoCodecLog {
 public:
  explicit VideoCodecLog(std::string_view category) : category_(category) {}

  void info(const std::string& message) const {
    SystemLog::write(SystemLog::Level::info, kSubsystem, category_, message);
  }
  void error(const std::string& message) const { SystemLog::error(kSubsystem, category_, message); }

  template <class... A>
  static std::string format(const char* pattern, A... args) {
    char buffer[kMaxLine];
    std::snprintf(buffer, sizeof buffer, pattern, args...);
    return buffer;
  }

  static std::string upperCaseName(VideoCodec codec) {
    switch (codec) {
      case VideoCodec::h264: return "H264";
      case VideoCodec::h265: return "H265";
      case VideoCodec::av1: return "AV1";
    }
    return "?";
  }

  // The back ends' name for a protocol codec.
  static platform::VideoCodecKind kindOf(VideoCodec codec) {
    switch (codec) {
      case VideoCodec::h264: return platform::VideoCodecKind::h264;
      case VideoCodec::h265: return platform::VideoCodecKind::hevc;
      case VideoCodec::av1: return platform::VideoCodecKind::av1;
    }
    return platform::VideoCodecKind::h264;
  }

 private:
  static constexpr std::string_view kSubsystem = "com.kelvarin.core";
  static constexpr std::size_t kMaxLine = 512;
  std::string_view category_;
};

}  // namespace kelvarin
