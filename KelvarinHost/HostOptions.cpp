/*
 * Turns the command line into a HostOptions value, collecting warnings instead of stopping at a
 * bad argument. The walk goes from left to right, and an option that takes a value consumes the
 * next argument too. A number that cannot be read leaves the field as it was, and the warning
 * names the value that stays in force. parseArguments does the work without printing or exiting;
 * parse wraps it for the program, prints what was found and ends the process when help was asked
 * for.
 */
#include "KelvarinHost/HostOptions.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string_view>

#include "KelvarinCore/OptionWarning.h"
#include "KelvarinCore/RelayEndpointSpec.h"

namespace kelvarin {

namespace {

// Decimal integer with an optional sign; the whole text must be digits after it, and it must fit T.
template <class T>
std::optional<T> parseInteger(std::string_view text) {
  // from_chars accepts a minus but no plus, so the plus is removed by hand. The second check
  // refuses \"+-5\", which would otherwise be read as -5 after the removal.
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) return std::nullopt;
  }
  if (text.empty()) return std::nullopt;
  T value{};
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, 10);
  // Both tests are needed: \"70000\" fails as out of range for a 16-bit port, while \"80x\" reads
  // 80 without error but stops before the end of the text. A minus sign is refused for unsigned
  // types.
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Changes A to Z alone and ignores the locale, so option names compare the same on every system;
// other bytes pass unchanged.
std::string asciiLowercase(std::string_view text) {
  std::string result(text);
  std::transform(result.begin(), result.end(), result.begin(),
                 [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c); });
  return result;
}

// The version and the two ports come from KelvarinProtocol and follow it. The other defaults are
// written into the text and must be changed by hand along with the options they describe.
std::string buildUsage() {
  const std::string version(KelvarinProtocol::version);
  const std::string controlPort = std::to_string(KelvarinProtocol::defaultControlPort);
  const std::string mediaPort = std::to_string(KelvarinProtocol::defaultMediaPort);
  return "kelvarin-host \u2014 share this computer's screen securely over LAN or relay (v" + version +
         ")\n"
         "\n"
         "USAGE: kelvarin-host [options]\n"
         "\n"
         "  --bind <ip>               bind local IPv4 address       (default primary LAN IP; 0.0.0.0 for all)\n"
         "  --control-port <n>        reliable control port         (default " +
         controlPort +
         ")\n"
         "  --media-port <n>          video/audio datagram port     (default " +
         mediaPort +
         ")\n"
         "  --access-code <code>      fixed access code             (default random 6-digit code)\n"
         "  --passcode <code>         same as --access-code\n"
         "  --no-auth                 skip access-code check (still uses X25519 + AES-GCM encryption)\n"
         "  --auto-accept             auto-approve incoming verified controllers without prompt\n"
         "  --unattended              same as --auto-accept\n"
         "  --view-only               default to view-only mode (block remote mouse/keyboard)\n"
         "  --relay <url|host[:port]> connect to kelvarin-relay (supports wss://host/ws, tls://host:443, host:port)\n"
         "  --relay-secret <token>    shared auth secret for protected kelvarin-relay server\n"
         "  --relay-insecure          allow self-signed TLS certs on dev relay servers\n"
         "  --device-id <id>          preferred 9-digit device code for relay registration\n"
         "  --codec <auto|h264|h265|av1> video codec preference     (default auto)\n"
         "  --color-mode <420|444>    NV12 4:2:0 or sharp-text 4:4:4 (default 420)\n"
         "  --hdr                     prefer 10-bit HDR10 (X11 never offers it: streams stay 8-bit SDR)\n"
         "  --fps <n>                 capture frame rate up to 120  (default 60)\n"
         "  --bitrate <bps>           encoder target bitrate        (default 12000000)\n"
         "  --max-width <px>          encoded width ceiling         (default 5120)\n"
         "  --max-height <px>         encoded height ceiling        (default 2880)\n"
         "  --display <id>            capture a specific display id\n"
         "  --privacy-screen          blank local physical screen while streaming\n"
         "  --no-audio                disable system audio capture\n"
         "  --opus                    encode system audio as Opus instead of AAC-LC\n"
         "  --no-device-screen        do not offer phone-shaped screens to controllers\n"
         "  --include-client-window   also capture Kelvarin client windows\n"
         "  --install-agent           install the systemd user unit ~/.config/systemd/user/kelvarin-host.service and exit\n"
         "  --uninstall-agent         remove that systemd user unit and exit\n"
         "  --install-daemon          refused: no display can be reached before login (exits 1)\n"
         "  --uninstall-daemon        remove the pre-login systemd unit kelvarin-host-daemon.service (asks for admin) and exit\n"
         "  --headless                do not create the tray icon and control window\n"
         "  --no-ui                   same as --headless\n"
         "  --render-ui-preview <dir> draw the control window and setup wizard into PNG files in <dir> and exit\n"
         "  --device-screen-selftest  check phone-shaped screens on this X desktop and exit\n"
         "  -h, --help                show this help and exit";
}

}  // namespace

const std::string& HostOptions::usage() {
  // Built on the first call and kept until the program ends, so the returned reference stays
  // valid.
  static const std::string text = buildUsage();
  return text;
}

HostOptions HostOptions::parse(const std::vector<std::string>& arguments) {
  std::vector<std::string> warnings;
  std::vector<std::string> mistakes;
  auto options = parseArguments(arguments, &warnings, &mistakes);
  // Warnings go out before the help check, so those gathered ahead of --help are still shown.
  OptionWarning::print("kelvarin-host", warnings);
  // An empty result has one meaning, that help was requested, so the usage goes to standard output
  // and the exit code is 0.
  if (!options) {
    std::fputs((usage() + "\n").c_str(), stdout);
    std::fflush(stdout);
    std::exit(0);
  }
  // Reached only when no help was asked for, so a request for help wins over mistakes found before
  // it.
  OptionWarning::exitOnMistakes("kelvarin-host", mistakes);
  return *options;
}

// Either list may be null, in which case those messages are dropped and the parse goes on
// unchanged. Options not mentioned keep the defaults of HostOptions.
std::optional<HostOptions> HostOptions::parseArguments(const std::vector<std::string>& arguments,
                                                       std::vector<std::string>* warnings,
                                                       std::vector<std::string>* mistakes) {
  HostOptions options;
  const auto warn = [warnings](std::string line) {
    if (warnings) warnings->push_back(std::move(line));
  };
  const std::size_t count = arguments.size();
  for (std::size_t i = 0; i < count; ++i) {
    const std::string& argument = arguments[i];
    // Must be tested before value() is called, which reads the next element without a check of its
    // own. It is false just for the last argument.
    const bool hasValue = i + 1 < count;
    // The next argument as this option's value; the walk goes on after it.
    const auto value = [&]() -> const std::string& { return arguments[++i]; };

    // Ends the walk at once, so later arguments are not examined. It counts where an option is
    // expected; directly after --bind, for example, the same text is taken as the address.
    if (argument == "--help" || argument == "-h") return std::nullopt;

    if (argument == "--bind") {
      if (!hasValue) warn(OptionWarning::noValue(argument, "the primary LAN address"));
      // A last --bind without a value also clears an address given earlier, which is why the
      // warning names the primary LAN address and not the earlier one.
      options.bindAddress = hasValue ? std::optional<std::string>(value()) : std::nullopt;
    } else if (argument == "--control-port" || argument == "--media-port") {
      // One reference serves both ports, so the warnings below quote the current value of the
      // right one. After \"--control-port 5000 --control-port x\" the port is still 5000.
      std::uint16_t& field = argument == "--control-port" ? options.controlPort : options.mediaPort;
      if (!hasValue) {
        warn(OptionWarning::noValue(argument, std::to_string(field)));
        continue;
      }
      const std::string& text = value();
      // Parsing as 16 bits makes the range check: 65535 is accepted and 65536 is not.
      const auto port = parseInteger<std::uint16_t>(text);
      if (port) field = *port;
      else warn(OptionWarning::unusable(argument, text, "not a port", std::to_string(field)));
    } else if (argument == "--max-width" || argument == "--max-height" || argument == "--bitrate") {
      // The three options share one path through this reference; without a usable number the
      // chosen field keeps its value.
      std::int64_t& field = argument == "--max-width"    ? options.maxWidth
                            : argument == "--max-height" ? options.maxHeight
                                                         : options.bitrate;
      if (!hasValue) {
        warn(OptionWarning::noValue(argument, std::to_string(field)));
        continue;
      }
      const std::string& text = value();
      if (const auto number = parseInteger<std::int64_t>(text)) field = *number;
      else warn(OptionWarning::unusable(argument, text, "not a number", std::to_string(field)));
    } else if (argument == "--fps") {
      if (!hasValue) {
        warn(OptionWarning::noValue(argument, std::to_string(options.frameRate)));
        continue;
      }
      const std::string& text = value();
      if (const auto number = parseInteger<std::int64_t>(text)) {
        // A number out of range is still used, moved to the nearest limit: 240 becomes 120 and 10
        // becomes 15, each with a warning. The limits are repeated as words in those warnings, so
        // they must change together with the constants.
        options.frameRate = std::clamp(*number, minFrameRate, maxFrameRate);
        if (*number != options.frameRate) {
          warn(OptionWarning::unusable(argument, text, *number > maxFrameRate ? "above 120" : "below 15",
                                       std::to_string(options.frameRate)));
        }
      } else {
        warn(OptionWarning::unusable(argument, text, "not a number", std::to_string(options.frameRate)));
      }
    } else if (argument == "--display") {
      // Evaluated when a warning is made, so it names an earlier --display if there was one and
      // the main display otherwise.
      const auto display = [&] {
        return options.displayID ? "display " + std::to_string(*options.displayID) : std::string("the main display");
      };
      if (!hasValue) {
        warn(OptionWarning::noValue(argument, display()));
        continue;
      }
      const std::string& text = value();
      // Checks the form of the id and that it fits 32 bits; whether such a display exists is not
      // looked up here.
      if (const auto id = parseInteger<std::uint32_t>(text)) options.displayID = *id;
      else warn(OptionWarning::unusable(argument, text, "not a display id", display()));
    } else if (argument == "--access-code" || argument == "--passcode") {
      if (!hasValue) warn(OptionWarning::noValue(argument, "the saved access code, or a new random one"));
      // As with --bind, a missing value clears an earlier code, and the source named in the
      // warning applies instead.
      options.accessCode = hasValue ? std::optional<std::string>(value()) : std::nullopt;
      // Controllers are asked for six digits; another code still works, but is said once here. The code
      // itself is never echoed.
      if (options.accessCode && !OptionWarning::isSixDigitCode(*options.accessCode)) {
        warn(OptionWarning::unusable(argument, "", "not a 6-digit code", "it as given"));
      }
    } else if (argument == "--device-id") {
      if (!hasValue) warn(OptionWarning::noValue(argument, "the device code the relay gave before"));
      // The text is stored as given, with no check of its length or digits at this point.
      options.deviceID = hasValue ? std::optional<std::string>(value()) : std::nullopt;
    } else if (argument == "--relay-secret") {
      if (!hasValue) warn(OptionWarning::noValue(argument, "no relay secret"));
      options.relaySecret = hasValue ? std::optional<std::string>(value()) : std::nullopt;
    } else if (argument == "--codec") {
      // Describes the choice in force at the time of the warning; an unset codec reads as auto.
      const auto codec = [&] {
        return options.preferredCodec ? std::string(toString(*options.preferredCodec)) : std::string("auto");
      };
      if (!hasValue) {
        warn(OptionWarning::noValue(argument, codec()));
        continue;
      }
      const std::string& text = value();
      // Compared in lower case, so \"H264\" is accepted, while the warnings still quote the text
      // as typed.
      const std::string name = asciiLowercase(text);
      if (name == "h264") options.preferredCodec = VideoCodec::h264;
      else if (name == "h265" || name == "hevc") options.preferredCodec = VideoCodec::h265;
      else if (name == "av1") options.preferredCodec = VideoCodec::av1;
      else if (name != "auto") warn(OptionWarning::unusable(argument, text, "not auto, h264, h265 or av1", codec()));
      else if (options.preferredCodec) {
        // Auto does not undo an earlier choice: after \"--codec h264 --codec auto\" the codec is
        // still h264, and this warning says so.
        warn(OptionWarning::unusable(argument, text, "an earlier --codec stays", codec()));
      }
    } else if (argument == "--color-mode") {
      if (!hasValue) {
        warn(OptionWarning::noValue(argument, options.colorMode == VideoColorMode::yuv444 ? "444" : "420"));
        continue;
      }
      const std::string& text = value();
      const std::string name = asciiLowercase(text);
      // Unlike a bad --codec, an unknown mode does change the field: \"--color-mode 444
      // --color-mode x\" ends at 4:2:0. The warning therefore names 420 and not the earlier value.
      options.colorMode = (name == "444" || name == "yuv444") ? VideoColorMode::yuv444 : VideoColorMode::yuv420;
      if (name != "444" && name != "yuv444" && name != "420" && name != "yuv420") {
        warn(OptionWarning::unusable(argument, text, "not 420 or 444", "420"));
      }
    } else if (argument == "--relay") {
      if (!hasValue) {
        // A --relay without a value leaves an earlier endpoint in place, and the warning repeats
        // it.
        const std::string kept = options.relayEndpoint ? *options.relayEndpoint : "the saved relay, if any";
        warn(OptionWarning::noValue(argument, kept));
        continue;
      }
      const std::string& text = value();
      // The port comes from the parsed form, with the present relayPort handed to the parser. The
      // endpoint itself is kept below exactly as typed.
      options.relayPort = RelayEndpointSpec::parse(text, options.relayPort).port;
      options.relayEndpoint = text;
    } else if (argument == "--no-auth") {
      // This and the following switches take no value and set their field one way. Repeating one
      // changes nothing, and no later argument sets it back.
      options.requireAccessCode = false;
    } else if (argument == "--auto-accept" || argument == "--unattended") {
      options.autoAccept = true;
    } else if (argument == "--no-device-screen") {
      options.deviceScreenEnabled = false;
    } else if (argument == "--view-only") {
      options.viewOnly = true;
    } else if (argument == "--no-audio") {
      options.enableAudio = false;
    } else if (argument == "--opus") {
      options.preferOpusAudio = true;
    } else if (argument == "--hdr") {
      options.dynamicRange = VideoDynamicRange::hdr10;
    } else if (argument == "--headless" || argument == "--no-ui") {
      options.headless = true;
    } else if (argument == "--privacy-screen") {
      options.privacyScreen = true;
    } else if (argument == "--install-agent") {
      // The install and uninstall switches are recorded here and nothing is carried out, so
      // several may be set in one parse.
      options.installAgent = true;
    } else if (argument == "--uninstall-agent") {
      options.uninstallAgent = true;
    } else if (argument == "--install-daemon") {
      options.installDaemon = true;
    } else if (argument == "--uninstall-daemon") {
      options.uninstallDaemon = true;
    } else if (argument == "--relay-insecure") {
      options.relayInsecureTLS = true;
    } else if (argument == "--include-client-window") {
      options.includeClientWindow = true;
    } else if (argument == "--render-ui-preview" || argument == "--device-screen-selftest") {
      // One-shot modes the program carries out itself, around the parse. Without its folder the preview
      // has nothing to draw into, and starting a host instead is not what was asked for.
      if (argument == "--render-ui-preview" && !hasValue && mistakes) {
        mistakes->push_back(OptionWarning::needsValue(argument, "a folder"));
      }
    } else if (i > 0 && arguments[i - 1] == "--render-ui-preview") {
      // The preview's folder.
    } else if (argument.starts_with("-")) {
      // An unknown option does not take the argument after it, so \"--foo 3\" gives two warnings,
      // one for the option and one for the stray 3.
      warn(OptionWarning::unknownOption(argument));
    } else {
      warn(argument + ": not an option; ignored");
    }
  }
  // Returned even when there were warnings or mistakes; the caller decides what to do about them.
  return options;
}

}  // namespace kelvarin
