/*
 * Checks what InputInjector posts to the desktop for the events and gamepad states of one or more
 * controllers. FakeInputSink logs each posted action as a line of text, and take() hands over that
 * log and empties it, so an expectation covers what was posted since the previous take(). Time for
 * multi-clicks and edge dwell comes from a ManualClock that the tests advance, and the fixture's
 * sleep adds up pauses instead of waiting. Tests about blocking run the injector on threads held
 * at a known point by promises, and note whether other calls got through before letting the held
 * thread go.
 */
#include "KelvarinHostKit/InputInjector.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <functional>
#include <future>
#include <limits>
#include <string>
#include <vector>

#include "KelvarinPlatform/Fake/FakeInputSink.h"
#include "KelvarinPlatform/Fake/ManualClock.h"
#include "Support/Eventually.h"

namespace kelvarin {
namespace {

using platform::FakeInputSink;
using platform::InputRect;
using Events = std::vector<std::string>;

constexpr std::uint32_t kMain = 1;
constexpr std::uint32_t kLeft = 2;

class InputInjectorTest : public ::testing::Test {
 protected:
  // Main covers x from 0 to 1000 and the left display x from -800 to 0, so they touch at x = 0.
  // Main starts as the target.
  InputInjectorTest() {
    sink.displays[kMain] = {0, 0, 1000, 500};
    sink.displays[kLeft] = {-800, 0, 800, 600};
    injector.sleep = [this](std::chrono::milliseconds d) { slept += d; };
    injector.setDisplay(kMain, 1000, 500);
  }

  // Leaves the flags unset, which differs from flags of 0: zero says outright that the controller
  // holds no modifier.
  static InputEvent at(InputEvent::Kind kind, double x, double y) {
    InputEvent event{.kind = kind};
    event.x = x;
    event.y = y;
    return event;
  }
  static InputEvent key(InputEvent::Kind kind, std::uint32_t code, std::uint64_t flags,
                        std::optional<std::string> text = std::nullopt) {
    InputEvent event{.kind = kind};
    event.keyCode = code;
    event.flags = flags;
    if (text) event.text = *text;
    return event;
  }

  FakeInputSink sink;
  ManualClock clock;
  // Built from the sink and the clock, so it has to be declared after them: members are
  // initialised in order of declaration.
  InputInjector injector{sink, clock};
  std::chrono::milliseconds slept{0};
};

TEST_F(InputInjectorTest, NormalisedPointsMapOntoTheTarget) {
  // 1 maps to 100 + 800 = 900, the far edge, which is pulled back half a point to 899.5 so that it
  // stays inside the rectangle. -3 is first limited to 0 and gives the near edge, 100.
  EXPECT_EQ(InputInjector::mapNormalized(1, 1, {100, 50, 800, 600}), (platform::InputPoint{899.5, 649.5}));
  EXPECT_EQ(InputInjector::mapNormalized(-3, 0.5, {100, 50, 800, 600}), (platform::InputPoint{100, 350}));
  EXPECT_EQ(InputInjector::clamp({5000, -7}, {100, 50, 800, 600}), (platform::InputPoint{899.5, 50}));

  // On a display, (1, 1) gives 1000,500 with no half point taken off; the custom target further
  // down does stop at 899.5.
  injector.handle(at(InputEvent::Kind::mouseMove, 1, 1));
  injector.handle(at(InputEvent::Kind::mouseMove, 0.25, 0.5));
  auto other = at(InputEvent::Kind::mouseMove, 0.5, 0.5);
  // The event's own screen takes precedence over the display set in the fixture: -800 + 0.5 × 800
  // = -400.
  other.screenID = kLeft;
  injector.handle(other);
  // A coordinate that is not a number posts nothing, so five events leave four moves.
  auto nonFinite = at(InputEvent::Kind::mouseMove, std::nan(""), 0.5);
  injector.handle(nonFinite);
  injector.setCustomTarget(InputRect{100, 50, 800, 600}, std::nullopt);
  injector.handle(at(InputEvent::Kind::mouseMove, 1, 0));
  EXPECT_EQ(sink.take(), (Events{"move 1000,500", "move 250,250", "move -400,300", "move 899.5,50"}));
}

TEST_F(InputInjectorTest, ClicksReuseTheLastPointAndCountMultiClicks) {
  injector.handle(InputEvent{.kind = InputEvent::Kind::mouseDown});
  EXPECT_TRUE(sink.take().empty()) << "no point known yet";

  injector.handle(at(InputEvent::Kind::mouseMove, 0.1, 0.1));
  injector.handle(InputEvent{.kind = InputEvent::Kind::mouseDown});
  injector.handle(InputEvent{.kind = InputEvent::Kind::mouseUp});
  EXPECT_EQ(injector.clickState(), 1);
  clock.advance(200'000);
  // x = 105 against the first press at 100, close enough in distance and time to count as a double
  // click.
  auto second = at(InputEvent::Kind::mouseDown, 0.105, 0.1);  // 5 points away
  injector.handle(second);
  EXPECT_EQ(injector.clickState(), 2);
  injector.handle(InputEvent{.kind = InputEvent::Kind::mouseUp});
  clock.advance(200'000);
  // The same time has passed as before the second press, so it is the distance from 105 to 112
  // that starts the count again.
  injector.handle(at(InputEvent::Kind::mouseDown, 0.112, 0.1));  // 7 points from the last press
  EXPECT_EQ(injector.clickState(), 1);
  injector.handle(InputEvent{.kind = InputEvent::Kind::mouseUp});

  InputEvent right{.kind = InputEvent::Kind::mouseDown};
  right.button = 1;
  // Comes at once and at the same point, which would make a double click if the button were the
  // same.
  injector.handle(right);
  EXPECT_EQ(injector.clickState(), 1) << "another button starts again";
  InputEvent rightUp{.kind = InputEvent::Kind::mouseUp};
  rightUp.button = 1;
  injector.handle(rightUp);
  InputEvent middle{.kind = InputEvent::Kind::mouseDown};
  middle.button = 2;
  injector.handle(middle);

  const Events events = sink.take();
  // A press or release first posts a move to its point, which accounts for the indexes skipped
  // here: 0 is the mouseMove, 1 and 2 belong to the press, 3 and 4 to the release.
  EXPECT_EQ(events[0], "move 100,50");
  EXPECT_EQ(events[2], "button 1 down");
  EXPECT_EQ(events[4], "button 1 up");
  // Events number the buttons 0 left, 1 right, 2 middle; the sink uses the X11 order, where right
  // is 3 and middle is 2.
  EXPECT_EQ(events[events.size() - 3], "button 3 up");
  EXPECT_EQ(events.back(), "button 2 down");
}

TEST_F(InputInjectorTest, ModifiersFollowEachEventsFlags) {
  using K = InputEvent::Kind;
  const std::uint64_t shift = InputInjector::kFlagShift, command = InputInjector::kFlagCommand;
  // Command becomes the desktop's Control unless mapped otherwise. A flagsChanged event posts just
  // the modifier change, not key 55 itself.
  injector.handle(key(K::flagsChanged, 55, command));
  injector.handle(key(K::keyDown, 8, command, "c"));  // ⌘C: a shortcut, posted as the key
  injector.handle(key(K::keyUp, 8, command));
  injector.handle(key(K::flagsChanged, 55, 0));
  EXPECT_EQ(sink.take(), (Events{"modifier control down", "key 8 down", "key 8 up", "modifier control up"}));

  injector.setCommandMapping(InputInjector::CommandMapping::super);
  // With Command mapped to Super, Command and Control are two separate modifiers. Missing
  // modifiers go down before the key, so that the key arrives with them held.
  injector.handle(key(K::keyDown, 0, command | shift | InputInjector::kFlagOption | InputInjector::kFlagControl));
  // The flags are compared with what is held: Shift is in both and stays down, the other three go
  // up ahead of the key.
  injector.handle(key(K::keyUp, 0, shift));
  EXPECT_EQ(sink.take(), (Events{"modifier shift down", "modifier control down", "modifier option down",
                                 "modifier super down", "key 0 down", "modifier control up", "modifier option up",
                                 "modifier super up", "key 0 up"}));
}

// The text of a key press decides how it is posted: a printable character is typed as a character,
// while control and private-use characters fall back to the key code.
TEST_F(InputInjectorTest, PrintableKeyTextIsTypedAsItself) {
  using K = InputEvent::Kind;
  // Option has done its work in producing the é, so it is not pressed on the desktop. As key 14
  // did not go down there either, its release posts nothing.
  injector.handle(key(K::keyDown, 14, InputInjector::kFlagOption, "é"));
  injector.handle(key(K::keyUp, 14, 0));
  injector.handle(key(K::keyDown, 36, 0, "\r"));                 // Return: a control character
  injector.handle(key(K::keyDown, 123, 0, "\xEF\x9C\x82"));      // ← reports private-use text U+F702
  injector.handle(key(K::keyDown, 0x10000 | 18, InputInjector::kFlagShift, "!"));
  // Shift stays held for the shifted character, as it is on the controller.
  EXPECT_EQ(sink.take(), (Events{"type U+00E9", "key 36 down", "key 123 down", "modifier shift down", "type U+0021"}));
}

TEST_F(InputInjectorTest, TextIsTypedCodePointByCodePointAndBounded) {
  InputEvent text{.kind = InputEvent::Kind::text};
  // These characters take 1, 2, 3 and 4 bytes in UTF-8, and each must come out as a single code
  // point.
  text.text = "aé€😀";
  // Shift held by another controller stays held: the sink types each character as itself whatever is held,
  // and a key of the text (Tab) is typed with the modifiers let go of around it and held again after it.
  injector.handle(key(InputEvent::Kind::flagsChanged, 56, InputInjector::kFlagShift));
  injector.handle(text);
  EXPECT_EQ(sink.take(), (Events{"modifier shift down", "type U+0061", "type U+00E9", "type U+20AC", "type U+1F600"}));
  text.text = "\t";
  injector.handle(text);
  EXPECT_EQ(sink.take(), (Events{"modifier shift up", "key 48 down", "key 48 up", "modifier shift down"}));
  injector.handle(key(InputEvent::Kind::flagsChanged, 56, 0));
  sink.take();

  // 500 characters over the limit, then a byte that is not valid UTF-8. The excess is cut off and
  // the first kMaxTextCodePoints are still typed.
  text.text = std::string(InputInjector::kMaxTextCodePoints + 500, 'x') + "\xFF";
  injector.handle(text);
  EXPECT_EQ(sink.take().size(), InputInjector::kMaxTextCodePoints);
}

// Ten pixels make one wheel click, posted as a button going down and up. What is left over is
// carried to the next event, with its sign.
TEST_F(InputInjectorTest, ScrollPixelsAccumulateIntoWheelClicks) {
  InputEvent scroll{.kind = InputEvent::Kind::scroll};
  scroll.scrollY = 10;  // one notch of the controller's wheel
  injector.handle(scroll);
  EXPECT_EQ(sink.take(), (Events{"button 4 down", "button 4 up"}));
  // 25 pixels are two clicks, with 5 carried over.
  scroll.scrollY = 25;
  injector.handle(scroll);
  EXPECT_EQ(sink.take(), (Events{"button 4 down", "button 4 up", "button 4 down", "button 4 up"}));
  scroll.scrollY = 5.9;  // truncated to 5: 5 carried + 5 = one click, nothing carried
  injector.handle(scroll);
  EXPECT_EQ(sink.take(), (Events{"button 4 down", "button 4 up"}));
  scroll.scrollY = 4;
  injector.handle(scroll);
  EXPECT_TRUE(sink.take().empty());
  scroll.scrollY = -19;  // 4 carried − 19 = −15: one click down, −5 carried
  // Horizontal scrolling is counted separately from vertical and has its own button.
  scroll.scrollX = -10;
  injector.handle(scroll);
  EXPECT_EQ(sink.take(), (Events{"button 5 down", "button 5 up", "button 7 down", "button 7 up"}));
  // The carried -5 and this -5 reach -10, one more click down.
  scroll.scrollY = -5;
  scroll.scrollX = 0;
  injector.handle(scroll);
  EXPECT_EQ(sink.take(), (Events{"button 5 down", "button 5 up"}));

  scroll.scrollY = std::numeric_limits<double>::infinity();
  scroll.scrollX = std::nan("");
  injector.handle(scroll);
  EXPECT_TRUE(sink.take().empty());
  // Would be 10^11 clicks; the limit per event keeps one event from flooding the desktop. Each
  // click is two log entries, hence the factor 2.
  scroll.scrollY = 1e12;
  scroll.scrollX = 0;
  injector.handle(scroll);
  EXPECT_EQ(sink.take().size(), 2u * InputInjector::kMaxWheelClicksPerEvent);
}

// A pen acts as the left button. Pressure, even beyond 1, and tilt do not show in what is posted,
// and a penUp without coordinates lifts at the last point, after a move to it.
TEST_F(InputInjectorTest, PenStrokesBecomeButtonEvents) {
  auto down = at(InputEvent::Kind::penDown, 0.5, 0.5);
  down.pressure = 1.7;
  down.tiltX = 0.3;
  injector.handle(down);
  injector.handle(at(InputEvent::Kind::penMove, 0.6, 0.5));
  injector.handle(InputEvent{.kind = InputEvent::Kind::penUp});
  auto eraser = at(InputEvent::Kind::penDown, 0.1, 0.1);
  // The eraser end presses button 3, the same one as the right mouse button.
  eraser.isEraser = true;
  injector.handle(eraser);
  EXPECT_EQ(sink.take(), (Events{"move 500,250", "button 1 down", "move 600,250", "move 600,250", "button 1 up",
                                 "move 100,50", "button 3 down"}));
}

// With no point posted yet the first move starts at the cursor: 10 + 5 = 15. The second starts
// from that point and reaches 20.
TEST_F(InputInjectorTest, RelativeMovesStartFromTheLastPointOrTheCursor) {
  sink.cursor = platform::InputPoint{10, 10};
  InputEvent relative{.kind = InputEvent::Kind::mouseMoveRelative};
  relative.deltaX = 5;
  // A delta that is not a number counts as no movement on that axis; the other axis still moves.
  relative.deltaY = std::numeric_limits<double>::quiet_NaN();
  injector.handle(relative);
  injector.handle(relative);
  // 20 + 5 = 25 lies outside the new target, so the move ends half a point inside its edge, at 18
  // - 0.5 = 17.5.
  injector.setCustomTarget(InputRect{0, 0, 18, 18}, std::nullopt);
  injector.handle(relative);
  EXPECT_EQ(sink.take(), (Events{"move 15,10", "move 20,10", "move 17.5,10"}));
}

TEST_F(InputInjectorTest, ViewOnlyAndSuspendedInputPostNothing) {
  injector.setViewOnly(true);
  injector.handle(at(InputEvent::Kind::mouseMove, 0.5, 0.5));
  injector.handleGamepad(GamepadState{.buttons = 1});
  // View-only is lifted before suspension is set, so that each of the two is shown to block input
  // by itself.
  injector.setViewOnly(false);
  injector.setWindowInputSuspended(true);
  injector.handle(at(InputEvent::Kind::mouseMove, 0.5, 0.5));
  EXPECT_TRUE(sink.take().empty());
}

TEST_F(InputInjectorTest, SharedWindowsAppIsBroughtForwardBeforeAPress) {
  injector.setCustomTarget(InputRect{100, 100, 200, 200}, 4242);
  // Another process than the shared window's 4242 is in front, which is what makes an activation
  // necessary.
  sink.frontmost = 7;
  injector.handle(at(InputEvent::Kind::mouseMove, 0.5, 0.5));
  injector.handle(at(InputEvent::Kind::mouseDown, 0.5, 0.5));
  injector.handle(at(InputEvent::Kind::mouseDown, 0.5, 0.5));
  const Events events = sink.take();
  // Once for a move and two presses together. The pauses add up in `slept`, so one wait there
  // means the second press did not pause again.
  EXPECT_EQ(std::count(events.begin(), events.end(), "activate 4242"), 1);
  EXPECT_EQ(slept, InputInjector::kActivationWait);
}

// The pause for the app to come forward holds back only the press it precedes: another event (another
// controller's key, a release of everything) goes through meanwhile.
TEST_F(InputInjectorTest, ActivationPauseDoesNotHoldBackOtherEvents) {
  constexpr auto kWait = std::chrono::seconds(20);
  injector.setCustomTarget(InputRect{100, 100, 200, 200}, 4242);
  sink.frontmost = 7;
  std::promise<void> pausing;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  // Reports that the press has reached its pause and then keeps it there. A second pause would
  // throw, since a promise can be set just once.
  injector.sleep = [&](std::chrono::milliseconds) {
    pausing.set_value();
    released.wait();
  };
  auto press = std::async(std::launch::async, [&] { injector.handle(at(InputEvent::Kind::mouseDown, 0.5, 0.5)); });
  ASSERT_EQ(pausing.get_future().wait_for(kWait), std::future_status::ready);
  auto other = std::async(std::launch::async, [&] {
    injector.handle(key(InputEvent::Kind::keyDown, 8, 0));
    injector.releaseAll();
  });
  const bool wentThrough = other.wait_for(kWait) == std::future_status::ready;
  // Both threads are let finish before the result is asserted: a future from std::async waits in
  // its destructor, so returning with the press still paused would hang the test.
  release.set_value();
  press.wait();
  other.wait();
  ASSERT_TRUE(wentThrough) << "events waited behind the activation pause";
  const Events events = sink.take();
  ASSERT_GE(events.size(), 4u);
  EXPECT_EQ(events.front(), "activate 4242");
  EXPECT_EQ(events[1], "key 8 down");
  EXPECT_EQ(events.back(), "button 1 down");  // the press itself lands after the pause
}

// Letting input in never waits on a text being typed (the owner doing it may be the connections' own thread,
// letting another viewer in); shutting it out ends the text at its next turn.
TEST(InputInjectorViewOnlyTest, ItsSwitchWaitsOnNoTextBeingTypedAndStopsTheText) {
  constexpr auto kWait = std::chrono::seconds(20);
  // A desktop that holds on to the first character until the test lets it go, as one answering slowly does.
  FakeInputSink sink;
  std::promise<void> typingBegan, release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> stalled{false};
  // Stalls on the first character alone. The exchange lets later ones pass, which also keeps the
  // promise from being set twice.
  sink.beforeTyping = [&] {
    if (stalled.exchange(true)) return;
    typingBegan.set_value();
    released.wait();
  };
  ManualClock clock;
  InputInjector injector{sink, clock};
  InputEvent text{.kind = InputEvent::Kind::text};
  // Enough for four turns, so there is text left over when input is shut out.
  text.text = std::string(InputInjector::kKeystrokesPerTurn * 4, 'a');
  InputInjector::Progress progress;
  // Handling with a Progress carries out one turn and returns; the progress remembers how far the
  // text got, and has to outlive this thread's use of it.
  auto typing = std::async(std::launch::async, [&] { return injector.handle(text, progress); });
  ASSERT_EQ(typingBegan.get_future().wait_for(kWait), std::future_status::ready);

  auto letIn = std::async(std::launch::async, [&] { injector.setViewOnly(false); });
  const bool letInAtOnce = letIn.wait_for(kWait) == std::future_status::ready;
  // Shutting out may have to wait for the turn under way, so its result is checked after the
  // character is released, while letting in had to succeed before.
  auto shutOut = std::async(std::launch::async, [&] { injector.setViewOnly(true); });
  release.set_value();
  letIn.wait();
  ASSERT_TRUE(letInAtOnce) << "letting input in waited on the character being typed";
  ASSERT_EQ(typing.wait_for(kWait), std::future_status::ready);
  ASSERT_EQ(shutOut.wait_for(kWait), std::future_status::ready);
  // The turn under way ends; the next one types nothing.
  EXPECT_EQ(injector.handle(text, progress).left, InputInjector::Turn::Left::nothing);
  // One turn's worth out of four: the first call typed it, and the second found input shut out.
  EXPECT_EQ(sink.take().size(), InputInjector::kKeystrokesPerTurn);
}

TEST_F(InputInjectorTest, EdgeDwellSwitchesToTheNeighbourOnce) {
  std::vector<DisplayDescriptor> displays = {
      {.displayID = kMain, .width = 1000, .height = 500, .isMain = true},
      {.displayID = kLeft, .width = 800, .height = 600, .originX = -800},
  };
  injector.setDisplays(displays);
  std::vector<std::uint32_t> switches;
  // Records the request without calling setDisplay, so main stays the target and the same edge can
  // ask for the left display again.
  injector.onAutoSwitchDisplay = [&](std::uint32_t id) { switches.push_back(id); };
  const auto moveTo = [&](double x) { injector.handle(at(InputEvent::Kind::mouseMove, x, 0.5)); };
  // 0.003 × 1000 is 3 points from the left edge, which counts as being at it. This first move
  // starts the dwell.
  moveTo(0.003);
  // One unit short of the 180'000 that the pointer must stay at the edge.
  clock.advance(179'999);
  moveTo(0.003);
  EXPECT_TRUE(switches.empty());
  clock.advance(1);
  moveTo(0.003);
  EXPECT_EQ(switches, (std::vector<std::uint32_t>{kLeft}));
  // Counted from the switch, the pointer is at the edge at 500'000, leaves it, and is back at
  // 700'000, 1'100'000 and 1'280'000. The last of these is the first to switch again.
  clock.advance(500'000);
  moveTo(0.003);
  moveTo(0.5);
  clock.advance(200'000);
  moveTo(0.003);
  EXPECT_EQ(switches.size(), 1u) << "cool-down";
  clock.advance(400'000);
  moveTo(0.003);
  EXPECT_EQ(switches.size(), 1u) << "the dwell restarted after leaving the edge";
  clock.advance(180'000);
  moveTo(0.003);
  EXPECT_EQ(switches.size(), 2u);

  injector.setCustomTarget(InputRect{0, 0, 100, 100}, std::nullopt);
  // Far longer than the waits above, so neither cool-down nor dwell can be the reason that nothing
  // switches.
  clock.advance(2'000'000);
  moveTo(0.003);
  clock.advance(200'000);
  moveTo(0.003);
  EXPECT_EQ(switches.size(), 2u) << "never while a shared window is the target";
}

TEST(MouseEdgePointCompensatorTest, OverlapAndScoreDecideTheNeighbour) {
  const DisplayDescriptor active{.displayID = 1, .width = 1000, .height = 1000};
  // Places a display whose right edge reaches `overlap` points into the active one, which starts
  // at x = 0. An overlap of 30 still counts as a neighbour, 50 does not.
  const auto leftOf = [](std::uint32_t id, double overlap, double originY) {
    return DisplayDescriptor{.displayID = id, .width = 500, .height = 500, .originX = -500 + overlap, .originY = originY};
  };
  struct Case {
    std::vector<DisplayDescriptor> others;
    std::optional<std::uint32_t> expected;
  };
  // The pointer is at height 0.5 × 1000 = 500. A display starting at y = 0 has its middle at 250,
  // one starting at 250 has it at 500, level with the pointer.
  const std::vector<Case> cases = {
      {{leftOf(2, 30, 0)}, 2u},
      {{leftOf(2, 50, 0)}, std::nullopt},
      {{leftOf(2, 0, 0), leftOf(3, 0, 250)}, 3u},   // closer to the pointer's height
      {{leftOf(2, 0, 250), leftOf(3, 0, 250)}, 2u}, // tie: earlier in the list
  };
  for (const auto& c : cases) {
    // New for each case, so that no dwell or cool-down carries over from the one before.
    MouseEdgePointCompensator compensator;
    std::vector<DisplayDescriptor> displays{active};
    displays.insert(displays.end(), c.others.begin(), c.others.end());
    // The first call just starts the dwell; the answer comes with the second, 180'000 later.
    EXPECT_FALSE(compensator.evaluate(0.003, 0.5, 1, displays, 10'000'000));
    EXPECT_EQ(compensator.evaluate(0.003, 0.5, 1, displays, 10'180'000), c.expected);
  }
}

TEST_F(InputInjectorTest, GamepadHoldsKeysMovesAndClicks) {
  GamepadState state;
  state.leftThumbY = 0.35f;  // exactly the threshold: nothing
  state.rightThumbX = 0.08f;
  state.rightThumbY = 0.08f;
  state.rightTrigger = 0.35f;
  injector.handleGamepad(state);
  EXPECT_TRUE(sink.take().empty());

  sink.cursor = platform::InputPoint{100, 100};
  state.buttons = GamepadButtons::a.rawValue();
  state.leftThumbY = 0.9f;
  state.rightThumbX = 0.5f;
  state.rightThumbY = 0;
  state.rightTrigger = 0.9f;
  injector.handleGamepad(state);
  // The stick pushed up holds key 13, button A holds key 49, the right stick moves the pointer
  // from the cursor, and the trigger presses the left button after a move to the same point.
  EXPECT_EQ(sink.take(), (Events{"key 13 down", "key 49 down", "move 109,100", "move 109,100", "button 1 down"}));

  // A state is compared with the one before it: A goes up and B goes down, while the left stick
  // and the trigger are unchanged and post nothing.
  state.buttons = GamepadButtons::b.rawValue();
  state.rightThumbX = 0;
  injector.handleGamepad(state);
  EXPECT_EQ(sink.take(), (Events{"key 49 up", "key 53 down"}));
}

TEST_F(InputInjectorTest, ReleaseAllLetsGoOfEverythingStillHeld) {
  using K = InputEvent::Kind;
  // A controller leaves in the middle of a shift-drag while holding a key and a gamepad button.
  auto down = at(K::mouseDown, 0.2, 0.2);
  down.flags = InputInjector::kFlagShift;
  injector.handle(down);
  injector.handle(at(K::mouseDrag, 0.4, 0.4));
  injector.handle(key(K::keyDown, 0, InputInjector::kFlagShift));
  // The left trigger holds the right mouse button, which is why button 3 is among the releases.
  injector.handleGamepad(GamepadState{.buttons = GamepadButtons::a.rawValue(), .leftTrigger = 1});
  sink.take();

  injector.releaseAll();
  Events released = sink.take();
  // Sorted because the test does not depend on the order in which things are let go.
  std::sort(released.begin(), released.end());
  EXPECT_EQ(released, (Events{"button 1 up", "button 3 up", "key 0 up", "key 49 up", "modifier shift up"}));
  EXPECT_FALSE(injector.lastPostedPoint());

  injector.releaseAll();
  EXPECT_TRUE(sink.take().empty()) << "nothing is released twice";
  // Without coordinates this relies on the last point, which releaseAll cleared along with the
  // holds.
  injector.handle(InputEvent{.kind = K::mouseUp});
  EXPECT_TRUE(sink.take().empty()) << "the point was forgotten";
}

// Two controllers holding the same key, button and modifier: the desktop holds them while either does, and lets
// go of each as the last of them leaves; what only one held goes with it, game pad included.
TEST_F(InputInjectorTest, EachControllerTakesOnlyItsOwnShareOfWhatIsHeldWithIt) {
  using K = InputEvent::Kind;
  const std::uint64_t shift = InputInjector::kFlagShift, control = InputInjector::kFlagControl;
  auto drag = at(K::mouseDown, 0.2, 0.2);
  drag.flags = shift | control;
  // From here a holds Shift, Control, button 1, key 6 and, through its pad, key 49. Then b holds
  // Shift, button 1 and key 6 as well, so key 49 and Control are what a holds alone.
  injector.handle(drag, "a");
  injector.handle(key(K::keyDown, 6, shift | control), "a");
  injector.handleGamepad(GamepadState{.buttons = GamepadButtons::a.rawValue()}, "a");
  drag.flags = shift;
  injector.handle(drag, "b");
  injector.handle(key(K::keyDown, 6, shift), "b");
  sink.take();

  const auto released = [&](const InputInjector::Controller& controller) {
    injector.release(controller);
    Events events = sink.take();
    std::sort(events.begin(), events.end());
    return events;
  };
  EXPECT_EQ(released("a"), (Events{"key 49 up", "modifier control up"})) << "b still holds the key, button and Shift";
  EXPECT_EQ(released("b"), (Events{"button 1 up", "key 6 up", "modifier shift up"}));
  EXPECT_TRUE(released("b").empty()) << "nothing is released twice";
  EXPECT_TRUE(released("c").empty()) << "a controller that held nothing";
}

// A pad's left stick pressed in and a keyboard's Shift hold the same Shift, whoever presses it by whichever
// device: it goes down once, stays down while any of them holds it (one controller's keyboard letting go
// leaves its pad's hold, and the other way), and goes up with the last.
TEST(InputInjectorHoldsTest, APadsShiftAndAKeyboardsShiftAreOneShift) {
  using K = InputEvent::Kind;
  const auto padShift = [](const std::string& who) {
    // `who` is copied into the action: the string passed in is a temporary, gone by the time the
    // step runs.
    return [who](InputInjector& injector) {
      injector.handleGamepad({.buttons = GamepadButtons::leftThumb.rawValue()}, who);
    };
  };
  const auto padNothing = [](const std::string& who) {
    // A state without buttons lets go of what this controller's pad held, and leaves its keyboard
    // alone.
    return [who](InputInjector& injector) { injector.handleGamepad({}, who); };
  };
  const auto keyboardShift = [](const std::string& who, bool down) {
    return [who, down](InputInjector& injector) {
      injector.handle({.kind = K::flagsChanged, .keyCode = 56, .flags = down ? InputInjector::kFlagShift : 0}, who);
    };
  };
  const auto leaves = [](const std::string& who) {
    return [who](InputInjector& injector) { injector.release(who); };
  };
  // An empty `posted` is a check too: the step must change nothing on the desktop.
  struct Step {
    std::function<void(InputInjector&)> act;
    Events posted;
  };
  const struct {
    const char* name;
    std::vector<Step> steps;
  } cases[] = {
      {"a's pad, b's keyboard: b leaves",
       {{padShift("a"), {"modifier shift down"}}, {keyboardShift("b", true), {}}, {leaves("b"), {}},
        {leaves("a"), {"modifier shift up"}}}},
      {"a's keyboard, b's pad: b leaves",
       {{keyboardShift("a", true), {"modifier shift down"}}, {padShift("b"), {}}, {leaves("b"), {}},
        {keyboardShift("a", false), {"modifier shift up"}}}},
      {"one controller's keyboard lets go, its pad holds on",
       {{padShift("a"), {"modifier shift down"}}, {keyboardShift("a", true), {}}, {keyboardShift("a", false), {}},
        {padNothing("a"), {"modifier shift up"}}}},
      {"one controller's pad lets go, its keyboard holds on",
       {{keyboardShift("a", true), {"modifier shift down"}}, {padShift("a"), {}}, {padNothing("a"), {}},
        {leaves("a"), {"modifier shift up"}}}},
  };
  for (const auto& c : cases) {
    // New for each case, so that holds left by one cannot hide a missing press in the next.
    FakeInputSink sink;
    ManualClock clock;
    InputInjector injector(sink, clock);
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      c.steps[i].act(injector);
      EXPECT_EQ(sink.take(), c.steps[i].posted) << c.name << ", step " << i + 1;
    }
  }
}

// A pad's Shift is a modifier like a keyboard's: another controller's keystroke of a text is typed without it.
TEST_F(InputInjectorTest, AnotherControllersTextIsTypedWithoutAPadsShift) {
  injector.handleGamepad({.buttons = GamepadButtons::leftThumb.rawValue()}, "a");
  // Tab is posted as a key, and with a's Shift down it would act as Shift+Tab. Shift is therefore
  // lifted around it, then pressed again because a still holds it.
  injector.handle({.kind = InputEvent::Kind::text, .text = Text("\t")}, "b");
  EXPECT_EQ(sink.take(), (Events{"modifier shift down", "modifier shift up", "key 48 down", "key 48 up",
                                 "modifier shift down"}));
}

// An event's flags say which modifiers its own controller holds: another controller's events without them
// leave them down.
TEST_F(InputInjectorTest, AControllersModifiersStayDownBesideAnothersEvents) {
  using K = InputEvent::Kind;
  injector.handle(key(K::flagsChanged, 56, InputInjector::kFlagShift), "a");
  auto move = at(K::mouseMove, 0.5, 0.5);
  // Zero rather than unset: b states that it holds no modifiers, and a's Shift must still survive.
  move.flags = 0;
  injector.handle(move, "b");
  // Control is held for b alone, so b's key up without it lifts Control and leaves a's Shift down.
  injector.handle(key(K::keyDown, 6, InputInjector::kFlagControl), "b");
  injector.handle(key(K::keyUp, 6, 0), "b");
  EXPECT_EQ(sink.take(), (Events{"modifier shift down", "move 500,250", "modifier control down", "key 6 down",
                                 "modifier control up", "key 6 up"}));
  injector.handle(key(K::flagsChanged, 56, 0), "a");
  EXPECT_EQ(sink.take(), (Events{"modifier shift up"}));
}

}  // namespace
}  // namespace kelvarin

namespace kelvarin {
namespace {

// A desktop that cannot take a key or character yet (its spare keys all recently used) has it waited for
// and the rest typed in order, without holding up anything else; once input is no longer allowed the wait
// ends and the rest of the text is dropped.
TEST_F(InputInjectorTest, TypingWaitsForTheDesktopAndEndsWithTheInput) {
  using namespace std::chrono_literals;
  using K = InputEvent::Kind;
  InputEvent text{.kind = K::text};
  // The carriage return and line feed together are one line break, posted as a single press of key
  // 36.
  text.text = "a\r\nb";
  // Real time, not the manual clock: typing actually waits until the sink takes keys again.
  sink.keysBusyUntil(std::chrono::steady_clock::now() + 50ms);
  // Without a Progress the call returns when the whole text is typed, so key 6 has to come after
  // it.
  injector.handle(text);
  injector.handle(key(K::keyDown, 6, 0));
  EXPECT_GT(sink.handedBack(), 0);
  EXPECT_EQ(sink.take(), (Events{"type U+0061", "key 36 down", "key 36 up", "type U+0062", "key 6 down"}));

  // Longer than the test waits below: a wait that input stopping does not end still ends by itself.
  sink.keysBusyUntil(std::chrono::steady_clock::now() + 40s);
  // Typing is known to be waiting once the sink has handed back more than this.
  const int handedBack = sink.handedBack();
  auto typing = std::async(std::launch::async, [&] { injector.handle(text); });
  ASSERT_TRUE(test::eventually([&] { return sink.handedBack() > handedBack; }));
  auto others = std::async(std::launch::async, [&] {
    // Key 6 is still down from the first half, so there is something to release while the text
    // waits.
    injector.releaseAll();
    injector.setViewOnly(true);
  });
  const bool othersWentThrough = others.wait_for(20s) == std::future_status::ready;
  const bool typingEnded = typing.wait_for(20s) == std::future_status::ready;
  ASSERT_TRUE(othersWentThrough) << "a release waited behind the typing";
  ASSERT_TRUE(typingEnded) << "the typing went on waiting after input stopped";
  // The waiting text left nothing behind, not even its first character.
  EXPECT_EQ(sink.take(), (Events{"key 6 up"}));
}

}  // namespace
}  // namespace kelvarin
