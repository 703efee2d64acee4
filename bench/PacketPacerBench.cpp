// Pacer costs: one idle tick, enqueue → emit throughput with a no-op emit, and a real-time probe that
// runs the pacer's own 1 ms timer at 12 Mbit/s for 10 s.
#include <benchmark/benchmark.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <ctime>
#include <thread>
#include <vector>

#include "KelvarinCore/PacketPacer.h"
#include "KelvarinPlatform/Fake/ManualClock.h"

namespace kelvarin {
namespace {

constexpr std::uint64_t kMilliNanos = 1'000'000;
constexpr std::size_t kPacketSize = 1190;  // 28-byte header, 2-byte length, 1,160 payload bytes

std::vector<Bytes> makeBatch(std::size_t count) { return std::vector<Bytes>(count, Bytes(kPacketSize, 0x5A)); }

void BM_PacerTickIdle(benchmark::State& state) {
  ManualClock clock;
  auto pacer = PacketPacer::create(12'000'000, clock);
  pacer->onEmitPacket = [](ByteView p) { benchmark::DoNotOptimize(p.data()); };
  std::uint64_t now = kMilliNanos;
  for (auto _ : state) {
    now += kMilliNanos;
    pacer->tick(now);
  }
  state.counters["ticks/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_PacerTickIdle);

// Each iteration enqueues one frame of `range(0)` packets with its frame ID (so the retransmit cache is
// filled and pruned as in the host) and drains it with one tick. The rate is set so high that the bucket
// never holds anything back: this measures the pacer's own bookkeeping per packet.
void BM_PacerDrain(benchmark::State& state) {
  const auto perFrame = static_cast<std::size_t>(state.range(0));
  constexpr std::size_t kPool = 64;
  ManualClock clock;
  auto pacer = PacketPacer::create(std::int64_t{1} << 50, clock);
  std::size_t emitted = 0;
  pacer->onEmitPacket = [&emitted](ByteView p) {
    benchmark::DoNotOptimize(p.data());
    ++emitted;
  };
  std::vector<std::vector<Bytes>> pool;
  std::uint64_t now = kMilliNanos;
  std::uint32_t frameID = 0;
  for (auto _ : state) {
    if (pool.empty()) {
      // Building packets is the packetizer's cost, not the pacer's.
      state.PauseTiming();
      for (std::size_t i = 0; i < kPool; ++i) pool.push_back(makeBatch(perFrame));
      state.ResumeTiming();
    }
    clock.advance(16'667);  // one 60 fps frame interval
    pacer->enqueue(std::move(pool.back()), frameID++);
    pool.pop_back();
    now += 50 * kMilliNanos;
    pacer->tick(now);
  }
  if (emitted != perFrame * static_cast<std::size_t>(state.iterations())) state.SkipWithError("packets were lost");
  state.SetItemsProcessed(static_cast<std::int64_t>(emitted));
  state.SetBytesProcessed(static_cast<std::int64_t>(emitted * kPacketSize));
  state.counters["pkt/s"] = benchmark::Counter(static_cast<double>(emitted), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_PacerDrain)->Arg(256)->Arg(4096);

// Records the time of every clock read made on the pacer's thread (one per tick, plus `start`) and
// which thread that is, so its tick times and CPU time can be measured from outside.
class TickRecordingClock final : public Clock {
 public:
  explicit TickRecordingClock(std::size_t capacity) : times_(capacity) {}
  std::uint64_t nowMicros() const override {
    const std::uint64_t now = monotonicMicros();
    if (std::this_thread::get_id() != producer_) {
      if (!pacerThreadKnown_.load(std::memory_order_acquire)) {
        pacerThread_ = pthread_self();
        pacerThreadKnown_.store(true, std::memory_order_release);
      }
      const std::size_t i = count_.load(std::memory_order_relaxed);
      if (i < times_.size()) {
        times_[i] = now;
        count_.store(i + 1, std::memory_order_release);
      }
    }
    return now;
  }
  std::vector<std::uint64_t> times() const {
    return {times_.begin(), times_.begin() + static_cast<std::ptrdiff_t>(count_.load(std::memory_order_acquire))};
  }
  // CPU time the pacer's thread has used so far, in nanoseconds.
  std::uint64_t pacerThreadCPUNanos() const {
    if (!pacerThreadKnown_.load(std::memory_order_acquire)) return 0;
    clockid_t id;
    if (pthread_getcpuclockid(pacerThread_, &id) != 0) return 0;
    timespec ts{};
    clock_gettime(id, &ts);
    return static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000'000u + static_cast<std::uint64_t>(ts.tv_nsec);
  }

 private:
  const std::thread::id producer_ = std::this_thread::get_id();
  mutable std::vector<std::uint64_t> times_;
  mutable std::atomic<std::size_t> count_{0};
  mutable pthread_t pacerThread_{};
  mutable std::atomic<bool> pacerThreadKnown_{false};
};

// Lateness of each tick against the timer's absolute 1 ms schedule, rebuilt from the tick times: the
// schedule starts one interval after `start` and skips deadlines that had passed when a tick ended.
std::vector<double> latenessMicros(const std::vector<std::uint64_t>& reads) {
  std::vector<double> lateness;
  if (reads.size() < 3) return lateness;
  constexpr std::uint64_t kIntervalMicros = 1000;
  std::uint64_t deadline = reads[0] + kIntervalMicros;  // reads[0]: start; reads[1]: its immediate tick
  for (std::size_t i = 2; i < reads.size(); ++i) {
    const std::uint64_t t = reads[i];
    lateness.push_back(t >= deadline ? static_cast<double>(t - deadline) : 0.0);
    deadline += kIntervalMicros;
    if (deadline <= t) deadline += ((t - deadline) / kIntervalMicros + 1) * kIntervalMicros;
  }
  std::sort(lateness.begin(), lateness.end());
  return lateness;
}

double at(const std::vector<double>& sorted, double p) {
  if (sorted.empty()) return 0;
  return sorted[std::min(sorted.size() - 1, static_cast<std::size_t>(p * static_cast<double>(sorted.size() - 1)))];
}

// The host's case: a 12 Mbit/s stream (1,875,000 B/s paced) fed 30 % faster than that, as 60 fps frames
// with frame IDs, so the queue never runs dry and the emitted rate is the pacer's rate.
void BM_PacerRealTimeProbe(benchmark::State& state) {
  using namespace std::chrono;
  constexpr std::int64_t kBitrate = 12'000'000;
  constexpr double kTarget = 1'875'000;
  constexpr auto kWarmUp = milliseconds(500);
  constexpr auto kMeasure = seconds(10);
  constexpr auto kFrameInterval = microseconds(16'667);
  const auto packetsPerFrame = static_cast<std::size_t>(kTarget * 1.3 / 60 / kPacketSize) + 1;

  for (auto _ : state) {
    TickRecordingClock clock(20'000);
    auto pacer = PacketPacer::create(kBitrate, clock);
    std::atomic<std::uint64_t> emittedBytes{0};
    pacer->onEmitPacket = [&emittedBytes](ByteView p) {
      emittedBytes.fetch_add(p.size(), std::memory_order_relaxed);
    };
    pacer->start();
    const auto begin = steady_clock::now();
    const auto measureFrom = begin + kWarmUp;
    const auto measureTo = measureFrom + kMeasure;
    std::uint64_t bytesAtStart = 0, cpuAtStart = 0;
    bool measuring = false;
    std::uint32_t frameID = 0;
    for (auto next = begin; next < measureTo; next += kFrameInterval) {
      std::this_thread::sleep_until(next);
      if (!measuring && steady_clock::now() >= measureFrom) {
        measuring = true;
        bytesAtStart = emittedBytes.load();
        cpuAtStart = clock.pacerThreadCPUNanos();
      }
      pacer->enqueue(makeBatch(packetsPerFrame), frameID++);
    }
    const auto end = steady_clock::now();
    const std::uint64_t bytes = emittedBytes.load() - bytesAtStart;
    const std::uint64_t cpu = clock.pacerThreadCPUNanos() - cpuAtStart;
    pacer->stop();
    const double seconds = duration<double>(end - measureFrom).count();
    const double rate = static_cast<double>(bytes) / seconds;
    const std::vector<double> lateness = latenessMicros(clock.times());

    state.counters["emitted_B/s"] = rate;
    state.counters["rate_vs_target"] = rate / kTarget;
    state.counters["lateness_p50_us"] = at(lateness, 0.5);
    state.counters["lateness_p99_us"] = at(lateness, 0.99);
    state.counters["lateness_max_us"] = lateness.empty() ? 0 : lateness.back();
    state.counters["ticks"] = static_cast<double>(lateness.size());
    state.counters["pacer_cpu_%"] = 100.0 * static_cast<double>(cpu) / (seconds * 1e9);
  }
}
BENCHMARK(BM_PacerRealTimeProbe)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// A started pacer with nothing to send: what its 1 ms timer alone costs.
void BM_PacerIdleProbe(benchmark::State& state) {
  using namespace std::chrono;
  constexpr auto kMeasure = seconds(5);
  for (auto _ : state) {
    TickRecordingClock clock(10'000);
    auto pacer = PacketPacer::create(12'000'000, clock);
    pacer->start();
    std::this_thread::sleep_for(milliseconds(100));
    const std::uint64_t cpuAtStart = clock.pacerThreadCPUNanos();
    const auto from = steady_clock::now();
    std::this_thread::sleep_for(kMeasure);
    const std::uint64_t cpu = clock.pacerThreadCPUNanos() - cpuAtStart;
    const double seconds = duration<double>(steady_clock::now() - from).count();
    pacer->stop();
    const std::vector<double> lateness = latenessMicros(clock.times());
    state.counters["pacer_cpu_%"] = 100.0 * static_cast<double>(cpu) / (seconds * 1e9);
    state.counters["lateness_p50_us"] = at(lateness, 0.5);
    state.counters["lateness_p99_us"] = at(lateness, 0.99);
  }
}
BENCHMARK(BM_PacerIdleProbe)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
}  // namespace kelvarin
