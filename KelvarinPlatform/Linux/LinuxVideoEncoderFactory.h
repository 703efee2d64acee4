#pragma once

#include <mutex>
#include <optional>

#include "KelvarinPlatform/VideoEncoderBackend.h"

namespace kelvarin::platform {

// The host's encoders: a VAAPI encoder when hardware is asked for and one opens, otherwise libx264 for
// H.264, libx265 for HEVC and libaom for AV1. Only H.264 counts as real time without hardware (software
// HEVC and AV1 cannot keep up with 1080p60 on a small machine).
class LinuxVideoEncoderFactory final : public VideoEncoderFactory {
 public:
  Opened open(const VideoEncoderSettings& settings, std::function<void(EncodedPacket)> onPacket) override;
  bool encodesInRealTime(VideoCodecKind codec) override;

 private:
  std::mutex mutex_;
  std::optional<bool> hardwareHevc_;
  std::optional<bool> hardwareAv1_;
};

}  // namespace kelvarin::platform
