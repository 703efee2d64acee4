#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "KelvarinProtocol/DeviceScreenRequest.h"
#include "KelvarinProtocol/KelvarinProtocol.h"
#include "KelvarinProtocol/VideoCodec.h"
#include "KelvarinProtocol/VideoColorMode.h"
#include "KelvarinProtocol/VideoDynamicRange.h"

namespace kelvarin {

struct ClientOptionsParseResult;

// What one client session connects to and asks for. A default-built record is the record of an
// empty command line; the command-line parser and the launcher fill it field by field.
struct ClientOptions {
  static constexpr int minFrameRate = 15;
  static constexpr int maxFrameRate = 120;

  std::string host;
  std::uint16_t controlPort = KelvarinProtocol::defaultControlPort;
  // Absent: the media port the host announces in its hello, else the control port + 1.
  std::optional<std::uint16_t> mediaPort;
  // The relay text exactly as typed (one endpoint, or several separated by ",", ";" or line breaks).
  std::optional<std::string> relayHost;
  std::uint16_t relayPort = KelvarinProtocol::defaultRelayPort;
  std::optional<std::string> relaySecret;
  bool relayInsecureTLS = false;
  std::optional<std::string> deviceID;  // normalised
  // Absent: none given; a host that asks for one gets it from the user first.
  std::optional<std::string> accessCode;
  std::int64_t maxWidth = 2560;
  std::optional<DeviceScreenRequest> deviceScreen;
  std::int64_t maxHeight = 1600;
  int frameRate = 60;
  std::int64_t bitrate = 12'000'000;
  std::optional<VideoCodec> preferredCodec;  // absent: automatic
  VideoColorMode colorMode = VideoColorMode::yuv420;
  VideoDynamicRange dynamicRange = VideoDynamicRange::sdr8;
  bool enableAudio = true;
  bool localCursorEnabled = true;
  bool requestViewOnly = false;
  bool fullscreen = false;
  std::optional<std::string> wolMAC;

  bool operator==(const ClientOptions&) const = default;

  // A host to connect to directly, or a relay together with a device code.
  bool hasTarget() const;
  // The UDP media port of a direct connection: the one given, else the one the host announced (0: none),
  // else the control port + 1.
  std::uint16_t directMediaPort(std::uint16_t announced) const;

  // The arguments (without the program path) as options. Unusable values and unknown options are
  // skipped, each with a warning; never fails.
  static ClientOptionsParseResult parseArguments(const std::vector<std::string>& arguments);
  // The same for the program's entry: prints the warnings to standard error, one a line; for "--help"
  // or "-h" prints the usage and ends the process with status 0.
  static ClientOptions parse(const std::vector<std::string>& arguments);

  // The usage text, without a final newline.
  static const std::string& usage();
};

struct ClientOptionsParseResult {
  ClientOptions options;
  bool helpRequested = false;  // "--help" or "-h" was met; nothing after it was read
  // One line for each argument or value that is not used as given, naming it and what is used instead.
  std::vector<std::string> warnings;
  // One line for each one-shot mode named without the value it works on ("--wol needs a MAC address"):
  // the program says so and ends with status 1 rather than do something else.
  std::vector<std::string> mistakes;
};

}  // namespace kelvarin
