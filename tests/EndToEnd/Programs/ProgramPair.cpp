/*
 * Runs the host, controller, test pattern and proxy programs for the end-to-end tests and turns
 * what they print and draw into values a test can assert on. A program counts as ready once an
 * expected line shows in its output; the host's line yields the ports that startClient or
 * startProxy needs, so the host comes first. Input is checked through the pattern program's log,
 * held in the shared `pattern` member, so showPattern must run before probeLines or probeMarker.
 * Pictures are polled from the X screens until a deadline.
 */
#include "EndToEnd/Programs/ProgramPair.h"

#include <array>
#include <cmath>
#include <fstream>
#include <random>
#include <regex>
#include <sstream>
#include <thread>
#include "BuildPaths.h"

namespace kelvarin::e2e {

namespace {

constexpr auto kPollStep = 50ms;

}  // namespace

std::vector<std::string> fileLines(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  // A last line without its newline is returned too, so reading a log that is still being written
  // can yield a partial line.
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::string randomAccessCode() {
  std::random_device device;
  // The remainder is 0 to 899999, so the code is 100000 to 999999: six digits with no leading
  // zero.
  return std::to_string(100000 + device() % 900000);
}

std::string logs(const ProgramProcess& program) { return program.transcript(); }

// Members are built in the order the header declares them, so both desktops exist before the
// screens ask for their displays, and they outlive the screens and the pattern on destruction.
ProgramPair::ProgramPair()
    : hostDesktop({.width = kHostWidth, .height = kHostHeight, .windowManager = true}),
      clientDesktop({.width = 1642, .height = 1000, .windowManager = true}),
      hostScreen(std::make_unique<testing::XDesktop>(hostDesktop.display())),
      clientScreen(std::make_unique<testing::XDesktop>(clientDesktop.display())) {}

void ProgramPair::showPattern(const std::string& name, bool probe, bool moving) {
  std::vector<std::string> arguments = {"--geometry", "1280x720+0+0", "--pattern", name};
  if (moving) arguments.insert(arguments.end(), {"--fps", "30"});
  if (probe) arguments.push_back("--probe");
  pattern = std::make_unique<ProgramProcess>(KELVARIN_TEST_PATTERN_PROGRAM, arguments,
                                             ProgramProcess::Options{.display = hostDesktop.display()});
  // A failed assertion leaves only this function; by default the calling test goes on.
  ASSERT_TRUE(pattern->waitForLine(Stream::out, R"(ready \d+)", kLineLimit)) << logs(*pattern);
}

// Does not wait for the host to listen. With the default ports of 0 the real numbers are known
// only from its log, through waitForPorts.
std::unique_ptr<ProgramProcess> ProgramPair::startHost(const std::vector<std::string>& extra, Ports ports,
                                                       const std::filesystem::path& folder) {
  std::vector<std::string> arguments = {"--headless", "--bind", "127.0.0.1", "--control-port",
                                        std::to_string(ports.control), "--media-port", std::to_string(ports.media),
                                        "--access-code", code, "--no-audio", "--fps", "30"};
  arguments.insert(arguments.end(), extra.begin(), extra.end());
  return std::make_unique<ProgramProcess>(KELVARIN_HOST_PROGRAM, arguments,
                                          ProgramProcess::Options{.display = hostDesktop.display(), .folder = folder});
}

Ports ProgramPair::waitForPorts(ProgramProcess& host) {
  const auto listening =
      host.waitForLine(Stream::out, R"(listening on 127\.0\.0\.1: control tcp/(\d+)  media udp/(\d+))", kLineLimit);
  EXPECT_TRUE(listening) << logs(host);
  // Zero ports tell the caller that the host never listened; the tests assert on a nonzero control
  // port before going on.
  if (!listening) return {};
  return {static_cast<std::uint16_t>(std::stoi((*listening)[1])), static_cast<std::uint16_t>(std::stoi((*listening)[2]))};
}

std::unique_ptr<ProgramProcess> ProgramPair::startClient(Ports ports, const std::string& accessCode,
                                                         const std::vector<std::string>& extra,
                                                         const std::vector<std::string>& environment,
                                                         const testing::DesktopEnvironment* desktop) {
  std::vector<std::string> arguments = {"127.0.0.1", "--control-port", std::to_string(ports.control), "--media-port",
                                        std::to_string(ports.media), "--no-audio", "--fps", "30"};
  if (!accessCode.empty()) arguments.insert(arguments.end(), {"--access-code", accessCode});
  arguments.insert(arguments.end(), extra.begin(), extra.end());
  return startClientWith(arguments, environment, desktop);
}

std::unique_ptr<ProgramProcess> ProgramPair::startClientWith(const std::vector<std::string>& arguments,
                                                             const std::vector<std::string>& environment,
                                                             const testing::DesktopEnvironment* desktop) {
  // Mesa then renders in software, and SDL opens an X11 window, which the XDesktop helpers can
  // find on the private display.
  std::vector<std::string> settings = {"LIBGL_ALWAYS_SOFTWARE=1", "SDL_VIDEODRIVER=x11"};
  settings.insert(settings.end(), environment.begin(), environment.end());
  return std::make_unique<ProgramProcess>(
      KELVARIN_CLIENT_PROGRAM, arguments,
      ProgramProcess::Options{.display = (desktop ? *desktop : clientDesktop).display(), .environment = settings});
}

std::pair<std::unique_ptr<ProgramProcess>, std::uint16_t> ProgramPair::startProxy(
    std::uint16_t to, const std::vector<std::string>& arguments) {
  std::vector<std::string> all = {"--listen", "127.0.0.1:0", "--to", "127.0.0.1:" + std::to_string(to)};
  all.insert(all.end(), arguments.begin(), arguments.end());
  auto proxy = std::make_unique<ProgramProcess>(KELVARIN_UDP_PROXY_PROGRAM, all, ProgramProcess::Options{});
  const auto listening = proxy->waitForLine(Stream::out, R"(listening 127\.0\.0\.1:(\d+))", kLineLimit);
  EXPECT_TRUE(listening) << logs(*proxy);
  // The process is returned even when it never listened, with port 0 as the sign of failure.
  const auto port = listening ? static_cast<std::uint16_t>(std::stoi((*listening)[1])) : std::uint16_t{0};
  return {std::move(proxy), port};
}

std::string proxyReport(ProgramProcess& proxy) {
  // The report is printed on the way out, so the proxy must be stopped first; after that no more
  // output can come and the wait can be 0ms. Call this once the traffic to be counted is over.
  EXPECT_EQ(proxy.stop(), 0) << logs(proxy);
  const auto report = proxy.waitForLine(Stream::out, R"(\{.*\})", 0ms);
  return report ? (*report)[0] : std::string();
}

long long reportNumber(const std::string& report, const std::string& path) {
  // The reports are flat enough: find each key of the path in turn.
  std::size_t at = 0;
  std::size_t start = 0;
  while (start <= path.size()) {
    const auto dot = path.find('.', start);
    // The quotes and colon make the key match whole, so "frames" does not hit "videoFrames". For
    // "toHost.frames" in {"toHost":{"hellos":1,"frames":7}}, the first round stops after
    // "toHost":, the second after "frames":, and 7 is read from there.
    const auto key = "\"" + path.substr(start, dot == std::string::npos ? std::string::npos : dot - start) + "\":";
    at = report.find(key, at);
    if (at == std::string::npos) return -1;
    at += key.size();
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  return std::strtoll(report.c_str() + at, nullptr, 10);
}

BarsCheck ProgramPair::checkBars(testing::XDesktop* screen) {
  testing::XDesktop& desktop = screen ? *screen : *clientScreen;
  BarsCheck check;
  const auto window = desktop.findWindow(kWindowTitle);
  // Without a window the result keeps its defaults: not found, no match, aspect 0 and an empty
  // description.
  if (!window) return check;
  const auto reading = testing::readBars(desktop, *window);
  check.found = true;
  check.matches = reading.matches;
  check.aspect = reading.aspect;
  check.description = reading.description;
  return check;
}

BarsCheck ProgramPair::waitForBars(std::chrono::milliseconds limit, testing::XDesktop* screen) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto check = checkBars(screen);
    // The deadline is tested after the reading, so even a limit of zero gives one real look, and a
    // timeout returns the last one for the failure message.
    if (check.matches || std::chrono::steady_clock::now() > deadline) return check;
    std::this_thread::sleep_for(kPollStep);
  }
}

bool ProgramPair::waitForMovingPicture(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // Green value of the first sample taken once a window exists. Later samples are compared with
  // this one, not with their predecessor, so slow changes add up.
  std::optional<double> first;
  while (std::chrono::steady_clock::now() < deadline) {
    if (const auto window = clientScreen->findWindow(kWindowTitle)) {
      // The counter strip: the top 16 rows of the host's screen, at the window's scale.
      const int size = std::max(4, window->height * 8 / kHostHeight);
      const auto colour = clientScreen->averageColour(window->x + window->width * 3 / 4, window->y + size / 2, size);
      if (!first) {
        first = colour.g;
      } else if (std::abs(colour.g - *first) > 8) {
        return true;
      }
    }
    std::this_thread::sleep_for(kPollStep);
  }
  return false;
}

std::vector<std::string> ProgramPair::probeLines(const std::vector<std::string>& kinds) const {
  std::vector<std::string> found;
  // Lines form the outer loop, so the result keeps the order of printing whatever the order of
  // `kinds`; the key test in MainRoadTest relies on that.
  for (const auto& line : fileLines(pattern->logPath(Stream::out))) {
    for (const auto& kind : kinds) {
      if (line.find("\"event\":\"" + kind + "\"") != std::string::npos) found.push_back(line);
    }
  }
  return found;
}

int ProgramPair::probeMarker() {
  const std::string marker = R"(\{"event":"buttonPress","x":1,"y":1,"button":3,.*)";
  // Counting first makes the wait below ask for a new marker; one left by an earlier call cannot
  // satisfy it.
  const int before = pattern->countLines(Stream::out, marker);
  hostScreen->movePointer(1, 1);
  hostScreen->click(3);
  EXPECT_TRUE(pattern->waitForLine(Stream::out, marker, kLineLimit, before + 1)) << pattern->text(Stream::out);
  const auto lines = fileLines(pattern->logPath(Stream::out));
  int last = -1;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    // Literal twin of the regex above, so the two must change together. Later matches overwrite
    // earlier ones, which leaves the index of the newest marker, or -1 if there is none.
    if (lines[i].starts_with(R"({"event":"buttonPress","x":1,"y":1,"button":3,)")) last = static_cast<int>(i);
  }
  return last;
}

ProbeEvent parseProbe(const std::string& line) {
  ProbeEvent event;
  std::smatch match;
  if (std::regex_search(line, match, std::regex(R"("x":(-?\d+),"y":(-?\d+))"))) {
    event.x = std::stoi(match[1]);
    event.y = std::stoi(match[2]);
  }
  if (std::regex_search(line, match, std::regex(R"("button":(\d+))"))) event.button = std::stoi(match[1]);
  // The `re` delimiter is needed because the pattern itself contains )", which would end a plain
  // raw string early.
  if (std::regex_search(line, match, std::regex(R"re("keysym":"([^"]*)")re"))) event.keysym = match[1];
  if (std::regex_search(line, match, std::regex(R"("state":(\d+))"))) event.state = static_cast<unsigned>(std::stoul(match[1]));
  return event;
}

bool expectLinesInOrder(ProgramProcess& program, Stream stream, const std::vector<std::string>& patterns,
                        std::chrono::milliseconds limit) {
  // One deadline covers all patterns. Once it has passed, the remaining ones get a wait of 0ms, so
  // lines already printed still count.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (const auto& wanted : patterns) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (!program.waitForLine(stream, wanted, std::max(left, 0ms))) {
      ADD_FAILURE() << "no line matching: " << wanted << "\n" << logs(program);
      return false;
    }
  }
  // Each first match comes after the one before.
  const auto lines = fileLines(program.logPath(stream));
  std::size_t from = 0;
  // Strips the time and the level, padded to five characters, so patterns match the message alone:
  // "[12:34:56.789] INFO  ready" becomes "ready". Lines without such a prefix stay as they are.
  const std::regex prefix(R"(^\[\d\d:\d\d:\d\d\.\d{3}\] (INFO |STAT |WARN |ERROR) )");
  for (const auto& wanted : patterns) {
    const std::regex pattern(wanted);
    // The wait above accepts lines in any order; this pass checks the order. Other lines may lie
    // between two matches, but each pattern must match a whole message.
    std::size_t at = from;
    while (at < lines.size() && !std::regex_match(std::regex_replace(lines[at], prefix, ""), pattern)) ++at;
    if (at == lines.size()) {
      ADD_FAILURE() << "out of order: " << wanted << "\n" << logs(program);
      return false;
    }
    // Moving past the match means one line cannot serve two patterns: after a match at index 3 the
    // next search starts at 4.
    from = at + 1;
  }
  return true;
}

}  // namespace kelvarin::e2e
