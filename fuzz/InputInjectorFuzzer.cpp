// Feeds arbitrary input events and gamepad states from a peer into the injector, then lets go of
// everything. Checks that no value crashes it and that nothing it pressed stays pressed afterwards.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <set>
#include <string>
#include <type_traits>

#include "KelvarinHostKit/InputInjector.h"
#include "KelvarinPlatform/Fake/FakeInputSink.h"
#include "KelvarinPlatform/Fake/ManualClock.h"

using namespace kelvarin;

namespace {

// Hands out values from the input in order. Once the bytes run out, byte() gives 0, raw() leaves
// zeros and maybe() gives nothing, so an input that ends in the middle of an event still fills the
// rest of it.
class Reader {
 public:
  Reader(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  bool empty() const { return offset_ >= size_; }
  std::uint8_t byte() { return offset_ < size_ ? data_[offset_++] : 0; }
  template <class T>
  T raw() {
    // Zeroed first because the copy may be short: a 4-byte value with 2 bytes left takes those 2
    // and keeps zeros in the others. A float or double can get any bit pattern, NaN and infinity
    // included.
    T value{};
    const std::size_t n = std::min(sizeof(T), size_ - std::min(offset_, size_));
    std::memcpy(&value, data_ + offset_, n);
    offset_ += n;
    return value;
  }
  template <class T>
  std::optional<T> maybe() {
    // An absent value costs one byte, and an exhausted input reads as absent.
    if (!(byte() & 1)) return std::nullopt;
    // A bool may only hold 0 or 1: its bits are not copied from raw input like other values.
    if constexpr (std::is_same_v<T, bool>) return (byte() & 1) != 0;
    return raw<T>();
  }
  std::string text() {
    const std::size_t n = std::min<std::size_t>(byte(), size_ - std::min(offset_, size_));
    std::string result(reinterpret_cast<const char*>(data_ + offset_), n);
    offset_ += n;
    return result;
  }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t offset_ = 0;
};

constexpr int kKinds = 13;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  platform::FakeInputSink sink;
  // The same layout goes to setDisplays below, with display 2 starting at x 1920 where display 1
  // ends. Change both together.
  sink.displays[1] = {0, 0, 1920, 1080};
  sink.displays[2] = {1920, 0, 1280, 1024};
  sink.cursor = platform::InputPoint{10, 10};
  ManualClock clock;
  InputInjector injector(sink, clock);
  // Waits return at once, so a run takes no real time for them.
  injector.sleep = [](std::chrono::milliseconds) {};
  injector.setDisplays({{.displayID = 1, .width = 1920, .height = 1080, .isMain = true},
                        {.displayID = 2, .width = 1280, .height = 1024, .originX = 1920}});
  injector.setDisplay(1, 1920, 1080);

  Reader in(data, size);
  while (!in.empty()) {
    const std::uint8_t what = in.byte();
    clock.advance(in.byte() * 1000);
    // Remainder 7 is a gamepad state, 6 a new target and 0 to 5 an input event: 15 gives a gamepad
    // state, 14 a target.
    if (what % 8 == 7) {
      GamepadState state;
      state.buttons = in.raw<std::uint32_t>();
      state.leftThumbX = in.raw<float>();
      state.leftThumbY = in.raw<float>();
      state.rightThumbX = in.raw<float>();
      state.rightThumbY = in.raw<float>();
      state.leftTrigger = in.raw<float>();
      state.rightTrigger = in.raw<float>();
      injector.handleGamepad(state);
      continue;
    }
    if (what % 8 == 6) {
      injector.setCustomTarget(in.maybe<platform::InputRect>(), in.maybe<std::int32_t>());
      continue;
    }
    // The remainder keeps the kind between 0 and 12, so a byte of 30 gives kind 4.
    InputEvent event{.kind = static_cast<InputEventKind>(in.byte() % kKinds)};
    event.x = in.maybe<double>();
    event.y = in.maybe<double>();
    event.deltaX = in.maybe<double>();
    event.deltaY = in.maybe<double>();
    event.button = in.maybe<std::int64_t>();
    event.scrollX = in.maybe<double>();
    event.scrollY = in.maybe<double>();
    event.keyCode = in.maybe<std::uint32_t>();
    event.flags = in.maybe<std::uint64_t>();
    if (in.byte() & 1) event.text = in.text();
    event.screenID = in.maybe<std::uint32_t>();
    event.pressure = in.maybe<double>();
    event.isEraser = in.maybe<bool>();
    injector.handle(event);
  }
  injector.releaseAll();

  // Replays what was posted: after releaseAll nothing may be held.
  std::set<std::string> held;
  for (const std::string& line : sink.take()) {
    // Splits at the last space, since the part before it may contain spaces too. Lines ending in
    // neither "down" nor "up" change nothing.
    const auto space = line.rfind(' ');
    if (space == std::string::npos) continue;
    const std::string what = line.substr(0, space);
    const std::string state = line.substr(space + 1);
    // A set, not a count: repeated downs are cleared by one up, and an up without a down is
    // harmless.
    if (state == "down") held.insert(what);
    if (state == "up") held.erase(what);
  }
  if (!held.empty()) std::abort();
  return 0;
}
