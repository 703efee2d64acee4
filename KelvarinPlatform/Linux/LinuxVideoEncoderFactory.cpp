/*
 * Picks the engine for each new encoder and tells which codecs can keep up in real time. Opening
 * tries VAAPI if asked and falls back to software; the real-time answer comes from a trial VAAPI
 * open, remembered per codec.
 */
#include "KelvarinPlatform/Linux/LinuxVideoEncoderFactory.h"

#include "KelvarinPlatform/Linux/AvCodecVideoEncoder.h"
#include "KelvarinPlatform/Linux/X264VideoEncoder.h"

namespace kelvarin::platform {
namespace {

// The probe opens a small encoder once per codec; the answer holds for the process.
constexpr int kProbeWidth = 256;
constexpr int kProbeHeight = 144;
constexpr std::int64_t kProbeBitrate = 1'000'000;

bool hardwareOpens(VideoCodecKind codec) {
  VideoEncoderSettings probe;
  probe.codec = codec;
  probe.width = kProbeWidth;
  probe.height = kProbeHeight;
  probe.averageBitRate = kProbeBitrate;
  probe.profile = codec == VideoCodecKind::hevc ? VideoEncoderProfile::hevcMain : VideoEncoderProfile::automatic;
  auto opened = AvCodecVideoEncoder::open(probe, AvCodecVideoEncoder::Engine::vaapi, nullptr);
  return opened.status == 0 && opened.backend;
}

}  // namespace

VideoEncoderFactory::Opened LinuxVideoEncoderFactory::open(const VideoEncoderSettings& settings,
                                                           std::function<void(EncodedPacket)> onPacket) {
  if (settings.hardwareAccelerated) {
    // `onPacket` is not moved here, because the software fallback still needs it if this attempt
    // fails.
    auto opened = AvCodecVideoEncoder::open(settings, AvCodecVideoEncoder::Engine::vaapi, onPacket);
    if (opened.status == 0) return opened;
  }
  if (settings.codec == VideoCodecKind::h264) return X264VideoEncoder::open(settings, std::move(onPacket));
  return AvCodecVideoEncoder::open(settings, AvCodecVideoEncoder::Engine::software, std::move(onPacket));
}

bool LinuxVideoEncoderFactory::encodesInRealTime(VideoCodecKind codec) {
  if (codec == VideoCodecKind::h264) return true;
  // Held during the probe too, so simultaneous callers wait for one result instead of each opening
  // an encoder.
  std::lock_guard guard(mutex_);
  auto& known = codec == VideoCodecKind::hevc ? hardwareHevc_ : hardwareAv1_;
  // An empty optional means not yet probed; a stored false is kept as well, so a failed probe is
  // not repeated.
  if (!known) known = hardwareOpens(codec);
  return *known;
}

}  // namespace kelvarin::platform
