#pragma once

// Floods of view-only logins at the real host from ever new places (addresses, relay sessions), and
// what they made it write: the most bytes its log took within any 10 s, by the lines' own times, and how
// many lines of one kind it was asked for, written or counted as held back.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "Core/TransportTestSupport.h"
#include "Eventually.h"
#include "Host/ScriptedController.h"
#include "HostProcess/HostProgram.h"

namespace kelvarin::test {

// The most the host's log may take within any 10 s while peers flood it, however many addresses or relay
// sessions they use.
inline constexpr std::size_t kPeerLogBytesPer10s = 150'000;

// The most bytes of the log lines ("[HH:MM:SS.mmm] ...") of `texts` together that fall within any `span`
// of their own times. A line without a time of its own belongs to the line before it.
inline std::size_t mostBytesWithin(const std::vector<std::string>& texts, std::chrono::milliseconds span) {
  static const std::regex stamp(R"(^\[(\d\d):(\d\d):(\d\d)\.(\d{3})\] )");
  std::vector<std::pair<long long, std::size_t>> lines;  // ms, bytes
  for (const auto& text : texts) {
    std::istringstream in(text);
    long long last = 0, dayOffset = 0;
    for (std::string line; std::getline(in, line);) {
      std::smatch found;
      if (std::regex_search(line, found, stamp)) {
        long long ms = ((std::stoll(found[1]) * 60 + std::stoll(found[2])) * 60 + std::stoll(found[3])) * 1000 +
                       std::stoll(found[4]) + dayOffset;
        if (ms + 12LL * 3600 * 1000 < last) {  // past midnight
          dayOffset += 24LL * 3600 * 1000;
          ms += 24LL * 3600 * 1000;
        }
        last = ms;
      }
      lines.emplace_back(last, line.size() + 1);
    }
  }
  std::sort(lines.begin(), lines.end());
  std::size_t most = 0, inWindow = 0;
  for (std::size_t begin = 0, end = 0; end < lines.size(); ++end) {
    inWindow += lines[end].second;
    while (lines[end].first - lines[begin].first >= span.count()) inWindow -= lines[begin++].second;
    most = std::max(most, inWindow);
  }
  return most;
}

// The start of a line that tells how many lines of one kind the log held back, before the latest of them.
inline constexpr const char* kHeldBackByKind =
    R"((\d+) "[^"]+" lines? from (?:more than )?\d+ peers? held back over [\d.]+ s; the latest: )";

// How many lines the host was asked to write whose message matches `pattern` (the whole message, less
// a count of lines held back): those written plus the count of the others each says were held back, and
// the count of a kind's lines the log held back whose latest matches.
inline std::size_t linesAskedFor(const std::string& text, const std::string& pattern) {
  const std::regex line(R"(^\[\d\d:\d\d:\d\d\.\d{3}\] (?:INFO |STAT |WARN |ERROR) (?:)" + std::string(kHeldBackByKind) +
                        ")?" + pattern + R"((?: \((\d+) more like this held back\))?$)");
  std::istringstream in(text);
  std::size_t count = 0;
  for (std::string each; std::getline(in, each);) {
    std::smatch found;
    if (!std::regex_match(each, found, line)) continue;
    const auto& heldBack = found[found.size() - 1];
    count += found[1].matched ? std::stoull(found[1].str()) : 1 + (heldBack.matched ? std::stoull(heldBack.str()) : 0);
  }
  return count;
}

// A name a viewer logs in with: long, as a peer may make it, and its own.
inline std::string floodName(const char* prefix, std::size_t index) {
  std::string name = prefix + std::to_string(index) + "-";
  name.resize(250, 'n');
  return name;
}

// What a view-only viewer makes the host write once it is in: `times` starts of a stream on a display
// that is not there (each refused with a line) and as many notices of a media path with a long reason;
// then a ping, whose pong says the host has dealt with them all.
inline constexpr std::uint32_t kMissingDisplay = 4'000'000'000u;
inline bool misbehave(ScriptedController& viewer, std::size_t times) {
  const std::string reason(300, 'r');
  for (std::size_t i = 0; i < times; ++i) {
    viewer.send(ControlMessage::startStream(
        {.maxWidth = 640, .maxHeight = 360, .maxFrameRate = 30, .displayID = kMissingDisplay}));
    viewer.send(ControlMessage::mediaFallback(
        {.path = i % 2 == 0 ? TransportPath::tcpFallback : TransportPath::directUDP, .reason = Text(reason)}));
  }
  viewer.send(ControlMessage::ping({.sequence = 7, .sentAtMicros = 1}));
  return viewer.waitFor(ControlKind::pong).has_value();
}

// The display refusals and path notices of `misbehave`, as the host words them.
inline std::string refusalOf(const char* prefix) {
  return "request from '" + std::string(prefix) + R"(\d+-n+' refused: .*?)";
}

// The machine's load averages, for the figures a test prints.
inline std::string loadAverage() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

struct FloodFigures {
  std::size_t logins = 0;
  double seconds = 0;
  std::size_t bytes = 0;       // what the host wrote meanwhile
  std::size_t mostPer10s = 0;  // of it, the most within any 10 s
};

// Logs a view-only viewer in with `login(i)` (each from a place of the test's choosing), makes it
// misbehave `times` times of each kind and lets it go, again and again: `logins` times, whatever time
// that takes, and for at least 12 s, so what any 10 s of the log took can be read. `between(i)` runs
// before each login (the owner's ping, another login in the middle of the flood).
inline FloodFigures flood(HostProgram& host, std::size_t logins, std::size_t times,
                          const std::function<std::unique_ptr<ScriptedController>(std::size_t)>& login,
                          const std::function<void(std::size_t)>& between) {
  using Stream = HostProgram::Stream;
  const std::size_t outBefore = host.text(Stream::out).size();
  const std::size_t errBefore = host.text(Stream::err).size();
  FloodFigures figures;
  const auto began = std::chrono::steady_clock::now();
  const auto elapsed = [&] { return std::chrono::steady_clock::now() - began; };
  while (figures.logins < logins || elapsed() < std::chrono::seconds(12)) {
    between(figures.logins);
    auto viewer = login(figures.logins);
    const auto result = viewer->waitFor(ControlKind::authResult);
    const bool accepted = result && result->get<ControlKind::authResult>().accepted;
    EXPECT_TRUE(accepted) << "login " << figures.logins << " was not let in";
    if (!accepted) break;
    const bool answered = misbehave(*viewer, times);
    EXPECT_TRUE(answered) << "the host stopped answering at login " << figures.logins;
    if (!answered) break;
    ++figures.logins;
  }
  figures.seconds = std::chrono::duration<double>(elapsed()).count();
  const std::string out = host.text(Stream::out).substr(outBefore);
  const std::string err = host.text(Stream::err).substr(errBefore);
  figures.bytes = out.size() + err.size();
  figures.mostPer10s = mostBytesWithin({out, err}, std::chrono::seconds(10));
  return figures;
}

// What a flood of `flood`, begun at byte `outBefore` of the host's output, must leave: at most
// kPeerLogBytesPer10s within any 10 s; the line of the login that took control meanwhile, by the name
// "Boss"; and every refusal `misbehave` caused, `times` a login, written or counted once its interval is
// told. `what` names the flood in the figures printed.
inline void expectBoundedAndWhole(HostProgram& host, const FloodFigures& figures, const char* what,
                                  std::size_t outBefore, std::size_t times) {
  using Stream = HostProgram::Stream;
  std::printf("%s: %zu logins in %.1f s; host wrote %zu bytes, at most %zu within 10 s (load %s)\n", what,
              figures.logins, figures.seconds, figures.bytes, figures.mostPer10s, loadAverage().c_str());
  ::testing::Test::RecordProperty("logBytesPer10s", static_cast<int>(figures.mostPer10s));
  EXPECT_LE(figures.mostPer10s, kPeerLogBytesPer10s);
  EXPECT_TRUE(host.waitForLine(Stream::out, R"(E2EE established with 'Boss' \(access=fullControl, viewers=\d+\) from .+)",
                               kHostLineLimit));
  const std::size_t refusals = figures.logins * times;
  const auto asked = [&] { return linesAskedFor(host.text(Stream::out).substr(outBefore), refusalOf("v")); };
  EXPECT_TRUE(eventually([&] { return asked() >= refusals; }, kHostLineLimit, std::chrono::milliseconds(200)));
  EXPECT_EQ(asked(), refusals);
  EXPECT_EQ(host.waitForExit(std::chrono::milliseconds(0)), std::nullopt) << "the host is still running";
}

}  // namespace kelvarin::test
