#pragma once

namespace kelvarin::platform {

// The video coding formats the codec back ends speak (the protocol's h264, h265 and av1).
enum class VideoCodecKind { h264, hevc, av1 };

}  // namespace kelvarin::platform
