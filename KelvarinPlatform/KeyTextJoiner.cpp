#include "KelvarinPlatform/KeyTextJoiner.h"

#include <utility>

namespace kelvarin::platform {

void KeyTextJoiner::characters(std::string text) {
  flush();
  announced_ = std::move(text);
}

void KeyTextJoiner::keyDown(LocalInputEvent event) {
  if (announced_) {
    event.text = std::move(*announced_);
    announced_.reset();
    flush();
    deliver(event);
    return;
  }
  if (pendingKeyDown_) composing();  // the window system took two presses in a row
  flush();
  pendingKeyDown_ = std::move(event);
}

void KeyTextJoiner::text(const std::string& text) {
  if (text.empty()) return;
  if (pendingKeyDown_) {
    LocalInputEvent event = std::move(*pendingKeyDown_);
    pendingKeyDown_.reset();
    event.text = text;
    flush();
    deliver(event);
    return;
  }
  flush();
  deliver(LocalInputEvent{.kind = LocalInputEvent::Kind::text, .text = text});
}

void KeyTextJoiner::keyTaken() { announced_.reset(); }

void KeyTextJoiner::composing() {
  if (!pendingKeyDown_) return;
  const LocalInputEvent event = std::move(*pendingKeyDown_);
  pendingKeyDown_.reset();
  if (onComposing) onComposing(event);
}

void KeyTextJoiner::endBatch() {
  if (!announced_) return;
  const std::string text = std::move(*announced_);
  announced_.reset();
  if (!text.empty()) deliver(LocalInputEvent{.kind = LocalInputEvent::Kind::text, .text = text});
}

void KeyTextJoiner::flush() {
  if (pendingKeyDown_) {
    const LocalInputEvent event = std::move(*pendingKeyDown_);
    pendingKeyDown_.reset();
    deliver(event);
  }
  endBatch();
}

void KeyTextJoiner::clear() {
  announced_.reset();
  pendingKeyDown_.reset();
}

void KeyTextJoiner::deliver(const LocalInputEvent& event) {
  if (onEvent) onEvent(event);
}

}  // namespace kelvarin::platform
