#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "KelvarinProtocol/JsonCodec.h"
#include "KelvarinProtocol/VideoCodec.h"
#include "KelvarinProtocol/VideoColorMode.h"
#include "KelvarinProtocol/VideoDynamicRange.h"

namespace kelvarin {

// Everything the video decoder is configured from. For H.264 and HEVC the parameter sets are NAL
// units without start codes; for AV1 the single entry is the "av1C" record.
struct VideoConfig {
  using Codec = VideoCodec;

  VideoCodec codec{};
  std::int64_t width{};
  std::int64_t height{};
  std::int32_t nalUnitHeaderLength{};
  std::vector<Bytes> parameterSets;
  std::int64_t frameRate{};
  std::optional<VideoColorMode> colorMode;
  std::optional<VideoDynamicRange> dynamicRange;

  bool operator==(const VideoConfig&) const = default;
  KELVARIN_JSON_FIELDS(VideoConfig, codec, width, height, nalUnitHeaderLength, parameterSets, frameRate, colorMode,
                       dynamicRange)
};

}  // namespace kelvarin
