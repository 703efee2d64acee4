#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "KelvarinProtocol/KelvarinProtocol.h"
#include "KelvarinProtocol/VideoCodec.h"
#include "KelvarinProtocol/VideoColorMode.h"
#include "KelvarinProtocol/VideoDynamicRange.h"

namespace kelvarin {

// The host program's configuration from its command line. Parsed once at start; the agent keeps its
// own copy unchanged for its whole life.
struct HostOptions {
  static constexpr std::int64_t minFrameRate = 15;
  static constexpr std::int64_t maxFrameRate = 120;

  std::optional<std::string> bindAddress;  // absent: the primary LAN address, chosen at start
  std::uint16_t controlPort = KelvarinProtocol::defaultControlPort;
  std::uint16_t mediaPort = KelvarinProtocol::defaultMediaPort;
  std::int64_t maxWidth = 5120;
  std::int64_t maxHeight = 2880;
  std::int64_t frameRate = 60;
  std::int64_t bitrate = 12'000'000;
  std::optional<std::uint32_t> displayID;
  bool includeClientWindow = false;
  std::optional<std::string> accessCode;
  bool requireAccessCode = true;
  bool autoAccept = false;
  bool deviceScreenEnabled = true;
  bool viewOnly = false;
  bool enableAudio = true;
  bool preferOpusAudio = false;
  std::optional<VideoCodec> preferredCodec;  // absent: chosen per stream
  VideoColorMode colorMode = VideoColorMode::yuv420;
  VideoDynamicRange dynamicRange = VideoDynamicRange::sdr8;
  std::optional<std::string> relayEndpoint;
  std::uint16_t relayPort = KelvarinProtocol::defaultRelayPort;
  std::optional<std::string> relaySecret;
  bool relayInsecureTLS = false;
  std::optional<std::string> deviceID;
  bool privacyScreen = false;
  bool installAgent = false;
  bool uninstallAgent = false;
  bool installDaemon = false;
  bool uninstallDaemon = false;
  bool headless = false;

  bool operator==(const HostOptions&) const = default;

  // The arguments without the program path. Options are matched exactly; anything else is skipped.
  // A value option takes the next argument whatever it looks like; the last occurrence wins. Each
  // argument or value that cannot be used as given is named in one warning line on standard error.
  // "--help" and "-h" print the usage to standard output and end the process with status 0.
  // A one-shot mode named without the value it works on ("--render-ui-preview" as the last argument) is a
  // mistake: "parse" says so on standard error and ends the process with status 1.
  static HostOptions parse(const std::vector<std::string>& arguments);
  // The same without leaving the process or printing: absent when "--help" or "-h" was met. The
  // warnings and the mistakes, when asked for, are added to `warnings` and `mistakes` in argument order.
  static std::optional<HostOptions> parseArguments(const std::vector<std::string>& arguments,
                                                   std::vector<std::string>* warnings = nullptr,
                                                   std::vector<std::string>* mistakes = nullptr);

  // The usage text, without a final line break.
  static const std::string& usage();
};

}  // namespace kelvarin
