#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <thread>
#include <utility>
#include <vector>

namespace kelvarin::test {

// The size of a file a program appends to, read every few milliseconds on a thread of its own until stopped:
// the most it grew within any span of its readings.
class GrowthWatch {
 public:
  explicit GrowthWatch(std::function<std::uintmax_t()> size) : size_(std::move(size)), thread_([this] { run(); }) {}
  ~GrowthWatch() { stop(); }

  void stop() {
    stopped_ = true;
    if (thread_.joinable()) thread_.join();
  }
  std::uintmax_t mostWithin(std::chrono::milliseconds span) {
    stop();
    std::uintmax_t most = 0;
    for (std::size_t begin = 0, end = 0; end < readings_.size(); ++end) {
      while (readings_[end].first - readings_[begin].first > span) ++begin;
      most = std::max(most, readings_[end].second - readings_[begin].second);
    }
    return most;
  }

 private:
  void run() {
    while (!stopped_) {
      readings_.emplace_back(std::chrono::steady_clock::now(), size_());
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    readings_.emplace_back(std::chrono::steady_clock::now(), size_());
  }

  const std::function<std::uintmax_t()> size_;
  std::atomic<bool> stopped_{false};
  std::vector<std::pair<std::chrono::steady_clock::time_point, std::uintmax_t>> readings_;
  std::thread thread_;
};

}  // namespace kelvarin::test
