#include "KelvarinHostKit/InputQueue.h"

#include <pthread.h>

#include <algorithm>
#include <cmath>

#include "KelvarinHostKit/InputInjector.h"

namespace kelvarin {

namespace {

using Kind = InputEvent::Kind;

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

HeldInput::Change InputQueue::changeOf(const Job& job) const {
  const auto mapping = injector_ ? injector_->commandMapping() : InputInjector::CommandMapping::control;
  if (job.event) return InputInjector::changeOf(*job.event, mapping);
  if (job.pad) return InputInjector::changeOf(*job.pad);
  return {};
}

void InputQueue::pend(Lane& lane, const Job& job) {
  for (const auto& [hold, down] : job.change.leaves) {
    auto& pending = lane.pending[hold];
    pending.down = down;
    ++pending.jobs;
  }
}

void InputQueue::carriedOut(Lane& lane, const Job& job) {
  for (const auto& [hold, down] : job.change.leaves) {
    const auto found = lane.pending.find(hold);
    if (found != lane.pending.end() && --found->second.jobs == 0) lane.pending.erase(found);
  }
}

bool InputQueue::admit(const std::string& source, Lane& lane, Job& incoming) {
  const bool replacing = incoming.event && !lane.jobs.empty() && lane.jobs.back().event &&
                         replaces(*incoming.event, *lane.jobs.back().event);
  if (replacing) {
    InputEvent& event = *incoming.event;
    if (event.kind == Kind::mouseMoveRelative) {
      event.deltaX = distance(lane.jobs.back().event->deltaX) + distance(event.deltaX);
      event.deltaY = distance(lane.jobs.back().event->deltaY) + distance(event.deltaY);
    }
    lane.events -= lane.jobs.back().events;
    lane.characters -= lane.jobs.back().characters;
    carriedOut(lane, lane.jobs.back());  // never will be: it is replaced
    lane.jobs.pop_back();
  }
  // Typing is bounded by its characters alone; an event typing nothing counts as one event.
  if (incoming.event) {
    incoming.characters = charactersOf(*incoming.event);
    incoming.events = incoming.characters > 0 ? 0 : 1;
  }
  incoming.change = changeOf(incoming);
  const bool room = lane.events + incoming.events <= maxQueuedEvents &&
                    lane.characters + incoming.characters <= maxQueuedCharacters;
  const bool mayLetGo = incoming.pad || (incoming.event && incoming.characters == 0 && isRelease(incoming.event->kind));
  if (!mayLetGo || incoming.change.empty()) return room || replacing;

  // What the controller holds once its backlog has run: what its waiting input leaves things as, else what
  // the injector holds for it.
  const HeldInput::Holds recorded = injector_ ? injector_->held().heldBy(source) : HeldInput::Holds{};
  const auto held = [&](const HeldInput::Hold& hold) {
    const auto pending = lane.pending.find(hold);
    return pending != lane.pending.end() ? pending->second.down : recorded.contains(hold);
  };
  bool letsGo = false, pressesMore = false;
  for (const auto& [hold, down] : incoming.change.leaves) {
    const bool wasHeld = held(hold);
    letsGo = letsGo || (wasHeld && !down);
    pressesMore = pressesMore || (!wasHeld && down);
  }
  if (letsGo && !pressesMore) {
    incoming.events = 0;  // its press paid for it
    return true;
  }
  if (room || replacing) return true;
  if (!letsGo) return false;
  // Beyond the bounds only what lets go gets in, and only as far as it lets go.
  const auto mapping = injector_ ? injector_->commandMapping() : InputInjector::CommandMapping::control;
  if (incoming.event) incoming.event = InputInjector::onlyLettingGo(*incoming.event, held, mapping);
  if (incoming.pad) incoming.pad = InputInjector::onlyLettingGo(*incoming.pad, held);
  incoming.change = changeOf(incoming);
  incoming.events = 0;
  return true;
}

bool InputQueue::queue(const std::string& source, Job job) {
  {
    std::lock_guard guard(mutex_);
    auto [it, added] = lanes_.try_emplace(source);
    Lane& lane = it->second;
    if (added) lane.id = nextLaneID_++;
    if (!admit(source, lane, job)) {
      ++dropped_;
      return false;
    }
    pend(lane, job);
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

bool InputQueue::submit(const std::string& source, GamepadState state,
                        std::function<void(const GamepadState&)> perform) {
  return queue(source, Job{.events = 1, .pad = state, .performPad = std::move(perform)});
}

void InputQueue::followHolds(const InputInjector& injector) {
  std::lock_guard guard(mutex_);
  injector_ = &injector;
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
    carriedOut(lane, taken.job);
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
    } else if (taken->job.pad) {
      taken->job.performPad(*taken->job.pad);
    } else {
      taken->job.work();
    }
    lock.lock();
    settle(std::move(*taken), turn, Clock::now());
    changed_.notify_all();
  }
}

}  // namespace kelvarin
