#include "KelvarinHostKit/InputQueue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "KelvarinHostKit/InputInjector.h"
#include "KelvarinPlatform/Fake/FakeInputSink.h"
#include "KelvarinPlatform/Fake/ManualClock.h"

namespace kelvarin {
namespace {

using Kind = InputEvent::Kind;
using namespace std::chrono_literals;

// Holds an input queue's thread up in a job of its own, as a desktop that is behind does, until `release`.
class QueueHold {
 public:
  // Returns once the thread is in the job, queued as `source`'s input.
  void hold(InputQueue& queue, const std::string& source) {
    {
      std::lock_guard guard(lock_);
      heldUp_ = released_ = false;
    }
    ASSERT_TRUE(queue.submit(source, 1, [this] {
      std::unique_lock guard(lock_);
      heldUp_ = true;
      changed_.notify_all();
      changed_.wait(guard, [this] { return released_; });
    }));
    std::unique_lock guard(lock_);
    changed_.wait(guard, [this] { return heldUp_; });
  }
  void release() {
    std::lock_guard guard(lock_);
    released_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  bool heldUp_ = false;
  bool released_ = false;
};

// A queue whose thread is held up in a job of the test's own, as by a desktop that is behind, until the
// test lets it go on; then it reads what was carried out, in order.
class InputQueueTest : public ::testing::Test {
 protected:
  struct Done {
    std::string source;
    InputEvent event;
  };

  ~InputQueueTest() override { resume(); }

  void holdUp() {
    {
      std::lock_guard guard(lock);
      done.clear();
    }
    hold.hold(queue, "hold");
  }
  void resume() {
    hold.release();
    queue.waitUntilIdle();
  }
  bool send(const InputEvent& event, const std::string& source = "a") {
    return queue.submit(source, event, [this, source](const InputEvent& carriedOut, const InputQueue::Ahead&) {
      std::lock_guard guard(lock);
      done.push_back({source, carriedOut});
      return InputInjector::Turn::finished();
    });
  }
  // Fills what is left of the backlog with scrolls; how many got in.
  std::size_t fill() {
    std::size_t taken = 0;
    while (taken <= InputQueue::maxQueuedEvents && send({.kind = Kind::scroll, .scrollY = 10})) ++taken;
    return taken;
  }
  std::vector<Done> carriedOut() {
    std::lock_guard guard(lock);
    std::vector<Done> result;
    for (const auto& d : done) {
      if (d.event.kind != Kind::scroll) result.push_back(d);
    }
    return result;
  }

  static InputEvent at(Kind kind, double x, std::int64_t button = 0, std::optional<std::uint64_t> flags = 0) {
    return {.kind = kind, .x = x, .y = 0.5, .button = button, .flags = flags};
  }
  static InputEvent key(Kind kind, std::uint32_t code, std::optional<std::uint64_t> flags = std::nullopt) {
    return {.kind = kind, .keyCode = code, .flags = flags};
  }

  std::mutex lock;
  std::vector<Done> done;
  QueueHold hold;
  InputQueue queue;
};

// A controller that goes is seen off on the input thread once its turn under way has ended, before anyone
// else's input, and none of what it had waiting is carried out.
TEST_F(InputQueueTest, AFarewellComesAfterTheTurnUnderWayAndBeforeOthersInput) {
  hold.hold(queue, "a");  // a turn of a's under way
  ASSERT_TRUE(send(key(Kind::keyDown, 1), "a"));
  ASSERT_TRUE(send(key(Kind::keyDown, 2), "b"));
  queue.drop("a", [this] {
    std::lock_guard guard(lock);
    done.push_back({"a", key(Kind::keyUp, 0)});
  });
  EXPECT_TRUE(carriedOut().empty()) << "seen off while its turn was still under way";
  resume();
  const auto seen = carriedOut();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].source, "a");
  EXPECT_EQ(seen[0].event.kind, Kind::keyUp);
  EXPECT_EQ(seen[1].source, "b");
  EXPECT_EQ(seen[1].event.keyCode, 2u);
}

TEST_F(InputQueueTest, AMoveTakesThePlaceOfTheSameMoveLastInTheBacklog) {
  holdUp();
  // A long stretch of each: one place in the backlog, at the newest position (or the whole distance).
  for (int i = 1; i <= 1000; ++i) ASSERT_TRUE(send(at(Kind::mouseMove, i / 1000.0)));
  for (int i = 1; i <= 1000; ++i) ASSERT_TRUE(send({.kind = Kind::mouseMoveRelative, .deltaX = 1, .deltaY = -0.5}));
  // Moves that differ in what they do are kept apart, and so are moves with something between them.
  ASSERT_TRUE(send(at(Kind::mouseDrag, 0.1, 0)));
  ASSERT_TRUE(send(at(Kind::mouseDrag, 0.2, 1)));  // another button held
  ASSERT_TRUE(send(at(Kind::mouseDrag, 0.3, 1, InputInjector::kFlagShift)));
  ASSERT_TRUE(send(at(Kind::mouseDrag, 0.4, 1, InputInjector::kFlagShift), "b"));  // another controller
  ASSERT_TRUE(send({.kind = Kind::penMove, .x = 0.5, .y = 0.5, .isEraser = true}));
  ASSERT_TRUE(send({.kind = Kind::penMove, .x = 0.6, .y = 0.5, .isEraser = false}));
  ASSERT_TRUE(send(at(Kind::mouseMove, 0.7)));
  ASSERT_TRUE(send({.kind = Kind::scroll, .scrollY = 10}));
  ASSERT_TRUE(send(at(Kind::mouseMove, 0.8)));
  ASSERT_TRUE(send(at(Kind::mouseMove, 0.9)));
  EXPECT_EQ(queue.droppedCount(), 0u);
  resume();

  // In order for each controller.
  std::vector<std::string> got;
  for (const std::string source : {"a", "b"}) {
    for (const auto& d : carriedOut()) {
      if (d.source != source) continue;
      std::string line = d.source + " " + std::string(toString(d.event.kind));
      if (d.event.x) line += " x=" + std::to_string(*d.event.x).substr(0, 5);
      if (d.event.deltaX) line += " by " + std::to_string(*d.event.deltaX) + "," + std::to_string(*d.event.deltaY);
      got.push_back(line);
    }
  }
  const std::vector<std::string> expected = {"a mouseMove x=1.000",
                                             "a mouseMoveRelative by 1000.000000,-500.000000",
                                             "a mouseDrag x=0.100",
                                             "a mouseDrag x=0.200",
                                             "a mouseDrag x=0.300",
                                             "a penMove x=0.500",
                                             "a penMove x=0.600",
                                             "a mouseMove x=0.700",
                                             "a mouseMove x=0.900",
                                             "b mouseDrag x=0.400"};
  EXPECT_EQ(got, expected);
}

// Each press goes in while there is room; the backlog then fills up, and the release still gets in, once.
TEST_F(InputQueueTest, AReleaseOfWhatWasPressedGetsInBeyondTheBacklog) {
  using Flags = InputInjector;
  const struct {
    const char* name;
    InputEvent press;
    InputEvent release;
  } cases[] = {
      {"key", key(Kind::keyDown, 0), key(Kind::keyUp, 0)},
      {"key with a modifier", key(Kind::keyDown, 0, Flags::kFlagShift), key(Kind::keyUp, 0, Flags::kFlagShift)},
      {"right button", at(Kind::mouseDown, 0.5, 1), at(Kind::mouseUp, 0.5, 1)},
      {"pen", {.kind = Kind::penDown, .x = 0.5, .y = 0.5}, {.kind = Kind::penUp, .x = 0.5, .y = 0.5}},
      {"eraser", {.kind = Kind::penDown, .x = 0.5, .y = 0.5, .isEraser = true},
       at(Kind::mouseUp, 0.5, 1)},  // the same desktop button as the right one
      {"modifier change", key(Kind::flagsChanged, 56, Flags::kFlagShift | Flags::kFlagOption),
       key(Kind::flagsChanged, 56, Flags::kFlagOption)},
      {"modifier key", key(Kind::keyDown, 58), key(Kind::keyUp, 58)},
      {"modifiers of a click", at(Kind::mouseMove, 0.5, 0, Flags::kFlagCommand), key(Kind::flagsChanged, 55, 0)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    holdUp();
    ASSERT_TRUE(send(c.press));
    EXPECT_EQ(fill(), InputQueue::maxQueuedEvents - 1);
    const auto dropped = queue.droppedCount();
    EXPECT_FALSE(send(key(Kind::keyUp, 7))) << "nothing held: a release like any other event";
    EXPECT_TRUE(send(c.release));
    EXPECT_FALSE(send(c.release)) << "let go of already";
    EXPECT_EQ(queue.droppedCount(), dropped + 2);
    resume();
    const auto events = carriedOut();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events.back().event, c.release);
  }
}

// A press being carried out, neither waiting nor held yet: its release still gets in beyond the backlog.
TEST_F(InputQueueTest, AReleaseGetsInWhileItsPressIsBeingCarriedOut) {
  std::mutex turnLock;
  std::condition_variable turnChanged;
  bool inTurn = false, goOn = false;
  ASSERT_TRUE(queue.submit("a", key(Kind::keyDown, 6), [&](const InputEvent&, const InputQueue::Ahead&) {
    std::unique_lock guard(turnLock);
    inTurn = true;
    turnChanged.notify_all();
    turnChanged.wait(guard, [&] { return goOn; });
    return InputInjector::Turn::finished();
  }));
  {
    std::unique_lock guard(turnLock);
    turnChanged.wait(guard, [&] { return inTurn; });
  }
  fill();
  EXPECT_TRUE(send(key(Kind::keyUp, 6)));
  {
    std::lock_guard guard(turnLock);
    goOn = true;
  }
  turnChanged.notify_all();
  queue.waitUntilIdle();
  ASSERT_EQ(carriedOut().size(), 1u);
  EXPECT_EQ(carriedOut().front().event.kind, Kind::keyUp);
}

TEST_F(InputQueueTest, ReleasesBeyondTheBacklogAreBoundedByWhatIsHeld) {
  holdUp();
  constexpr std::uint32_t keys = 80;
  for (std::uint32_t code = 0; code < keys; ++code) ASSERT_TRUE(send(key(Kind::keyDown, 0x1000 + code)));
  const std::uint64_t all = InputInjector::kFlagShift | InputInjector::kFlagControl | InputInjector::kFlagOption |
                            InputInjector::kFlagCommand;
  ASSERT_TRUE(send(key(Kind::flagsChanged, 56, all)));
  fill();
  std::size_t taken = 0;
  // Every key let go of twice, and modifiers swapped back and forth: each release that gets in lets go of
  // something held, and what it would press besides is left out.
  for (int round = 0; round < 2; ++round) {
    for (std::uint32_t code = 0; code < keys; ++code) taken += send(key(Kind::keyUp, 0x1000 + code));
  }
  for (int i = 0; i < 100; ++i) {
    taken += send(key(Kind::flagsChanged, 56, InputInjector::kFlagShift | InputInjector::kFlagControl));
    taken += send(key(Kind::flagsChanged, 56, InputInjector::kFlagOption | InputInjector::kFlagCommand));
  }
  taken += send(key(Kind::flagsChanged, 56, 0));
  // Command and Control are one modifier on the desktop: three were held.
  EXPECT_EQ(taken, keys + 3) << "no more releases than things held";
  resume();
  const auto events = carriedOut();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().event.flags, 0u);
  for (const auto& done : events) {
    if (done.event.kind != Kind::flagsChanged || done.event.flags == all) continue;
    EXPECT_EQ(*done.event.flags & InputInjector::kFlagOption, 0u) << "Option, let go of, was pressed again";
  }
}

// What a controller holds is what the injector holds for it, whatever device it pressed with: a release of
// what was carried out long ago gets in beyond the backlog, once, as far as that device lets go; once the
// injector let go of everything, there is nothing to let go of.
TEST_F(InputQueueTest, WhatTheInjectorHoldsForAControllerCountsWhateverDevicePressedIt) {
  platform::FakeInputSink sink;
  ManualClock clock;
  InputInjector injector(sink, clock);
  queue.followHolds(injector);
  injector.handle(key(Kind::keyDown, 6, 0), "a");
  injector.handleGamepad({.buttons = GamepadButtons::leftThumb.rawValue() | GamepadButtons::a.rawValue()}, "a");
  std::vector<GamepadState> padStates;
  const auto sendPad = [&](std::uint32_t buttons) {
    return queue.submit("a", GamepadState{.buttons = buttons, .rightThumbX = 1}, [&](const GamepadState& state) {
      std::lock_guard guard(lock);
      padStates.push_back(state);
    });
  };

  holdUp();
  fill();
  EXPECT_FALSE(send(key(Kind::keyUp, 56, 0))) << "the keyboard's Shift: the pad holds it, the keyboard does not";
  EXPECT_TRUE(send(key(Kind::keyUp, 6, 0)));
  EXPECT_FALSE(send(key(Kind::keyUp, 6, 0))) << "let go of already";
  EXPECT_FALSE(sendPad(GamepadButtons::leftThumb.rawValue() | GamepadButtons::a.rawValue())) << "lets go of nothing";
  EXPECT_TRUE(sendPad(GamepadButtons::leftThumb.rawValue() | GamepadButtons::b.rawValue()))
      << "lets go of Space: taken without pressing Escape";
  EXPECT_FALSE(sendPad(GamepadButtons::leftThumb.rawValue()));
  EXPECT_TRUE(sendPad(0)) << "lets go of Shift";
  resume();
  {
    std::lock_guard guard(lock);
    ASSERT_EQ(padStates.size(), 2u);
    EXPECT_EQ(padStates[0].buttons, GamepadButtons::leftThumb.rawValue());
    EXPECT_EQ(padStates[0].rightThumbX, 0) << "no pointer motion beyond the backlog";
    EXPECT_EQ(padStates[1].buttons, 0u);
  }

  injector.handle(key(Kind::keyDown, 7, 0), "a");
  injector.releaseAll();
  holdUp();
  fill();
  EXPECT_FALSE(send(key(Kind::keyUp, 7, 0))) << "let go of by the injector";
}

// Presses the backlog carried out hold things only as long as the injector holds them: once it has let go of
// everything (as when nobody may control any more, or the shared window hid), their releases beyond a full
// backlog let go of nothing and are refused, so the modifiers they carry are not pressed again after the
// release of everything, and nothing is down once the backlog has run.
TEST_F(InputQueueTest, PressesCarriedOutBeforeTheInjectorLetGoOfEverythingHoldNothingAfter) {
  platform::FakeInputSink sink;
  ManualClock clock;
  InputInjector injector(sink, clock);
  queue.followHolds(injector);
  const auto carry = [&](const InputEvent& event) {
    return queue.submit("a", event,
                        [&injector, progress = InputInjector::Progress("a")](const InputEvent& due,
                                                                             const InputQueue::Ahead& ahead) mutable {
                          return injector.handle(due, progress, ahead);
                        });
  };
  constexpr std::uint32_t kOption = 58;
  const std::uint64_t shiftAndOption = InputInjector::kFlagShift | InputInjector::kFlagOption;
  EXPECT_TRUE(carry(key(Kind::keyDown, 6, InputInjector::kFlagShift)));
  EXPECT_TRUE(carry(key(Kind::keyDown, kOption, shiftAndOption)));
  queue.waitUntilIdle();
  ASSERT_EQ(injector.held().heldBy("a").size(), 3u) << "the key, Shift and Option";
  injector.releaseAll();
  sink.take();

  holdUp();
  fill();
  EXPECT_FALSE(carry(key(Kind::keyUp, 6, shiftAndOption))) << "its press was let go of";
  EXPECT_FALSE(carry(key(Kind::keyUp, kOption, InputInjector::kFlagShift))) << "Option was let go of";
  resume();
  EXPECT_TRUE(injector.held().heldBy("a").empty());
  EXPECT_EQ(sink.take(), std::vector<std::string>{}) << "pressed after the release of everything";
}

// A typist's keys each carry their character, and a text its characters: typing is bounded by those, as many
// as one text of the longest kind holds, however many events carry them; other input by its events.
TEST_F(InputQueueTest, TypingIsBoundedByItsCharactersAndOtherInputByEvents) {
  const auto text = [](std::size_t characters) {
    return InputEvent{.kind = Kind::text, .text = Text(std::string(characters, 'a'))};
  };
  InputEvent typedKey = key(Kind::keyDown, 7, 0);
  typedKey.text = Text("я");
  holdUp();
  constexpr std::size_t kKeys = 1000;
  for (std::size_t i = 0; i < kKeys; ++i) {
    ASSERT_TRUE(send(typedKey)) << i;
    ASSERT_TRUE(send(key(Kind::keyUp, 7, 0))) << i;
  }
  EXPECT_EQ(fill(), InputQueue::maxQueuedEvents) << "the typing took no room of the other input";
  EXPECT_TRUE(send(text(InputQueue::maxQueuedCharacters - kKeys)));
  EXPECT_FALSE(send(text(1)));
  EXPECT_FALSE(send(typedKey));
  EXPECT_FALSE(queue.submit("a", 1, [] {})) << "a game pad's state";
  EXPECT_TRUE(send(text(300), "b")) << "each controller has a backlog of its own";
  EXPECT_EQ(queue.droppedCount(), 4u);
  resume();
  EXPECT_EQ(carriedOut().size(), 2 * kKeys + 2);
}

// Controllers whose events wait for the desktop (a text waiting for keys to come free), scripted: each event
// records its turns and answers as the test says.
class InputQueueTurnsTest : public ::testing::Test {
 protected:
  using Turn = InputInjector::Turn;
  using Clock = std::chrono::steady_clock;

  // Queues an event of `source` named `name` (its text), whose first `waits` turns ask the queue to come back
  // after `wait`, and whose next `more` turns leave more to do.
  bool send(const std::string& source, InputEvent event, int waits = 0, std::chrono::milliseconds wait = 1h,
            int more = 0) {
    return queue.submit(source, std::move(event), [this, source, waits, wait, more](const InputEvent& due,
                                                                                     const InputQueue::Ahead& next) mutable {
      std::lock_guard guard(lock);
      std::string name = due.text ? due.text->str() : std::string(toString(due.kind));
      ahead.push_back(std::u32string(next.begin(), next.end()));
      if (due.kind == Kind::mouseMove) name += "@" + std::to_string(*due.x).substr(0, 3);
      turns.push_back(source + ":" + name);
      changed.notify_all();
      if (waits > 0) return --waits, Turn::waitUntil(Clock::now() + wait);
      if (more > 0) return --more, Turn::notFinished();
      return Turn::finished();
    });
  }
  static InputEvent text(const std::string& name) { return {.kind = Kind::text, .text = Text(name)}; }
  static InputEvent move(double x) { return {.kind = Kind::mouseMove, .x = x, .y = 0.5}; }
  static InputEvent click(Kind kind) { return {.kind = kind, .x = 0.5, .y = 0.5, .button = 0}; }
  // Waits until `count` turns were taken; what they were.
  std::vector<std::string> after(std::size_t count) {
    std::unique_lock guard(lock);
    changed.wait_for(guard, 20s, [&] { return turns.size() >= count; });
    return turns;
  }
  // Waits until each of `names` had a turn; the turns taken.
  std::vector<std::string> afterTurnsOf(const std::vector<std::string>& names) {
    std::unique_lock guard(lock);
    changed.wait_for(guard, 20s, [&] {
      return std::all_of(names.begin(), names.end(),
                         [&](const auto& name) { return std::find(turns.begin(), turns.end(), name) != turns.end(); });
    });
    return turns;
  }

  // What is sent while the queue is held up is all there when the turns begin, however the threads are
  // scheduled.
  void holdUp() { hold.hold(queue, "~hold"); }
  void resume() { hold.release(); }
  ~InputQueueTurnsTest() override { resume(); }

  std::mutex lock;
  std::condition_variable changed;
  std::vector<std::string> turns;
  std::vector<std::u32string> ahead;  // what each turn was told its controller types next
  QueueHold hold;
  InputQueue queue;
};

TEST_F(InputQueueTurnsTest, AnEventWaitingForTheDesktopHoldsBackOnlyItsOwnKeysAndClicks) {
  ASSERT_TRUE(send("a", text("long"), 1000));
  ASSERT_TRUE(send("a", {.kind = Kind::keyDown, .keyCode = 0}));
  ASSERT_TRUE(send("a", move(0.1)));  // the pointer goes where the user moves it
  ASSERT_TRUE(send("a", click(Kind::mouseDown)));
  ASSERT_TRUE(send("a", move(0.2)));  // a drag keeps its shape: waits with the button
  ASSERT_TRUE(send("b", {.kind = Kind::keyDown, .keyCode = 0}));
  ASSERT_TRUE(send("b", text("short")));
  const auto seen = afterTurnsOf({"a:mouseMove@0.1", "b:keyDown", "b:short"});
  EXPECT_EQ(seen.front(), "a:long");
  for (const std::string waits : {"a:keyDown", "a:mouseDown", "a:mouseMove@0.2"}) {
    EXPECT_EQ(std::count(seen.begin(), seen.end(), waits), 0) << waits << " went ahead of the text";
  }
}

TEST_F(InputQueueTurnsTest, ALongEventLetsOtherControllersInBetweenItsTurns) {
  holdUp();
  ASSERT_TRUE(send("a", text("long"), 0, 0ms, 3));
  ASSERT_TRUE(send("b", text("one")));
  ASSERT_TRUE(send("b", text("two")));
  resume();
  const auto seen = after(6);
  EXPECT_EQ(seen, (std::vector<std::string>{"a:long", "b:one", "a:long", "b:two", "a:long", "a:long"}));
}

TEST_F(InputQueueTurnsTest, AnEventIsToldWhatItsControllerTypesNext) {
  holdUp();
  ASSERT_TRUE(send("a", text("first")));
  InputEvent typedKey{.kind = Kind::keyDown, .keyCode = 7, .text = Text("я")};
  ASSERT_TRUE(send("a", typedKey));
  ASSERT_TRUE(send("a", {.kind = Kind::keyUp, .keyCode = 7}));
  ASSERT_TRUE(send("a", move(0.3)));
  ASSERT_TRUE(send("a", text("юг\tи")));
  ASSERT_TRUE(send("a", click(Kind::mouseDown)));  // typing stops here
  ASSERT_TRUE(send("a", text("после")));
  resume();
  after(1);
  std::lock_guard guard(lock);
  ASSERT_FALSE(ahead.empty());
  EXPECT_EQ(ahead.front(), U"яюги") << "the keys' and texts' characters up to the click, a tab being no character";
}

TEST_F(InputQueueTurnsTest, AWaitingEventIsAskedAgainSoonAndGoesWithItsController) {
  const auto start = Clock::now();
  ASSERT_TRUE(send("a", text("long"), 2));  // asks for an hour, twice
  ASSERT_EQ(after(3).size(), 3u) << "given a turn again well before the hour";
  EXPECT_LT(Clock::now() - start, 20 * InputQueue::waitingRecheck);
  ASSERT_TRUE(send("a", text("waits"), 1000));
  ASSERT_TRUE(send("a", text("after")));
  ASSERT_EQ(after(4).back(), "a:waits");
  const std::size_t turnsBefore = after(4).size();
  queue.drop("a");
  ASSERT_TRUE(send("b", text("other")));
  queue.waitUntilIdle();
  const auto seen = after(turnsBefore + 1);
  EXPECT_EQ(seen.back(), "b:other");
  // At most a turn that was under way as it went.
  EXPECT_LE(std::count(seen.begin() + static_cast<std::ptrdiff_t>(turnsBefore), seen.end(), "a:waits"), 1);
  EXPECT_EQ(std::count(seen.begin(), seen.end(), "a:after"), 0);
}

}  // namespace
}  // namespace kelvarin
