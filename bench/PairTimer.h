#pragma once

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <string>

namespace kelvarin::bench {

// Times our wrapper and the library called directly on the same work, in turn: each goes first on every other
// round, so neither always meets warm caches. Reported as counters: ours_<unit>, <library>_<unit> per round,
// and ratio = ours / direct.
template <class Unit = std::milli>
struct PairTimer {
  double ours = 0;
  double direct = 0;
  std::int64_t rounds = 0;

  template <class Ours, class Direct>
  void run(Ours oursWork, Direct directWork) {
    auto timed = [](auto& work, double& total) {
      const auto start = std::chrono::steady_clock::now();
      work();
      total += std::chrono::duration<double, Unit>(std::chrono::steady_clock::now() - start).count();
    };
    if (rounds++ % 2 == 0) {
      timed(oursWork, ours);
      timed(directWork, direct);
    } else {
      timed(directWork, direct);
      timed(oursWork, ours);
    }
  }
  void report(benchmark::State& state, const std::string& library) const {
    const std::string unit = std::is_same_v<Unit, std::micro> ? "_us" : "_ms";
    state.counters["ours" + unit] = ours / double(rounds);
    state.counters[library + unit] = direct / double(rounds);
    state.counters["ratio"] = ours / direct;
  }
};

}  // namespace kelvarin::bench
