/*
 * Turns the command line into a ClientOptions value and supplies the help text. Arguments are read
 * once from left to right into the options, while host words are set aside and interpreted after
 * the loop, because their port depends on whether --control-port was accepted. Problems are
 * collected as text instead of being printed on the spot: a warning leaves some value in use,
 * whereas a mistake is kept in a separate list. The outer entry point then prints the warnings,
 * answers a help request, and only after that acts on the mistakes. The small parsers at the top
 * return an empty optional for unusable text, so each option decides for itself what stays in
 * force.
 */
#include "KelvarinClient/ClientOptions.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <functional>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <sstream>

#include "KelvarinCore/OptionWarning.h"
#include "KelvarinCore/RelayEndpointSpec.h"
#include "KelvarinProtocol/RelayCodec.h"

namespace kelvarin {

namespace {

std::string asciiLowercased(std::string text) {
  // The lambda takes unsigned char because std::tolower is undefined for negative values, which a
  // plain char can hold for bytes above 127.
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
  // Checking each character here rejects an empty string, a lone sign, a second sign as in "+-5",
  // and trailing text as in "60fps", before any conversion is tried.
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  std::uint64_t magnitude = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
  // With only digits left, the error that remains possible is a number too large for 64 unsigned
  // bits.
  if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  constexpr auto maxPositive = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (negative) {
    // The negative range reaches one further than the positive one. A magnitude of
    // 9223372036854775808 is therefore valid after a minus sign, but it is returned as the minimum
    // directly, since negating it as a signed value would overflow.
    if (magnitude > maxPositive + 1) return std::nullopt;
    return magnitude == maxPositive + 1 ? std::numeric_limits<std::int64_t>::min()
                                        : -static_cast<std::int64_t>(magnitude);
  }
  if (magnitude > maxPositive) return std::nullopt;
  return static_cast<std::int64_t>(magnitude);
}

// Port 0 reads as a number but names no port a host can listen on: connecting to it can only fail.
std::optional<std::uint16_t> port(const std::string& text) {
  // Minus is not allowed, so "-1" already fails as a non-digit. "+8080" still reads as 8080, and
  // "65536" is refused by the range check below.
  const auto value = decimalInteger(text, false);
  if (!value || *value == 0 || *value > std::numeric_limits<std::uint16_t>::max()) return std::nullopt;
  return static_cast<std::uint16_t>(*value);
}

// A floating-point number written in full (no white space around it).
std::optional<double> floatingPoint(const std::string& text) {
  // std::strtod skips leading white space and would accept " 390", so that is refused first. Empty
  // text needs its own test too: strtod would stop at the start, which is also the end, and the
  // result would pass as 0.
  if (text.empty() || std::isspace(static_cast<unsigned char>(text.front()))) return std::nullopt;
  char* end = nullptr;
  const double value = std::strtod(text.c_str(), &end);
  // The conversion must have used up the whole text; "390px" stops at the "p" and is refused.
  if (end != text.c_str() + text.size()) return std::nullopt;
  return value;
}

// "390x844": a phone-shaped screen of 390 × 844 points.
std::optional<DeviceScreenRequest> parseDeviceScreen(const std::string& text) {
  std::vector<double> numbers;
  std::size_t start = 0;
  // For "390x844" the first pass takes characters 0 to 2 and moves start to 4, the second takes
  // the rest and moves start to 8, past the size of 7, which ends the loop. Equality is let
  // through because a trailing "x" leaves start exactly at the end, where substr still yields an
  // empty part.
  while (start <= text.size()) {
    // Without a further "x", find returns npos, and the minimum turns that into the end of the
    // text.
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

// A host argument taken apart: "name:port" and "[v6]:port" name a port, "[v6]" only an address. An address
// with more than one colon and no brackets ("::1", "fe80::1") is a bare IPv6 address, which has no port.
struct HostArgument {
  std::string host;
  std::optional<std::string> portText;  // what follows the host's colon (or its closing bracket)
  bool portReadable = true;  // false for text after "]" that does not begin with ":"
};

// The brackets are removed from the host: "[::1]:5000" gives the host "::1" and the port text
// "5000". The port text is not checked here; parseArguments converts it and words the warning.
HostArgument splitHostArgument(const std::string& text) {
  if (text.starts_with('[')) {
    const std::size_t close = text.find(']');
    // A bracket that is never closed makes the whole text the host, with no port.
    if (close == std::string::npos) return {text, std::nullopt};
    HostArgument split{text.substr(1, close - 1), std::nullopt};
    if (close + 1 == text.size()) return split;
    std::string rest = text.substr(close + 1);
    split.portReadable = rest.starts_with(':');
    // Text that lacks the colon, as in "[::1]5000", is kept whole so that the warning can quote
    // it, while portReadable stops it from being used as a port.
    split.portText = split.portReadable ? rest.substr(1) : rest;
    return split;
  }
  const std::size_t colon = text.find(':');
  // A single colon separates a port. "box:" therefore yields an empty port text, not a missing
  // one, and is later reported as unusable.
  if (colon == std::string::npos || text.find(':', colon + 1) != std::string::npos) return {text, std::nullopt};
  return {text.substr(0, colon), text.substr(colon + 1)};
}

// "123-456-789", as a nine-digit code comes out of normalisation.
bool isGroupedDeviceCode(const std::string& code) {
  // Nine digits and two hyphens make 11 characters, with the hyphens at indexes 3 and 7.
  if (code.size() != 11) return false;
  for (std::size_t i = 0; i < code.size(); ++i) {
    const bool separator = i == 3 || i == 7;
    if (separator ? code[i] != '-' : (code[i] < '0' || code[i] > '9')) return false;
  }
  return true;
}

}  // namespace

// A relay target needs both the relay and the device code, while a direct target needs just a
// host. An option given as an empty string counts as absent.
bool ClientOptions::hasTarget() const { return (nonEmpty(relayHost) && nonEmpty(deviceID)) || !host.empty(); }

// The order of preference is the user's --media-port, then the port the host announced, with 0
// meaning none, then the control port plus one. A control port of 65535 has no successor in 16
// bits and would wrap to 0, so the protocol's default is used there.
std::uint16_t ClientOptions::directMediaPort(std::uint16_t announced) const {
  if (mediaPort) return *mediaPort;
  if (announced != 0) return announced;
  // A host that announces nothing listens next to its control port, as saved direct entries assume.
  return controlPort < std::numeric_limits<std::uint16_t>::max() ? static_cast<std::uint16_t>(controlPort + 1)
                                                                 : KelvarinProtocol::defaultMediaPort;
}

// Never prints or exits, so the caller gets the options together with everything there is to
// report. When an option is repeated, a later usable value generally replaces the earlier one;
// --codec auto and --color-mode have rules of their own below.
ClientOptionsParseResult ClientOptions::parseArguments(const std::vector<std::string>& arguments) {
  ClientOptionsParseResult result;
  ClientOptions& o = result.options;
  const auto warn = [&result](std::string line) { result.warnings.push_back(std::move(line)); };
  std::vector<std::string> positional;
  // The control port may still come from the host argument, which is read last: a warning about an unusable
  // --control-port names the port in use once the whole line is read.
  bool controlPortGiven = false;
  std::vector<std::pair<std::size_t, std::function<std::string(const std::string& used)>>> controlPortWarnings;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const std::string& a = arguments[i];
    // Empty when the option is the last argument. The next argument is not examined for dashes, so
    // in "--fps --hdr" the word "--hdr" is taken as the frame rate and reported as not a number.
    const std::optional<std::string> v = i + 1 < arguments.size() ? std::optional(arguments[i + 1]) : std::nullopt;
    // A value option takes the next argument, usable or not. `current` names what stays in use when
    // the value is missing or unusable.
    const auto valueOption = [&](auto&& apply, auto&& current) {
      if (v) apply(*v);
      else warn(OptionWarning::noValue(a, current()));
      // The index moves on even when the value is missing; it then lies past the end and the loop
      // stops.
      ++i;
    };
    const auto unusable = [&](const std::string& text, std::string_view problem, const std::string& used) {
      warn(OptionWarning::unusable(a, text, problem, used));
    };
    const auto number = [](std::int64_t value) { return [value] { return std::to_string(value); }; };
    const auto codec = [&o] {
      return o.preferredCodec ? std::string(toString(*o.preferredCodec)) : std::string("auto");
    };
    const auto screen = [&o] {
      if (!o.deviceScreen) return std::string("none");
      std::ostringstream size;
      size << o.deviceScreen->widthPoints << "x" << o.deviceScreen->heightPoints;
      return size.str();
    };
    // Any signed 64-bit number is stored as given; no range is applied at this point. Unusable
    // text leaves the field as it was, which is why the warning quotes the field itself.
    const auto integerValue = [&](std::int64_t& field) {
      valueOption(
          [&](const std::string& text) {
            if (const auto parsed = decimalInteger(text, true)) field = *parsed;
            else unusable(text, "not a number", std::to_string(field));
          },
          number(field));
    };
    if (a == "--control-port") {
      if (v && port(*v)) {
        o.controlPort = *port(*v);
        controlPortGiven = true;
      } else {
        // Reserves a place for a warning whose text is not yet known. The index is read before the
        // empty line is pushed, so it points at that line and the warnings stay in command-line
        // order. The lambda copies a and v because it runs after the loop, when this pass's v no
        // longer exists.
        controlPortWarnings.emplace_back(result.warnings.size(), [a, v](const std::string& used) {
          return v ? OptionWarning::unusable(a, *v, "not a port", used) : OptionWarning::noValue(a, used);
        });
        warn("");
      }
      ++i;
    } else if (a == "--media-port") {
      valueOption(
          [&](const std::string& text) {
            // While no port is set, mediaPort stays empty and directMediaPort falls back to the
            // host's announcement, hence the wording "the host's".
            if (const auto parsed = port(text)) o.mediaPort = *parsed;
            else unusable(text, "not a port", o.mediaPort ? std::to_string(*o.mediaPort) : "the host's");
          },
          [&o] { return o.mediaPort ? std::to_string(*o.mediaPort) : std::string("the host's"); });
    } else if (a == "--max-width") {
      integerValue(o.maxWidth);
    } else if (a == "--device-screen") {
      valueOption(
          [&](const std::string& text) {
            if (auto parsed = parseDeviceScreen(text)) o.deviceScreen = parsed;
            else unusable(text, "not <width>x<height>", screen());
          },
          screen);
    } else if (a == "--max-height") {
      integerValue(o.maxHeight);
    } else if (a == "--fps") {
      valueOption(
          [&](const std::string& text) {
            if (const auto fps = decimalInteger(text, true)) {
              // Clamping is done in 64 bits before the cast to int, so a huge number ends at the
              // upper limit instead of being cut down to an unrelated value.
              o.frameRate = static_cast<int>(std::clamp<std::int64_t>(*fps, minFrameRate, maxFrameRate));
              // A difference between the number typed and the number stored means that clamping
              // took place. The limited rate is kept and the user is told which side was exceeded.
              if (*fps != o.frameRate) {
                unusable(text, *fps > maxFrameRate ? "above 120" : "below 15", std::to_string(o.frameRate));
              }
            } else {
              unusable(text, "not a number", std::to_string(o.frameRate));
            }
          },
          number(o.frameRate));
    } else if (a == "--bitrate") {
      integerValue(o.bitrate);
    } else if (a == "--access-code") {
      valueOption(
          [&](const std::string& text) {
            // Stored before it is checked: a code of another shape brings a warning but stays in
            // use.
            o.accessCode = text;
            // The code itself is never echoed.
            if (!OptionWarning::isSixDigitCode(text)) unusable("", "not a 6-digit code", "it as given");
          },
          [&o] { return std::string(o.accessCode ? "the earlier access code" : "no access code"); });
    } else if (a == "--relay-secret") {
      valueOption([&](const std::string& text) { o.relaySecret = text; },
                  [&o] { return std::string(o.relaySecret ? "the earlier relay secret" : "no relay secret"); });
    } else if (a == "--relay-insecure") {
      o.relayInsecureTLS = true;
    } else if (a == "--device-id") {
      valueOption(
          [&](const std::string& text) {
            // The normalised form is what gets stored, even when it is not a nine-digit code, so
            // the warning shows both the text typed and the form in use.
            o.deviceID = RelayCodec::normalizeDeviceID(text);
            if (!isGroupedDeviceCode(*o.deviceID)) {
              unusable(text, "not a 9-digit device code", "\"" + *o.deviceID + "\"");
            }
          },
          [&o] { return o.deviceID ? *o.deviceID : std::string("no device code"); });
    } else if (a == "--wol") {
      // A missing address is a mistake and not a warning, so parse passes it to exitOnMistakes
      // instead of carrying on with some other value. This branch does not go through valueOption
      // and has to step over its value itself.
      if (!v) result.mistakes.push_back(OptionWarning::needsValue(a, "a MAC address"));
      o.wolMAC = v;
      ++i;
    } else if (a == "--relay") {
      valueOption(
          [&](const std::string& text) {
            // The text is kept whole, including any scheme or port, while the port is also read
            // out into relayPort. The port held so far is passed to the parser.
            o.relayHost = text;
            o.relayPort = RelayEndpointSpec::parse(text, o.relayPort).port;
          },
          [&o] { return o.relayHost ? *o.relayHost : std::string("no relay"); });
    } else if (a == "--codec") {
      valueOption(
          [&](const std::string& text) {
            const std::string name = asciiLowercased(text);
            if (name == "h264") o.preferredCodec = VideoCodec::h264;
            else if (name == "h265" || name == "hevc") o.preferredCodec = VideoCodec::h265;
            else if (name == "av1") o.preferredCodec = VideoCodec::av1;
            else if (name != "auto") unusable(text, "not auto, av1, h265 or h264", codec());
            else if (o.preferredCodec) unusable(text, "an earlier --codec stays", codec());
          },
          codec);
    } else if (a == "--color-mode") {
      valueOption(
          [&](const std::string& text) {
            const std::string name = asciiLowercased(text);
            // Unlike most options, an unknown name does not keep the earlier value: "--color-mode
            // 444" followed by "--color-mode rgb" ends at 4:2:0, as the warning states.
            o.colorMode = name == "444" || name == "yuv444" ? VideoColorMode::yuv444 : VideoColorMode::yuv420;
            if (name != "444" && name != "yuv444" && name != "420" && name != "yuv420") {
              unusable(text, "not 420 or 444", "420");
            }
          },
          [&o] { return std::string(o.colorMode == VideoColorMode::yuv444 ? "444" : "420"); });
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
      // Arguments after the help option are not read, but the host and the reserved warnings are
      // still completed below, so no empty line is left in the list.
      break;
    } else if (a.rfind("--", 0) != 0) {
      // Only collected here, so a host may stand before, between or after the options with the
      // same outcome.
      positional.push_back(a);
    } else {
      warn(OptionWarning::unknownOption(a));
    }
  }
  if (!positional.empty()) {
    const std::string& given = positional.front();
    HostArgument target = splitHostArgument(given);
    o.host = std::move(target.host);
    if (target.portText) {
      // An unreadable or out-of-range port does not discard the host: "box:70000" still connects
      // to "box", on the control port already in force.
      const auto hostPort = target.portReadable ? port(*target.portText) : std::nullopt;
      if (!hostPort) {
        warn(OptionWarning::unusable(given, "", "\"" + *target.portText + "\" is not a port",
                                     std::to_string(o.controlPort)));
      } else if (!controlPortGiven) {
        // The host's port applies only if no usable --control-port was read. When both are given
        // and agree there is nothing to report; when they differ, the option wins and the warning
        // below names it.
        o.controlPort = *hostPort;
      } else if (*hostPort != o.controlPort) {
        warn(OptionWarning::unusable(given, "", "--control-port is given", std::to_string(o.controlPort)));
      }
    }
  }
  for (std::size_t extra = 1; extra < positional.size(); ++extra) {
    warn(OptionWarning::unusable(positional[extra], "", "only one host is taken", "\"" + positional.front() + "\""));
  }
  // Must come after the host has been read. For "--control-port abc box:6000" the reserved line is
  // filled in with 6000, the port that is really used, not the default that held when "abc" was
  // met.
  for (const auto& [index, line] : controlPortWarnings) result.warnings[index] = line(std::to_string(o.controlPort));
  return result;
}

// For use at program start, since it can end the process. Warnings are printed before the help
// text, and help is answered before mistakes are considered, so a mistake made earlier on the line
// does not prevent it.
ClientOptions ClientOptions::parse(const std::vector<std::string>& arguments) {
  ClientOptionsParseResult result = parseArguments(arguments);
  OptionWarning::print("kelvarin-client", result.warnings);
  if (result.helpRequested) {
    std::fputs(usage().c_str(), stdout);
    std::fputs("\n", stdout);
    // Flushed explicitly so the help text is written out before the process is told to exit.
    std::fflush(stdout);
    std::exit(0);  // at the very start of the program: no thread runs yet
  }
  OptionWarning::exitOnMistakes("kelvarin-client", result.mistakes);
  // The move is needed because returning a member of a local object would otherwise copy it.
  return std::move(result.options);
}

// The text is built on the first call and kept in a function-local static, so the returned
// reference stays valid and later calls do no work. Port defaults and the version come from the
// protocol's constants, while the other defaults are written out here and must be kept in step
// with the options by hand.
const std::string& ClientOptions::usage() {
  static const std::string text = [] {
    const std::vector<std::string> lines = {
        "kelvarin-client — securely view and control a remote computer (v" + std::string(KelvarinProtocol::version) + ")",
        "",
        "USAGE: kelvarin-client [host[:port]] [options]",
        "       (run with no host to open the graphical connection launcher; a port after the host, as in",
        "       host:port or [IPv6]:port, is its control port, and --control-port wins over it)",
        "",
        "  --access-code <code>      6-digit access code from kelvarin-host",
        "  --relay <url|host[:port]> connect via kelvarin-relay (supports wss://host/ws, tls://host:443, host:port)",
        "  --relay-secret <tok>      optional auth secret for private kelvarin-relay",
        "  --relay-insecure          allow self-signed TLS certs on dev relay servers",
        "  --device-id <id>          9-digit remote device ID (when using --relay)",
        "  --wol <AA:BB:CC:DD:EE:FF> broadcast a Wake-on-LAN magic packet and exit",
        "  --control-port <n>        reliable control port        (default " +
            std::to_string(KelvarinProtocol::defaultControlPort) + ")",
        "  --media-port <n>          video/audio datagram port    (default: the host's, else control port + 1)",
        "  --codec <auto|av1|h265|h264> preferred video codec     (default auto)",
        "  --color-mode <420|444>    NV12 4:2:0 or 4:4:4 text     (default 420)",
        "  --hdr                     request 10-bit HDR10 streaming",
        "  --fps <n>                 requested frame rate (up to 120) (default 60)",
        "  --bitrate <bps>           requested bitrate ceiling    (default 12000000)",
        "  --no-local-cursor         use Host baked-in cursor instead of 0ms local cursor",
        "  --no-audio                disable remote audio playback",
        "  --view-only               connect in read-only mode",
        "  --max-width <px>          requested width ceiling      (default 2560)",
        "  --max-height <px>         requested height ceiling     (default 1600)",
        "  --device-screen <WxH>     ask for a phone-shaped screen of W x H points (e.g. 390x844)",
        "  --fullscreen              start full screen",
        "  -h, --help                show this help and exit",
    };
    std::string joined;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      // The newline goes between lines and not after the last one; parse adds the final newline
      // when printing.
      if (i > 0) joined += '\n';
      joined += lines[i];
    }
    return joined;
  }();
  return text;
}

}  // namespace kelvarin
