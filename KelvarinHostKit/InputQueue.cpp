#include "KelvarinHostKit/InputQueue.h"

#include <algorithm>
#include <cmath>

#include "KelvarinHostKit/InputInjector.h"

namespace kelvarin {

namespace {

using Kind = InputEvent::Kind;

constexpr std::uint64_t kModifierFlags =
    InputInjector::kFlagShift | InputInjector::kFlagControl | InputInjector::kFlagOption | InputInjector::kFlagCommand;
constexpr std::uint32_t kKeyCodeMask = 0xFFFF;

bool isMove(Kind kind) {
  return kind == Kind::mouseMove || kind == Kind::mouseDrag || kind == Kind::mouseMoveRelative || kind == Kind::penMove;
}

// The kinds that let go of something held: they get in beyond the backlog's bounds when they do.
bool isRelease(Kind kind) {
  return kind == Kind::keyUp || kind == Kind::mouseUp || kind == Kind::penUp || kind == Kind::flagsChanged;
}

// Whether `later` may take the place of `queued`: a move of the same kind with the same button (a drag
// keeps its button down), modifiers and display.
bool replaces(const InputEvent& later, const InputEvent& queued) {
  return isMove(later.kind) && later.kind == queued.kind && later.button == queued.button &&
         later.isEraser == queued.isEraser && later.flags == queued.flags && later.screenID == queued.screenID;
}

// A relative move's distance as the injector takes it: none when absent or not finite.
double distance(std::optional<double> delta) { return delta && std::isfinite(*delta) ? *delta : 0; }

}  // namespace

class InputQueue::Runner final : public BoundedWorker<Job>::Handler {
 public:
  void perform(Job& job) override {
    if (job.event) {
      job.perform(*job.event);
    } else {
      job.work();
    }
  }
};

InputQueue::InputQueue()
    : worker_(std::make_unique<BoundedWorker<Job>>(
          "kv.host.input", maxQueuedEvents + maxHeldReleases,
          [this](std::deque<Job>& pending, Job& incoming) { return admit(pending, incoming); },
          std::make_unique<Runner>())) {}

InputQueue::~InputQueue() = default;  // what has not started is dropped; the event in hand finishes

std::size_t InputQueue::costOf(const InputEvent& event) {
  if (event.kind != Kind::text || !event.text) return 1;
  // Bytes bound the characters from above, and no event types more than the injector's limit.
  return 1 + std::min(event.text->str().size(), InputInjector::kMaxTextCodePoints);
}

InputQueue::Held InputQueue::pressedBy(const InputEvent& event) {
  Held held;
  const bool keyKind = event.kind == Kind::keyDown || event.kind == Kind::keyUp || event.kind == Kind::flagsChanged;
  // The flags set the modifiers (for keys and modifier changes only with a key code); text types with none.
  if (event.flags && event.kind != Kind::text && (event.keyCode || !keyKind)) held.modifiers = *event.flags & kModifierFlags;
  if (event.kind == Kind::keyDown && event.keyCode) {
    const auto code = static_cast<std::uint16_t>(*event.keyCode & kKeyCodeMask);
    if (const std::uint64_t modifier = InputInjector::modifierFlagOfKey(code)) {
      held.modifiers |= modifier;
    } else {
      held.keys.insert(code);
    }
  }
  if (event.kind == Kind::mouseDown || event.kind == Kind::penDown) held.buttons.insert(InputInjector::buttonOf(event));
  return held;
}

InputQueue::Held InputQueue::releasedBy(const InputEvent& event) {
  Held held;
  switch (event.kind) {
    case Kind::text:
      if (event.text && !event.text->empty()) held.modifiers = kModifierFlags;  // typed with none held
      return held;
    case Kind::keyUp:
      if (!event.keyCode) return held;
      if (const auto code = static_cast<std::uint16_t>(*event.keyCode & kKeyCodeMask);
          const std::uint64_t modifier = InputInjector::modifierFlagOfKey(code)) {
        held.modifiers = modifier;
      } else {
        held.keys.insert(code);
      }
      break;
    case Kind::mouseUp:
    case Kind::penUp:
      held.buttons.insert(InputInjector::buttonOf(event));
      break;
    case Kind::flagsChanged:
      if (!event.keyCode) return held;
      break;
    default:
      return held;
  }
  if (event.flags) held.modifiers |= kModifierFlags & ~*event.flags;
  return held;
}

void InputQueue::hold(const Held& pressed) {
  held_.modifiers |= pressed.modifiers;
  held_.buttons.insert(pressed.buttons.begin(), pressed.buttons.end());
  for (const std::uint16_t key : pressed.keys) {
    if (held_.keys.size() < maxHeldKeys) held_.keys.insert(key);
  }
}

bool InputQueue::letGo(const Held& released) {
  bool any = (held_.modifiers & released.modifiers) != 0;
  held_.modifiers &= ~released.modifiers;
  for (const int button : released.buttons) any = held_.buttons.erase(button) > 0 || any;
  for (const std::uint16_t key : released.keys) any = held_.keys.erase(key) > 0 || any;
  return any;
}

Admission InputQueue::admit(std::deque<Job>& pending, Job& incoming) {
  std::size_t cost = incoming.cost;
  for (const auto& job : pending) cost += job.cost;
  const bool room = pending.size() < maxQueuedEvents && cost <= maxQueuedCost;
  if (!incoming.event) return room ? Admission::accept : Admission::refuse;

  InputEvent& event = *incoming.event;
  const bool replacing = !pending.empty() && pending.back().event && pending.back().source == incoming.source &&
                         replaces(event, *pending.back().event);
  if (replacing) {
    if (event.kind == Kind::mouseMoveRelative) {
      event.deltaX = distance(pending.back().event->deltaX) + distance(event.deltaX);
      event.deltaY = distance(pending.back().event->deltaY) + distance(event.deltaY);
    }
    pending.pop_back();
  }
  std::lock_guard guard(heldLock_);
  const Held pressed = pressedBy(event);
  const Held released = releasedBy(event);
  if (replacing || room) {
    hold(pressed);
    letGo(released);
    return Admission::accept;
  }
  // Beyond the bounds only a release of something held gets in. What it presses besides is not kept track
  // of, so that releases never make room for more releases.
  return isRelease(event.kind) && letGo(released) ? Admission::accept : Admission::refuse;
}

bool InputQueue::queue(Job job) {
  if (worker_->submit(std::move(job)) == BoundedWorker<Job>::Submitted::queued) return true;
  ++dropped_;
  return false;
}

bool InputQueue::submit(const std::string& source, InputEvent event, std::function<void(const InputEvent&)> perform) {
  const std::size_t cost = costOf(event);
  return queue(Job{.cost = cost, .source = source, .event = std::move(event), .perform = std::move(perform)});
}

bool InputQueue::submit(std::size_t cost, std::function<void()> work) {
  return queue(Job{.cost = cost, .work = std::move(work)});
}

void InputQueue::forgetHeld() {
  std::lock_guard guard(heldLock_);
  held_ = {};
}

void InputQueue::waitUntilIdle() { worker_->waitUntilIdle(); }

}  // namespace kelvarin
