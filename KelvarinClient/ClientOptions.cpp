#include "KelvarinClient/ClientOptions.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include "KelvarinCore/RelayEndpointSpec.h"
#include "KelvarinProtocol/RelayCodec.h"

namespace kelvarin {

namespace {

std::string asciiLowercased(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// A whole decimal integer with an optional sign; nothing else around it.
std::optional<std::int64_t> decimalInteger(const std::string& text, bool allowMinus) {
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || (allowMinus && digits.front() == '-'))) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  std::uint64_t magnitude = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
  if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  constexpr auto maxPositive = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (negative) {
    if (magnitude > maxPositive + 1) return std::nullopt;
    return magnitude == maxPositive + 1 ? std::numeric_limits<std::int64_t>::min()
                                        : -static_cast<std::int64_t>(magnitude);
  }
  if (magnitude > maxPositive) return std::nullopt;
  return static_cast<std::int64_t>(magnitude);
}

std::optional<std::uint16_t> port(const std::string& text) {
  const auto value = decimalInteger(text, false);
  if (!value || *value > std::numeric_limits<std::uint16_t>::max()) return std::nullopt;
  return static_cast<std::uint16_t>(*value);
}

// A floating-point number written in full (no white space around it).
std::optional<double> floatingPoint(const std::string& text) {
  if (text.empty() || std::isspace(static_cast<unsigned char>(text.front()))) return std::nullopt;
  char* end = nullptr;
  const double value = std::strtod(text.c_str(), &end);
  if (end != text.c_str() + text.size()) return std::nullopt;
  return value;
}

// "390x844": a phone-shaped screen of 390 × 844 points.
std::optional<DeviceScreenRequest> parseDeviceScreen(const std::string& text) {
  std::vector<double> numbers;
  std::size_t start = 0;
  while (start <= text.size()) {
    const std::size_t stop = std::min(text.find('x', start), text.size());
    const std::string part = text.substr(start, stop - start);
    if (!part.empty()) {
      if (const auto number = floatingPoint(part)) numbers.push_back(*number);
    }
    start = stop + 1;
  }
  if (numbers.size() != 2) return std::nullopt;
  return DeviceScreenRequest{.kind = DeviceScreenKind::phone, .widthPoints = numbers[0], .heightPoints = numbers[1]};
}

bool nonEmpty(const std::optional<std::string>& text) { return text && !text->empty(); }

}  // namespace

bool ClientOptions::hasTarget() const { return (nonEmpty(relayHost) && nonEmpty(deviceID)) || !host.empty(); }

ClientOptionsParseResult ClientOptions::parseArguments(const std::vector<std::string>& arguments) {
  ClientOptionsParseResult result;
  ClientOptions& o = result.options;
  std::vector<std::string> positional;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const std::string& a = arguments[i];
    const std::optional<std::string> v = i + 1 < arguments.size() ? std::optional(arguments[i + 1]) : std::nullopt;
    // A value option takes the next argument, usable or not.
    const auto valueOption = [&](auto&& apply) {
      if (v) apply(*v);
      ++i;
    };
    if (a == "--control-port") {
      valueOption([&](const std::string& text) { o.controlPort = port(text).value_or(o.controlPort); });
    } else if (a == "--media-port") {
      valueOption([&](const std::string& text) { o.mediaPort = port(text).value_or(o.mediaPort); });
    } else if (a == "--max-width") {
      valueOption([&](const std::string& text) { o.maxWidth = decimalInteger(text, true).value_or(o.maxWidth); });
    } else if (a == "--device-screen") {
      valueOption([&](const std::string& text) {
        if (auto screen = parseDeviceScreen(text)) o.deviceScreen = screen;
      });
    } else if (a == "--max-height") {
      valueOption([&](const std::string& text) { o.maxHeight = decimalInteger(text, true).value_or(o.maxHeight); });
    } else if (a == "--fps") {
      valueOption([&](const std::string& text) {
        if (const auto fps = decimalInteger(text, true)) {
          o.frameRate = static_cast<int>(std::clamp<std::int64_t>(*fps, minFrameRate, maxFrameRate));
        }
      });
    } else if (a == "--bitrate") {
      valueOption([&](const std::string& text) { o.bitrate = decimalInteger(text, true).value_or(o.bitrate); });
    } else if (a == "--access-code") {
      valueOption([&](const std::string& text) { o.accessCode = text; });
    } else if (a == "--relay-secret") {
      valueOption([&](const std::string& text) { o.relaySecret = text; });
    } else if (a == "--relay-insecure") {
      o.relayInsecureTLS = true;
    } else if (a == "--device-id") {
      valueOption([&](const std::string& text) { o.deviceID = RelayCodec::normalizeDeviceID(text); });
    } else if (a == "--wol") {
      o.wolMAC = v;
      ++i;
    } else if (a == "--relay") {
      valueOption([&](const std::string& text) {
        o.relayHost = text;
        o.relayPort = RelayEndpointSpec::parse(text, o.relayPort).port;
      });
    } else if (a == "--codec") {
      valueOption([&](const std::string& text) {
        const std::string name = asciiLowercased(text);
        if (name == "h264") o.preferredCodec = VideoCodec::h264;
        if (name == "h265" || name == "hevc") o.preferredCodec = VideoCodec::h265;
        if (name == "av1") o.preferredCodec = VideoCodec::av1;
      });
    } else if (a == "--color-mode") {
      valueOption([&](const std::string& text) {
        const std::string name = asciiLowercased(text);
        o.colorMode = name == "444" || name == "yuv444" ? VideoColorMode::yuv444 : VideoColorMode::yuv420;
      });
    } else if (a == "--hdr") {
      o.dynamicRange = VideoDynamicRange::hdr10;
    } else if (a == "--no-audio") {
      o.enableAudio = false;
    } else if (a == "--no-local-cursor") {
      o.localCursorEnabled = false;
    } else if (a == "--view-only") {
      o.requestViewOnly = true;
    } else if (a == "--fullscreen") {
      o.fullscreen = true;
    } else if (a == "--help" || a == "-h") {
      result.helpRequested = true;
      break;
    } else if (a.rfind("--", 0) != 0) {
      positional.push_back(a);
    }
  }
  o.host = positional.empty() ? std::string() : positional.front();
  return result;
}

ClientOptions ClientOptions::parse(const std::vector<std::string>& arguments) {
  ClientOptionsParseResult result = parseArguments(arguments);
  if (result.helpRequested) {
    std::fputs(usage().c_str(), stdout);
    std::fputs("\n", stdout);
    std::fflush(stdout);
    std::exit(0);  // at the very start of the program: no thread runs yet
  }
  return std::move(result.options);
}

const std::string& ClientOptions::usage() {
  static const std::string text = [] {
    const std::vector<std::string> lines = {
        "kelvarin-client — securely view and control a remote Mac (v" + std::string(KelvarinProtocol::version) + ")",
        "",
        "USAGE: kelvarin-client [host] [options]",
        "       (run with no host to open the graphical connection launcher)",
        "",
        "  --access-code <code>      6-digit access code from kelvarin-host",
        "  --relay <url|host[:port]> connect via kelvarin-relay (supports wss://host/ws, tls://host:443, host:port)",
        "  --relay-secret <tok>      optional auth secret for private kelvarin-relay",
        "  --relay-insecure          allow self-signed TLS certs on dev relay servers",
        "  --device-id <id>          9-digit remote device ID (when using --relay)",
        "  --wol <AA:BB:CC:DD:EE:FF> broadcast a Wake-on-LAN magic packet and exit",
        "  --control-port <n>        reliable control port        (default " +
            std::to_string(KelvarinProtocol::defaultControlPort) + ")",
        "  --media-port <n>          video/audio datagram port    (default " +
            std::to_string(KelvarinProtocol::defaultMediaPort) + ")",
        "  --codec <auto|av1|h265|h264> preferred video codec     (default auto)",
        "  --color-mode <420|444>    NV12 4:2:0 or 4:4:4 text     (default 420)",
        "  --hdr                     request 10-bit HDR10 (EDR) streaming",
        "  --fps <n>                 requested frame rate (up to 120) (default 60)",
        "  --bitrate <bps>           requested bitrate ceiling    (default 12000000)",
        "  --no-local-cursor         use Host baked-in cursor instead of 0ms local NSCursor",
        "  --no-audio                disable remote audio playback",
        "  --view-only               connect in read-only mode",
        "  --max-width <px>          requested width ceiling      (default 2560)",
        "  --max-height <px>         requested height ceiling     (default 1600)",
        "  --fullscreen              start full screen",
    };
    std::string joined;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      if (i > 0) joined += '\n';
      joined += lines[i];
    }
    return joined;
  }();
  return text;
}

}  // namespace kelvarin
