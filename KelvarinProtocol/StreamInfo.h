/*
 * Holds one viewer's snapshot of the running stream as a plain record that can be compared and
 * carried as JSON. The optional fields start empty, so a value that was not supplied stays
 * distinct from a real zero or false.
 */
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "KelvarinProtocol/JsonCodec.h"
#include "KelvarinProtocol/AccessMode.h"
#include "KelvarinProtocol/VideoCodec.h"
#include "KelvarinProtocol/VideoColorMode.h"
#include "KelvarinProtocol/VideoDynamicRange.h"

namespace kelvarin {

// The host's description of the running stream, as one viewer sees it.
struct StreamInfo {
  std::uint32_t displayID{};
  Text displayName;
  std::int64_t width{};
  std::int64_t height{};
  double scaleFactor{};
  std::int64_t frameRate{};
  std::optional<VideoCodec> codec;
  std::optional<VideoColorMode> colorMode;
  std::optional<VideoDynamicRange> dynamicRange;
  std::optional<AccessMode> accessMode;
  std::optional<bool> privacyScreenEnabled;
  std::optional<double> hostEncodeMillis;
  std::optional<std::int64_t> activeViewerCount;

  // Compares member by member, so displayName matches by canonical equivalence and not byte for
  // byte.
  bool operator==(const StreamInfo&) const = default;
  KELVARIN_JSON_FIELDS(StreamInfo, displayID, displayName, width, height, scaleFactor, frameRate, codec, colorMode,
                       dynamicRange, accessMode, privacyScreenEnabled, hostEncodeMillis, activeViewerCount)
};

}  // namespace kelvarin
