// kelvarin-host as a whole program against a viewer that logged in and then repeats itself as fast as
// the host takes it, or that logs in again and again: what it can make the host write must stay a few
// lines per kind and interval, with the count of what was held back, while another viewer's single
// event is still written at once. Peers from ever new addresses, whatever lines they cause and in whichever
// log (the host's own or the system log), write no more than all peers together may.

#include <signal.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <ostream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "BuildPaths.h"
#include "DesktopEnvironment.h"
#include "DesktopWaits.h"
#include "Host/RawControlPeer.h"
#include "Host/ScriptedController.h"
#include "HostProcess/AdmittedController.h"
#include "HostProcess/ConnectionFlood.h"
#include "HostProcess/GrowthWatch.h"
#include "HostProcess/HostProgram.h"
#include "HostProcess/MediaClient.h"
#include "HostProcess/OwnerLogins.h"
#include "HostProcess/PeerFlood.h"
#include "KelvarinCore/LogRateLimiter.h"
#include "SyslogCaptureEnvironment.h"
#include "TestFiles.h"
#include "TypedText.h"

namespace kelvarin::test {
namespace {

using namespace std::chrono_literals;
using Stream = HostProgram::Stream;
using Kind = ControlKind;
constexpr const char* kCode = "577215";
// The most the host's log may take within any 10 s while logins of any kind come one after another, from
// one address or ever new ones, as fast as the host lets them in, with names as long as the log can make them.
constexpr std::size_t kLoginFloodLogBytesPer10s = 100'000;

// Sends `next(i)` for `duration` as fast as the host takes it: in batches, each closed by a ping whose
// pong says the host has dispatched the batch. The number of messages sent.
std::size_t floodFor(ScriptedController& controller, std::chrono::milliseconds duration,
                     const std::function<ControlMessage(std::size_t)>& next) {
  constexpr std::size_t batch = 200;
  const auto deadline = std::chrono::steady_clock::now() + duration;
  std::size_t sent = 0;
  for (std::uint32_t round = 0; std::chrono::steady_clock::now() < deadline; ++round) {
    for (std::size_t i = 0; i < batch; ++i) controller.send(next(sent++));
    controller.send(ControlMessage::ping({.sequence = round, .sentAtMicros = 1}));
    const bool answered = eventually([&] { return controller.count(Kind::pong) > round; }, hostWait, 5ms);
    EXPECT_TRUE(answered) << "the host stopped answering after " << sent << " messages";
    if (!answered) break;
  }
  return sent;
}

std::size_t lineCount(const std::string& text) { return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')); }

// The host on a desktop of its own, and where its output and its error stream stood at the test's mark (at
// first, once the host had bound its ports; again at each `mark()`): what the test made it write is what came
// after.
template <class Base>
class HostLogTest : public Base {
 protected:
  void SetUp() override {
    ASSERT_NE(ports.control, 0);
    mark();
  }
  void mark() {
    outBefore = host.text(Stream::out).size();
    errBefore = host.text(Stream::err).size();
  }
  std::string outSince() const { return host.text(Stream::out).substr(outBefore); }
  std::string errSince() const { return host.text(Stream::err).substr(errBefore); }
  std::uintmax_t systemLogBytes() const {
    std::error_code absent;
    const auto size = std::filesystem::file_size(systemLog, absent);
    return absent ? 0 : size;
  }
  // Keeps the most the host wrote within any 10 s as the test's figure, and expects it within what a flood of
  // logins may make it write.
  static void expectWithinLoginFloodBound(std::size_t mostPer10s) {
    Base::RecordProperty("logBytesPer10s", static_cast<int>(mostPer10s));
    EXPECT_LE(mostPer10s, kLoginFloodLogBytesPer10s);
  }

  // What the host writes to the system log goes to a file here.
  kelvarin::testing::TemporaryFolder folder;
  const std::filesystem::path systemLog = folder.path() / "syslog.txt";
  kelvarin::testing::DesktopEnvironment desktop{
      kelvarin::testing::DesktopEnvironment::Options{.width = kWidth, .height = kHeight}};
  HostProgram host{KELVARIN_HOST_PROGRAM, headlessHostArguments(kCode), desktop.display(),
                   kelvarin::testing::syslogCaptureTo(systemLog)};
  const HostPorts ports = waitForPorts(host);
  std::size_t outBefore = 0;
  std::size_t errBefore = 0;
};

class HostLogVolumeProgramTest : public HostLogTest<::testing::Test> {};

TEST_F(HostLogVolumeProgramTest, AViewOnlyViewerRepeatingItselfFillsAFewLinesPerIntervalWithTheCountHeldBack) {
  const auto watcher = admitController(
      host, ports.control, {.accessCode = kCode, .requestedAccess = AccessMode::viewOnly, .deviceName = "Watcher"});
  ASSERT_TRUE(watcher);
  mark();

  // Alone, a view-only viewer may pick the display: every pick of one that does not exist is refused
  // with a line; every notice of a media path (each one really another path) is written as a warning.
  const std::string reason(200, 'r');
  const auto began = std::chrono::steady_clock::now();
  const std::size_t sent = floodFor(*watcher, 11s, [&](std::size_t i) {
    if (i % 2 == 0) return ControlMessage::switchDisplay({.displayID = 4'000'000'000u});
    const TransportPath path = i % 4 == 1 ? TransportPath::tcpFallback : TransportPath::directUDP;
    return ControlMessage::mediaFallback({.path = path, .reason = Text(reason)});
  });
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  const std::string refused = R"(request from 'Watcher' refused: .*)";
  const std::string switching = R"(viewer Watcher switching media plane to (directUDP|tcpFallback): r+.*)";
  // Each kind says how many of its lines were held back, within an interval of the flood's end.
  EXPECT_TRUE(host.waitForLine(Stream::out, R"(request from 'Watcher' refused: .* \(\d+ more like this held back\))", 15s));
  EXPECT_TRUE(host.waitForLine(
      Stream::out, R"(viewer Watcher switching media plane to .* \(\d+ more like this held back\))", 15s));

  const std::string out = outSince();
  const std::string err = errSince();
  const std::size_t lines = lineCount(out) + lineCount(err);
  const std::size_t refusedLines = host.countLines(Stream::out, refused, outBefore);
  const std::size_t switchingLines = host.countLines(Stream::out, switching, outBefore);
  std::printf("flood: %zu messages in %.1f s; host wrote %zu lines, %zu bytes (%zu refusals, %zu path notices)\n",
              sent, seconds, lines, out.size() + err.size(), refusedLines, switchingLines);
  EXPECT_GT(sent, 2'000u) << "the flood was too slow to show anything";
  // Two kinds over two intervals: a few lines each, and never one line per message.
  EXPECT_LT(lines, 200u) << out.substr(0, 4'000);
  EXPECT_LT(out.size() + err.size(), 200'000u);
  EXPECT_GE(refusedLines, 1u);
  EXPECT_GE(switchingLines, 1u);

  // A viewer elsewhere: its single notice is not held back with the first one's.
  ScriptedController owner(ports.control, {.accessCode = kCode, .deviceName = "Owner", .localAddress = "127.0.0.2"});
  ASSERT_TRUE(owner.waitFor(Kind::authResult));
  owner.send(ControlMessage::mediaFallback({.path = TransportPath::tcpFallback, .reason = Text("once")}));
  EXPECT_TRUE(host.waitForLine(Stream::out, "viewer Owner switching media plane to tcpFallback: once", kHostLineLimit));
  EXPECT_EQ(host.waitForExit(0ms), std::nullopt) << "the host is still running";
}

// View-only viewers beside the owner, each login from another loopback address, each making the host
// refuse and note what it can: together they fill no more of the log than all peers may, every line they
// caused is written or counted, and a login that takes control meanwhile has its own line.
TEST_F(HostLogVolumeProgramTest, LoginsFromEverNewAddressesFillNoMoreOfTheLogThanAllPeersMay) {
  ScriptedController owner(ports.control, {.accessCode = kCode, .deviceName = "Owner"});
  ASSERT_TRUE(owner.waitFor(Kind::authResult));
  MediaClient media(owner, ports.media, /*keepPictures*/ false);
  owner.send(ControlMessage::startStream({.maxWidth = kWidth, .maxHeight = kHeight, .maxFrameRate = 30}));
  ASSERT_TRUE(media.nextFrame()) << host.text(Stream::out) << host.text(Stream::err);
  mark();

  constexpr std::size_t kLogins = 150, kTimes = 12;
  std::optional<ScriptedController> boss;
  const FloodFigures figures = flood(
      host, kLogins, kTimes,
      [&](std::size_t i) {
        const std::string address = "127.10." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1);
        return std::make_unique<ScriptedController>(
            ports.control, ScriptedController::Answer{.accessCode = kCode,
                                                      .requestedAccess = AccessMode::viewOnly,
                                                      .deviceName = floodName("v", i),
                                                      .localAddress = address});
      },
      [&](std::size_t i) {
        owner.send(ControlMessage::ping({.sequence = static_cast<std::uint32_t>(i), .sentAtMicros = 1}));
        if (i == kLogins / 2) {
          boss.emplace(ports.control, ScriptedController::Answer{.accessCode = kCode, .deviceName = "Boss",
                                                                 .localAddress = "127.11.0.1"});
        }
      });
  ASSERT_GE(figures.logins, kLogins);
  expectBoundedAndWhole(host, figures, "logins from a new address each", outBefore, kTimes);
}

// Logins that take control, one after another with the longest names a peer can give, from one address or
// each from a new one: every one is on record, in full or counted with where it came from, yet together they
// fill no more than a bounded part of the log.
struct ControlLogins {
  const char* name;
  bool newAddressEach;
};

void PrintTo(const ControlLogins& logins, std::ostream* out) { *out << logins.name; }

class HostControlLoginLogProgramTest : public HostLogTest<::testing::TestWithParam<ControlLogins>> {};

// The full-control logins the host's log has on record among `text` by names of `prefix`: the lines that
// tell one in full, and the counts of the lines that gather the others by where they came from.
// What a line that gathers held-back logins with control says after "over <n> s: "; none for other lines.
// Such a line names every source and can be long: it is found without std::regex, whose matching
// recurses for each character of a line.
std::optional<std::string> gatheredLogins(const std::string& line) {
  static const std::string gathered = "] INFO  logins with full control held back over ";
  const auto at = line.find(gathered);
  if (!line.starts_with("[") || at == std::string::npos) return std::nullopt;
  const auto counts = line.find(" s: ", at + gathered.size());
  if (counts == std::string::npos) return std::nullopt;
  return line.substr(counts + 4);
}

std::size_t controlLoginsOnRecord(const std::string& text, const std::string& prefix, std::size_t& fullLines) {
  const std::regex full(R"(^\[[\d:.]+\] INFO  E2EE established with ')" + prefix +
                        R"(\d+-.*' \(access=fullControl, viewers=\d+\) from 127\.[\d.]+:\d+$)");
  const std::regex counted(R"((?:^|, |and )(\d+) from )");
  std::istringstream in(text);
  std::size_t onRecord = 0;
  fullLines = 0;
  for (std::string line; std::getline(in, line);) {
    if (const auto counts = gatheredLogins(line)) {
      // The names are the test's own and hold no " from ".
      for (auto it = std::sregex_iterator(counts->begin(), counts->end(), counted); it != std::sregex_iterator(); ++it) {
        onRecord += std::stoull((*it)[1]);
      }
    } else if (std::regex_match(line, full)) {
      ++fullLines;
      ++onRecord;
    }
  }
  return onRecord;
}

TEST_P(HostControlLoginLogProgramTest, EveryLoginWithControlIsOnRecordYetTheyFillABoundedPartOfTheLog) {
  // Each name as long as a peer may make it, of characters the log writes escaped: the longest line a login
  // can cause.
  const auto name = [](std::size_t i) {
    std::string text = "c" + std::to_string(i) + "-";
    text.resize(250, '\x01');
    return text;
  };
  constexpr std::size_t kLogins = 150;
  const FloodFigures figures = flood(
      host, kLogins, 0,
      [&](std::size_t i) {
        ScriptedController::Answer answer{.accessCode = kCode, .deviceName = name(i)};
        if (GetParam().newAddressEach) answer.localAddress = "127.12." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1);
        return std::make_unique<ScriptedController>(ports.control, answer);
      },
      [](std::size_t) {});
  ASSERT_GE(figures.logins, kLogins);
  std::printf("%s: %zu logins with control in %.1f s; host wrote %zu bytes, at most %zu within 10 s (load %s)\n",
              GetParam().name, figures.logins, figures.seconds, figures.bytes, figures.mostPer10s, loadAverage().c_str());
  RecordProperty("logins", static_cast<int>(figures.logins));
  expectWithinLoginFloodBound(figures.mostPer10s);

  // The logins gathered in the last interval are told once it is over.
  std::size_t fullLines = 0;
  const auto onRecord = [&] { return controlLoginsOnRecord(outSince(), "c", fullLines); };
  EXPECT_TRUE(eventually([&] { return onRecord() >= figures.logins; }, kHostLineLimit, std::chrono::milliseconds(200)));
  EXPECT_EQ(onRecord(), figures.logins) << fullLines << " in full";
  EXPECT_GE(fullLines, 1u);
  EXPECT_EQ(host.waitForExit(std::chrono::milliseconds(0)), std::nullopt) << "the host is still running";
}

INSTANTIATE_TEST_SUITE_P(FullControl, HostControlLoginLogProgramTest,
                         ::testing::Values(ControlLogins{"from_one_address", false}, ControlLogins{"each_from_a_new_address", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// The address of a flood's login `i`: a new one each.
std::string freshAddress(int i) { return "127.13." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1); }

// Logins from ever new addresses, as fast as the host lets them in up to 200 a second, for `duration`:
// `login(i)` makes the i-th, from freshAddress(i), and returns once the host has answered it, false when the
// flood is to stop.
class FreshAddressFlood {
 public:
  static constexpr int atOnce = 6;  // logins under way together, well within what the host lets wait
  static constexpr auto loginEvery = 5ms;

  FreshAddressFlood(std::chrono::milliseconds duration, std::function<bool(int)> login)
      : login_(std::move(login)), began_(std::chrono::steady_clock::now()) {
    for (int t = 0; t < atOnce; ++t) {
      flooders_.emplace_back([this, duration] {
        while (std::chrono::steady_clock::now() - began_ < duration) {
          const int i = next_++;
          std::this_thread::sleep_until(began_ + i * loginEvery);
          if (!login_(i)) return;
        }
      });
    }
  }
  ~FreshAddressFlood() { join(); }

  void join() {
    for (auto& flooder : flooders_) {
      if (flooder.joinable()) flooder.join();
    }
  }
  // How long since the flood began.
  std::chrono::steady_clock::duration elapsed() const { return std::chrono::steady_clock::now() - began_; }
  double seconds() const { return std::chrono::duration<double>(elapsed()).count(); }

 private:
  const std::function<bool(int)> login_;
  const std::chrono::steady_clock::time_point began_;
  std::atomic<int> next_{0};
  std::vector<std::thread> flooders_;
};

// The names a flood of logins gives: short ones, or as long as a peer may make them of characters the log
// writes escaped, each six bytes ("\u2028"), which would crowd whatever names them out of a bounded line.
struct FloodNames {
  const char* name;
  std::string (*of)(int login);
};

std::string lineSeparatorName(int i) {
  std::string name = "f" + std::to_string(i) + "-";
  for (std::size_t n = name.size(); n < 256; ++n) name += "\u2028";
  return name;
}

void PrintTo(const FloodNames& names, std::ostream* out) { *out << names.name; }

class HostLoginFloodProgramTest : public HostLogTest<::testing::TestWithParam<FloodNames>> {};

// Logins that take control from ever new addresses, as fast as the host lets them in up to 200 a second,
// for 15 s: few of them can be written in full, but each is on record by its address, so a login with
// control from an address outside the flood is found by it, whatever names the flood gives. Its address
// sorts after the flood's, which the host must not make it any harder to find. Meanwhile the whole log
// stays within its bound. (Beyond some 3,500 addresses within 10 s, that bound would leave the others as a
// count.)
TEST_P(HostLoginFloodProgramTest, ALoginWithControlDuringAFloodFromFreshAddressesIsNamedByItsAddress) {
  constexpr auto kFloodFor = 15s;
  const auto address = &freshAddress;
  const std::string outsider = "127.200.0.1";
  std::mutex mutex;
  std::vector<int> admitted;  // the flood's logins the host let in
  FreshAddressFlood flood(kFloodFor, [&](int i) {
    ScriptedController login(ports.control,
                             {.accessCode = kCode, .deviceName = GetParam().of(i), .localAddress = address(i)});
    const auto result = login.waitFor(Kind::authResult);
    if (!result || !result->get<Kind::authResult>().accepted) return false;
    std::lock_guard guard(mutex);
    admitted.push_back(i);
    return true;
  });
  // Once the flood is well under way, the login from outside it.
  const bool underWay = eventually(
      [&] {
        std::lock_guard guard(mutex);
        return admitted.size() >= 200 && flood.elapsed() >= 3s;
      },
      kFloodFor, 10ms);
  std::optional<ScriptedController> boss;
  if (underWay) boss.emplace(ports.control, ScriptedController::Answer{.accessCode = kCode, .deviceName = "Boss",
                                                                        .localAddress = outsider});
  const auto bossResult = boss ? boss->waitFor(Kind::authResult) : std::nullopt;
  flood.join();
  const double seconds = flood.seconds();
  ASSERT_TRUE(underWay) << "the flood was too slow to show anything";
  ASSERT_TRUE(bossResult && bossResult->get<Kind::authResult>().accepted);

  // Each login in full by its name, or in a line that gathers what was held back, by its address; the
  // last of these comes once the flood's last interval is over.
  // "<count> from <address> (latest '<name>')" for the busiest, then "and <n> from <m> other sources:
  // <address>, <address> (<count>), ...", perhaps ending " and <k> more".
  const std::regex named(R"(^(\d+) from (\d+\.\d+\.\d+\.\d+) \(latest '.*'\)$)");
  const std::regex listed(R"(^(\d+\.\d+\.\d+\.\d+)(?: \((\d+)\))?(?: and \d+ more)?$)");
  const auto onRecord = [&] {
    std::map<std::string, std::size_t> gathered;  // address → logins the lines count for it
    std::set<std::string> inFull;                 // the names of the logins written in full
    std::istringstream in(outSince());
    for (std::string line; std::getline(in, line);) {
      if (const auto counts = gatheredLogins(line)) {
        const std::string& rest = *counts;
        for (std::size_t begin = 0; begin < rest.size();) {
          const std::size_t comma = std::min(rest.find(", ", begin), rest.size());
          std::string part = rest.substr(begin, comma - begin);
          begin = comma + 2;
          if (const auto colon = part.find(": "); colon != std::string::npos) part = part.substr(colon + 2);
          std::smatch found;
          if (std::regex_match(part, found, named)) {
            gathered[found[2]] += std::stoull(found[1]);
          } else if (std::regex_match(part, found, listed)) {
            gathered[found[1]] += found[2].matched ? std::stoull(found[2]) : 1;
          }
        }
      } else if (const auto name = line.find("E2EE established with '"); name != std::string::npos) {
        // The name as far as its first escape: the flood's names begin with their own number.
        const auto end = line.find_first_of("'\\", name + 23);
        inFull.insert(line.substr(name + 23, end - name - 23));
      }
    }
    return std::pair(gathered, inFull);
  };
  const auto unnamed = [&] {
    const auto [gathered, inFull] = onRecord();
    std::size_t count = !gathered.contains(outsider) && !inFull.contains("Boss");
    for (const int i : admitted) {
      count += !inFull.contains("f" + std::to_string(i) + "-") && !gathered.contains(address(i));
    }
    return count;
  };
  EXPECT_TRUE(eventually([&] { return unnamed() == 0; }, kHostLineLimit, 500ms));
  const auto [gathered, inFull] = onRecord();
  const std::string out = outSince();
  const std::string err = errSince();
  const std::size_t mostPer10s = mostBytesWithin({out, err}, 10s);
  std::printf("%s: %zu logins with control from fresh addresses in %.1f s: %zu in full, %zu addresses gathered, %zu "
              "on record by neither; the outsider %s; host wrote %zu bytes, at most %zu within 10 s (load %s)\n",
              GetParam().name, admitted.size(), seconds, inFull.size(), gathered.size(), unnamed(),
              gathered.contains(outsider) ? "named by its address" : inFull.contains("Boss") ? "written in full" : "nowhere",
              out.size() + err.size(), mostPer10s, loadAverage().c_str());
  EXPECT_TRUE(gathered.contains(outsider) || inFull.contains("Boss")) << "the outsider's login is on record";
  EXPECT_EQ(unnamed(), 0u);
  expectWithinLoginFloodBound(mostPer10s);
  EXPECT_EQ(host.waitForExit(0ms), std::nullopt) << "the host is still running";
}

INSTANTIATE_TEST_SUITE_P(
    FullControl, HostLoginFloodProgramTest,
    ::testing::Values(FloodNames{"short_names", [](int i) { return "f" + std::to_string(i) + "-"; }},
                      FloodNames{"names_of_line_separators", &lineSeparatorName}),
    [](const auto& info) { return std::string(info.param.name); });

// Every other kind of login, each from a new address with a name as long as the log can make it: watching
// only, taking control, or leaving before answering the challenge, in turn; or proving a wrong code (after
// thirty, every login is refused for a while). Each writes lines with its name (its admission or refusal,
// its removal), and those that take control fill the line that gathers them: all together they stay within
// the log's bound.
struct OtherLogins {
  const char* name;
  bool wrongCode;
};

void PrintTo(const OtherLogins& logins, std::ostream* out) { *out << logins.name; }

class HostOtherLoginFloodProgramTest : public HostLogTest<::testing::TestWithParam<OtherLogins>> {};

TEST_P(HostOtherLoginFloodProgramTest, LoginsFromFreshAddressesWithLongNamesStayWithinTheLogsBound) {
  std::atomic<std::size_t> answered{0}, tookControl{0};
  FreshAddressFlood flood(12s, [&](int i) {
    ScriptedController::Answer answer{.accessCode = kCode,
                                      .requestedAccess = AccessMode::viewOnly,
                                      .deviceName = lineSeparatorName(i),
                                      .localAddress = freshAddress(i)};
    const bool unanswered = !GetParam().wrongCode && i % 3 == 2;
    if (GetParam().wrongCode) answer.accessCode = "000000";
    if (!GetParam().wrongCode && i % 3 == 1) answer.requestedAccess = AccessMode::fullControl;
    if (unanswered) answer.automatic = false;
    ScriptedController login(ports.control, answer);
    const auto result = login.waitFor(unanswered ? Kind::authChallenge : Kind::authResult);
    if (!result) return false;
    ++answered;
    if (result->kind() == Kind::authResult && result->get<Kind::authResult>().accepted &&
        result->get<Kind::authResult>().grantedAccess == AccessMode::fullControl) {
      ++tookControl;
    }
    return true;
  });
  flood.join();
  const double seconds = flood.seconds();
  // Once the flood's last intervals are over, every login's removal is written or counted, and every login
  // with control is on record.
  std::size_t fullLines = 0, removals = 0, controlLogins = 0;
  const auto whole = [&] {
    const std::string text = outSince();
    removals = linesAskedFor(text, "viewer '.*' removed .*?");
    controlLogins = controlLoginsOnRecord(text, "f", fullLines);
    return removals >= answered && controlLogins >= tookControl;
  };
  EXPECT_TRUE(eventually(whole, kHostLineLimit, 500ms))
      << removals << " of " << answered << " removals, " << controlLogins << " of " << tookControl
      << " logins with control on record";
  const std::string out = outSince();
  const std::string err = errSince();
  const std::size_t mostPer10s = mostBytesWithin({out, err}, 10s);
  std::printf("%s: %zu logins from fresh addresses in %.1f s; host wrote %zu bytes, at most %zu within 10 s "
              "(load %s)\n",
              GetParam().name, answered.load(), seconds, out.size() + err.size(), mostPer10s, loadAverage().c_str());
  expectWithinLoginFloodBound(mostPer10s);
  EXPECT_GT(answered.load(), 300u) << "the flood was too slow to show anything";
  // The flood made the host write lines with the names, yet within the bound.
  const std::string named = R"('f\d+-(\\u2028)+.*')";
  // The line of a login that is let in keeps the start of the name.
  const std::string admittedOrRefused = GetParam().wrongCode
                                            ? "rejected controller " + named + ".*"
                                            : R"(E2EE established with 'f\d+-(\\u2028)+…' \(access=viewOnly.*)";
  for (const std::string& line : {admittedOrRefused, "viewer " + named + " removed .*"}) {
    EXPECT_GE(host.countLines(Stream::out, line, outBefore), 1u) << line;
  }
  EXPECT_EQ(host.waitForExit(0ms), std::nullopt) << "the host is still running";
}

INSTANTIATE_TEST_SUITE_P(LongNames, HostOtherLoginFloodProgramTest,
                         ::testing::Values(OtherLogins{"watching_taking_control_or_unanswered", false},
                                           OtherLogins{"wrong_codes", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// A view-only viewer logs in and out again and again under fresh names: beside the owner it joins the
// owner's stream each time; alone it starts the stream each time, and its leaving stops it.
struct Churn {
  const char* name;
  bool besideOwner;
};

class HostLoginChurnProgramTest : public HostLogTest<::testing::TestWithParam<Churn>> {};

TEST_P(HostLoginChurnProgramTest, LoggingInAgainUnderFreshNamesBringsNoFreshAllowance) {
  const StreamRequest request{.maxWidth = kWidth, .maxHeight = kHeight, .maxFrameRate = 30};
  std::optional<ScriptedController> owner;
  std::optional<MediaClient> media;
  if (GetParam().besideOwner) {
    owner.emplace(ports.control, ScriptedController::Answer{.accessCode = kCode, .deviceName = "Owner"});
    ASSERT_TRUE(owner->waitFor(Kind::authResult));
    media.emplace(*owner, ports.media, /*keepPictures*/ false);
    owner->send(ControlMessage::startStream(request));
    ASSERT_TRUE(media->nextFrame()) << host.text(Stream::out) << host.text(Stream::err);
    mark();
  }

  // Each time another long name; each time it asks for the stream, gets it, and leaves. However long a
  // slow machine takes over each, it goes on until the logins are well past what the limits let the host
  // write for them in the intervals they took: per kind, a burst and one count per interval.
  const auto mostLines = [](std::chrono::steady_clock::duration took) {
    const auto micros = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(took).count());
    return (micros / LogRateLimiter::defaultIntervalMicros + 1) * (LogRateLimiter::defaultBurst + 1) + 3;
  };
  constexpr std::size_t kLogins = 80, kBeyond = 10;
  std::size_t logins = 0;
  const auto began = std::chrono::steady_clock::now();
  const auto took = [&] { return std::chrono::steady_clock::now() - began; };
  while (logins < kLogins || logins < mostLines(took()) + kBeyond) {
    ASSERT_LT(took(), 180s) << "the logins never outpaced the limits: " << logins << " so far";
    // The owner stays in: the host drops a viewer that is silent for 15 s.
    if (owner) owner->send(ControlMessage::ping({.sequence = static_cast<std::uint32_t>(logins), .sentAtMicros = 1}));
    std::string name = "churn-" + std::to_string(logins) + "-";
    name.resize(200, 'n');
    ScriptedController churn(ports.control, {.accessCode = kCode, .requestedAccess = AccessMode::viewOnly, .deviceName = name});
    const auto result = churn.waitFor(Kind::authResult);
    ASSERT_TRUE(result && result->get<Kind::authResult>().accepted) << "login " << logins << " was not let in";
    churn.send(ControlMessage::startStream(request));
    ASSERT_TRUE(churn.waitFor(Kind::streamInfo)) << "login " << logins << " got no stream";
    ++logins;
  }

  // A viewer elsewhere: its first lines are written at once, while the churning one's are still held
  // back (one held back with them would come only at the end of their interval, with their count).
  ScriptedController elsewhere(ports.control, {.accessCode = kCode,
                                               .requestedAccess = AccessMode::viewOnly,
                                               .deviceName = "Elsewhere",
                                               .localAddress = "127.0.0.2"});
  ASSERT_TRUE(elsewhere.waitFor(Kind::authResult));
  EXPECT_TRUE(host.waitForLine(Stream::out, R"(direct controller connected from 127\.0\.0\.2:\d+ \(primaryUDP=(true|false)\))",
                               kHostLineLimit));
  EXPECT_TRUE(host.waitForLine(Stream::out, R"(E2EE established with 'Elsewhere' \(access=viewOnly, viewers=\d\) from 127\.0\.0\.2:\d+)",
                               kHostLineLimit));

  // By now the host has handled every login but perhaps the last leave; the limits are those of the
  // intervals until now.
  const std::string out = outSince();
  const std::string err = errSince();
  const auto counted = took();
  const std::size_t admitted = host.countLines(Stream::out, R"(E2EE established with 'churn-.*)", outBefore);
  const std::size_t starts = host.countLines(Stream::out, R"(streaming H264 .*)", outBefore);
  const std::size_t per10s = mostBytesWithin({out, err}, 10s);
  std::printf("%s: %zu logins in %.1f s; host wrote %zu lines, %zu bytes, at most %zu within 10 s (%zu admissions, "
              "%zu stream starts; load %s)\n",
              GetParam().name, logins, std::chrono::duration<double>(counted).count(), lineCount(out) + lineCount(err),
              out.size() + err.size(), per10s, admitted, starts, loadAverage().c_str());
  RecordProperty("logins", static_cast<int>(logins));
  RecordProperty("logBytesPer10s", static_cast<int>(per10s));
  EXPECT_LE(per10s, kPeerLogBytesPer10s) << out.substr(0, 4'000);
  EXPECT_LE(admitted, mostLines(counted));
  EXPECT_LE(starts, mostLines(counted));
  // What was held back is counted, within an interval of the last login.
  EXPECT_TRUE(host.waitForLine(Stream::out, R"(E2EE established with 'churn-.*' .* \(\d+ more like this held back\))", 15s));
  EXPECT_EQ(host.waitForExit(0ms), std::nullopt) << "the host is still running";
}

INSTANTIATE_TEST_SUITE_P(ViewOnly, HostLoginChurnProgramTest,
                         ::testing::Values(Churn{"beside_the_owner", true}, Churn{"alone", false}),
                         [](const auto& info) { return std::string(info.param.name); });


class HostPeerLineProgramTest : public HostLogTest<::testing::Test> {};

// A connection from `address` that greets the host and then announces a frame far beyond the limit; true once
// the host has closed it for that.
bool oversizedFrameFrom(std::uint16_t port, const std::string& address) {
  RawControlPeer peer(port, address.c_str());
  if (!peer.connected()) return false;
  peer.send(ControlMessage::hello({.role = PeerRole::controller, .deviceName = Text("Framer"),
                                   .platform = Text("Linux"), .appVersion = Text("7.1.0"), .mediaPort = 0,
                                   .capabilities = DeviceCapabilities{.codecs = {VideoCodec::h264}}}));
  Bytes header(4);
  BigEndian::write32(header.data(), 0x7FFF'FFFF);
  peer.write(header);
  return peer.waitForClose();
}

// How many framing errors of connections from addresses matching `addresses` that announced an oversized
// frame the system log `text` was asked for: each line written with the address and port it names, plus the
// count of the others it says were held back, or the count of those the log held back by kind.
std::size_t oversizedFramesAskedFor(const std::string& text, const std::string& addresses) {
  const std::regex framingLine(
      R"(^\[com\.kelvarin\.core:transport\] (?:)" + std::string(kHeldBackByKind) +
      ")?control framing/decrypt error from " + addresses +
      R"(:\d+: malformed control frame: declared length 2147483647 exceeds limit(?: \((\d+) more like this held back\))?$)");
  std::istringstream in(text);
  std::size_t count = 0;
  for (std::string line; std::getline(in, line);) {
    std::smatch found;
    if (!std::regex_match(line, found, framingLine)) continue;
    count += found[1].matched ? std::stoull(found[1]) : 1 + (found[2].matched ? std::stoull(found[2]) : 0);
  }
  return count;
}

// Connections from ever new addresses, each greeting the host and then announcing a frame far beyond the
// limit: each fails on that header, and the lines they cause, in the system log (the transport's) and in the
// host's own log (the connection's failure and removal), stay within what all peers together may write there.
TEST_F(HostPeerLineProgramTest, ConnectionsFromFreshAddressesWithAnOversizedFrameStayWithinTheBoundOfEachLog) {
  const std::uintmax_t systemLogBefore = systemLogBytes();
  GrowthWatch systemLogGrowth([&] { return systemLogBytes(); });
  std::atomic<std::size_t> failed{0};
  FreshAddressFlood flood(12s, [&](int i) {
    if (!oversizedFrameFrom(ports.control, freshAddress(i))) return false;
    ++failed;
    return true;
  });
  flood.join();
  const double seconds = flood.seconds();
  // Every connection's lines are written or counted, in each log, once the flood's last interval is over.
  const auto framingErrors = [&] { return oversizedFramesAskedFor(kelvarin::testing::readWholeFile(systemLog), R"(127\.13\.\d+\.\d+)"); };
  const auto removals = [&] { return linesAskedFor(outSince(), "viewer '.*' removed .*?"); };
  EXPECT_TRUE(eventually([&] { return framingErrors() >= failed && removals() >= failed; }, kHostLineLimit, 500ms))
      << framingErrors() << " framing errors and " << removals() << " removals on record";
  EXPECT_EQ(framingErrors(), failed.load());
  EXPECT_EQ(removals(), failed.load());
  const std::uintmax_t systemLogMost = systemLogGrowth.mostWithin(10s);
  const std::string out = outSince();
  const std::string err = errSince();
  const std::size_t mostPer10s = mostBytesWithin({out, err}, 10s);
  std::printf("%zu connections with an oversized frame from fresh addresses in %.1f s; system log +%ju bytes, at "
              "most %ju within 10 s; host's log %zu bytes, at most %zu within 10 s (load %s)\n",
              failed.load(), seconds, systemLogBytes() - systemLogBefore, systemLogMost, out.size() + err.size(),
              mostPer10s, loadAverage().c_str());
  RecordProperty("systemLogBytesPer10s", static_cast<int>(systemLogMost));
  EXPECT_GT(failed.load(), 1'000u) << "the flood was too slow to show anything";
  EXPECT_LE(systemLogMost, kLoginFloodLogBytesPer10s);
  expectWithinLoginFloodBound(mostPer10s);
  EXPECT_EQ(host.waitForExit(0ms), std::nullopt) << "the host is still running";
}

// Controllers from ever new addresses, each named with line separators as long as a name may be, each typing
// more than its backlog holds: each is told its input did not all arrive, and the lines saying so stay
// within what all peers together may write.
TEST_F(HostPeerLineProgramTest, ControllersOverflowingTheirInputStayWithinTheBoundOfTheLog) {
  constexpr int kControllers = 150;
  std::u32string characters;
  for (char32_t c = 0x4E00; c < 0x4E00 + 4096; ++c) characters += c;
  const std::string text = utf8(characters);
  const std::string notice = "输入太快，被控端来不及处理，部分按键或文字没有送达";
  std::atomic<int> told{0};
  FreshAddressFlood flood(120s, [&](int i) {
    if (i >= kControllers) return false;
    std::string name = "d" + std::to_string(i) + "-";
    for (std::size_t n = name.size(); n < 256; ++n) name += "\u2028";
    ScriptedController controller(ports.control, {.accessCode = kCode, .deviceName = name, .localAddress = freshAddress(i)});
    const auto result = controller.waitFor(Kind::authResult);
    if (!result || result->get<Kind::authResult>().grantedAccess != AccessMode::fullControl) return false;
    controller.send(ControlMessage::input({.kind = InputEvent::Kind::text, .text = Text(text)}));
    controller.send(ControlMessage::input({.kind = InputEvent::Kind::text, .text = Text(text)}));
    const bool wasTold = eventually(
        [&] {
          for (const auto& message : controller.messages.values()) {
            if (message.kind() == Kind::error && message.get<Kind::error>().str() == notice) return true;
          }
          return false;
        },
        hostWait);
    if (!wasTold) return false;
    ++told;
    return true;
  });
  flood.join();
  const double seconds = flood.seconds();
  // Every controller's line is written or counted, once the flood's last interval is over.
  const std::string dropped = R"(input from 'd\d+-(\\u2028)+.*' dropped: the desktop is behind \(\d+ events dropped so far\))";
  const auto drops = [&] { return linesAskedFor(outSince(), dropped); };
  EXPECT_TRUE(eventually([&] { return drops() >= kControllers; }, kHostLineLimit, 500ms)) << drops() << " on record";
  EXPECT_EQ(drops(), static_cast<std::size_t>(kControllers));
  const std::string out = outSince();
  const std::string err = errSince();
  const std::size_t mostPer10s = mostBytesWithin({out, err}, 10s);
  std::printf("%d controllers overflowing their input in %.1f s, each told; host wrote %zu bytes, at most %zu within "
              "10 s (load %s)\n",
              told.load(), seconds, out.size() + err.size(), mostPer10s, loadAverage().c_str());
  EXPECT_EQ(told.load(), kControllers);
  expectWithinLoginFloodBound(mostPer10s);
  EXPECT_EQ(host.waitForExit(0ms), std::nullopt) << "the host is still running";
}

class FloodingHostPeerLineProgramTest : public HostLogTest<::testing::Test> {};

// The address of a bad-frame flood's connection `i`: a new one each.
std::string badFrameAddress(int i) { return "127.57." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1); }

// While connections from ever new addresses announce oversized frames, filling what the log has for that
// kind of line and more, a controller elsewhere proving a wrong code twice and a viewer logging in twice to
// watch have every one of their lines written in full at once, not only counted.
TEST_F(FloodingHostPeerLineProgramTest, BesideABadFrameFloodAnotherPeersRefusalsAndViewOnlyLoginsAreWrittenInFull) {
  std::atomic<std::size_t> failed{0};
  FreshAddressFlood flood(8s, [&](int i) {
    if (!oversizedFrameFrom(ports.control, badFrameAddress(i))) return false;
    ++failed;
    return true;
  });
  // Well within the flood's first interval, once it has written far more than a kind's share.
  const bool underWay = eventually([&] { return failed >= 300 && flood.elapsed() >= 2s; }, 8s, 10ms);
  const std::size_t before = failed;
  for (int i = 0; i < 2; ++i) {
    ScriptedController refused(ports.control, {.accessCode = "000000", .deviceName = "Outsider", .localAddress = "127.58.0.1"});
    const auto result = refused.waitFor(Kind::authResult);
    ASSERT_TRUE(result && !result->get<Kind::authResult>().accepted) << i;
  }
  for (int i = 0; i < 2; ++i) {
    ScriptedController watcher(ports.control, {.accessCode = kCode, .requestedAccess = AccessMode::viewOnly,
                                               .deviceName = "Watcher", .localAddress = "127.58.0.2"});
    const auto result = watcher.waitFor(Kind::authResult);
    ASSERT_TRUE(result && result->get<Kind::authResult>().accepted) << i;
  }
  const std::size_t during = failed - before;
  flood.join();
  ASSERT_TRUE(underWay) << "the flood was too slow to show anything: " << failed.load() << " connections";
  // Each line as the host writes it at once: without a count of others held back, which only a line told
  // later would carry.
  const auto inFull = [&] {
    return std::pair(host.countLines(Stream::out, R"(rejected controller 'Outsider'[^(]*: invalid access code)", outBefore),
                     host.countLines(Stream::out, R"(E2EE established with 'Watcher' \(access=viewOnly, viewers=\d+\) from 127\.58\.0\.2:\d+)", outBefore));
  };
  const auto [refusals, logins] = inFull();
  std::printf("%zu connections with an oversized frame from fresh addresses in %.1f s (%zu while the others logged in): "
              "%zu of 2 refusals and %zu of 2 view-only logins written in full (load %s)\n",
              failed.load(), flood.seconds(), during, refusals, logins, loadAverage().c_str());
  EXPECT_EQ(refusals, 2u) << outSince().substr(0, 4'000);
  EXPECT_EQ(logins, 2u);
  EXPECT_EQ(host.waitForExit(0ms), std::nullopt) << "the host is still running";
}

// A flood of oversized frames from ever new addresses, then the host is told to stop well within the flood's
// interval: what the limits held back is written as it goes, with its count, in each log, so every
// connection's lines are on record.
TEST_F(FloodingHostPeerLineProgramTest, WhatTheLimitsHeldBackIsWrittenWhenTheHostStops) {
  std::atomic<std::size_t> failed{0};
  FreshAddressFlood flood(4s, [&](int i) {
    if (!oversizedFrameFrom(ports.control, badFrameAddress(i))) return false;
    ++failed;
    return true;
  });
  flood.join();
  const double seconds = flood.seconds();
  host.signal(SIGTERM);
  EXPECT_EQ(host.waitForExit(kHostLineLimit), 0);

  const std::string systemLogText = kelvarin::testing::readWholeFile(systemLog);
  const std::size_t framingErrors = oversizedFramesAskedFor(systemLogText, R"(127\.57\.\d+\.\d+)");
  const std::size_t removals = linesAskedFor(outSince(), "viewer '.*' removed .*?");
  const std::regex heldBack(R"((\(\d+ more like this held back\)|\d+ "[^"]+" lines? from .* held back over [\d.]+ s; the latest: .*)\n)");
  const auto heldBackLines = static_cast<std::size_t>(
      std::distance(std::sregex_iterator(systemLogText.begin(), systemLogText.end(), heldBack), std::sregex_iterator()));
  std::printf("%zu connections with an oversized frame from fresh addresses in %.1f s, then SIGTERM: %zu framing errors "
              "on record in the system log (%zu lines telling held-back counts), %zu removals in the host's log (load %s)\n",
              failed.load(), seconds, framingErrors, heldBackLines, removals, loadAverage().c_str());
  EXPECT_GT(failed.load(), 300u) << "the flood was too slow to show anything";
  EXPECT_GE(heldBackLines, 1u);
  EXPECT_EQ(framingErrors, failed.load());
  EXPECT_EQ(removals, failed.load());
}

// Wrong codes from ever new addresses, as fast as the host answers them, far more than the log has room for:
// the owner's own refused attempt from elsewhere meanwhile is on record by its address, written in full or in
// the line that gathers the refusals held back.
TEST_F(FloodingHostPeerLineProgramTest, TheOwnersRefusedAttemptDuringAWrongCodeFloodIsOnRecordByItsAddress) {
  std::atomic<std::size_t> refused{0};
  FreshAddressFlood flood(8s, [&](int i) {
    ScriptedController login(ports.control, {.accessCode = "000000", .deviceName = "g" + std::to_string(i) + "-",
                                             .localAddress = "127.59." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1)});
    const auto result = login.waitFor(Kind::authResult);
    if (!result || result->get<Kind::authResult>().accepted) return false;
    ++refused;
    return true;
  });
  const bool underWay = eventually([&] { return refused >= 300 && flood.elapsed() >= 2s; }, 8s, 10ms);
  {
    ScriptedController owner(ports.control, {.accessCode = "000000", .deviceName = "Owner", .localAddress = "127.60.0.1"});
    const auto result = owner.waitFor(Kind::authResult);
    ASSERT_TRUE(result && !result->get<Kind::authResult>().accepted);
  }
  flood.join();
  const double seconds = flood.seconds();
  ASSERT_TRUE(underWay) << "the flood was too slow to show anything: " << refused.load() << " refusals";
  const std::string inFull = R"(rejected controller 'Owner' from 127\.60\.0\.1: .*)";
  const std::regex gathered(R"((?:: |, )(?:\d+ from )?127\.60\.0\.1(?: \((?:latest 'Owner'|\d+)\))?(?:,|$| and))");
  const auto onRecord = [&] {
    if (host.countLines(Stream::out, inFull, outBefore) > 0) return std::string("written in full");
    std::istringstream in(outSince());
    for (std::string line; std::getline(in, line);) {
      if (line.find("] WARN  refusals held back over 10 s: ") != std::string::npos && std::regex_search(line, gathered)) {
        return std::string("named by its address in the gathered line");
      }
    }
    return std::string();
  };
  // The line that gathers the last interval's refusals comes once it is over.
  const bool found = eventually([&] { return !onRecord().empty(); }, kHostLineLimit, 500ms);
  const std::size_t written = host.countLines(Stream::out, R"(rejected controller 'g\d+-' from .*)", outBefore);
  std::printf("%zu wrong codes from fresh addresses in %.1f s, %zu of them written in full; the owner's refused attempt: "
              "%s; host wrote at most %zu bytes within 10 s (load %s)\n",
              refused.load(), seconds, written, found ? onRecord().c_str() : "nowhere",
              mostBytesWithin({outSince(), errSince()}, 10s), loadAverage().c_str());
  EXPECT_TRUE(found);
  EXPECT_LT(written, refused.load()) << "the flood was held back";
  EXPECT_EQ(host.waitForExit(0ms), std::nullopt) << "the host is still running";
}

// The addresses of a flood of greeted connections: 32, in four /24 networks of their own.
std::vector<std::string> greetingAddresses() {
  std::vector<std::string> addresses;
  for (int a = 1; a <= 8; ++a) {
    for (int n = 0; n < 4; ++n) addresses.push_back("127.65." + std::to_string(n) + "." + std::to_string(a));
  }
  return addresses;
}

// While 32 addresses open 1,500 connections a second that greet the host and never log in, renewing them as
// fast as the host takes them in, the lines they cause (their connections, their removals as they give way)
// are far more than the log has room for. The owner logs in with control from an address of its own
// meanwhile: the line that records its login says where it came from, whatever else the flood holds back.
TEST_F(FloodingHostPeerLineProgramTest, TheOwnersLoginWithControlBesideAFloodOfGreetedConnectionsNamesItsAddress) {
  constexpr int kPerSecond = 1'500;
  constexpr auto kHold = 1'500ms;
  constexpr std::size_t kWaiting = 256;
  // The flood's connections before the owner logs in: by then what the log has for their lines is long spent.
  constexpr std::size_t kLead = 3 * kPerSecond;
  const std::string ownerAddress = "127.66.0.1";
  ASSERT_TRUE(raiseOwnOpenFilesLimit(static_cast<rlim_t>(kPerSecond * 3 * 2 + 1'024)))
      << "this process cannot hold the flood's connections";
  const double cpuBefore = kelvarin::testing::processorSeconds(host.pid());
  const auto began = std::chrono::steady_clock::now();
  std::optional<ConnectionFlood> flood(std::in_place, ports.control, greetingAddresses(), kPerSecond, kHold, kWaiting);
  ASSERT_TRUE(eventually([&] { return flood->opened() >= kLead; }, 60s, 20ms));
  const OwnerLogins owner = ownerLogsIn(1, 0ms, 10s, 10s, [&] {
    return std::make_unique<ScriptedController>(
        ports.control, ScriptedController::Answer{.accessCode = kCode, .deviceName = "Owner", .localAddress = ownerAddress});
  });
  // The owner's login is written once its result has gone out.
  const auto login = host.waitForLine(Stream::out, R"((E2EE established with 'Owner' \(access=fullControl, .*))", kHostLineLimit);
  const std::size_t opened = flood->opened(), taken = flood->taken();
  flood.reset();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  const double cores = (kelvarin::testing::processorSeconds(host.pid()) - cpuBefore) / seconds;
  const std::string out = outSince();
  const std::size_t connectedInFull = host.countLines(Stream::out, R"(direct controller connected from 127\.65\..*)", outBefore);
  const bool ownerConnectedInFull =
      host.countLines(Stream::out, R"(direct controller connected from 127\.66\.0\.1:\d+ .*)", outBefore) > 0;
  std::printf("%zu greeted connections from 32 addresses in %.1f s, %zu taken in, %zu connection lines in full; the "
              "owner got in %s%s; its connection line %s; its login: %s; host used %.2f of a core and wrote at most %zu "
              "bytes within 10 s (load %s)\n",
              opened, seconds, taken, connectedInFull, owner.inTime == 1 ? "at its first try, taking" : "not at its first try:",
              describeWaits(owner).c_str(), ownerConnectedInFull ? "written in full" : "held back",
              login ? (*login)[1].c_str() : "not written", cores, mostBytesWithin({out, errSince()}, 10s),
              loadAverage().c_str());
  EXPECT_EQ(owner.inTime, 1);
  ASSERT_TRUE(login) << "no line records the owner's login";
  EXPECT_TRUE(std::regex_match((*login)[1], std::regex(R"(E2EE established with 'Owner' \(access=fullControl, viewers=\d+\) from 127\.66\.0\.1:\d+)")))
      << (*login)[1] << ": the line that records the owner's login with control does not say where it came from";
  EXPECT_EQ(host.waitForExit(0ms), std::nullopt) << "the host is still running";
}

}  // namespace
}  // namespace kelvarin::test
