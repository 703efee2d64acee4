#include "KelvarinHostKit/InputQueue.h"

#include <pthread.h>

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

// The kinds that press or let go of a button: pointer motion after one waits with it.
bool isButton(Kind kind) {
  return kind == Kind::mouseDown || kind == Kind::mouseUp || kind == Kind::penDown || kind == Kind::penUp;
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

InputQueue::InputQueue() : thread_([this] { run(); }) {}

InputQueue::~InputQueue() {
  // What has not started is dropped; the turn in hand finishes.
  {
    std::lock_guard guard(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  thread_.join();
}

std::size_t InputQueue::charactersOf(const InputEvent& event) {
  if ((event.kind != Kind::text && event.kind != Kind::keyDown) || !event.text) return 0;
  // The code points (every byte but a UTF-8 continuation starts one), no more than the injector types.
  const std::string& bytes = event.text->str();
  const auto count = static_cast<std::size_t>(
      std::count_if(bytes.begin(), bytes.end(), [](char byte) { return (static_cast<unsigned char>(byte) & 0xC0) != 0x80; }));
  return std::min(count, InputInjector::kMaxTextCodePoints);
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

void InputQueue::hold(Held& held, const Held& pressed) {
  held.modifiers |= pressed.modifiers;
  held.buttons.insert(pressed.buttons.begin(), pressed.buttons.end());
  for (const std::uint16_t key : pressed.keys) {
    if (held.keys.size() < maxHeldKeys) held.keys.insert(key);
  }
}

bool InputQueue::letGo(Held& held, const Held& released) {
  bool any = (held.modifiers & released.modifiers) != 0;
  held.modifiers &= ~released.modifiers;
  for (const int button : released.buttons) any = held.buttons.erase(button) > 0 || any;
  for (const std::uint16_t key : released.keys) any = held.keys.erase(key) > 0 || any;
  return any;
}

bool InputQueue::admit(Lane& lane, Job& incoming) {
  if (!incoming.event) return lane.events + incoming.events <= maxQueuedEvents;

  InputEvent& event = *incoming.event;
  const bool replacing = !lane.jobs.empty() && lane.jobs.back().event && replaces(event, *lane.jobs.back().event);
  if (replacing) {
    if (event.kind == Kind::mouseMoveRelative) {
      event.deltaX = distance(lane.jobs.back().event->deltaX) + distance(event.deltaX);
      event.deltaY = distance(lane.jobs.back().event->deltaY) + distance(event.deltaY);
    }
    lane.events -= lane.jobs.back().events;
    lane.characters -= lane.jobs.back().characters;
    lane.jobs.pop_back();
  }
  const Held pressed = pressedBy(event);
  const Held released = releasedBy(event);
  // Typing is bounded by its characters alone; an event typing nothing counts as one event.
  incoming.characters = charactersOf(event);
  incoming.events = incoming.characters > 0 ? 0 : 1;
  const bool pressesNothingNew =
      (pressed.modifiers & ~lane.held.modifiers) == 0 &&
      std::all_of(pressed.buttons.begin(), pressed.buttons.end(), [&](int b) { return lane.held.buttons.contains(b); }) &&
      std::all_of(pressed.keys.begin(), pressed.keys.end(), [&](std::uint16_t k) { return lane.held.keys.contains(k); });
  if (incoming.characters == 0 && isRelease(event.kind) && pressesNothingNew && letGo(lane.held, released)) {
    incoming.events = 0;  // its press paid for it
    return true;
  }
  const bool room = lane.events + incoming.events <= maxQueuedEvents &&
                    lane.characters + incoming.characters <= maxQueuedCharacters;
  if (replacing || room) {
    hold(lane.held, pressed);
    letGo(lane.held, released);
    return true;
  }
  // Beyond the bounds only a release of something held gets in. What it presses besides is not kept track
  // of, so that releases never make room for more releases.
  incoming.events = 0;
  return incoming.characters == 0 && isRelease(event.kind) && letGo(lane.held, released);
}

bool InputQueue::queue(const std::string& source, Job job) {
  {
    std::lock_guard guard(mutex_);
    auto [it, added] = lanes_.try_emplace(source);
    Lane& lane = it->second;
    if (added) lane.id = nextLaneID_++;
    if (!admit(lane, job)) {
      ++dropped_;
      return false;
    }
    lane.events += job.events;
    lane.characters += job.characters;
    lane.jobs.push_back(std::move(job));
  }
  changed_.notify_all();
  return true;
}

bool InputQueue::submit(const std::string& source, InputEvent event, Perform perform) {
  return queue(source, Job{.event = std::move(event), .perform = std::move(perform)});
}

bool InputQueue::submit(const std::string& source, std::size_t events, std::function<void()> work) {
  return queue(source, Job{.events = events, .work = std::move(work)});
}

void InputQueue::drop(const std::string& source, std::function<void()> farewell) {
  std::optional<Lane> gone;
  {
    std::lock_guard guard(mutex_);
    if (const auto it = lanes_.find(source); it != lanes_.end()) {
      gone.emplace(std::move(it->second));
      lanes_.erase(it);
    }
    if (farewell) {
      farewells_.push_back(std::move(farewell));
      ++farewellsUnfinished_;
    }
  }
  changed_.notify_all();  // what it had waiting goes outside the lock
}

void InputQueue::forgetHeld() {
  std::lock_guard guard(mutex_);
  for (auto& [source, lane] : lanes_) lane.held = {};
}

void InputQueue::waitUntilIdle() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] {
    return stopping_ ||
           (farewellsUnfinished_ == 0 &&
            std::all_of(lanes_.begin(), lanes_.end(),
                        [](const auto& entry) { return entry.second.jobs.empty() && !entry.second.inTurn; }));
  });
}

std::optional<std::size_t> InputQueue::moveThatGoesAhead(const Lane& lane) {
  for (std::size_t i = 1; i < lane.jobs.size(); ++i) {
    const auto& event = lane.jobs[i].event;
    if (!event) return std::nullopt;
    if (isButton(event->kind)) return std::nullopt;  // a drag keeps its shape: the pointer waits with it
    if (isMove(event->kind)) return i;
  }
  return std::nullopt;
}

InputQueue::Ahead InputQueue::aheadIn(const Lane& lane) {
  Ahead ahead;
  for (std::size_t i = 1; i < lane.jobs.size() && ahead.size() < maxAhead; ++i) {
    const auto& event = lane.jobs[i].event;
    if (!event) break;
    if (lane.jobs[i].characters == 0) {
      if (isRelease(event->kind) || isMove(event->kind)) continue;  // typing goes on after a key's release
      break;
    }
    for (const char32_t c : InputInjector::charactersTyped(*event, maxAhead - ahead.size())) ahead.push_back(c);
  }
  return ahead;
}

std::optional<InputQueue::Taken> InputQueue::take(Clock::time_point now, std::optional<Clock::time_point>& nextDue) {
  if (lanes_.empty()) return std::nullopt;
  // Each lane in turn, starting after the one served last.
  auto it = lanes_.upper_bound(lastServed_);
  for (std::size_t looked = 0; looked < lanes_.size(); ++looked, ++it) {
    if (it == lanes_.end()) it = lanes_.begin();
    Lane& lane = it->second;
    if (lane.inTurn || lane.jobs.empty()) continue;
    std::optional<std::size_t> index;
    if (!lane.resumeAt || *lane.resumeAt <= now) {
      index = 0;
    } else {
      nextDue = nextDue ? std::min(*nextDue, *lane.resumeAt) : *lane.resumeAt;
      index = moveThatGoesAhead(lane);
    }
    if (!index) continue;
    Taken taken{.source = it->first, .laneID = lane.id, .first = *index == 0, .job = std::move(lane.jobs[*index])};
    if (taken.first) taken.ahead = aheadIn(lane);
    lane.jobs.erase(lane.jobs.begin() + static_cast<std::ptrdiff_t>(*index));
    lane.inTurn = true;
    lastServed_ = it->first;
    return taken;
  }
  return std::nullopt;
}

void InputQueue::settle(Taken taken, const Turn& turn, Clock::time_point now) {
  const auto it = lanes_.find(taken.source);
  if (it == lanes_.end() || it->second.id != taken.laneID) return;  // its controller has gone
  Lane& lane = it->second;
  lane.inTurn = false;
  if (turn.left == Turn::Left::nothing) {
    lane.events -= taken.job.events;
    lane.characters -= taken.job.characters;
    if (taken.first) lane.resumeAt.reset();
    return;
  }
  // The rest comes first again in its lane: at once once the others had a turn, or when the desktop said.
  lane.jobs.push_front(std::move(taken.job));
  lane.resumeAt.reset();
  if (turn.left == Turn::Left::later) lane.resumeAt = std::min(turn.at, now + waitingRecheck);
}

void InputQueue::run() {
  pthread_setname_np(pthread_self(), "kv.host.input");
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    // A controller that went is seen off first: the turn that was under way when it went has ended.
    if (!farewells_.empty()) {
      auto farewell = std::move(farewells_.front());
      farewells_.pop_front();
      lock.unlock();
      farewell();
      lock.lock();
      --farewellsUnfinished_;
      changed_.notify_all();
      continue;
    }
    std::optional<Clock::time_point> nextDue;
    auto taken = take(Clock::now(), nextDue);
    if (!taken) {
      if (nextDue) {
        changed_.wait_until(lock, *nextDue);
      } else {
        changed_.wait(lock);
      }
      continue;
    }
    lock.unlock();
    Turn turn = Turn::finished();
    if (taken->job.event) {
      turn = taken->job.perform(*taken->job.event, taken->ahead);
    } else {
      taken->job.work();
    }
    lock.lock();
    settle(std::move(*taken), turn, Clock::now());
    changed_.notify_all();
  }
}

}  // namespace kelvarin
