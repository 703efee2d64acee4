#pragma once

#include <optional>
#include <vector>

#include "KelvarinProtocol/JsonCodec.h"
#include "KelvarinProtocol/VideoCodec.h"

namespace kelvarin {

// The codecs and feature flags a peer announces in Hello, AuthResponse and AuthResult.
// An optional flag has three states: true, false and absent (not announced).
struct DeviceCapabilities {
  std::vector<VideoCodec> codecs;
  bool supportsAudio{};
  bool supportsFEC{};
  bool supportsNACK{};
  bool supportsTCPFallback{};
  bool supportsClipboard{};
  std::optional<bool> supportsRichClipboard;
  std::optional<bool> supportsFileTransfer;
  std::optional<bool> supportsVirtualDisplay;
  std::optional<bool> supportsPrivacyScreen;
  std::optional<bool> supports444;
  std::optional<bool> supportsGamepad;
  std::optional<bool> supportsHDR10;
  std::optional<bool> supports120Hz;
  std::optional<bool> supportsRSFEC;
  std::optional<bool> supportsCursorSync;
  std::optional<bool> supportsWoL;
  std::optional<bool> supportsMicReturn;
  std::optional<bool> supportsOpus;
  std::optional<bool> supportsPenInput;
  std::optional<bool> supportsUSBRedirect;
  std::optional<bool> supportsRemotePrint;
  std::optional<bool> supportsDXGI;
  std::optional<bool> supportsAutoResolution;
  std::optional<bool> supportsWindowShare;
  std::optional<bool> supportsAppSwitcher;
  std::optional<bool> supportsTextFocus;
  std::optional<bool> supportsDeviceScreen;
  std::optional<Text> primaryMACAddress;

  bool operator==(const DeviceCapabilities&) const = default;

  KELVARIN_JSON_FIELDS(DeviceCapabilities, codecs, supportsAudio, supportsFEC, supportsNACK, supportsTCPFallback,
                       supportsClipboard, supportsRichClipboard, supportsFileTransfer, supportsVirtualDisplay,
                       supportsPrivacyScreen, supports444, supportsGamepad, supportsHDR10, supports120Hz,
                       supportsRSFEC, supportsCursorSync, supportsWoL, supportsMicReturn, supportsOpus,
                       supportsPenInput, supportsUSBRedirect, supportsRemotePrint, supportsDXGI,
                       supportsAutoResolution, supportsWindowShare, supportsAppSwitcher, supportsTextFocus,
                       supportsDeviceScreen, primaryMACAddress)

  // Lenient: a missing or malformed codec list, or one with no known codec, becomes [h264];
  // unknown codec names are dropped; the five core flags read as false when missing.
  static DeviceCapabilities readJson(const Json& j);
};

}  // namespace kelvarin
