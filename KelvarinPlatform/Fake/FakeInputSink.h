#pragma once

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <thread>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "KelvarinPlatform/InputSink.h"

namespace kelvarin::platform {

// An input sink that records what would have been posted, one line per event:
// "move 10,20", "button 1 down", "key 0 up", "modifier shift down", "type U+00E9".
// Like the desktop's sink, it serialises calls from several threads: every call holds one lock. Tests set
// the fields below before handing the sink to the code under test.
class FakeInputSink final : public InputSink {
 public:
  bool isTrusted() override {
    std::lock_guard guard(mutex_);
    return trusted;
  }
  std::optional<InputRect> displayBounds(std::uint32_t displayID) override {
    std::lock_guard guard(mutex_);
    const auto found = displays.find(displayID);
    if (found == displays.end()) return std::nullopt;
    return found->second;
  }
  std::uint32_t mainDisplayID() override {
    std::lock_guard guard(mutex_);
    return mainDisplay;
  }
  std::optional<InputPoint> cursorLocation() override {
    std::lock_guard guard(mutex_);
    return cursor;
  }
  void moveTo(InputPoint global) override {
    std::lock_guard guard(mutex_);
    cursor = global;
    record("move " + number(global.x) + "," + number(global.y));
  }
  void button(int which, bool down) override {
    std::lock_guard guard(mutex_);
    record("button " + std::to_string(which) + (down ? " down" : " up"));
  }
  Posting key(std::uint16_t macKeyCode, bool down) override {
    std::lock_guard guard(mutex_);
    if (down) {
      if (const auto later = busy()) return *later;
    }
    record("key " + std::to_string(macKeyCode) + (down ? " down" : " up"));
    return Posting::posted();
  }
  void modifier(ModifierKey key, bool down) override {
    static constexpr const char* names[] = {"shift", "control", "option", "super"};
    std::lock_guard guard(mutex_);
    record(std::string("modifier ") + names[static_cast<int>(key)] + (down ? " down" : " up"));
  }
  Posting typeCodePoint(char32_t codePoint) override {
    // A desktop that takes its time over each character, as a real one answering round trips does.
    if (const int delay = typeDelayMicros.load(); delay > 0) std::this_thread::sleep_for(std::chrono::microseconds(delay));
    if (beforeTyping) beforeTyping();
    char text[16];
    std::snprintf(text, sizeof text, "type U+%04X", static_cast<unsigned>(codePoint));
    std::lock_guard guard(mutex_);
    if (const auto later = busy()) return *later;
    record(text);
    return Posting::posted();
  }
  std::optional<std::int32_t> frontmostProcessID() override {
    std::lock_guard guard(mutex_);
    return frontmost;
  }
  bool activateProcess(std::int32_t pid) override {
    std::lock_guard guard(mutex_);
    record("activate " + std::to_string(pid));
    frontmost = pid;
    return true;
  }
  std::chrono::duration<double> doubleClickInterval() override { return std::chrono::duration<double>(0.5); }

  std::vector<std::string> take() {
    std::lock_guard guard(mutex_);
    return std::exchange(events_, {});
  }
  // Until `until`, key presses and characters are handed back to be posted then, as a desktop whose
  // spare keys are all in use does.
  void keysBusyUntil(std::chrono::steady_clock::time_point until) {
    std::lock_guard guard(mutex_);
    busyUntil_ = until;
  }
  // How many key presses and characters were handed back.
  int handedBack() {
    std::lock_guard guard(mutex_);
    return handedBack_;
  }

  bool trusted = true;
  std::atomic<int> typeDelayMicros{0};
  // Called before each character is typed, on the typing thread; set before anything types.
  std::function<void()> beforeTyping;
  std::map<std::uint32_t, InputRect> displays;
  std::uint32_t mainDisplay = 1;
  std::optional<InputPoint> cursor;
  std::optional<std::int32_t> frontmost;

 private:
  static std::string number(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%g", value);
    return text;
  }
  void record(std::string line) { events_.push_back(std::move(line)); }  // under mutex_
  std::optional<Posting> busy() {  // under mutex_
    if (!busyUntil_ || std::chrono::steady_clock::now() >= *busyUntil_) return std::nullopt;
    ++handedBack_;
    return Posting::later(*busyUntil_);
  }
  std::mutex mutex_;
  std::vector<std::string> events_;
  std::optional<std::chrono::steady_clock::time_point> busyUntil_;
  int handedBack_ = 0;
};

}  // namespace kelvarin::platform
