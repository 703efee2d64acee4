// kelvarin-host typing characters that no keyboard layout of its desktop has: each goes through a spare
// key bound to it for the moment, and the desktop's keymap is given back once the typing is over, while
// the host runs on, whether the controller stays or leaves.

#include <gtest/gtest.h>

#include <string>

#include "DesktopEnvironment.h"
#include "Host/ScriptedController.h"
#include "HostProcess/AdmittedController.h"
#include "HostProcess/HostProgram.h"
#include "BuildPaths.h"
#include "XDesktop.h"

namespace kelvarin::test {
namespace {

using Stream = HostProgram::Stream;
constexpr const char* kSpareKeysCode = "271828";
// Keysyms of the CJK unified ideographs (Unicode keysyms are 0x01000000 + the code point).
constexpr unsigned long kFirstIdeograph = 0x01004E00, kLastIdeograph = 0x01009FFF;

TEST(HostSpareKeysProgramTest, KeysBoundForTypedCharactersAreGivenBackWhenTheTypingIsOver) {
  kelvarin::testing::DesktopEnvironment desktop{
      kelvarin::testing::DesktopEnvironment::Options{.width = kWidth, .height = kHeight}};
  kelvarin::testing::XDesktop keyboard(desktop.display());
  ASSERT_TRUE(keyboard.keysGiving(kFirstIdeograph, kLastIdeograph).empty());
  HostProgram host(KELVARIN_HOST_PROGRAM, headlessHostArguments(kSpareKeysCode), desktop.display());
  const HostPorts ports = waitForPorts(host);
  ASSERT_NE(ports.control, 0);

  // More distinct characters than there are spare keys to bind at once.
  const struct {
    const char* name;
    const char* text;
    bool leavesAtOnce;
    const char* address;  // each from a machine of its own: logins from one address in a row are held back
  } cases[] = {{"Stays", "天地玄黄宇宙洪荒日月盈昃辰宿列张寒来暑往秋收冬藏", false, "127.0.0.2"},
               {"Leaves", "闰余成岁律吕调阳云腾致雨露结为霜金生丽水玉出昆冈", true, "127.0.0.3"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      const auto controller = admitController(
          host, ports.control, {.accessCode = kSpareKeysCode, .deviceName = c.name, .localAddress = c.address});
      ASSERT_TRUE(controller);
      controller->send(ControlMessage::input({.kind = InputEvent::Kind::text, .text = Text(c.text)}));
      // The typing went through keys bound to the characters.
      EXPECT_TRUE(eventually([&] { return !keyboard.keysGiving(kFirstIdeograph, kLastIdeograph).empty(); }, hostWait))
          << host.text(Stream::out) << host.text(Stream::err);
      if (!c.leavesAtOnce) {
        EXPECT_TRUE(eventually([&] { return keyboard.keysGiving(kFirstIdeograph, kLastIdeograph).empty(); }, hostWait))
            << keyboard.keysGiving(kFirstIdeograph, kLastIdeograph).size() << " keys still bound with the viewer there";
      }
    }
    ASSERT_TRUE(host.waitForLine(Stream::out, std::string("viewer '") + c.name + R"(' removed \(.+\); remaining=0; from .+)",
                                 kHostLineLimit));
    EXPECT_TRUE(eventually([&] { return keyboard.keysGiving(kFirstIdeograph, kLastIdeograph).empty(); }, hostWait))
        << keyboard.keysGiving(kFirstIdeograph, kLastIdeograph).size() << " keys still bound after the viewer left";
    EXPECT_EQ(host.waitForExit(std::chrono::milliseconds(0)), std::nullopt) << "the host should run on";
  }
}

}  // namespace
}  // namespace kelvarin::test
