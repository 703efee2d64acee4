// kelvarin-host's console as the person at the host reads it: on a desktop whose X server lacks XTEST it
// says so in this system's words and admits controllers to watch only; while it streams picture and sound,
// and as its encoders close, the codec libraries speak only through the host's own log lines (warnings and
// errors, nothing chattier), never in raw lines of their own; and no name a peer gives forges a line.

#include <signal.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <regex>
#include <sstream>
#include <string>

#include "BuildPaths.h"
#include "DesktopEnvironment.h"
#include "DesktopWaits.h"
#include "ForeignPlatformWords.h"
#include "LogLines.h"
#include "Core/TransportTestSupport.h"
#include "Eventually.h"
#include "Host/RawControlPeer.h"
#include "Host/ScriptedController.h"
#include "HostProcess/HostProgram.h"
#include "HostProcess/MediaClient.h"
#include "PulseAudioServer.h"
#include "SyslogCaptureEnvironment.h"
#include "TestFiles.h"
#include "TonePlayer.h"

namespace kelvarin::test::host_log_texts {
namespace {

using namespace std::chrono_literals;
using Stream = HostProgram::Stream;
using Kind = ControlKind;
constexpr const char* kCode = "161803";
constexpr int kFramesStreamed = 30;

TEST(HostLogTextsProgramTest, WithoutXTestItWatchesOnlyAndTheCodecLibrariesSpeakOnlyThroughItsLog) {
  kelvarin::testing::PulseAudioServer sound;
  kelvarin::testing::TonePlayer tone(sound.server(), 440, 0.3f);
  kelvarin::testing::DesktopEnvironment desktop{
      kelvarin::testing::DesktopEnvironment::Options{.width = kWidth, .height = kHeight, .xtest = false}};
  // Something moving, so pictures keep coming.
  auto pattern = desktop.spawn(KELVARIN_TEST_PATTERN_PROGRAM,
                               {"--geometry", "1280x720+0+0", "--pattern", "bars", "--fps", "30"});
  pattern.waitForLine("ready ", 10s);

  auto arguments = headlessHostArguments(kCode);
  arguments.erase(std::find(arguments.begin(), arguments.end(), "--no-audio"));
  HostProgram host(KELVARIN_HOST_PROGRAM, arguments, desktop.display(), sound.environment());
  EXPECT_TRUE(host.waitForLine(Stream::out, "XTEST extension missing — continuing in view-only mode\\.", kHostLineLimit))
      << host.text(Stream::out) << host.text(Stream::err);
  const HostPorts ports = waitForPorts(host);
  ASSERT_NE(ports.control, 0);
  {
    ScriptedController controller(ports.control, {.accessCode = kCode, .deviceName = "Watcher"});
    const auto result = controller.waitFor(Kind::authResult);
    ASSERT_TRUE(result);
    ASSERT_TRUE(result->get<Kind::authResult>().accepted);
    EXPECT_EQ(result->get<Kind::authResult>().grantedAccess, AccessMode::viewOnly) << "nothing can post input";

    MediaClient media(controller, ports.media, false);
    controller.send(ControlMessage::startStream(
        {.maxWidth = kWidth, .maxHeight = kHeight, .maxFrameRate = 30, .enableAudio = true}));
    EXPECT_TRUE(host.waitForLine(Stream::out, R"(streaming H264 .* audio=true from display \d+)", kHostLineLimit))
        << host.text(Stream::out) << host.text(Stream::err);
    EXPECT_TRUE(controller.waitFor(Kind::audioConfig)) << "the sound encoder runs";
    for (int i = 0; i < kFramesStreamed; ++i) ASSERT_TRUE(media.nextFrame()) << "frame " << i;
  }
  // The controller left; ending the host closes whatever encoder is still open.
  host.signal(SIGTERM);
  EXPECT_EQ(host.waitForExit(kHostLineLimit), 0);

  const std::string out = host.text(Stream::out);
  const std::string err = host.text(Stream::err);
  EXPECT_EQ(kelvarin::testing::linesNotLogged(out), "");
  EXPECT_EQ(kelvarin::testing::linesNotLogged(err), "");
  EXPECT_EQ(kelvarin::testing::linesNamingAnotherSystem(out + err), "");
  // The AAC encoder's statistics are below a warning; what it warns of as it closes is a host warning.
  EXPECT_EQ((out + err).find("Qavg"), std::string::npos);
  EXPECT_TRUE(kelvarin::testing::hasLogLine(out, "WARN ", R"(\[aac @ 0x[0-9a-f]+\] \d+ frames left in the queue on closing)"))
      << out;
}


// The host on a desktop of its own, what it writes to the system log going to a file.
struct HostWithSystemLog {
  const kelvarin::testing::TemporaryFolder folder;
  const std::filesystem::path systemLog = folder.path() / "syslog.txt";
  kelvarin::testing::DesktopEnvironment desktop{
      kelvarin::testing::DesktopEnvironment::Options{.width = kWidth, .height = kHeight}};
  HostProgram host{KELVARIN_HOST_PROGRAM, headlessHostArguments(kCode), desktop.display(),
                   kelvarin::testing::syslogCaptureTo(systemLog)};
  const HostPorts ports = waitForPorts(host);
};

// Names that would forge a line if the log wrote them as they came: one closes the quotes it stands in and
// makes the line that gathers logins with control read as though another address had logged in; one makes
// a view-only admission read as one with control; others turn the rest of a line around, or hide in it.
// Whether let in or refused for a wrong code, each is written with its quotes and backslashes escaped and
// those characters as code points, in the host's log and in the system log.
TEST(HostLogTextsProgramTest, NoNameAPeerGivesForgesALine) {
  HostWithSystemLog running;
  HostProgram& host = running.host;
  const std::filesystem::path& systemLog = running.systemLog;
  const HostPorts& ports = running.ports;
  ASSERT_NE(ports.control, 0);

  const std::string forger = "x') , 9 from 127.6.9.9 (latest 'LegitUser";
  const std::string escapedForger = R"(x\') , 9 from 127.6.9.9 (latest \'LegitUser)";
  // Twice from one address: the first login with control is written in full, the second is gathered, by its
  // address and its name, into the line that tells the interval's held-back logins.
  for (int i = 0; i < 2; ++i) {
    ScriptedController login(ports.control, {.accessCode = kCode, .deviceName = forger, .localAddress = "127.6.7.2"});
    const auto result = login.waitFor(Kind::authResult);
    ASSERT_TRUE(result && result->get<Kind::authResult>().accepted) << i;
  }
  ScriptedController watcher(ports.control, {.accessCode = kCode,
                                              .requestedAccess = AccessMode::viewOnly,
                                              .deviceName = "y' (access=fullControl",
                                              .localAddress = "127.6.7.3"});
  const auto watching = watcher.waitFor(Kind::authResult);
  ASSERT_TRUE(watching && watching->get<Kind::authResult>().accepted);
  // Refused before they are let in: a right-to-left override, an isolate, a zero-width space, a backslash.
  const std::string hidden[] = {"\u202Eevil", "\u2066isolated", "zero\u200Bwidth", "back\\slash"};
  for (const std::string& name : hidden) {
    ScriptedController login(ports.control, {.accessCode = "000000", .deviceName = name, .localAddress = "127.6.7.4"});
    const auto result = login.waitFor(Kind::authResult);
    ASSERT_TRUE(result && !result->get<Kind::authResult>().accepted) << name;
  }

  // The line that gathers logins with control comes once their interval is over, long after the others.
  const auto gathered = host.waitForLine(Stream::out, R"(logins with full control held back over 10 s: (.*))", kHostLineLimit);
  ASSERT_TRUE(gathered) << host.text(Stream::out);
  EXPECT_EQ((*gathered)[1], "1 from 127.6.7.2 (latest '" + escapedForger + "')");
  std::vector<std::string> lines = {
      R"(E2EE established with 'x\\'\) , 9 from 127\.6\.9\.9 \(latest \\'LegitUser' \(access=fullControl, viewers=1\) from 127\.6\.7\.2:\d+)",
      R"(E2EE established with 'y\\' \(access=fullControl' \(access=viewOnly, viewers=1\) from 127\.6\.7\.3:\d+)"};
  for (const std::string escaped : {R"(\\u202Eevil)", R"(\\u2066isolated)", R"(zero\\u200Bwidth)", R"(back\\\\slash)"}) {
    lines.push_back("rejected controller '" + escaped + R"(' from 127\.6\.7\.4: invalid access code)");
    lines.push_back("viewer '" + escaped + R"(' removed \(.*\); remaining=\d+; from 127\.6\.7\.4:\d+)");
  }
  for (const auto& line : lines) EXPECT_EQ(host.countLines(Stream::out, line), 1u) << line;

  const std::string logs = host.text(Stream::out) + host.text(Stream::err) + kelvarin::testing::readWholeFile(systemLog);
  for (const std::string& raw : {forger, std::string("y' (access=fullControl"), std::string("\u202E"), std::string("\u2066"),
                                std::string("\u200B"), std::string("back\\slash")}) {
    EXPECT_EQ(logs.find(raw), std::string::npos) << raw << " is in the log as the peer gave it";
  }
  EXPECT_EQ(host.waitForExit(0ms), std::nullopt) << "the host is still running";
}

// Characters that show nothing where they stand (fillers, joiners, variation selectors, spaces other than the
// plain one): a name made of them could pass for another, or for none. In a refused controller's line in the
// host's log, and in the connection's framing error in the system log (a frame whose kind is such a name),
// each is written as its code point, and the lines name the address the peer came from.
TEST(HostLogTextsProgramTest, CharactersThatShowNothingAreWrittenAsTheirCodePointsWithThePeersAddress) {
  HostWithSystemLog running;
  HostProgram& host = running.host;
  const std::filesystem::path& systemLog = running.systemLog;
  const HostPorts& ports = running.ports;
  ASSERT_NE(ports.control, 0);

  const struct {
    std::string raw;
    std::string escaped;  // as a pattern
  } invisible[] = {
      {"\u3164", R"(\\u3164)"},     {"\u115F", R"(\\u115F)"},     {"\uFFA0", R"(\\uFFA0)"},
      {"\u034F", R"(\\u034F)"},     {"\uFE0F", R"(\\uFE0F)"},     {"\U000E0100", R"(\\U000E0100)"},
      {"\u00A0", R"(\\xA0)"},       {"\u2000", R"(\\u2000)"},     {"\u2007", R"(\\u2007)"},
      {"\u200A", R"(\\u200A)"},     {"\u3000", R"(\\u3000)"},     {"\u1680", R"(\\u1680)"},
      {"\u202F", R"(\\u202F)"},     {"\u205F", R"(\\u205F)"},
  };
  // Refused for a wrong code, four from each address (the fifth would lock it).
  for (std::size_t i = 0; i < std::size(invisible); ++i) {
    const std::string address = "127.6.8." + std::to_string(i / 4 + 1);
    ScriptedController login(ports.control,
                             {.accessCode = "000000", .deviceName = "n" + invisible[i].raw + "m", .localAddress = address});
    const auto result = login.waitFor(Kind::authResult);
    ASSERT_TRUE(result && !result->get<Kind::authResult>().accepted) << i;
  }
  // Each line is written before the refusal goes out.
  const auto refusal = [&](std::size_t i) {
    return "rejected controller 'n" + invisible[i].escaped + "m' from 127\\.6\\.8\\." + std::to_string(i / 4 + 1) +
           ": invalid access code";
  };
  EXPECT_TRUE(host.waitForLine(Stream::out, R"(viewer 'n.*m' removed .*)", kHostLineLimit));
  for (std::size_t i = 0; i < std::size(invisible); ++i) {
    EXPECT_EQ(host.countLines(Stream::out, refusal(i)), 1u) << refusal(i) << "\n" << host.text(Stream::out);
  }
  // A frame whose kind is all of them: the connection fails on it, and the system log says why.
  std::string kind = "k";
  for (const auto& c : invisible) kind += c.raw;
  std::string json = ControlMessage::ping({.sequence = 1, .sentAtMicros = 1}).toJson();
  json.replace(json.find("\"ping\""), 6, "\"" + kind + "\"");
  {
    RawControlPeer peer(ports.control, "127.6.8.9");
    ASSERT_TRUE(peer.connected());
    peer.write(frameOf(Bytes(json.begin(), json.end())));
    EXPECT_TRUE(peer.waitForClose());
  }
  const auto framingError = [&] {
    std::istringstream in(kelvarin::testing::readWholeFile(systemLog));
    for (std::string line; std::getline(in, line);) {
      if (line.find("control framing/decrypt error") != std::string::npos) return line;
    }
    return std::string();
  };
  EXPECT_TRUE(eventually([&] { return !framingError().empty(); }, kHostLineLimit)) << kelvarin::testing::readWholeFile(systemLog);
  std::string escapedKind = "k";
  for (const auto& c : invisible) escapedKind += c.escaped;
  EXPECT_TRUE(std::regex_search(framingError(), std::regex(R"(control framing/decrypt error from 127\.6\.8\.9:\d+: .*)" + escapedKind)))
      << framingError();

  const std::string logs = host.text(Stream::out) + host.text(Stream::err) + kelvarin::testing::readWholeFile(systemLog);
  for (const auto& c : invisible) EXPECT_EQ(logs.find(c.raw), std::string::npos) << c.escaped << " is in a log as the peer gave it";
  EXPECT_EQ(host.waitForExit(0ms), std::nullopt) << "the host is still running";
}

// A name with quotation marks of other scripts that could close the quotes it stands in, or seem to: given by
// a peer whose wrong codes go past what the log writes in full, it is gathered into the line that tells the
// refusals held back, where it would seem to say that another address (the owner's) tried wrong codes. Each
// of those quotes is written as its code point there and everywhere else, and the line names only the
// address the refusals came from.
TEST(HostLogTextsProgramTest, NoQuotationMarkOfAnyScriptForgesAnEntryOfTheGatheredRefusals) {
  HostWithSystemLog running;
  HostProgram& host = running.host;
  const HostPorts& ports = running.ports;
  ASSERT_NE(ports.control, 0);

  const std::string name = "x\u2019\u201D\uFF07), 9 from 127.6.0.1 (latest \u2018\u201COwner";
  const std::string escaped = R"(x\u2019\u201D\uFF07), 9 from 127.6.0.1 (latest \u2018\u201COwner)";
  // Ten refusals of one address are written in full, the rest gathered (the address locked after five).
  constexpr int kRefusals = 14;
  for (int i = 0; i < kRefusals; ++i) {
    ScriptedController login(ports.control, {.accessCode = "000000", .deviceName = name, .localAddress = "127.6.20.254"});
    const auto result = login.waitFor(Kind::authResult);
    ASSERT_TRUE(result && !result->get<Kind::authResult>().accepted) << i;
  }
  // The line that gathers them comes once their interval is over.
  const auto gathered = host.waitForLine(Stream::out, R"(refusals held back over 10 s: (.*))", kHostLineLimit);
  ASSERT_TRUE(gathered) << host.text(Stream::out);
  EXPECT_EQ((*gathered)[1], "4 from 127.6.20.254 (latest '" + escaped + "')");

  const std::string logs =
      host.text(Stream::out) + host.text(Stream::err) + kelvarin::testing::readWholeFile(running.systemLog);
  for (const std::string quote : {"\u2018", "\u2019", "\u201C", "\u201D", "\uFF07"}) {
    EXPECT_EQ(logs.find(quote), std::string::npos) << "a quotation mark is in the log as the peer gave it";
  }
  EXPECT_EQ(host.waitForExit(0ms), std::nullopt) << "the host is still running";
}

}  // namespace
}  // namespace kelvarin::test::host_log_texts
