/*
 * Feeds hand-made local input events and cursor shapes to a RemoteInputView on a fake session
 * window, then checks the input events meant for the host, the system commands, the local
 * callbacks and the state the window is left in. Keys go in as USB HID usages and come out as Mac
 * virtual key codes; pointer positions come out as fractions of the view. ViewFixture collects
 * what the view reports, so a test usually runs a sequence and compares the collected lists
 * afterwards. The order of calls matters, because modes and the cursor cache carry over from one
 * call to the next. The static helpers are checked by tables, without a window.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <limits>

#include "Client/CursorPictures.h"
#include "KelvarinClient/MacVirtualKeyCodes.h"
#include "KelvarinClient/RemoteInputView.h"
#include "KelvarinPlatform/Fake/FakeSessionWindow.h"

namespace kelvarin {
namespace {

using platform::KeyModifiers;
using platform::LocalInputEvent;
using Kind = LocalInputEvent::Kind;

// USB HID usages of a few keys.
constexpr std::uint32_t kA = 4, kB = 5, kC = 6, kH = 11, kQ = 20, kW = 26, k1 = 30, k0 = 39, kReturn = 40,
                        kTab = 43, kSpace = 44, kMinus = 45, kSlash = 56, kCapsLock = 57, kF1 = 58, kF11 = 68,
                        kF12 = 69, kRight = 79, kLeft = 80, kDown = 81, kUp = 82, kLeftControl = 224,
                        kLeftShift = 225, kLeftAlt = 226, kLeftSuper = 227, kRightControl = 228, kRightShift = 229,
                        kRightAlt = 230, kRightSuper = 231;

// The window is declared before the view because the view is built on it and goes on using it, so
// it must be constructed first and destroyed last.
struct ViewFixture {
  platform::FakeSessionWindow window;
  RemoteInputView view{window};
  std::vector<InputEvent> sent;
  std::vector<SystemCommandAction> commands;
  int closeShortcuts = 0;

  // The callbacks capture `this`, so a fixture has to stay where it was built; a copy or a move
  // would leave them writing into the old object.
  ViewFixture() {
    view.onEvent = [this](const InputEvent& e) { sent.push_back(e); };
    view.onSystemCommand = [this](SystemCommandAction a) { commands.push_back(a); };
    view.onCloseShortcut = [this] { ++closeShortcuts; };
  }

  // With the default view of 1280 by 720, the point (640, 360) is the middle and reaches the host
  // as (0.5, 0.5).
  static LocalInputEvent pointer(Kind kind, double x, double y, double width = 1280, double height = 720) {
    return LocalInputEvent{.kind = kind, .x = x, .y = y, .viewWidth = width, .viewHeight = height};
  }
  // `modifiers` is the state once the key event has taken effect: a Shift press passes shift =
  // true, its release passes none. `character` is the key's plain character and `text` what the
  // press types, so Shift-B is U'b' with "B".
  void key(std::uint32_t usage, bool down, KeyModifiers modifiers = {}, char32_t character = 0,
           std::string text = {}) {
    view.handle(LocalInputEvent{.kind = down ? Kind::keyDown : Kind::keyUp, .usage = usage, .character = character,
                                .text = std::move(text), .modifiers = modifiers});
  }
};

TEST(MacVirtualKeyCodesTest, KeysTravelAtTheirANSIPositions) {
  const std::vector<std::pair<std::uint32_t, std::uint16_t>> table = {
      {kA, 0},       {kB, 11},       {kC, 8},        {kH, 4},        {kQ, 12},         {kW, 13},
      {29, 6},       {k1, 18},       {34, 23},       {35, 22},       {k0, 29},         {kReturn, 36},
      {41, 53},      {42, 51},       {kTab, 48},     {kSpace, 49},   {kMinus, 27},     {46, 24},
      {47, 33},      {48, 30},       {49, 42},       {51, 41},       {52, 39},         {53, 50},
      {54, 43},      {55, 47},       {kSlash, 44},   {kCapsLock, 57}, {kF1, 122},      {59, 120},
      {61, 118},     {62, 96},       {kF11, 103},    {kF12, 111},    {kRight, 124},    {kLeft, 123},
      {kDown, 125},  {kUp, 126},     {74, 115},      {76, 117},      {88, 76},         {98, 82},
      {kLeftControl, 59}, {kLeftShift, 56}, {kLeftAlt, 58}, {kLeftSuper, 55}, {kRightControl, 62},
      {kRightShift, 60}, {kRightAlt, 61}, {kRightSuper, 54},
  };
  // The A key has code 0, so a missing key cannot be marked by zero; forUsage returns an empty
  // optional for it, as the next two checks require.
  for (const auto& [usage, code] : table) EXPECT_EQ(MacVirtualKeyCodes::forUsage(usage), code) << usage;
  EXPECT_FALSE(MacVirtualKeyCodes::forUsage(0));
  EXPECT_FALSE(MacVirtualKeyCodes::forUsage(70));  // Print Screen: no Mac key
  // Caps Lock counts as a modifier here, which is why KeysModifiersAndText expects a flags change
  // for it and no key press.
  for (std::uint32_t usage : {kCapsLock, kLeftControl, kRightSuper}) EXPECT_TRUE(MacVirtualKeyCodes::isModifierUsage(usage));
  for (std::uint32_t usage : {kA, kReturn, kF1}) EXPECT_FALSE(MacVirtualKeyCodes::isModifierUsage(usage));
}

TEST(MacVirtualKeyCodesTest, ModifierFlags) {
  EXPECT_EQ(MacVirtualKeyCodes::flags({}), 0u);
  EXPECT_EQ(MacVirtualKeyCodes::flags({.shift = true}), 0x20000u);
  EXPECT_EQ(MacVirtualKeyCodes::flags({.control = true}), 0x40000u);
  EXPECT_EQ(MacVirtualKeyCodes::flags({.alt = true}), 0x80000u);
  EXPECT_EQ(MacVirtualKeyCodes::flags({.super = true}), 0x100000u);
  EXPECT_EQ(MacVirtualKeyCodes::flags({.capsLock = true}), 0x10000u);
  // The five bits are distinct and simply combined: 0x10000 + 0x20000 + 0x40000 + 0x80000 +
  // 0x100000 = 0x1F0000.
  EXPECT_EQ(MacVirtualKeyCodes::flags({true, true, true, true, true}), 0x1F0000u);
}

TEST(RemoteInputViewTest, PositionsAreNormalisedAndClamped) {
  struct Case {
    LocalInputEvent event;
    double x, y;
  };
  // Each axis is divided by its side of the view and clamped on its own: (-40, 900) gives -0.03
  // and 1.25, hence (0, 1). If either side is zero, both results are 0, even on the axis that
  // could still be divided.
  const std::vector<Case> cases = {
      {ViewFixture::pointer(Kind::buttonDown, 640, 360), 0.5, 0.5},
      {ViewFixture::pointer(Kind::buttonDown, 0, 0), 0, 0},
      {ViewFixture::pointer(Kind::buttonDown, 1280, 720), 1, 1},
      {ViewFixture::pointer(Kind::buttonDown, -40, 900), 0, 1},
      {ViewFixture::pointer(Kind::buttonDown, 2000, -5), 1, 0},
      {ViewFixture::pointer(Kind::buttonDown, 50, 50, 0, 720), 0, 0},
      {ViewFixture::pointer(Kind::buttonDown, 50, 50, 1280, 0), 0, 0},
  };
  for (const Case& c : cases) {
    const auto [x, y] = RemoteInputView::normalized(c.event);
    EXPECT_DOUBLE_EQ(x, c.x);
    EXPECT_DOUBLE_EQ(y, c.y);
  }
}

TEST(RemoteInputViewTest, ClicksDragsAndTheWheel) {
  ViewFixture f;
  f.view.activeScreenID = 3;
  auto down = ViewFixture::pointer(Kind::buttonDown, 640, 360);
  // Local buttons are numbered differently from the host's: right is 3 here and 1 there, left is 1
  // here and 0 there.
  down.button = 3;  // right
  down.modifiers.shift = true;
  f.view.handle(down);
  auto drag = ViewFixture::pointer(Kind::pointerMoved, 320, 180);
  // A move event names no button of its own. The held flag is what turns it into a mouseDrag and
  // supplies button 1.
  drag.rightHeld = true;
  f.view.handle(drag);
  auto wheel = ViewFixture::pointer(Kind::wheel, 10, 10);
  wheel.wheelY = 2;
  wheel.wheelX = 1;
  f.view.handle(wheel);
  // Copied from the notched wheel event, so only the precise flag and the two distances differ.
  auto trackpad = wheel;
  trackpad.preciseWheel = true;
  trackpad.wheelY = 3.5;
  trackpad.wheelX = 0;
  f.view.handle(trackpad);

  ASSERT_EQ(f.sent.size(), 4u);
  EXPECT_EQ(f.sent[0], (InputEvent{.kind = InputEventKind::mouseDown, .x = 0.5, .y = 0.5, .button = 1,
                                   .flags = 0x20000, .screenID = 3}));
  // The flags are 0 although Shift was down at the button press: they are taken from each event's
  // own modifiers and not remembered from the one before.
  EXPECT_EQ(f.sent[1], (InputEvent{.kind = InputEventKind::mouseDrag, .x = 0.25, .y = 0.25, .button = 1,
                                   .flags = 0, .screenID = 3}));
  EXPECT_EQ(f.sent[2].kind, InputEventKind::scroll);
  EXPECT_EQ(f.sent[2].scrollY, 20.0);  // one notch is 10 points
  // The horizontal direction is reversed on the way to the host, the vertical one is not: wheelX 1
  // becomes -10, while wheelY 2 becomes 20.
  EXPECT_EQ(f.sent[2].scrollX, -10.0);
  // A precise wheel already reports points, so 3.5 goes through without the factor of ten.
  EXPECT_EQ(f.sent[3].scrollY, 3.5);
}

TEST(RemoteInputViewTest, RelativeModeSendsDeltasWithTheHeldButton) {
  ViewFixture f;
  std::vector<bool> modeChanges;
  f.view.onRelativeModeChanged = [&](bool on) { modeChanges.push_back(on); };
  // One call changes three things that have to stay in step: the window's pointer mode, the
  // cursor's visibility and the listener told through onRelativeModeChanged.
  f.view.setRelativePointerMode(true);
  EXPECT_TRUE(f.window.relativePointer);
  EXPECT_FALSE(f.window.cursorVisible);

  auto down = ViewFixture::pointer(Kind::buttonDown, 100, 100);
  down.button = 3;
  f.view.handle(down);
  // The position stays at (100, 100) throughout, so the movement can only come from deltaX and
  // deltaY.
  auto drag = ViewFixture::pointer(Kind::pointerMoved, 100, 100);
  drag.rightHeld = true;
  drag.deltaX = 4;
  drag.deltaY = -2;
  f.view.handle(drag);
  auto up = down;
  up.kind = Kind::buttonUp;
  f.view.handle(up);
  auto leftDown = down;
  leftDown.button = 1;
  f.view.handle(leftDown);
  auto leftDrag = drag;
  leftDrag.rightHeld = false;
  leftDrag.leftHeld = true;
  f.view.handle(leftDrag);

  ASSERT_EQ(f.sent.size(), 5u);
  // The expected event has no x or y: in relative mode a click is sent without a position, since
  // the local pointer's place means nothing to the host.
  EXPECT_EQ(f.sent[0], (InputEvent{.kind = InputEventKind::mouseDown, .button = 1, .flags = 0}));
  // A held button does not make this a mouseDrag as it does in absolute mode. The kind stays
  // mouseMoveRelative and `button` says which button is down.
  EXPECT_EQ(f.sent[1], (InputEvent{.kind = InputEventKind::mouseMoveRelative, .deltaX = 4, .deltaY = -2, .button = 1,
                                   .flags = 0}));
  EXPECT_EQ(f.sent[2].kind, InputEventKind::mouseUp);
  EXPECT_EQ(f.sent[4].button, 0);
  EXPECT_EQ(f.sent[4].kind, InputEventKind::mouseMoveRelative);

  // Control and Option together leave relative mode and send nothing.
  f.sent.clear();
  // Control is pressed alone first, so it goes out as an ordinary modifier change. Only the Option
  // press that completes the pair is swallowed.
  f.key(kLeftControl, true, {.control = true});
  f.key(kLeftAlt, true, {.control = true, .alt = true});
  EXPECT_FALSE(f.view.relativePointerMode());
  EXPECT_FALSE(f.window.relativePointer);
  EXPECT_TRUE(f.window.cursorVisible);
  ASSERT_EQ(f.sent.size(), 1u);  // only the Control press, before both were held
  EXPECT_EQ(f.sent[0].kind, InputEventKind::flagsChanged);
  // The listener hears of the change made by the key pair just as of the one made by
  // setRelativePointerMode, once for each, so it can keep its own display of the mode right.
  EXPECT_EQ(modeChanges, (std::vector<bool>{true, false}));
}

TEST(RemoteInputViewTest, KeysModifiersAndText) {
  ViewFixture f;
  // Modifier keys travel as flagsChanged for both press and release. The two events have the same
  // key code, 56, and differ only in the flags: 0x20000 while Shift is down, 0 after.
  f.key(kLeftShift, true, {.shift = true});
  f.key(kB, true, {.shift = true}, U'b', "B");
  f.key(kB, false, {.shift = true}, U'b');
  f.key(kLeftShift, false, {});
  f.key(kReturn, true);
  f.key(kCapsLock, true, {.capsLock = true});
  f.key(kCapsLock, false, {.capsLock = true});  // a release changes no flags
  // Seven calls give six events, because the Caps Lock release leaves the flags as they were.
  ASSERT_EQ(f.sent.size(), 6u);
  EXPECT_EQ(f.sent[0], (InputEvent{.kind = InputEventKind::flagsChanged, .keyCode = 56, .flags = 0x20000}));
  EXPECT_EQ(f.sent[1], (InputEvent{.kind = InputEventKind::keyDown, .keyCode = 11, .flags = 0x20000, .text = Text("B")}));
  // The text goes with the press alone; sending it again with the release could type the letter
  // twice.
  EXPECT_EQ(f.sent[2], (InputEvent{.kind = InputEventKind::keyUp, .keyCode = 11, .flags = 0x20000}));
  EXPECT_EQ(f.sent[3], (InputEvent{.kind = InputEventKind::flagsChanged, .keyCode = 56, .flags = 0}));
  EXPECT_EQ(f.sent[4], (InputEvent{.kind = InputEventKind::keyDown, .keyCode = 36, .flags = 0}));
  EXPECT_EQ(f.sent[5], (InputEvent{.kind = InputEventKind::flagsChanged, .keyCode = 57, .flags = 0x10000}));
}

TEST(RemoteInputViewTest, TextWithoutAKeyTheHostKnowsIsTypedAsText) {
  constexpr std::uint32_t kPrintScreen = 70;  // no Mac key
  ViewFixture f;
  f.view.activeScreenID = 2;
  f.view.handle(LocalInputEvent{.kind = Kind::text, .text = "你好"});
  f.key(kPrintScreen, true, {}, 0, "ö");
  // The press went out as text, not as a key, so there is no key for the host to release and
  // nothing is sent here.
  f.key(kPrintScreen, false);
  f.key(kPrintScreen, true);  // types nothing: nothing to send
  f.key(kA, true, {}, U'a', "a");
  const InputEvent::Kind text = InputEventKind::text;
  ASSERT_EQ(f.sent.size(), 3u);
  EXPECT_EQ(f.sent[0], (InputEvent{.kind = text, .text = Text("你好"), .screenID = 2}));
  EXPECT_EQ(f.sent[1], (InputEvent{.kind = text, .text = Text("ö"), .screenID = 2}));
  // A key the host knows goes as the key with its text, once.
  EXPECT_EQ(f.sent[2], (InputEvent{.kind = InputEventKind::keyDown, .keyCode = 0, .flags = 0, .text = Text("a"),
                                   .screenID = 2}));

  // View-only has to stop both ways of sending text: the text event itself and the fallback for a
  // key without a Mac code.
  ViewFixture viewOnly;
  viewOnly.view.isViewOnly = true;
  viewOnly.view.handle(LocalInputEvent{.kind = Kind::text, .text = "你好"});
  viewOnly.key(kPrintScreen, true, {}, 0, "ö");
  EXPECT_TRUE(viewOnly.sent.empty());
}

TEST(RemoteInputViewTest, CommandQAndWStayLocal) {
  // Run with the shortcut capture off and on, since neither setting may let these two shortcuts
  // through to the host.
  for (const bool monitor : {false, true}) {
    ViewFixture f;
    f.view.setCaptureSystemHotkeys(monitor);
    f.key(kQ, true, {.super = true}, U'q');
    // The release is swallowed as well, or the host would get a key-up for a press it never saw.
    // It does not count as another shortcut, so the total below is 2: one for Q and one for W.
    f.key(kQ, false, {.super = true}, U'q');
    // Shift held in addition does not turn this into another shortcut; Command with W is enough.
    f.key(kW, true, {.shift = true, .super = true}, U'w');
    EXPECT_TRUE(f.sent.empty()) << "monitor " << monitor;
    EXPECT_EQ(f.closeShortcuts, 2);
    // Q without Command is a plain key.
    f.key(kQ, true, {}, U'q', "q");
    ASSERT_EQ(f.sent.size(), 1u);
    EXPECT_EQ(f.sent[0].keyCode, 12u);
  }
}

TEST(RemoteInputViewTest, ShortcutMonitorTurnsSystemShortcutsIntoCommands) {
  ViewFixture f;
  f.key(kTab, true, {.super = true});
  EXPECT_TRUE(f.commands.empty());  // without the monitor: a plain key
  EXPECT_EQ(f.sent.size(), 1u);
  f.sent.clear();

  // Capturing also grabs the window's keyboard, so that combinations the local desktop would
  // otherwise take for itself can reach the view.
  f.view.setCaptureSystemHotkeys(true);
  EXPECT_TRUE(f.window.keyboardGrab);
  f.key(kTab, true, {.control = true, .super = true});
  // The release of a key that became a command is dropped too: it adds neither a command nor a
  // sent event to the counts below.
  f.key(kTab, false, {.super = true});
  f.key(kSpace, true, {.super = true});
  f.key(kF11, true);
  f.key(kUp, true, {.control = true, .super = true});
  f.key(kH, true, {.super = true}, U'h');
  // In the order pressed: Tab gives appSwitcher, Space spotlight, F11 showDesktop and
  // Control-Command-Up missionControl. Each press gives one command and no key event.
  EXPECT_EQ(f.commands, (std::vector<SystemCommandAction>{SystemCommandAction::appSwitcher, SystemCommandAction::spotlight,
                                                          SystemCommandAction::showDesktop,
                                                          SystemCommandAction::missionControl}));
  ASSERT_EQ(f.sent.size(), 1u);  // Command-H goes to the host as keys
  EXPECT_EQ(f.sent[0].keyCode, 4u);
  EXPECT_EQ(f.sent[0].flags, 0x100000u);

  // Without keyboard focus the monitor passes everything on.
  f.window.focused = false;
  // The same key that gave showDesktop above now goes out as a plain key: four commands as before,
  // but a second sent event.
  f.key(kF11, true);
  EXPECT_EQ(f.commands.size(), 4u);
  EXPECT_EQ(f.sent.size(), 2u);
  f.view.setCaptureSystemHotkeys(false);
  EXPECT_FALSE(f.window.keyboardGrab);
}

TEST(RemoteInputViewTest, ViewOnlySendsNothingButTheTopEdgeStillReports) {
  ViewFixture f;
  f.view.isViewOnly = true;
  std::vector<bool> hovers;
  std::vector<std::filesystem::path> dropped;
  f.view.onTopEdgeHover = [&](bool top) { hovers.push_back(top); };
  f.view.onFilesDropped = [&](const auto& paths) { dropped = paths; };
  // In a view 720 high, y = 30 counts as the top edge and y = 300 does not. Both moves are
  // reported to onTopEdgeHover, while neither is sent to the host.
  f.view.handle(ViewFixture::pointer(Kind::pointerMoved, 100, 30));
  f.view.handle(ViewFixture::pointer(Kind::pointerMoved, 100, 300));
  f.view.handle(ViewFixture::pointer(Kind::buttonDown, 100, 300));
  auto wheel = ViewFixture::pointer(Kind::wheel, 1, 1);
  wheel.wheelY = 1;
  f.view.handle(wheel);
  f.key(kA, true, {}, U'a', "a");
  f.key(kLeftShift, true, {.shift = true});
  // The root folder exists, so a missing path cannot be why nothing arrives in `dropped`;
  // view-only alone is the reason.
  f.view.handle(LocalInputEvent{.kind = Kind::filesDropped, .paths = {"/"}});
  EXPECT_TRUE(f.sent.empty());
  EXPECT_TRUE(dropped.empty());
  EXPECT_EQ(hovers, (std::vector<bool>{true, false}));
}

TEST(RemoteInputViewTest, OnlyAFreePointerHoversAtTheTopEdge) {
  ViewFixture f;
  std::vector<bool> hovers;
  f.view.onTopEdgeHover = [&](bool top) { hovers.push_back(top); };
  // At y = 10 this lies in the top zone, so only the held button can keep it from being reported.
  auto drag = ViewFixture::pointer(Kind::pointerMoved, 640, 10);
  drag.leftHeld = true;
  f.view.handle(ViewFixture::pointer(Kind::pointerMoved, 640, 360));
  f.view.handle(ViewFixture::pointer(Kind::buttonDown, 640, 360));
  f.view.handle(drag);  // a window dragged to the top edge
  f.view.handle(ViewFixture::pointer(Kind::buttonUp, 640, 10));
  f.view.handle(ViewFixture::pointer(Kind::pointerMoved, 640, 10));
  // The false comes from the first move in the middle and the true from the last one, after the
  // button is up. The drag between them adds nothing.
  EXPECT_EQ(hovers, (std::vector<bool>{false, true}));
  // The hover rule affects only the local callback: all five pointer events still go to the host,
  // the one at the top edge included.
  ASSERT_EQ(f.sent.size(), 5u);
  EXPECT_EQ(f.sent[2].kind, InputEventKind::mouseDrag);
}

TEST(RemoteInputViewTest, FileDragsAreTakenOnlyWithFilesThatExistAndNotViewOnly) {
  const auto file = std::filesystem::temp_directory_path() / "kelvarin-drag-view-test.txt";
  std::ofstream(file) << "x";
  struct Case {
    const char* what;
    bool viewOnly;
    std::vector<std::string> paths;
    bool taken;
  } cases[] = {
      {"an existing file", false, {"/no/such/file", file.string()}, true},
      {"nothing that exists", false, {"/no/such/file"}, false},
      {"view-only", true, {file.string()}, false},
  };
  // One existing path is enough for the drag to be taken, even beside a missing one. A refused
  // drag must not touch onDragHoverChanged at all, so no highlight is left waiting for an exit.
  for (const Case& c : cases) {
    ViewFixture f;
    std::vector<bool> hovers;
    f.view.isViewOnly = c.viewOnly;
    f.view.onDragHoverChanged = [&](bool hovering) { hovers.push_back(hovering); };
    EXPECT_EQ(f.view.draggingEntered(c.paths), c.taken) << c.what;
    if (c.taken) f.view.draggingExited();
    const std::vector<bool> expected = c.taken ? std::vector<bool>{true, false} : std::vector<bool>{};
    EXPECT_EQ(hovers, expected) << c.what;
  }
  std::filesystem::remove(file);
}

TEST(RemoteInputViewTest, DroppedFilesThatExist) {
  ViewFixture f;
  std::vector<std::filesystem::path> dropped;
  f.view.onFilesDropped = [&](const auto& paths) { dropped = paths; };
  const auto file = std::filesystem::temp_directory_path() / "kelvarin-drop-test.txt";
  std::ofstream(file) << "x";
  // A drop with a missing path is not refused as a whole: the missing one is left out and the rest
  // is handed on. The check is made when the event is handled, so the file has to exist by then.
  f.view.handle(LocalInputEvent{.kind = Kind::filesDropped, .paths = {file.string(), "/no/such/file"}});
  EXPECT_EQ(dropped, std::vector<std::filesystem::path>{file});
  std::filesystem::remove(file);
}

TEST(RemoteInputViewTest, CursorShapesAreCachedUpToThirtyTwo) {
  ViewFixture f;
  // The cache goes by `hash`, so each number gives a shape of its own and the same number gives a
  // repeat.
  const auto shape = [](int i) {
    return CursorShape{.hash = Text("shape-" + std::to_string(i)), .width = 16, .height = 16, .hotSpotX = 1,
                       .hotSpotY = 2, .pngData = test::solidPng(16, 16, {static_cast<std::uint8_t>(i), 0, 0, 255})};
  };
  for (int i = 0; i < 32; ++i) f.view.applyRemoteCursor(shape(i));
  EXPECT_EQ(f.view.cursorCacheCount(), 32u);
  f.view.applyRemoteCursor(shape(5));  // cached: nothing new is built
  EXPECT_EQ(f.window.cursorsMade, 32);
  // A full cache is emptied as a whole, not trimmed by one entry, so the count falls from 32 to 1
  // and not to 32 again.
  f.view.applyRemoteCursor(shape(32));
  EXPECT_EQ(f.view.cursorCacheCount(), 1u);  // the 33rd shape emptied the cache first
  EXPECT_EQ(f.window.currentCursor, f.view.activeRemoteCursor());

  // A standard cursor by its hint; an unknown hint without a picture gives the arrow, uncached.
  f.view.applyRemoteCursor(CursorShape{.hash = Text("i"), .systemHint = Text("iBeam")});
  auto* made = dynamic_cast<platform::FakeSessionWindow::FakeCursor*>(f.window.currentCursor.get());
  ASSERT_NE(made, nullptr);
  EXPECT_EQ(made->system, platform::SystemCursor::iBeam);
  f.view.applyRemoteCursor(CursorShape{.hash = Text("odd"), .systemHint = Text("spinningWheel")});
  made = dynamic_cast<platform::FakeSessionWindow::FakeCursor*>(f.window.currentCursor.get());
  ASSERT_NE(made, nullptr);
  EXPECT_EQ(made->system, platform::SystemCursor::arrow);
  // The two entries are shape-32 and the iBeam. The arrow shown for the unknown hint was not
  // added.
  EXPECT_EQ(f.view.cursorCacheCount(), 2u);

  // A hidden shape hides the cursor once; the next shape shows it again.
  f.view.applyRemoteCursor(CursorShape{.hash = Text("h"), .isHidden = true});
  // Sending the hidden shape twice checks that hiding is not stacked: hideCount stays at 1, so a
  // single visible shape is enough to bring the cursor back.
  f.view.applyRemoteCursor(CursorShape{.hash = Text("h"), .isHidden = true});
  EXPECT_FALSE(f.window.cursorVisible);
  EXPECT_EQ(f.window.hideCount, 1);
  f.view.applyRemoteCursor(shape(1));
  EXPECT_TRUE(f.window.cursorVisible);

  // With local cursors off, shapes are ignored.
  f.view.localCursorRenderingEnabled = false;
  const int before = f.window.cursorsMade;
  // Shape 99 has not been used before, so an unchanged cursorsMade means it was ignored and not
  // merely found in the cache.
  f.view.applyRemoteCursor(shape(99));
  EXPECT_EQ(f.window.cursorsMade, before);
}

TEST(RemoteInputViewTest, AHostsCursorIsShownAtABoundedSize) {
  // `width` and `height` are the size the host announces, in points; the picture's sides are in
  // pixels. `shown` is the size to draw at.
  struct Case {
    double width, height;
    int pictureWidth, pictureHeight;
    std::pair<int, int> shown;
  };
  constexpr double inf = std::numeric_limits<double>::infinity();
  constexpr double nan = std::numeric_limits<double>::quiet_NaN();
  // An announced side that is not a positive finite number discards both, so (-5, 20) gives 10 x
  // 10 and not 10 x 20. Then one factor shrinks both sides to fit the limits: 300 x 150 is scaled
  // by 256/300 to 256 x 128. Last, a side under one point is raised to one: 12000 x 10 for a
  // single pixel is scaled by 4/12000 to 4 x 0.003, hence 4 x 1.
  const std::vector<Case> cases = {
      {32, 32, 64, 64, {32, 32}},          // a picture of twice the points' density
      {48, 12, 16, 16, {48, 12}},          // the announced shape, within four times the picture
      {0, 0, 24, 24, {24, 24}},            // nothing announced: the picture's own size
      {-5, 20, 10, 10, {10, 10}},
      {nan, 32, 10, 10, {10, 10}},
      {inf, inf, 512, 512, {256, 256}},    // … and no more than 256 points a side
      {300, 150, 300, 150, {256, 128}},    // shrunk evenly
      {64, 64, 8, 8, {32, 32}},            // four times the picture at most
      {12000, 12000, 1, 1, {4, 4}},
      {12000, 12000, 1024, 1024, {256, 256}},
      {1e300, 1e300, 1, 1, {4, 4}},
      {12000, 10, 1, 1, {4, 1}},
      {0.2, 0.2, 1, 1, {1, 1}},            // never under one point
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    EXPECT_EQ(RemoteInputView::shownCursorSize(c.width, c.height, c.pictureWidth, c.pictureHeight), c.shown)
        << "case " << i << ": " << c.width << " x " << c.height << " for a " << c.pictureWidth << " x "
        << c.pictureHeight << " picture";
  }
}

TEST(RemoteInputViewTest, CursorPicturesAreMadeWithinTheirBounds) {
  using Picture = RemoteInputView::CursorPicture;
  // One pixel announced at 12000 points: four pixels a side, the hot spot moved with the shrink.
  auto picture = RemoteInputView::cursorPicture(CursorShape{.hash = Text("a"), .width = 12000, .height = 12000,
                                                            .hotSpotX = 6000, .hotSpotY = 11999,
                                                            .pngData = test::solidPng(1, 1, {0, 255, 0, 255})});
  ASSERT_TRUE(picture);
  EXPECT_EQ(picture->image.width, 4);
  EXPECT_EQ(picture->image.height, 4);
  std::vector<std::uint8_t> green;
  // Sixteen pixels of four bytes, rows without padding: the single green pixel is repeated over
  // the whole 4 x 4 picture.
  for (int i = 0; i < 16; ++i) green.insert(green.end(), {0, 255, 0, 255});
  EXPECT_EQ(picture->image.pixels, green);
  // The hot spot is scaled by the same 4/12000: 6000 gives 2, and 11999 gives 3.9997, which
  // becomes 3, the last row of the picture.
  EXPECT_EQ(std::pair(picture->hotSpotX, picture->hotSpotY), std::pair(2, 3));
  // Nothing announced: the picture as it is, the hot spot kept inside it.
  picture = RemoteInputView::cursorPicture(
      CursorShape{.hash = Text("b"), .hotSpotX = 100, .hotSpotY = -3, .pngData = test::solidPng(16, 8)});
  ASSERT_TRUE(picture);
  EXPECT_EQ(std::pair(picture->image.width, picture->image.height), std::pair(16, 8));
  // On a 16 x 8 picture the last column is 15 and the first row 0, so (100, -3) is pulled to (15,
  // 0).
  EXPECT_EQ(std::pair(picture->hotSpotX, picture->hotSpotY), std::pair(15, 0));
  // No picture at all: a header that declares 60000 × 60000 pixels, a real picture one pixel too wide, bytes
  // that are no PNG, none.
  for (const Bytes& png : {test::pngDeclaring(60000, 60000),
                           test::solidPng(RemoteInputView::maxCursorPictureSide + 1, 1), Bytes(64, 0x89), Bytes{}}) {
    // The announced size is an ordinary 16 x 16, so the bytes alone are the reason for refusal.
    // The result is empty; no scaled or cropped picture takes its place.
    EXPECT_FALSE(RemoteInputView::cursorPicture(CursorShape{.hash = Text("c"), .width = 16, .height = 16,
                                                            .pngData = png}))
        << png.size() << " bytes";
  }

  // Through the view: such a shape shows the arrow, which is not kept for its hash.
  ViewFixture f;
  f.view.applyRemoteCursor(CursorShape{.hash = Text("bomb"), .width = 12000, .height = 12000,
                                       .pngData = test::pngDeclaring(60000, 60000)});
  auto* made = dynamic_cast<platform::FakeSessionWindow::FakeCursor*>(f.window.currentCursor.get());
  ASSERT_NE(made, nullptr);
  EXPECT_EQ(made->system, platform::SystemCursor::arrow);
  // Keeping the arrow under this hash would make a later, usable picture with the same hash come
  // up as the arrow.
  EXPECT_EQ(f.view.cursorCacheCount(), 0u);
  // A picture made beforehand is used as it is, without the shape's own bytes.
  f.view.applyRemoteCursor(CursorShape{.hash = Text("ready"), .width = 12000, .height = 12000},
                           Picture{platform::RgbaImage{4, 4, std::vector<std::uint8_t>(64, 255)}, 2, 2});
  made = dynamic_cast<platform::FakeSessionWindow::FakeCursor*>(f.window.currentCursor.get());
  ASSERT_NE(made, nullptr);
  // The shape announces 12000 points and carries no PNG, yet the 4 x 4 picture is shown without
  // being scaled again: whoever passes one in must already have applied the size limits.
  EXPECT_EQ(std::pair(made->picture.width, made->picture.height), std::pair(4, 4));
  EXPECT_EQ(f.view.cursorCacheCount(), 1u);
}

}  // namespace
}  // namespace kelvarin
