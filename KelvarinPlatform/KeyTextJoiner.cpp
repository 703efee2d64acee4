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
  }
  keysDown_.insert(event.usage);
  deliver(event);
}

void KeyTextJoiner::composingKeyDown() {
  // A key of a composition is not down on the other side; a key that is (its press went out before the
  // window system took its repeats) keeps its release.
  flush();
}

void KeyTextJoiner::keyUp(const LocalInputEvent& event) {
  flush();
  if (keysDown_.erase(event.usage) > 0) deliver(event);
}

void KeyTextJoiner::text(const std::string& text) {
  flush();
  if (!text.empty()) deliver(LocalInputEvent{.kind = LocalInputEvent::Kind::text, .text = text});
}

void KeyTextJoiner::keyTaken() { announced_.reset(); }

void KeyTextJoiner::flush() {
  if (!announced_) return;
  const std::string text = std::move(*announced_);
  announced_.reset();
  if (!text.empty()) deliver(LocalInputEvent{.kind = LocalInputEvent::Kind::text, .text = text});
}

void KeyTextJoiner::clear() {
  announced_.reset();
  keysDown_.clear();
}

void KeyTextJoiner::deliver(const LocalInputEvent& event) {
  if (onEvent) onEvent(event);
}

}  // namespace kelvarin::platform
