/*
 * Checks how command-line words become a HostOptions value. parseArguments returns the options, or
 * nullopt for help, and reports unusable input as warnings and a one-shot mode without its value
 * as a mistake, each in a vector the caller may pass. parse ends the process instead, with status
 * 0 for help and 1 for a mistake, and tells its messages on standard error. The tests go from the
 * defaults through a table of rules to these exits and the usage text. Default values are written
 * out in several of them, so a changed default has to be followed through the tests, the warnings
 * and the usage.
 */
#include "KelvarinHost/HostOptions.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace kelvarin {
namespace {

// Parses arguments that must not ask for help. A nullopt marks the test as failed but does not
// stop it: the caller gets default options and goes on, so a table loop still reaches its later
// rows. Callers that do not care about warnings leave the pointer null.
HostOptions parsed(const std::vector<std::string>& arguments, std::vector<std::string>* warnings = nullptr) {
  const auto options = HostOptions::parseArguments(arguments, warnings);
  EXPECT_TRUE(options.has_value());
  return options.value_or(HostOptions{});
}

// Pins the literal defaults. The fallback values quoted in the table's warnings, such as "using
// 60" or "using 9500", have to agree with these numbers.
TEST(HostOptionsTest, NoArgumentsGiveTheDefaults) {
  const HostOptions o = parsed({});
  // No address is a state of its own, not an empty string: the warning for a valueless --bind says
  // that the primary LAN address is used then.
  EXPECT_EQ(o.bindAddress, std::nullopt);
  EXPECT_EQ(o.controlPort, 9500);
  EXPECT_EQ(o.mediaPort, 9501);
  // This port also holds when a relay is given without one; "relay.example" leaves it at 9502.
  EXPECT_EQ(o.relayPort, 9502);
  EXPECT_EQ(o.maxWidth, 5120);
  EXPECT_EQ(o.maxHeight, 2880);
  EXPECT_EQ(o.frameRate, 60);
  EXPECT_EQ(o.bitrate, 12'000'000);
  EXPECT_TRUE(o.requireAccessCode);
  EXPECT_TRUE(o.enableAudio);
  EXPECT_TRUE(o.deviceScreenEnabled);
  EXPECT_EQ(o.colorMode, VideoColorMode::yuv420);
  EXPECT_EQ(o.dynamicRange, VideoDynamicRange::sdr8);
  // An empty preference is what the warnings call auto: an unknown codec such as vp9 leaves the
  // options equal to the defaults and reports "using auto".
  EXPECT_EQ(o.preferredCodec, std::nullopt);
  EXPECT_FALSE(o.headless);
  // Compares the whole value, so a field without a line of its own above must also keep its
  // initial value when nothing is parsed.
  EXPECT_EQ(o, HostOptions{});
}

// One row of the table: the words to parse, a test on the result, a label for failures, and the
// exact warnings. A row that leaves out the warnings claims that there are none, as with port 0,
// which is taken silently.
struct Case {
  std::vector<std::string> arguments;
  // A predicate rather than a full expected value, so a row names only the fields it is about.
  // Rows that must leave everything untouched compare with HostOptions{} instead.
  std::function<bool(const HostOptions&)> holds;
  const char* what;
  // Every argument or value the parse could not use as given, in order.
  std::vector<std::string> warnings = {};
};

// Arguments take effect from left to right, and a later one starts from what the earlier ones
// left. "--relay a:7000 --relay b" ends with endpoint b but port 7000, and "--codec av1 --codec
// auto" stays at av1, while "--color-mode 444 --color-mode x" falls back to 420. A value option at
// the very end has nothing to take: --access-code and --bind then clear what was set before,
// whereas --fps stays at 60.
TEST(HostOptionsTest, ValuesAreReadAsTheTableSays) {
  // Bad values are handled per option. A frame rate outside 15 to 120 moves to the nearer limit,
  // so 200 gives 120 and -3 gives 15, but text leaves 60. A port such as 70000 or -1 is not
  // clamped; the earlier port stays. A bitrate of -5 passes without a warning, while one too large
  // for a 64-bit integer leaves 12000000. A value option takes the next word even if it looks like
  // a flag: "--access-code --no-auth" sets the code to "--no-auth" and keeps the access check on.
  const Case cases[] = {
      {{"--fps", "200"}, [](auto& o) { return o.frameRate == 120; }, "fps above 120 clamps",
       {"--fps 200: above 120; using 120"}},
      {{"--fps", "5"}, [](auto& o) { return o.frameRate == 15; }, "fps below 15 clamps",
       {"--fps 5: below 15; using 15"}},
      {{"--fps", "-3"}, [](auto& o) { return o.frameRate == 15; }, "negative fps clamps",
       {"--fps -3: below 15; using 15"}},
      {{"--fps", "fast"}, [](auto& o) { return o.frameRate == 60; }, "non-number fps ignored",
       {"--fps fast: not a number; using 60"}},
      {{"--control-port", "70000"}, [](auto& o) { return o.controlPort == 9500; }, "port out of range ignored",
       {"--control-port 70000: not a port; using 9500"}},
      {{"--control-port", "x"}, [](auto& o) { return o.controlPort == 9500; }, "port non-number ignored",
       {"--control-port x: not a port; using 9500"}},
      {{"--control-port", "0"}, [](auto& o) { return o.controlPort == 0; }, "port 0 taken"},
      {{"--media-port", "+9600"}, [](auto& o) { return o.mediaPort == 9600; }, "leading + accepted"},
      {{"--media-port", "-1"}, [](auto& o) { return o.mediaPort == 9501; }, "negative port ignored",
       {"--media-port -1: not a port; using 9501"}},
      {{"--media-port", "95 01"}, [](auto& o) { return o.mediaPort == 9501; }, "inner space ignored",
       {"--media-port 95 01: not a port; using 9501"}},
      {{"--bitrate", "-5"}, [](auto& o) { return o.bitrate == -5; }, "bitrate has no range check"},
      {{"--bitrate", "99999999999999999999"}, [](auto& o) { return o.bitrate == 12'000'000; }, "overflow ignored",
       {"--bitrate 99999999999999999999: not a number; using 12000000"}},
      {{"--max-width", "1920", "--max-height", "1080"},
       [](auto& o) { return o.maxWidth == 1920 && o.maxHeight == 1080; }, "size ceilings"},
      {{"--display", "4294967295"}, [](auto& o) { return o.displayID == 4294967295u; }, "display fits 32 bits"},
      {{"--display", "4294967296"}, [](auto& o) { return !o.displayID; }, "display beyond 32 bits ignored",
       {"--display 4294967296: not a display id; using the main display"}},
      {{"--codec", "HEVC"}, [](auto& o) { return o.preferredCodec == VideoCodec::h265; }, "codec lower-cased"},
      {{"--codec", "av1", "--codec", "auto"}, [](auto& o) { return o.preferredCodec == VideoCodec::av1; },
       "auto keeps the earlier codec",
       {"--codec auto: an earlier --codec stays; using av1"}},
      {{"--codec", "H264"}, [](auto& o) { return o.preferredCodec == VideoCodec::h264; }, "h264"},
      {{"--color-mode", "422"}, [](auto& o) { return o.colorMode == VideoColorMode::yuv420; }, "422 is 4:2:0",
       {"--color-mode 422: not 420 or 444; using 420"}},
      {{"--color-mode", "YUV444"}, [](auto& o) { return o.colorMode == VideoColorMode::yuv444; }, "444"},
      {{"--color-mode", "444", "--color-mode", "x"}, [](auto& o) { return o.colorMode == VideoColorMode::yuv420; },
       "any other text sets 4:2:0",
       {"--color-mode x: not 420 or 444; using 420"}},
      {{"--relay", "tls://relay.example:443"},
       [](auto& o) { return o.relayPort == 443 && o.relayEndpoint == "tls://relay.example:443"; }, "relay port"},
      {{"--relay", "relay.example"}, [](auto& o) { return o.relayPort == 9502 && o.relayEndpoint == "relay.example"; },
       "relay without port keeps 9502"},
      {{"--relay", "a:7000", "--relay", "b"}, [](auto& o) { return o.relayPort == 7000 && o.relayEndpoint == "b"; },
       "an earlier relay's port stays the default"},
      {{"--relay", ""}, [](auto& o) { return o.relayEndpoint == "" && o.relayPort == 9502; }, "empty relay kept"},
      {{"--access-code", "123456", "--access-code"}, [](auto& o) { return !o.accessCode; },
       "code as last argument clears it",
       {"--access-code: no value; using the saved access code, or a new random one"}},
      {{"--access-code", ""}, [](auto& o) { return o.accessCode == ""; }, "empty code kept",
       {"--access-code: not a 6-digit code; using it as given"}},
      {{"--passcode", "42"}, [](auto& o) { return o.accessCode == "42"; }, "passcode alias",
       {"--passcode: not a 6-digit code; using it as given"}},
      // Like the client: a code of another shape is said once, never echoed, and used as given.
      {{"--access-code", "12345"}, [](auto& o) { return o.accessCode == "12345"; }, "five digits kept",
       {"--access-code: not a 6-digit code; using it as given"}},
      {{"--access-code", "1234567"}, [](auto& o) { return o.accessCode == "1234567"; }, "seven digits kept",
       {"--access-code: not a 6-digit code; using it as given"}},
      {{"--access-code", "12345a"}, [](auto& o) { return o.accessCode == "12345a"; }, "a letter kept",
       {"--access-code: not a 6-digit code; using it as given"}},
      {{"--access-code", "--no-auth"}, [](auto& o) { return o.accessCode == "--no-auth" && o.requireAccessCode; },
       "a value option takes the next argument whatever it is",
       {"--access-code: not a 6-digit code; using it as given"}},
      {{"--bind", "0.0.0.0"}, [](auto& o) { return o.bindAddress == "0.0.0.0"; }, "bind"},
      {{"--bind", "10.0.0.1", "--bind"}, [](auto& o) { return !o.bindAddress; }, "bind as last argument clears",
       {"--bind: no value; using the primary LAN address"}},
      {{"--device-id", "123456789", "--relay-secret", "s"},
       [](auto& o) { return o.deviceID == "123456789" && o.relaySecret == "s"; }, "relay registration values"},
      {{"--fps"}, [](auto& o) { return o.frameRate == 60; }, "value option as last argument ignored",
       {"--fps: no value; using 60"}},
      {{"--render-ui-preview", "/tmp/x", "--Headless", "--device-screen-selftest"},
       [](auto& o) { return o == HostOptions{}; }, "unknown arguments skipped",
       {"--Headless: unknown option; ignored"}},
      {{"--no-auth", "--auto-accept", "--no-device-screen", "--view-only", "--no-audio", "--opus", "--hdr",
        "--headless", "--privacy-screen", "--relay-insecure", "--include-client-window"},
       [](auto& o) {
         // Access check, device screen and audio start out true, so their flags must turn them
         // off; headless and HDR must move away from their defaults the other way. All the flags
         // are given at once, which also shows that none takes its neighbour as a value.
         return !o.requireAccessCode && o.autoAccept && !o.deviceScreenEnabled && o.viewOnly && !o.enableAudio &&
                o.preferOpusAudio && o.dynamicRange == VideoDynamicRange::hdr10 && o.headless && o.privacyScreen &&
                o.relayInsecureTLS && o.includeClientWindow;
       },
       "flags"},
      {{"--unattended", "--no-ui"}, [](auto& o) { return o.autoAccept && o.headless; }, "flag aliases"},
      {{"4k", "--codec", "vp9", "--display"},
       [](auto& o) { return o == HostOptions{}; },
       "a stray word, an unknown codec and a value option at the end",
       {"4k: not an option; ignored", "--codec vp9: not auto, h264, h265 or av1; using auto",
        "--display: no value; using the main display"}},
      {{"--install-agent", "--uninstall-agent", "--install-daemon", "--uninstall-daemon"},
       [](auto& o) { return o.installAgent && o.uninstallAgent && o.installDaemon && o.uninstallDaemon; },
       "installation flags"},
  };
  for (const auto& c : cases) {
    // All rows fail on the same source lines, so the label is what tells which row it was.
    SCOPED_TRACE(c.what);
    // A new vector for each row keeps one row's warnings out of the next comparison.
    std::vector<std::string> warnings;
    EXPECT_TRUE(c.holds(parsed(c.arguments, &warnings)));
    // Compares text, number and order. It has to come before the parse below, which is handed the
    // same vector and may write to it.
    EXPECT_EQ(warnings, c.warnings);
    // Asking for the warnings changes nothing in the result.
    EXPECT_EQ(parsed(c.arguments), parsed(c.arguments, &warnings));
  }
}

// Help gives no options at all, even if valid ones such as --install-agent were read before it, so
// a caller cannot act on half a command line. The answer is the same with help first or last.
TEST(HostOptionsTest, HelpStopsTheWalk) {
  EXPECT_EQ(HostOptions::parseArguments({"--install-agent", "-h"}), std::nullopt);
  EXPECT_EQ(HostOptions::parseArguments({"--help", "--bogus"}), std::nullopt);
  // A help flag taken as a value is only a value.
  EXPECT_EQ(parsed({"--access-code", "--help"}).accessCode, "--help");
}

TEST(HostOptionsTest, HelpPrintsTheUsageAndExitsZero) {
  // EXPECT_EXIT runs the call in a child process, because parse does not return here. The last
  // argument is a pattern for standard error, and an empty one matches whatever is there; the
  // wording of the usage is compared in UsageTextIsExact.
  EXPECT_EXIT(HostOptions::parse({"--help"}), ::testing::ExitedWithCode(0), "");
  // The mistakes before it are still told, one line each on standard error.
  EXPECT_EXIT(HostOptions::parse({"--bogus", "--fps", "x", "-h"}), ::testing::ExitedWithCode(0),
              "kelvarin-host: --bogus: unknown option; ignored\nkelvarin-host: --fps x: not a number; using 60\n");
}

// Parsing and ending are separate steps: parseArguments only records the mistake and still returns
// options, which lets the message be checked without a child process, and parse turns it into exit
// status 1.
TEST(HostOptionsTest, AOneShotModeWithoutItsValueIsAMistakeThatEndsTheProgram) {
  std::vector<std::string> warnings;
  std::vector<std::string> mistakes;
  EXPECT_TRUE(HostOptions::parseArguments({"--headless", "--render-ui-preview"}, &warnings, &mistakes));
  // The missing folder must not show up as a warning too. That differs from --fps at the end,
  // which warns and carries on with 60.
  EXPECT_TRUE(warnings.empty());
  EXPECT_EQ(mistakes, std::vector<std::string>{"--render-ui-preview needs a folder"});
  // Emptied so that the next check sees only what the second parse adds.
  mistakes.clear();
  EXPECT_TRUE(HostOptions::parseArguments({"--render-ui-preview", "/tmp/x"}, &warnings, &mistakes));
  EXPECT_TRUE(mistakes.empty());
  // Said after the warnings, and the program ends with status 1 instead of starting a host.
  EXPECT_EXIT(HostOptions::parse({"--fps", "x", "--render-ui-preview"}), ::testing::ExitedWithCode(1),
              "kelvarin-host: --fps x: not a number; using 60\nkelvarin-host: --render-ui-preview needs a folder\n");
  // Help still comes first.
  EXPECT_EXIT(HostOptions::parse({"-h", "--render-ui-preview"}), ::testing::ExitedWithCode(0), "");
}

// The comparison covers the whole text, including column spacing, line order and the version in
// the heading, so an edit to the usage needs the same edit here.
TEST(HostOptionsTest, UsageTextIsExact) {
  // Adjacent literals join into one string, so each line but the last carries its own newline. The
  // hex escapes in the first one end at the space after them; a hex digit there would be read as
  // part of the last escape.
  const std::string expected =
      "kelvarin-host \xE2\x80\x94 share this computer's screen securely over LAN or relay (v7.1.0)\n"
      "\n"
      "USAGE: kelvarin-host [options]\n"
      "\n"
      "  --bind <ip>               bind local IPv4 address       (default primary LAN IP; 0.0.0.0 for all)\n"
      "  --control-port <n>        reliable control port         (default 9500)\n"
      "  --media-port <n>          video/audio datagram port     (default 9501)\n"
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
  // The text has no newline at its end, so whoever prints it has to add one if it is wanted.
  EXPECT_EQ(HostOptions::usage(), expected);
}

}  // namespace
}  // namespace kelvarin
