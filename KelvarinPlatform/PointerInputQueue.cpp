#include "KelvarinPlatform/PointerInputQueue.h"

namespace kelvarin::platform {

void PointerInputQueue::push(const PointerInput& input) {
  // Only the last place matters between two button changes, and wheel turns add up: a window that draws
  // no frames for a while keeps a short queue.
  if (!pending_.empty()) {
    PointerInput& last = pending_.back();
    const bool place = input.kind == PointerInput::Kind::moved || input.kind == PointerInput::Kind::left;
    const bool lastPlace = last.kind == PointerInput::Kind::moved || last.kind == PointerInput::Kind::left;
    if (place && lastPlace) {
      last = input;
      return;
    }
    if (input.kind == PointerInput::Kind::wheel && last.kind == PointerInput::Kind::wheel) {
      last.wheelX += input.wheelX;
      last.wheelY += input.wheelY;
      return;
    }
  }
  pending_.push_back(input);
}

std::vector<PointerInput> PointerInputQueue::takeFrame() {
  std::vector<PointerInput> frame;
  while (!pending_.empty()) {
    frame.push_back(pending_.front());
    pending_.pop_front();
    if (frame.back().kind == PointerInput::Kind::button) break;
  }
  return frame;
}

}  // namespace kelvarin::platform
