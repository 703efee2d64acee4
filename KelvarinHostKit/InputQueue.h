#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "KelvarinPlatform/BoundedWorker.h"
#include "KelvarinProtocol/InputEvent.h"

namespace kelvarin {

// Carries out controllers' input on a thread of its own ("com.kelvarin.host.input"), in the order it
// came. Injecting can take long (the desktop answers every typed character, and a text may wait for keys
// to come free), and nothing else (accepting connections, reading other controllers) may wait on it. The
// backlog is bounded by events and by what they cost: an event costs 1, a text event also 1 per character
// it types. Input beyond the backlog is dropped and counted, with two exceptions that keep a desktop that
// is behind from filling up with motion and from keeping things held down:
//   - a pointer move finding the same controller's move of the same kind (same button, modifiers and
//     display) last in the backlog takes its place, since only the newest position matters; a relative
//     move adds the distance of the one it replaces;
//   - an event that lets go of a key, button or modifier whose press the backlog took (key up, button up,
//     pen up, a change of modifiers) is always taken. The backlog keeps track of what the input it took
//     holds down (at most maxHeldKeys keys, three buttons and four modifiers), and each release taken
//     beyond its bounds lets go of at least one of those, so releases gain no room beyond what is held.
class InputQueue {
 public:
  static constexpr std::size_t maxQueuedEvents = 256;
  // One text event of the longest kind, and a little room beside it.
  static constexpr std::size_t maxQueuedCost = 4'096 + maxQueuedEvents;
  // Keys whose release the backlog keeps room for: more than hands hold down at once.
  static constexpr std::size_t maxHeldKeys = 64;
  // Releases the backlog may take beyond its bounds: every key above, three buttons and four modifiers.
  static constexpr std::size_t maxHeldReleases = maxHeldKeys + 3 + 4;

  InputQueue();
  ~InputQueue();
  InputQueue(const InputQueue&) = delete;
  InputQueue& operator=(const InputQueue&) = delete;

  // What carrying out `event` costs the backlog.
  static std::size_t costOf(const InputEvent& event);
  // Queues an event of the controller `source`: `perform` carries it out when its turn comes, given the
  // event as it stands then (a later move may have taken its place). False, and the drop counted, when the
  // backlog has no room for it.
  bool submit(const std::string& source, InputEvent event, std::function<void(const InputEvent&)> perform);
  // Queues other input (a game pad's state) at `cost`; false, and the drop counted, when the backlog has
  // no room for it.
  bool submit(std::size_t cost, std::function<void()> work);
  // Everything held down was let go, and no controller may control any more: what the input taken so far
  // holds is forgotten, so no room is kept for its releases.
  void forgetHeld();
  // Input dropped since the start.
  std::uint64_t droppedCount() const { return dropped_.load(); }
  // Waits until everything queued so far has run (tests).
  void waitUntilIdle();

 private:
  struct Job {
    std::size_t cost = 1;
    std::function<void()> work;  // other input
    // A controller's event, and what carries it out.
    std::string source;
    std::optional<InputEvent> event;
    std::function<void(const InputEvent&)> perform;
  };
  // What the input taken holds down once it has run, as far as the backlog keeps track.
  struct Held {
    std::set<std::uint16_t> keys;  // macOS key codes
    std::set<int> buttons;         // desktop buttons
    std::uint64_t modifiers = 0;   // modifier flags
    bool empty() const { return keys.empty() && buttons.empty() && modifiers == 0; }
  };
  class Runner;

  // What carrying out `event` presses, and what it lets go of.
  static Held pressedBy(const InputEvent& event);
  static Held releasedBy(const InputEvent& event);
  // Under heldLock_: takes note of what input taken presses; lets go of what it releases, and says
  // whether that was held.
  void hold(const Held& pressed);
  bool letGo(const Held& released);
  // Decides about `incoming` with the backlog locked.
  Admission admit(std::deque<Job>& pending, Job& incoming);
  bool queue(Job job);

  std::atomic<std::uint64_t> dropped_{0};
  std::mutex heldLock_;  // taken inside the backlog's lock, or alone
  Held held_;
  std::unique_ptr<BoundedWorker<Job>> worker_;
};

}  // namespace kelvarin
