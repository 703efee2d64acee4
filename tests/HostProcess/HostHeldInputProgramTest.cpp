// kelvarin-host with two controllers in full control, one of them leaving in the middle of a Shift-Ctrl drag
// while the other holds Shift: the desktop lets go of what the leaver held at once, keeps what the one who
// stays holds, and the next key of the one who stays arrives with its own modifiers and no button down. A
// Shift held by a game pad's left stick and one held on a keyboard are the same Shift: the one who stays
// keeps it down, whichever of the two it pressed it with. What a controller holds is let go of also when
// its release comes while its backlog is full.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "BuildPaths.h"
#include "DesktopEnvironment.h"
#include "Host/ScriptedController.h"
#include "HostProcess/AdmittedController.h"
#include "HostProcess/HostProgram.h"
#include "KelvarinHostKit/InputInjector.h"

namespace kelvarin::test {
namespace {

using Stream = HostProgram::Stream;
using Kind = ControlKind;
using EventKind = InputEvent::Kind;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
constexpr const char* kHeldCode = "141421";
// macOS key codes of the left Shift and Control keys and of Q.
constexpr std::int64_t kKeyLeftShift = 56, kKeyLeftControl = 59, kKeyQ = 12;
// How long what the one who stays holds must stay down after the other has left.
constexpr auto kStaysDownFor = 1500ms;
constexpr std::uint64_t kShift = InputInjector::kFlagShift, kControl = InputInjector::kFlagControl;
// X's modifier and button masks in an event's state.
constexpr unsigned kShiftMask = 1, kControlMask = 4, kButton1Mask = 0x100;
// How soon after a controller leaves what it held must be let go of: it takes a few milliseconds; this leaves
// room for a loaded machine.
constexpr auto kReleasedWithin = 1500ms;

// A field of the probe's JSON line, as a number.
unsigned field(const std::string& line, const std::string& name) {
  const std::string key = "\"" + name + "\":";
  const auto at = line.find(key);
  return at == std::string::npos ? 0 : static_cast<unsigned>(std::stoul(line.substr(at + key.size())));
}

bool holds(const HeldDown& held, unsigned keycode) {
  return std::find(held.keys.begin(), held.keys.end(), keycode) != held.keys.end();
}
bool holdsButton(const HeldDown& held, int button) {
  return std::find(held.buttons.begin(), held.buttons.end(), button) != held.buttons.end();
}

// Aborts the connection of this process's socket bound to `localAddress` at once, as when a machine drops off
// the network and the peer's next packet is answered with a reset: no orderly goodbye. Disconnecting a TCP
// socket (connect to AF_UNSPEC) sends the reset there and then, before anything of the connection's own
// close could say goodbye.
bool resetConnectionFrom(const std::string& localAddress) {
  in_addr wanted{};
  if (::inet_pton(AF_INET, localAddress.c_str(), &wanted) != 1) return false;
  bool found = false;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    const int fd = std::stoi(entry.path().filename().string());
    sockaddr_in local{};
    socklen_t length = sizeof local;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0 || local.sin_family != AF_INET ||
        local.sin_addr.s_addr != wanted.s_addr) {
      continue;
    }
    sockaddr unspecified{};
    unspecified.sa_family = AF_UNSPEC;
    found = ::connect(fd, &unspecified, sizeof unspecified) == 0 || found;
  }
  return found;
}

// The host on a us-layout desktop with the probe holding the keyboard focus, and two controllers with full
// control from two machines: A stays, B leaves.
class PacedHostHeldInputProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    probe = startInputProbe(desktop);
    host.emplace(KELVARIN_HOST_PROGRAM, headlessHostArguments(kHeldCode), desktop.display());
    const HostPorts ports = waitForPorts(*host);
    ASSERT_NE(ports.control, 0);
    stays = admit(ports.control, "Stays", "127.0.0.2", 1);
    leaves = admit(ports.control, "Leaves", kLeaverAddress, 2);
    ASSERT_TRUE(stays && leaves);
  }

  std::unique_ptr<ScriptedController> admit(std::uint16_t port, const std::string& name, const std::string& address,
                                            int viewers) {
    return admitController(*host, port, {.accessCode = kHeldCode, .deviceName = name, .localAddress = address},
                           viewers);
  }
  static void send(ScriptedController& controller, InputEvent event) { controller.send(ControlMessage::input(event)); }

  // B leaves by `leave` while A holds Shift and B holds Shift, Control and the left button; what the desktop
  // holds is read until B's share is let go of, and how long that took kept (none when not within
  // kReleasedWithin).
  void leaveMidDrag(const std::function<void()>& leave) {
    send(*stays, {.kind = EventKind::flagsChanged, .keyCode = kKeyLeftShift, .flags = kShift});
    const std::string shiftPress = probe.waitForLine(R"({"event":"keyPress","keysym":"Shift_L")", kHostLineLimit);
    send(*leaves, {.kind = EventKind::flagsChanged, .keyCode = kKeyLeftShift, .flags = kShift});
    send(*leaves, {.kind = EventKind::flagsChanged, .keyCode = kKeyLeftControl, .flags = kShift | kControl});
    send(*leaves, {.kind = EventKind::mouseMove, .x = 0.5, .y = 0.5, .button = 0, .flags = kShift | kControl});
    send(*leaves, {.kind = EventKind::mouseDown, .x = 0.5, .y = 0.5, .button = 0, .flags = kShift | kControl});
    send(*leaves, {.kind = EventKind::mouseDrag, .x = 0.6, .y = 0.5, .button = 0, .flags = kShift | kControl});
    const std::string controlPress = probe.waitForLine(R"({"event":"keyPress","keysym":"Control_L")", kHostLineLimit);
    probe.waitForLine(R"({"event":"buttonPress")", kHostLineLimit);
    shiftKeycode = field(shiftPress, "keycode");
    controlKeycode = field(controlPress, "keycode");
    ASSERT_NE(shiftKeycode, 0u);
    ASSERT_NE(controlKeycode, 0u);
    ASSERT_TRUE(eventually([&] {
      const auto held = heldDown(desktop.display());
      return held && holds(*held, shiftKeycode) && holds(*held, controlKeycode) && holdsButton(*held, 1);
    }, hostWait)) << "the drag never got under way";

    const auto left = Clock::now();
    leave();
    const bool released = eventually([&] {
      held = heldDown(desktop.display());
      return held && !holds(*held, controlKeycode) && !holdsButton(*held, 1);
    }, std::chrono::duration_cast<std::chrono::milliseconds>(kReleasedWithin - (Clock::now() - left)));
    if (released) tookToRelease = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - left);
  }

  // A's next key: Q with its Shift, as it arrives at the app.
  std::string staysNextKey() {
    send(*stays, {.kind = EventKind::keyDown, .keyCode = kKeyQ, .flags = kShift});
    send(*stays, {.kind = EventKind::keyUp, .keyCode = kKeyQ, .flags = kShift});
    return probe.waitForLine(R"({"event":"keyPress","keysym":"Q")", kHostLineLimit);
  }

  void expectOnlyTheLeaversShareLetGo(const char* way) {
    std::cout << way << ": what the leaver held was "
              << (tookToRelease ? "let go of " + std::to_string(tookToRelease->count()) + " ms after it left"
                                : "still held " + std::to_string(kReleasedWithin.count()) + " ms after it left")
              << '\n';
    EXPECT_TRUE(tookToRelease) << "still held: control " << (held && holds(*held, controlKeycode)) << ", button 1 "
                               << (held && holdsButton(*held, 1)) << "\n" << host->text(Stream::out);
    ASSERT_TRUE(held);
    EXPECT_TRUE(holds(*held, shiftKeycode)) << "the Shift the other controller holds was let go of";
    const std::string key = staysNextKey();
    const unsigned state = field(key, "state");
    EXPECT_EQ(state & kButton1Mask, 0u) << key;
    EXPECT_EQ(state & kControlMask, 0u) << key;
    EXPECT_NE(state & kShiftMask, 0u) << key;
  }

  // A holds Shift by `staysPresses`, B holds it as well and one more key by `leavesPresses` (the key is named
  // by its keysym `leavesAlsoHolds`, whose press on the desktop shows B's input was carried out); B leaves.
  // Once the host has removed B, the desktop lets go of B's other key, and Shift stays down all along
  // kStaysDownFor, A holding it still.
  void shiftStaysDownForTheOneWhoStays(const std::function<void()>& staysPresses,
                                       const std::function<void()>& leavesPresses, const std::string& leavesAlsoHolds) {
    staysPresses();
    shiftKeycode = field(probe.waitForLine(R"({"event":"keyPress","keysym":"Shift_L")", kHostLineLimit), "keycode");
    ASSERT_NE(shiftKeycode, 0u);
    leavesPresses();
    const unsigned otherKeycode =
        field(probe.waitForLine(R"({"event":"keyPress","keysym":")" + leavesAlsoHolds + '"', kHostLineLimit), "keycode");
    ASSERT_NE(otherKeycode, 0u);
    ASSERT_TRUE(eventually([&] {
      const auto now = heldDown(desktop.display());
      return now && holds(*now, shiftKeycode) && holds(*now, otherKeycode);
    }, hostWait)) << "what both pressed never got held down";

    leaves.reset();
    ASSERT_TRUE(host->waitForLine(Stream::out, R"(viewer 'Leaves' removed \(.+\); remaining=1; from .+)", kHostLineLimit))
        << host->text(Stream::out);
    bool otherLetGo = false;
    const auto removed = Clock::now();
    while (Clock::now() - removed < kStaysDownFor) {
      const auto now = heldDown(desktop.display());
      ASSERT_TRUE(now) << "the desktop could not be read";
      ASSERT_TRUE(holds(*now, shiftKeycode))
          << "Shift went up " << std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - removed).count()
          << " ms after the other controller left, while this one holds it";
      otherLetGo = otherLetGo || !holds(*now, otherKeycode);
      std::this_thread::sleep_for(20ms);
    }
    EXPECT_TRUE(otherLetGo) << leavesAlsoHolds << ", held by the controller that left, is still down";
    const std::string key = staysNextKey();
    EXPECT_NE(field(key, "state") & kShiftMask, 0u) << key;
  }
  static ControlMessage pad(std::uint32_t buttons) { return ControlMessage::gamepad(GamepadState{.buttons = buttons}); }

  static constexpr const char* kLeaverAddress = "127.0.0.3";
  kelvarin::testing::DesktopEnvironment desktop{
      kelvarin::testing::DesktopEnvironment::Options{.width = kWidth, .height = kHeight}};
  kelvarin::testing::ChildProcess probe;
  std::optional<HostProgram> host;
  std::unique_ptr<ScriptedController> stays;
  std::unique_ptr<ScriptedController> leaves;
  unsigned shiftKeycode = 0, controlKeycode = 0;
  std::optional<HeldDown> held;
  std::optional<std::chrono::milliseconds> tookToRelease;
};

TEST_F(PacedHostHeldInputProgramTest, WhatAControllerHeldIsLetGoOfWhenItsConnectionCloses) {
  leaveMidDrag([&] { leaves.reset(); });
  if (HasFatalFailure()) return;
  expectOnlyTheLeaversShareLetGo("connection closed");
}

TEST_F(PacedHostHeldInputProgramTest, WhatAControllerHeldIsLetGoOfWhenItsConnectionIsReset) {
  leaveMidDrag([&] {
    ASSERT_TRUE(resetConnectionFrom(kLeaverAddress));
    leaves.reset();
  });
  if (HasFatalFailure()) return;
  expectOnlyTheLeaversShareLetGo("connection reset");
  EXPECT_TRUE(host->waitForLine(Stream::out, R"(viewer 'Leaves' removed \((?!disconnected\)).+\); remaining=1; from .+)",
                                kHostLineLimit))
      << "the host saw an orderly close, not a dropped connection\n" << host->text(Stream::out);
}

TEST_F(PacedHostHeldInputProgramTest, AShiftHeldByAPadStaysDownWhenAnotherWhoPressedShiftOnAKeyboardLeaves) {
  shiftStaysDownForTheOneWhoStays(
      [&] { stays->send(pad(GamepadButtons::leftThumb.rawValue())); },
      [&] {
        send(*leaves, {.kind = EventKind::flagsChanged, .keyCode = kKeyLeftShift, .flags = kShift});
        send(*leaves, {.kind = EventKind::flagsChanged, .keyCode = kKeyLeftControl, .flags = kShift | kControl});
      },
      "Control_L");
}

TEST_F(PacedHostHeldInputProgramTest, AShiftHeldOnAKeyboardStaysDownWhenAnotherWhoPressedItWithAPadLeaves) {
  shiftStaysDownForTheOneWhoStays(
      [&] { send(*stays, {.kind = EventKind::flagsChanged, .keyCode = kKeyLeftShift, .flags = kShift}); },
      [&] { leaves->send(pad(GamepadButtons::leftThumb.rawValue() | GamepadButtons::a.rawValue())); }, "space");
}

// A controller holds a key and a pad's button, then sends a text that waits for spare keys and more input
// than its backlog takes: the key's release and the pad's state that lets go of the button still get in,
// and once the text is typed nothing is left held down.
TEST_F(PacedHostHeldInputProgramTest, ReleasesBeyondAFullBacklogLetGoOfWhatWasHeldBeforeIt) {
  constexpr std::int64_t kKeyA = 0;
  send(*stays, {.kind = EventKind::keyDown, .keyCode = kKeyA, .flags = 0});
  stays->send(pad(GamepadButtons::a.rawValue()));
  const unsigned aKeycode = field(probe.waitForLine(R"({"event":"keyPress","keysym":"a")", kHostLineLimit), "keycode");
  const unsigned spaceKeycode =
      field(probe.waitForLine(R"({"event":"keyPress","keysym":"space")", kHostLineLimit), "keycode");
  ASSERT_TRUE(aKeycode != 0 && spaceKeycode != 0);

  // Twice as many distinct characters as there are spare keys, none on the layout: the text waits for keys
  // to come free, and what comes after it waits in the backlog, beyond which input is dropped.
  std::string text;
  for (char32_t c = 0x4E00; c < 0x4E00 + 3 * 40; c += 3) {
    text += static_cast<char>(0xE0 | (c >> 12));
    text += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    text += static_cast<char>(0x80 | (c & 0x3F));
  }
  send(*stays, {.kind = EventKind::text, .text = Text(text)});
  for (int i = 0; i < 400; ++i) send(*stays, {.kind = EventKind::scroll, .scrollY = 0, .flags = 0});
  ASSERT_TRUE(host->waitForLine(Stream::out, R"(input from 'Stays' dropped: .+)", kHostLineLimit))
      << host->text(Stream::out);
  send(*stays, {.kind = EventKind::keyUp, .keyCode = kKeyA, .flags = 0});
  stays->send(pad(0));

  std::optional<HeldDown> now;
  std::uint32_t pings = 0;
  const bool letGo = eventually([&] {
    stays->send(ControlMessage::ping({.sequence = ++pings}));  // still there while the text is typed
    now = heldDown(desktop.display());
    return now && !holds(*now, aKeycode) && !holds(*now, spaceKeycode);
  }, 90s, 100ms);
  EXPECT_TRUE(letGo) << "still held:" << (now && holds(*now, aKeycode) ? " A" : "")
                     << (now && holds(*now, spaceKeycode) ? " Space" : "") << "\n" << host->text(Stream::out);
}

}  // namespace
}  // namespace kelvarin::test
