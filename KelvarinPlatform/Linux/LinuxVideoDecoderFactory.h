#pragma once

#include "KelvarinPlatform/VideoDecoderBackend.h"

namespace kelvarin::platform {

// The client's decoders on libavcodec: h264, hevc and AV1 (libdav1d), VAAPI first for the primary decoder.
class LinuxVideoDecoderFactory final : public VideoDecoderFactory {
 public:
  Opened open(const VideoDecoderSettings& settings, Callbacks callbacks) override;
  bool decodes(VideoCodecKind codec) override;
};

}  // namespace kelvarin::platform
