// Glass to glass: the two programs on two private desktops of one machine, the host showing the clock band
// of kelvarin-test-pattern, the client's window read by kelvarin-latency-reader. Each reading R − V is
// split with the programs' frame traces (KELVARIN_FRAME_TRACE) into capture wait, encode, decode, draw and
// the overhead left (queues, packetize and seal, pacing, loopback, reassembly, main-loop wake, the
// reader's poll). A second run puts kelvarin-udp-proxy with random loss each way on the media path and
// counts the frames shown against the frames the host sent, with the lost ones by cause.
//
// One iteration each; the figures are counters and a table on standard error. On Xvfb the client's GL
// runs in software (llvmpipe), so the draw is reported beside the overhead, not inside it, and against a
// bare textured quad of the same size drawn the same way on the same desktop right after the session
// (kelvarin-quad-probe). The longest freeze is the longest time between two new clock values on the
// client's screen: the picture stood still (or was unreadable) while the host's clock ran on.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "DesktopEnvironment.h"
#include "ProgramProcess.h"
#include "BuildPaths.h"
#include "ProxiedFrames.h"
#include "XDesktop.h"

namespace {

using namespace std::chrono_literals;
using kelvarin::testing::DesktopEnvironment;
using kelvarin::testing::ProgramProcess;
using Stream = ProgramProcess::Stream;
constexpr auto kLimit = 30s;
constexpr int kSeconds = 20;

double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[std::min(values.size() - 1, static_cast<std::size_t>(p * static_cast<double>(values.size())))];
}

std::map<std::string, std::uint64_t> fields(const std::string& line) {
  std::map<std::string, std::uint64_t> result;
  static const std::regex field(R"((\w+)=(\d+))");
  for (auto it = std::sregex_iterator(line.begin(), line.end(), field); it != std::sregex_iterator(); ++it) {
    result[(*it)[1]] = std::stoull((*it)[2]);
  }
  return result;
}

struct Traces {
  std::map<std::uint64_t, std::map<std::string, std::uint64_t>> host;    // by capture time
  std::map<std::uint64_t, std::map<std::string, std::uint64_t>> client;  // by presentation time
};

Traces readTraces(const std::string& hostPath, const std::string& clientPath) {
  Traces traces;
  std::ifstream host(hostPath), client(clientPath);
  for (std::string line; std::getline(host, line);) {
    auto f = fields(line);
    traces.host[f["capture"]] = f;
  }
  for (std::string line; std::getline(client, line);) {
    auto f = fields(line);
    traces.client[f["presentation"]] = f;
  }
  return traces;
}

struct Stage {
  const char* name;
  std::vector<double> millis;
};

void report(benchmark::State& state, const std::string& prefix, std::vector<Stage>& stages) {
  std::fprintf(stderr, "%-14s %6s %8s %8s %8s %8s\n", "stage (ms)", "n", "p50", "p90", "p99", "max");
  for (auto& stage : stages) {
    const double p50 = percentile(stage.millis, 0.5), p90 = percentile(stage.millis, 0.9),
                 p99 = percentile(stage.millis, 0.99), max = percentile(stage.millis, 1.0);
    std::fprintf(stderr, "%-14s %6zu %8.2f %8.2f %8.2f %8.2f\n", stage.name, stage.millis.size(), p50, p90, p99, max);
    state.counters[prefix + stage.name + "_p50"] = p50;
    state.counters[prefix + stage.name + "_p99"] = p99;
  }
}

// One session: host on a 1280 × 720 desktop with the clock, client on a 1642 × 1000 one, optionally with
// the proxy on the media path; the reader runs kSeconds after the warm-up.
struct Session {
  DesktopEnvironment hostDesktop{{.width = 1280, .height = 720, .windowManager = true}};
  DesktopEnvironment clientDesktop{{.width = 1642, .height = 1000, .windowManager = true}};
  std::string folder;
  std::unique_ptr<ProgramProcess> pattern, host, client, proxy, reader;
  std::optional<kelvarin::testing::XDesktop::Place> window;  // the client's session window

  // `churn`: a block of noise above the band changes with every frame, so frames are several packets.
  explicit Session(double loss, bool churn = false) {
    char name[] = "/tmp/kelvarin-glass-XXXXXX";
    folder = mkdtemp(name);
    std::vector<std::string> patternArguments{"--geometry", "1280x720+0+0", "--pattern", "clock"};
    if (churn) patternArguments.insert(patternArguments.end(), {"--fps", "30", "--churn", "256x96"});
    pattern = std::make_unique<ProgramProcess>(KELVARIN_TEST_PATTERN_PROGRAM, patternArguments,
                                               ProgramProcess::Options{.display = hostDesktop.display()});
    if (!pattern->waitForLine(Stream::out, R"(ready \d+)", kLimit)) throw std::runtime_error("no test pattern");
    host = std::make_unique<ProgramProcess>(
        KELVARIN_HOST_PROGRAM,
        std::vector<std::string>{"--headless", "--bind", "127.0.0.1", "--control-port", "0", "--media-port", "0",
                                 "--access-code", "314159", "--no-audio", "--fps", "30"},
        ProgramProcess::Options{.display = hostDesktop.display(),
                                .environment = {"KELVARIN_FRAME_TRACE=" + folder + "/host.trace"}});
    const auto ports =
        host->waitForLine(Stream::out, R"(listening on 127\.0\.0\.1: control tcp/(\d+)  media udp/(\d+))", kLimit);
    if (!ports) throw std::runtime_error("host did not start: " + host->transcript());
    std::string mediaPort = (*ports)[2];
    if (loss > 0) {
      proxy = std::make_unique<ProgramProcess>(
          KELVARIN_UDP_PROXY_PROGRAM,
          std::vector<std::string>{"--listen", "127.0.0.1:0", "--to", "127.0.0.1:" + mediaPort, "--loss",
                                   std::to_string(loss), "--seed", "7", "--frames-out", folder + "/frames"},
          ProgramProcess::Options{});
      const auto listening = proxy->waitForLine(Stream::out, R"(listening 127\.0\.0\.1:(\d+))", kLimit);
      if (!listening) throw std::runtime_error("proxy did not start");
      mediaPort = (*listening)[1];
    }
    client = std::make_unique<ProgramProcess>(
        KELVARIN_CLIENT_PROGRAM,
        std::vector<std::string>{"127.0.0.1", "--control-port", (*ports)[1], "--media-port", mediaPort,
                                 "--access-code", "314159", "--no-audio", "--fps", "30"},
        ProgramProcess::Options{.display = clientDesktop.display(),
                                .environment = {"LIBGL_ALWAYS_SOFTWARE=1", "SDL_VIDEODRIVER=x11",
                                                "KELVARIN_FRAME_TRACE=" + folder + "/client.trace"}});
    // Warm-up: the first 120 frames sent.
    if (!host->waitForLine(Stream::out, R"(sent 120 frames .*)", 60s)) {
      throw std::runtime_error("no stream: " + host->transcript() + client->transcript());
    }
    reader = std::make_unique<ProgramProcess>(
        KELVARIN_LATENCY_READER_PROGRAM, std::vector<std::string>{"--title", "Kelvarin — ", "--seconds", std::to_string(kSeconds)},
        ProgramProcess::Options{.display = clientDesktop.display()});
    reader->waitForExit(std::chrono::seconds(kSeconds + 30));
    window = kelvarin::testing::XDesktop(clientDesktop.display()).findWindow("Kelvarin — ");
    client->stop();
    host->stop();
    if (proxy) proxy->stop();
  }
  ~Session() {
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
  }

  // The bare quad on the client's desktop, in a window of the session window's size, with the frame's
  // size and layout (NV12 from the decoder): draw times in ms.
  std::vector<double> bareQuadMillis() const {
    if (!window) return {};
    ProgramProcess probe(KELVARIN_QUAD_PROBE_PROGRAM,
                         {"--window", std::to_string(window->width) + "x" + std::to_string(window->height), "--frame",
                          "1280x720", "--format", "nv12", "--frames", "300"},
                         ProgramProcess::Options{.display = clientDesktop.display(),
                                                 .environment = {"LIBGL_ALWAYS_SOFTWARE=1", "SDL_VIDEODRIVER=x11"}});
    probe.waitForExit(60s);
    std::vector<double> millis;
    std::istringstream in(probe.text(Stream::out));
    for (std::string line; std::getline(in, line);) {
      long long micros = 0;
      if (std::sscanf(line.c_str(), "draw %lld", &micros) == 1) millis.push_back(static_cast<double>(micros) / 1000);
    }
    return millis;
  }

  std::vector<std::pair<std::uint64_t, std::uint64_t>> samples() const {
    std::vector<std::pair<std::uint64_t, std::uint64_t>> result;
    std::istringstream in(reader->text(Stream::out));
    for (std::string line; std::getline(in, line);) {
      unsigned long long r = 0, v = 0;
      if (std::sscanf(line.c_str(), "sample %llu %llu", &r, &v) == 2) result.emplace_back(r, v);
    }
    return result;
  }
};

// Splits each reader sample with the traces: the frame shown is the one with the latest swap end ≤ R.
void decompose(benchmark::State& state, Session& session, const std::string& prefix) {
  const Traces traces = readTraces(session.folder + "/host.trace", session.folder + "/client.trace");
  std::vector<std::pair<std::uint64_t, std::uint64_t>> swaps;  // swap end → presentation
  for (const auto& [presentation, f] : traces.client) {
    if (f.at("swapEnd") > 0) swaps.emplace_back(f.at("swapEnd"), presentation);
  }
  std::sort(swaps.begin(), swaps.end());
  std::vector<Stage> stages = {{"glass", {}}, {"overhead", {}}, {"capture_wait", {}}, {"encode", {}},
                               {"decode", {}}, {"draw", {}}};
  for (const auto& [r, v] : session.samples()) {
    auto it = std::upper_bound(swaps.begin(), swaps.end(), std::make_pair(r, UINT64_MAX));
    if (it == swaps.begin()) continue;
    const std::uint64_t presentation = std::prev(it)->second;
    const auto host = traces.host.find(presentation);
    const auto client = traces.client.find(presentation);
    if (host == traces.host.end() || client == traces.client.end() || presentation < v) continue;
    const auto& h = host->second;
    const auto& c = client->second;
    const double glass = static_cast<double>(r - v) / 1000;
    const double wait = static_cast<double>(presentation - v) / 1000;
    const double encode = static_cast<double>(h.at("encodeEnd") - h.at("encodeStart")) / 1000;
    const double decode = static_cast<double>(c.at("decodeEnd") - c.at("decodeStart")) / 1000;
    const double draw = static_cast<double>(c.at("swapEnd") - c.at("drawStart")) / 1000;
    stages[0].millis.push_back(glass);
    stages[1].millis.push_back(glass - wait - encode - decode - draw);
    stages[2].millis.push_back(wait);
    stages[3].millis.push_back(encode);
    stages[4].millis.push_back(decode);
    stages[5].millis.push_back(draw);
  }
  report(state, prefix, stages);

  // What the reader saw, and the longest time the picture stood still while the clock ran.
  const auto samples = session.samples();
  double freeze = 0;
  for (std::size_t i = 1; i < samples.size(); ++i) {
    freeze = std::max(freeze, static_cast<double>(samples[i].first - samples[i - 1].first) / 1000);
  }
  state.counters[prefix + "longest_freeze_ms"] = freeze;
  state.counters[prefix + "reader_samples"] = static_cast<double>(samples.size());
  unsigned long long reads = 0, rejected = 0, count = 0;
  std::istringstream in(session.reader->text(Stream::out));
  for (std::string line; std::getline(in, line);) {
    std::sscanf(line.c_str(), "reads %llu rejected %llu samples %llu", &reads, &rejected, &count);
  }
  state.counters[prefix + "reader_rejected_pct"] =
      reads > 0 ? 100.0 * static_cast<double>(rejected) / static_cast<double>(reads) : 0;
  std::fprintf(stderr, "reader: %llu reads, %llu rejected, %zu samples; longest freeze %.1f ms\n", reads, rejected,
               samples.size(), freeze);
}

std::string loadAverage() {
  std::ifstream in("/proc/loadavg");
  std::string line;
  std::getline(in, line);
  return line;
}

void BM_GlassToGlassLoopback(benchmark::State& state) {
  for (auto _ : state) {
    Session session(0);
    decompose(state, session, "");
    // The client's own end-to-end figure (capture → decoded) beside the trace's.
    std::vector<double> e2e;
    const Traces traces = readTraces(session.folder + "/host.trace", session.folder + "/client.trace");
    for (const auto& [presentation, f] : traces.client) {
      if (f.at("decodeEnd") > presentation) e2e.push_back(static_cast<double>(f.at("decodeEnd") - presentation) / 1000);
    }
    state.counters["trace_capture_to_decoded_p50"] = percentile(e2e, 0.5);
    // The draw against a bare textured quad of the same size, drawn the same way right after.
    std::vector<double> draw;
    for (const auto& [presentation, f] : traces.client) {
      if (f.at("swapEnd") > 0) draw.push_back(static_cast<double>(f.at("swapEnd") - f.at("drawStart")) / 1000);
    }
    const std::vector<double> bare = session.bareQuadMillis();
    const double drawP50 = percentile(draw, 0.5), drawP99 = percentile(draw, 0.99);
    const double bareP50 = percentile(bare, 0.5), bareP99 = percentile(bare, 0.99);
    state.counters["bare_quad_p50"] = bareP50;
    state.counters["bare_quad_p99"] = bareP99;
    state.counters["draw_to_bare_quad_p50"] = bareP50 > 0 ? drawP50 / bareP50 : 0;
    state.counters["draw_to_bare_quad_p99"] = bareP99 > 0 ? drawP99 / bareP99 : 0;
    std::fprintf(stderr, "draw p50/p99 %.2f/%.2f ms (n %zu), bare quad %.2f/%.2f ms (n %zu), ratio %.2f/%.2f; load %s\n",
                 drawP50, drawP99, draw.size(), bareP50, bareP99, bare.size(), bareP50 > 0 ? drawP50 / bareP50 : 0,
                 bareP99 > 0 ? drawP99 / bareP99 : 0, loadAverage().c_str());
    const auto stat = session.client->waitForLine(Stream::out, R"(.* e2e ([\d.]+) ms \(p90.*)", 0ms,
                                                  std::max(1, session.client->countLines(Stream::out, R"(.* e2e .*)") - 1));
    if (stat) state.counters["client_stat_e2e_avg"] = std::stod((*stat)[1]);
  }
}

// Arguments: loss in percent, and whether frames are several packets (a changing block of noise).
void BM_FramesShownUnderLoss(benchmark::State& state) {
  const double loss = static_cast<double>(state.range(0)) / 100;
  for (auto _ : state) {
    Session session(loss, state.range(1) != 0);
    decompose(state, session, "");
    const Traces traces = readTraces(session.folder + "/host.trace", session.folder + "/client.trace");
    const auto proxied = kelvarin::testing::readProxiedFrames(session.folder + "/frames");
    std::map<std::uint32_t, std::map<std::string, std::uint64_t>> clientByID;
    for (const auto& [_, f] : traces.client) clientByID[static_cast<std::uint32_t>(f.at("frame"))] = f;
    // Lost on the first sending beyond what parity rebuilds: one-packet frames (no parity) and larger ones;
    // such a frame reaches the client only through resends asked for by NACK.
    std::size_t shown = 0, decoded = 0, notDecoded = 0, lostOnePacket = 0, lostBeyondParity = 0, repairedByNack = 0,
                repairedByParity = 0, neverReceived = 0, resentForwarded = 0;
    for (const auto& [id, p] : proxied) {
      const auto client = clientByID.find(id);
      const bool received = client != clientByID.end();
      resentForwarded += p.resentForwarded;
      if (p.lostBeyondParity()) {
        ++(p.chunks == 1 ? lostOnePacket : lostBeyondParity);
        if (received) ++repairedByNack;
      } else if (p.repairableByParity() && received) {
        ++repairedByParity;
      }
      if (!received) {
        ++neverReceived;
        continue;
      }
      if (client->second.at("decodeEnd") == 0) {
        ++notDecoded;
        continue;
      }
      ++decoded;
      if (client->second.at("swapEnd") > 0) ++shown;
    }
    const double sent = static_cast<double>(proxied.size());
    state.counters["frames_sent"] = sent;
    state.counters["shown_pct"] = sent > 0 ? 100.0 * static_cast<double>(shown) / sent : 0;
    state.counters["decoded_pct"] = sent > 0 ? 100.0 * static_cast<double>(decoded) / sent : 0;
    state.counters["lost_one_packet_no_parity"] = static_cast<double>(lostOnePacket);
    state.counters["lost_beyond_parity"] = static_cast<double>(lostBeyondParity);
    state.counters["repaired_by_nack"] = static_cast<double>(repairedByNack);
    state.counters["repaired_by_parity"] = static_cast<double>(repairedByParity);
    state.counters["never_received"] = static_cast<double>(neverReceived);
    state.counters["resent_packets_forwarded"] = static_cast<double>(resentForwarded);
    state.counters["received_not_decoded"] = static_cast<double>(notDecoded);
    std::fprintf(stderr,
                 "loss %.0f%%%s: %zu frames sent, shown %.1f%%; lost on first sending: %zu one-packet, %zu beyond "
                 "parity; repaired by NACK %zu, by parity %zu; never received %zu; received not decoded %zu; load %s\n",
                 loss * 100, state.range(1) != 0 ? " (frames of several packets)" : "", proxied.size(), sent > 0 ? 100.0 * static_cast<double>(shown) / sent : 0, lostOnePacket,
                 lostBeyondParity, repairedByNack, repairedByParity, neverReceived, notDecoded, loadAverage().c_str());
    std::smatch match;
    const std::string hostLog = session.host->text(Stream::out);
    std::string lastSent;
    std::istringstream lines(hostLog);
    for (std::string line; std::getline(lines, line);) {
      if (line.find("sent ") != std::string::npos && line.find(" frames (") != std::string::npos) lastSent = line;
    }
    std::fprintf(stderr, "loss %.0f%%: %s\n", loss * 100, lastSent.c_str());
    if (std::regex_search(lastSent, match, std::regex(R"(NACK=(\d+))"))) state.counters["nacks"] = std::stod(match[1]);
  }
}

}  // namespace

BENCHMARK(BM_GlassToGlassLoopback)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_FramesShownUnderLoss)
    ->Args({5, 0})
    ->Args({10, 0})
    ->Args({10, 1})
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();
