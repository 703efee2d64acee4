/*
 * Carries a viewer's limits and wishes for a stream as a plain record that can be compared and
 * carried as JSON. The four limits are plain numbers that start at 0, while the wishes are
 * optional and start empty, so leaving one out differs from asking for false or zero.
 */
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "KelvarinProtocol/JsonCodec.h"
#include "KelvarinProtocol/DeviceScreenRequest.h"
#include "KelvarinProtocol/VideoCodec.h"
#include "KelvarinProtocol/VideoColorMode.h"
#include "KelvarinProtocol/VideoDynamicRange.h"

namespace kelvarin {

// Start (or restart) streaming with these ceilings and wishes.
struct StreamRequest {
  std::int64_t maxWidth{};
  std::int64_t maxHeight{};
  std::int64_t maxFrameRate{};
  std::int64_t maxBitrate{};
  std::optional<VideoCodec> preferredCodec;
  std::optional<VideoColorMode> colorMode;
  std::optional<VideoDynamicRange> dynamicRange;
  // Three states: empty, false and true. An optional that holds false still converts to true in a
  // condition, so read the value and not just its presence.
  std::optional<bool> enableAudio;
  std::optional<std::uint32_t> displayID;
  std::optional<bool> clientRendersCursor;
  std::optional<bool> matchClientResolution;
  std::optional<std::int64_t> clientDisplayWidth;
  std::optional<std::int64_t> clientDisplayHeight;
  std::optional<double> clientDisplayScale;
  std::optional<bool> restoreResolutionOnDisconnect;
  std::optional<DeviceScreenRequest> deviceScreen;
  std::optional<bool> lockOnDisconnect;
  std::optional<bool> privacyOnConnect;

  bool operator==(const StreamRequest&) const = default;
  KELVARIN_JSON_FIELDS(StreamRequest, maxWidth, maxHeight, maxFrameRate, maxBitrate, preferredCodec, colorMode,
                       dynamicRange, enableAudio, displayID, clientRendersCursor, matchClientResolution,
                       clientDisplayWidth, clientDisplayHeight, clientDisplayScale, restoreResolutionOnDisconnect,
                       deviceScreen, lockOnDisconnect, privacyOnConnect)
};

}  // namespace kelvarin
