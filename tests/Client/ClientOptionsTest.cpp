/*
 * Holds the command line to exact results: what an argument sets, what is said of one that cannot
 * be used, and when the program ends. parseArguments walks the words and returns the options with
 * helpRequested, warnings and mistakes, so these can be compared as plain values. parse prints and
 * exits, so it runs inside EXPECT_EXIT, in a child process. A warning names the value used instead
 * and lets the program go on; a mistake ends it with status 1, and help ends it with status 0.
 * Other tests cover what is worked out from the options afterwards: the media port, whether there
 * is a target, and the usage text.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "KelvarinClient/ClientOptions.h"

namespace kelvarin {
namespace {

using Args = std::vector<std::string>;

// For tests that look at the options alone. Warnings and mistakes are dropped here, so a test
// about those has to call parseArguments itself.
ClientOptions parsed(const Args& args) { return ClientOptions::parseArguments(args).options; }

TEST(ClientOptionsTest, EmptyCommandLineIsTheDefaults) {
  const auto result = ClientOptions::parseArguments({});
  // This shows that parsing nothing changes nothing, but both sides would move together if a
  // default were edited. The field checks below fix the default values themselves.
  EXPECT_EQ(result.options, ClientOptions{});
  EXPECT_FALSE(result.helpRequested);
  const ClientOptions& o = result.options;
  EXPECT_EQ(o.controlPort, 9500);
  // Left absent instead of being filled with 9501, so that directMediaPort can still tell a port
  // the user gave from none at all.
  EXPECT_EQ(o.mediaPort, std::nullopt) << "the host's, else the control port + 1";
  EXPECT_EQ(o.accessCode, std::nullopt);
  EXPECT_EQ(o.relayPort, 9502);
  EXPECT_EQ(o.maxWidth, 2560);
  EXPECT_EQ(o.maxHeight, 1600);
  EXPECT_EQ(o.frameRate, 60);
  EXPECT_EQ(o.bitrate, 12'000'000);
  EXPECT_TRUE(o.enableAudio);
  EXPECT_TRUE(o.localCursorEnabled);
  EXPECT_FALSE(o.hasTarget());
}

// A frame rate out of range is moved to the nearer limit, 240 to 120 and 5 to 15, while a value
// that does not read as a number leaves what was set before. The color mode differs: an unknown
// word replaces even an earlier 444 with 420.
TEST(ClientOptionsTest, ValuesAndTheirEdgeCases) {
  struct Case {
    Args args;
    // A predicate instead of a full set of expected options, so that a row names just the fields
    // it is about.
    std::function<bool(const ClientOptions&)> holds;
    const char* what;
    // Every argument or value the parse could not use as given, in order.
    std::vector<std::string> warnings = {};
  };
  // A known option uses up its value even when that value is unusable: after --fps abc the host is
  // still empty, so abc was not taken for one. An unknown option uses up only itself: in --bogus
  // value myhost, the word value becomes the host and myhost is the surplus one.
  const std::vector<Case> cases = {
      {{"myhost", "--fps", "240"}, [](auto& o) { return o.host == "myhost" && o.frameRate == 120; }, "fps capped",
       {"--fps 240: above 120; using 120"}},
      {{"--fps", "5"}, [](auto& o) { return o.frameRate == 15; }, "fps floor",
       {"--fps 5: below 15; using 15"}},
      {{"--fps", "abc"}, [](auto& o) { return o.frameRate == 60 && o.host.empty(); }, "bad fps consumed, kept",
       {"--fps abc: not a number; using 60"}},
      {{"--fps"}, [](auto& o) { return o.frameRate == 60; }, "fps without value",
       {"--fps: no value; using 60"}},
      {{"--codec", "HEVC"}, [](auto& o) { return o.preferredCodec == VideoCodec::h265; }, "hevc"},
      {{"--codec", "auto"}, [](auto& o) { return !o.preferredCodec; }, "auto stays absent"},
      {{"--codec", "av1", "--codec", "auto"}, [](auto& o) { return o.preferredCodec == VideoCodec::av1; },
       "auto keeps the earlier codec",
       {"--codec auto: an earlier --codec stays; using av1"}},
      {{"--codec", "h264"}, [](auto& o) { return o.preferredCodec == VideoCodec::h264; }, "h264"},
      {{"--color-mode", "420"}, [](auto& o) { return o.colorMode == VideoColorMode::yuv420; }, "420"},
      {{"--color-mode", "YUV444"}, [](auto& o) { return o.colorMode == VideoColorMode::yuv444; }, "YUV444"},
      {{"--color-mode", "444", "--color-mode", "whatever"},
       [](auto& o) { return o.colorMode == VideoColorMode::yuv420; }, "unknown word gives 420",
       {"--color-mode whatever: not 420 or 444; using 420"}},
      {{"--device-screen", "390x844"},
       [](auto& o) {
         // Two numbers ask for a phone kind of screen, width first, in points. The text is split
         // at the small x and empty parts are dropped, so 390xx844 still reads, while 390X844 has
         // nothing to split at and 390x844x3 has a part too many.
         return o.deviceScreen == DeviceScreenRequest{.kind = DeviceScreenKind::phone, .widthPoints = 390,
                                                      .heightPoints = 844};
       },
       "phone screen"},
      {{"--device-screen", "390xx844"}, [](auto& o) { return o.deviceScreen && o.deviceScreen->heightPoints == 844; },
       "empty parts dropped"},
      {{"--device-screen", "390X844"}, [](auto& o) { return !o.deviceScreen; }, "capital X",
       {"--device-screen 390X844: not <width>x<height>; using none"}},
      {{"--device-screen", "390x844x3"}, [](auto& o) { return !o.deviceScreen; }, "three numbers",
       {"--device-screen 390x844x3: not <width>x<height>; using none"}},
      {{"--relay", "wss://relay.example.com/ws"},
       [](auto& o) { return o.relayHost == "wss://relay.example.com/ws" && o.relayPort == 443; }, "wss default port"},
      {{"--relay", "relay.example.com:7000"}, [](auto& o) { return o.relayPort == 7000; }, "explicit port"},
      {{"--relay", "relay.example.com"}, [](auto& o) { return o.relayPort == 9502; }, "bare host"},
      {{"--device-id", "123456789"}, [](auto& o) { return o.deviceID == "123-456-789"; }, "device code grouped"},
      {{"--device-id", "  abc "}, [](auto& o) { return o.deviceID == "abc"; }, "other codes trimmed",
       {"--device-id   abc : not a 9-digit device code; using \"abc\""}},
      {{"--wol", "AA:BB:CC:DD:EE:FF", "--wol"}, [](auto& o) { return !o.wolMAC; }, "last --wol clears"},
      {{"--wol", ""}, [](auto& o) { return o.wolMAC == ""; }, "empty MAC kept"},
      {{"--bogus", "value", "myhost"}, [](auto& o) { return o.host == "value"; }, "unknown option skipped",
       {"--bogus: unknown option; ignored", "myhost: only one host is taken; using \"value\""}},
      {{"-x", "h2"}, [](auto& o) { return o.host == "-x"; }, "single hyphen is positional",
       {"h2: only one host is taken; using \"-x\""}},
      {{"--access-code", "314159", "--device-id", "123 456 789", "--codec", "auto"},
       [](auto& o) { return o.accessCode == "314159" && o.deviceID == "123-456-789" && !o.preferredCodec; },
       "values as the help names them"},
      {{"--device-screen", "390x844", "--device-screen", "big", "--relay", "r.example", "--relay-secret"},
       [](auto& o) { return o.deviceScreen && o.deviceScreen->widthPoints == 390 && !o.relaySecret; },
       "an unusable value keeps the earlier one, a missing one says what stays",
       {"--device-screen big: not <width>x<height>; using 390x844", "--relay-secret: no value; using no relay secret"}},
      {{"--control-port", "+8000", "--media-port", "70000"},
       [](auto& o) { return o.controlPort == 8000 && !o.mediaPort; }, "ports",
       {"--media-port 70000: not a port; using the host's"}},
      {{"--media-port", "9601", "--media-port", "0"}, [](auto& o) { return o.mediaPort == 9601; },
       "port 0 names no port", {"--media-port 0: not a port; using 9601"}},
      {{"--control-port", "0"}, [](auto& o) { return o.controlPort == 9500; }, "control port 0",
       {"--control-port 0: not a port; using 9500"}},
      {{"--access-code", ""}, [](auto& o) { return o.accessCode == ""; }, "an empty code is a code given",
       {"--access-code: not a 6-digit code; using it as given"}},
      {{"--control-port", "-1"}, [](auto& o) { return o.controlPort == 9500; }, "negative port",
       {"--control-port -1: not a port; using 9500"}},
      {{"--max-width", "-20", "--max-height", "+30", "--bitrate", "9"},
       [](auto& o) { return o.maxWidth == -20 && o.maxHeight == 30 && o.bitrate == 9; }, "signed integers"},
      {{"--max-width", "99999999999999999999"}, [](auto& o) { return o.maxWidth == 2560; }, "overflow ignored",
       {"--max-width 99999999999999999999: not a number; using 2560"}},
      {{"--access-code", " 12 34 ", "--relay-secret", "s", "--relay-insecure"},
       [](auto& o) { return o.accessCode == " 12 34 " && o.relaySecret == "s" && o.relayInsecureTLS; }, "verbatim",
       {"--access-code: not a 6-digit code; using it as given"}},
      {{"--hdr", "--no-audio", "--no-local-cursor", "--view-only", "--fullscreen"},
       [](auto& o) {
         // None of these takes a value, so five in a row all take effect. The two that begin with
         // --no- turn off settings that are on by default.
         return o.dynamicRange == VideoDynamicRange::hdr10 && !o.enableAudio && !o.localCursorEnabled &&
                o.requestViewOnly && o.fullscreen;
       },
       "flags"},
  };
  for (const Case& c : cases) {
    // A predicate that fails reports only false; the trace adds which row it was.
    SCOPED_TRACE(c.what);
    const auto result = ClientOptions::parseArguments(c.args);
    EXPECT_TRUE(c.holds(result.options));
    // The whole list is compared, in order. A row that lists no warnings therefore demands that
    // there were none, so a value that is accepted but starts to warn fails here too.
    EXPECT_EQ(result.warnings, c.warnings);
  }
}

TEST(ClientOptionsTest, AHostMayNameItsControlPort) {
  struct Case {
    Args args;
    std::string host;
    std::uint16_t controlPort;
    std::vector<std::string> warnings = {};
  };
  const std::vector<Case> cases = {
      {{"127.0.0.1:43001"}, "127.0.0.1", 43001},
      {{"desk.example:+7000"}, "desk.example", 7000},
      {{"[::1]:43001"}, "::1", 43001},
      {{"[fe80::1%eth0]:8000"}, "fe80::1%eth0", 8000},
      {{"[::1]"}, "::1", 9500},
      // Bare IPv6 addresses: every colon belongs to the address.
      {{"::1"}, "::1", 9500},
      {{"fe80::1"}, "fe80::1", 9500},
      {{"2001:db8::8:800:200c:417a"}, "2001:db8::8:800:200c:417a", 9500},
      // An explicit --control-port wins, before or after the host.
      {{"--control-port", "8000", "127.0.0.1:43001"}, "127.0.0.1", 8000,
       {"127.0.0.1:43001: --control-port is given; using 8000"}},
      {{"127.0.0.1:43001", "--control-port", "8000"}, "127.0.0.1", 8000,
       {"127.0.0.1:43001: --control-port is given; using 8000"}},
      {{"127.0.0.1:8000", "--control-port", "8000"}, "127.0.0.1", 8000},
      // An unusable --control-port says which port is used, the host's when it names one.
      {{"--control-port", "abc", "127.0.0.1:43001"}, "127.0.0.1", 43001,
       {"--control-port abc: not a port; using 43001"}},
      {{"127.0.0.1:43001", "--control-port"}, "127.0.0.1", 43001, {"--control-port: no value; using 43001"}},
      // A port that does not read.
      {{"127.0.0.1:abc"}, "127.0.0.1", 9500, {"127.0.0.1:abc: \"abc\" is not a port; using 9500"}},
      {{"127.0.0.1:"}, "127.0.0.1", 9500, {"127.0.0.1:: \"\" is not a port; using 9500"}},
      {{"host:70000", "--control-port", "9000"}, "host", 9000, {"host:70000: \"70000\" is not a port; using 9000"}},
      {{"[::1]:-1"}, "::1", 9500, {"[::1]:-1: \"-1\" is not a port; using 9500"}},
      {{"[::1]9000"}, "::1", 9500, {"[::1]9000: \"9000\" is not a port; using 9500"}},
      // Port 0 reads as a number but no host listens there.
      {{"127.0.0.1:0"}, "127.0.0.1", 9500, {"127.0.0.1:0: \"0\" is not a port; using 9500"}},
      {{"[::1]:00", "--control-port", "9000"}, "::1", 9000, {"[::1]:00: \"00\" is not a port; using 9000"}},
      {{"a:1", "b:2"}, "a", 1, {"b:2: only one host is taken; using \"a:1\""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    // Called directly instead of through parsed(), since the warnings matter here as much as the
    // options.
    const auto result = ClientOptions::parseArguments(c.args);
    EXPECT_EQ(result.options.host, c.host);
    EXPECT_EQ(result.options.controlPort, c.controlPort);
    // A port written into mediaPort would look like one the user gave, and directMediaPort would
    // then prefer it to the port the host announces.
    EXPECT_EQ(result.options.mediaPort, std::nullopt) << "the media port is its own";
    EXPECT_EQ(result.warnings, c.warnings);
  }
}

TEST(ClientOptionsTest, TheMediaPortIsTheOneGivenElseTheHostsElseNextToTheControlPort) {
  struct Case {
    Args args;
    // 0 stands for a host that announced no port.
    std::uint16_t announced;
    std::uint16_t expected;
  };
  // The order of preference shows in h:7000. With nothing announced the result is 7000 + 1 = 7001;
  // an announced 40123 wins over that; --media-port 9601 wins over both. For h:65535 the next
  // number does not fit in 16 bits, and the result is 9501, the port next to the default control
  // port.
  for (const Case& c : {Case{{"h"}, 40123, 40123}, Case{{"h"}, 0, 9501}, Case{{"h:7000"}, 0, 7001},
                        Case{{"h:7000"}, 40123, 40123}, Case{{"h:7000", "--media-port", "9601"}, 40123, 9601},
                        Case{{"h:65535"}, 0, 9501}}) {
    SCOPED_TRACE(::testing::PrintToString(c.args) + " announced " + std::to_string(c.announced));
    EXPECT_EQ(parsed(c.args).directMediaPort(c.announced), c.expected);
  }
}

// Words after -h are left unread: --fps 30 does not change the 60, and host does not become the
// host. Help counts only where an option is expected, so behind --fps it is just a value that is
// no number.
TEST(ClientOptionsTest, HelpStopsTheWalk) {
  const auto help = ClientOptions::parseArguments({"-h", "--fps", "30", "host"});
  EXPECT_TRUE(help.helpRequested);
  EXPECT_EQ(help.options.frameRate, 60);
  EXPECT_TRUE(help.options.host.empty());
  // A value option takes --help as its value.
  const auto consumed = ClientOptions::parseArguments({"--fps", "--help"});
  EXPECT_FALSE(consumed.helpRequested);
  EXPECT_EQ(consumed.options.frameRate, 60);
  EXPECT_EQ(consumed.warnings, std::vector<std::string>{"--fps --help: not a number; using 60"});
  EXPECT_TRUE(ClientOptions::parseArguments({"--help", "--wol", "AA:BB:CC:DD:EE:FF"}).helpRequested);
}

// There is no replacement value to go on with, so this goes into mistakes and not into warnings.
// Neither a host nor an earlier complete --wol makes up for it, because the last --wol counts and
// it has cleared the address.
TEST(ClientOptionsTest, WakeOnLanWithoutItsAddressIsAMistakeThatEndsTheProgram) {
  for (const Args& args : {Args{"--wol"}, Args{"--wol", "AA:BB:CC:DD:EE:FF", "--wol"}, Args{"somehost", "--wol"}}) {
    SCOPED_TRACE(::testing::PrintToString(args));
    const auto result = ClientOptions::parseArguments(args);
    EXPECT_EQ(result.mistakes, std::vector<std::string>{"--wol needs a MAC address"});
    EXPECT_TRUE(result.warnings.empty());
  }
  EXPECT_TRUE(ClientOptions::parseArguments({"--wol", "AA:BB:CC:DD:EE:FF"}).mistakes.empty());
  // Said after the warnings; the program ends with status 1 instead of opening a window.
  EXPECT_EXIT(ClientOptions::parse({"--bogus", "--wol"}), ::testing::ExitedWithCode(1),
              "kelvarin-client: --bogus: unknown option; ignored\nkelvarin-client: --wol needs a MAC address\n");
}

TEST(ClientOptionsTest, HelpPrintsTheUsageAndExitsZero) {
  // The empty pattern matches whatever is on standard error, so this checks the exit status alone:
  // help ends with 0 even behind a --wol value that is no MAC address.
  EXPECT_EXIT(ClientOptions::parse({"--wol", "zz", "-h"}), ::testing::ExitedWithCode(0), "");
  // The mistakes before it are still told, one line each on standard error.
  EXPECT_EXIT(ClientOptions::parse({"--bogus", "--control-port", "abc", "-h"}), ::testing::ExitedWithCode(0),
              "kelvarin-client: --bogus: unknown option; ignored\n"
              "kelvarin-client: --control-port abc: not a port; using 9500\n");
}

// Either a host, or a relay host together with a device code, makes a target. Empty strings count
// as absent, which is why the fields are tried as empty and not only as unset.
TEST(ClientOptionsTest, TargetNeedsAHostOrARelayWithADeviceCode) {
  ClientOptions o;
  o.deviceID = "123-456-789";
  EXPECT_FALSE(o.hasTarget());
  o.relayHost = "";
  EXPECT_FALSE(o.hasTarget());
  o.relayHost = "relay.example.com";
  EXPECT_TRUE(o.hasTarget());
  o.deviceID = "";
  EXPECT_FALSE(o.hasTarget());
  // The device code is still empty at this point, so the relay pair is incomplete and the host
  // alone makes the target.
  o.host = "10.0.0.2";
  EXPECT_TRUE(o.hasTarget());
  EXPECT_FALSE(parsed({"--relay", "wss://r.example/ws"}).hasTarget());
  EXPECT_TRUE(parsed({"--relay", "wss://r.example/ws", "--device-id", "123456789"}).hasTarget());
}

// Any change to an option's wording, spacing or stated default has to be repeated here. The text
// quotes defaults such as 9500, 2560 and 60 as words of its own, so a new default must be changed
// in the text and in the test of the empty command line as well.
TEST(ClientOptionsTest, UsageTextByteForByte) {
  const std::string expected =
      "kelvarin-client — securely view and control a remote computer (v7.1.0)\n"
      "\n"
      "USAGE: kelvarin-client [host[:port]] [options]\n"
      "       (run with no host to open the graphical connection launcher; a port after the host, as in\n"
      "       host:port or [IPv6]:port, is its control port, and --control-port wins over it)\n"
      "\n"
      "  --access-code <code>      6-digit access code from kelvarin-host\n"
      "  --relay <url|host[:port]> connect via kelvarin-relay (supports wss://host/ws, tls://host:443, host:port)\n"
      "  --relay-secret <tok>      optional auth secret for private kelvarin-relay\n"
      "  --relay-insecure          allow self-signed TLS certs on dev relay servers\n"
      "  --device-id <id>          9-digit remote device ID (when using --relay)\n"
      "  --wol <AA:BB:CC:DD:EE:FF> broadcast a Wake-on-LAN magic packet and exit\n"
      "  --control-port <n>        reliable control port        (default 9500)\n"
      "  --media-port <n>          video/audio datagram port    (default: the host's, else control port + 1)\n"
      "  --codec <auto|av1|h265|h264> preferred video codec     (default auto)\n"
      "  --color-mode <420|444>    NV12 4:2:0 or 4:4:4 text     (default 420)\n"
      "  --hdr                     request 10-bit HDR10 streaming\n"
      "  --fps <n>                 requested frame rate (up to 120) (default 60)\n"
      "  --bitrate <bps>           requested bitrate ceiling    (default 12000000)\n"
      "  --no-local-cursor         use Host baked-in cursor instead of 0ms local cursor\n"
      "  --no-audio                disable remote audio playback\n"
      "  --view-only               connect in read-only mode\n"
      "  --max-width <px>          requested width ceiling      (default 2560)\n"
      "  --max-height <px>         requested height ceiling     (default 1600)\n"
      "  --device-screen <WxH>     ask for a phone-shaped screen of W x H points (e.g. 390x844)\n"
      "  --fullscreen              start full screen\n"
      "  -h, --help                show this help and exit";
  // The expected text ends right after the word exit, so a newline at the end would fail the
  // comparison.
  EXPECT_EQ(ClientOptions::usage(), expected);
}

}  // namespace
}  // namespace kelvarin
