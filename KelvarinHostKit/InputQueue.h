#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "KelvarinHostKit/HeldInput.h"
#include "KelvarinHostKit/InputInjector.h"
#include "KelvarinProtocol/GamepadState.h"
#include "KelvarinProtocol/InputEvent.h"

namespace kelvarin {

// Carries out controllers' input on a thread of its own ("com.kelvarin.host.input"): each controller's in the
// order it came, the controllers' in turns. Injecting can take long (the desktop answers every typed
// character, and a text may wait seconds for keys to come free), and nothing else may wait on it: not
// accepting connections or reading other controllers, and not another controller's input. So an event is
// carried out in turns (see InputInjector): a controller whose event waits for the desktop keeps only its
// own later input back, the others go on, and a long text lets the others in between its turns. Pointer
// moves are not held back by a waiting text or key of their own controller either (the pointer goes where
// the user moves it), unless a button press or release of that controller waits before them (a drag keeps
// its shape).
//
// Each controller's backlog is bounded twice: its typing by the characters it carries (a text event and a key
// event carrying text count the characters of their text, not as events), the rest of its input by events.
// Input beyond the backlog is dropped and counted (and the caller tells the controller), with two exceptions
// that keep a desktop that is behind from filling up with motion and from keeping things held down:
//   - a pointer move finding the same controller's move of the same kind (same button, modifiers and
//     display) last in its backlog takes its place, since only the newest position matters; a relative
//     move adds the distance of the one it replaces;
//   - input that lets go of a key, button or modifier its controller holds, or will hold once its backlog has
//     run (key up, button up, pen up, a change of modifiers, a pad's state), is always taken, and takes no
//     room of its own when it presses nothing besides (its press paid for it: the key up of a typed character
//     costs nothing more). Beyond the bounds it is taken as far as it lets go: what it would press besides
//     (a modifier of its flags, a pad's button) is left out, so releases never hold more down and gain no
//     room beyond what is held. What a controller holds is the injector's record of it (followHolds), as
//     its input waiting in the backlog changes it.
class InputQueue {
 public:
  using Turn = InputInjector::Turn;
  // The characters the controller's next events type, as far as its backlog holds them (a sink binds keys for
  // several at once).
  using Ahead = std::vector<char32_t>;
  // Carries out one turn of a controller's event, given the event as it stands then (a later move may have
  // taken its place) and what follows it; called again for the rest while the turn leaves some.
  using Perform = std::function<Turn(const InputEvent&, const Ahead&)>;

  // Events that type nothing.
  static constexpr std::size_t maxQueuedEvents = 256;
  // Characters of typing: as many as one text of the longest kind.
  static constexpr std::size_t maxQueuedCharacters = InputInjector::kMaxTextCodePoints;
  // The most characters handed on as what follows an event.
  static constexpr std::size_t maxAhead = 64;
  // An event waiting for the desktop is given a turn at least this often, so what decides whether it may
  // still be carried out (its controller still there and in control, input still allowed) is asked again
  // soon after it changed.
  static constexpr std::chrono::milliseconds waitingRecheck{250};

  InputQueue();
  ~InputQueue();
  InputQueue(const InputQueue&) = delete;
  InputQueue& operator=(const InputQueue&) = delete;

  // The characters `event` carries into the backlog: its text's, for a text or a key event with text.
  static std::size_t charactersOf(const InputEvent& event);
  // Queues an event of the controller `source`. False, and the drop counted, when its backlog has no room
  // for it.
  bool submit(const std::string& source, InputEvent event, Perform perform);
  // Queues a game pad's state of `source`, carried out in one turn by `perform` given the state as it is
  // taken; false, and the drop counted, when its backlog has no room for it.
  bool submit(const std::string& source, GamepadState state, std::function<void(const GamepadState&)> perform);
  // Queues other input of `source` as `events` events, carried out in one turn; false, and the drop counted,
  // when its backlog has no room for it.
  bool submit(const std::string& source, std::size_t events, std::function<void()> work);
  // What the controllers hold is what `injector` holds for them, its Command as `injector` maps it. Without
  // it (tests), only what the input in the backlog presses counts.
  void followHolds(const InputInjector& injector);
  // The controller has gone: what it has waiting is dropped, and a turn of its under way is its last. Then
  // `farewell`, when given, runs on the input thread before any other input: after the controller's last
  // turn, so what it undoes (letting go of what the controller holds down) never races a press of its.
  void drop(const std::string& source, std::function<void()> farewell = nullptr);
  // Input dropped since the start.
  std::uint64_t droppedCount() const { return dropped_.load(); }
  // Waits until everything queued so far has run (tests).
  void waitUntilIdle();

 private:
  using Clock = std::chrono::steady_clock;
  struct Job {
    std::size_t events = 0;      // of the bound on events
    std::size_t characters = 0;  // of the bound on characters
    std::function<void()> work;  // other input
    std::optional<InputEvent> event;
    Perform perform;
    std::optional<GamepadState> pad;
    std::function<void(const GamepadState&)> performPad;
    HeldInput::Change change;  // what it changes in what its controller holds
  };
  // One controller's input.
  struct Lane {
    std::uint64_t id = 0;  // tells a lane from a later one of the same controller
    std::deque<Job> jobs;  // in the order sent, the first perhaps begun
    // Of the jobs, and of one out for its turn.
    std::size_t events = 0;
    std::size_t characters = 0;
    bool inTurn = false;   // one of its jobs is out for its turn
    // The first job waits for the desktop until then.
    std::optional<Clock::time_point> resumeAt;
    // What the jobs not yet carried out to the end (those waiting and one out for its turn) leave each thing
    // they touch as, the last of them in order deciding, and how many of them touch it. What they touch not
    // is as the injector's record has it.
    struct Pending {
      bool down = false;
      std::size_t jobs = 0;
    };
    std::map<HeldInput::Hold, Pending> pending;
  };
  // A job out for its turn.
  struct Taken {
    std::string source;
    std::uint64_t laneID = 0;
    bool first = false;  // it was the lane's first job (else a move that went ahead)
    Job job;
    Ahead ahead;
  };

  bool queue(const std::string& source, Job job);
  // Under mutex_: what the job changes in what its controller holds.
  HeldInput::Change changeOf(const Job& job) const;
  // Under mutex_: the jobs' changes are waiting, or are carried out.
  static void pend(Lane& lane, const Job& job);
  static void carriedOut(Lane& lane, const Job& job);
  bool admit(const std::string& source, Lane& lane, Job& incoming);
  // Under mutex_: the next job whose turn it is, taken out of its lane; else when one may be due.
  std::optional<Taken> take(Clock::time_point now, std::optional<Clock::time_point>& nextDue);
  // Under mutex_: the job that went ahead of the first of `lane`, when one may.
  static std::optional<std::size_t> moveThatGoesAhead(const Lane& lane);
  // Under mutex_: the characters `lane`'s jobs after its first type, up to maxAhead.
  static Ahead aheadIn(const Lane& lane);
  // Under mutex_: puts a job back after its turn, or lets it go.
  void settle(Taken taken, const Turn& turn, Clock::time_point now);
  void run();

  std::atomic<std::uint64_t> dropped_{0};
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::string, Lane> lanes_;
  const InputInjector* injector_ = nullptr;
  // Farewells of controllers that went, in the order they went, and how many of them have not finished.
  std::deque<std::function<void()>> farewells_;
  std::size_t farewellsUnfinished_ = 0;
  std::string lastServed_;  // the lanes take turns in the order of their sources, from after this one
  std::uint64_t nextLaneID_ = 1;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace kelvarin
