#pragma once

#include <cstddef>
#include <deque>
#include <vector>

namespace kelvarin::platform {

// One thing the pointer did over an interface window, in the window's pixels.
struct PointerInput {
  enum class Kind { moved, left, button, wheel };
  Kind kind = Kind::moved;
  float x = 0;
  float y = 0;
  int button = 0;     // button: 0 primary, 1 secondary, 2 middle, then further buttons
  bool down = false;  // button: pressed (true) or released
  float wheelX = 0;   // wheel: notches, positive to the right
  float wheelY = 0;   // wheel: notches, positive away from the user
};

// Pointer input waiting for an interface's frames. An immediate-mode interface learns only where the pointer
// is and which buttons are down when a frame starts: a press and its release between two frames (a quick
// click, a touchpad tap) would be seen late, or not at all, and a burst of clicks as one. The queue keeps
// them in order and hands them out so that every press and every release is seen in a frame of its own; the
// motion and wheel turns before a button change go with it. Main thread.
class PointerInputQueue {
 public:
  void push(const PointerInput& input);
  bool empty() const { return pending_.empty(); }
  std::size_t size() const { return pending_.size(); }
  // What the next frame sees, in order: everything up to and including the first press or release.
  std::vector<PointerInput> takeFrame();

 private:
  std::deque<PointerInput> pending_;
};

}  // namespace kelvarin::platform
