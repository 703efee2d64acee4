// kelvarin-host --device-screen-selftest as a process: on a dummy Xorg with openbox it makes the phone
// screen, places the client's launcher window on it, turns and removes it, and passes; its early ends
// say why, say the run failed, and exit 1.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <chrono>
#include <optional>
#include <stdexcept>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "DesktopEnvironment.h"
#include "ProgramProcess.h"
#include "BuildPaths.h"

namespace kelvarin::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The host program, and the client when asked, together in a folder of their own (the self-test starts
// the client found beside the host). Hard links where the file system allows, else copies.
class ProgramFolder {
 public:
  explicit ProgramFolder(bool withClient) {
    std::string pattern = (fs::path(KELVARIN_HOST_PROGRAM).parent_path().parent_path() / "selftest-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("no folder for the programs");
    folder_ = pattern;
    place(KELVARIN_HOST_PROGRAM);
    if (withClient) place(KELVARIN_CLIENT_PROGRAM);
  }
  ~ProgramFolder() {
    std::error_code ignored;
    fs::remove_all(folder_, ignored);
  }
  fs::path host() const { return folder_ / fs::path(KELVARIN_HOST_PROGRAM).filename(); }

 private:
  void place(const fs::path& program) {
    std::error_code error;
    fs::create_hard_link(program, folder_ / program.filename(), error);
    if (error) fs::copy_file(program, folder_ / program.filename());
  }
  fs::path folder_;
};

std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream stream(text);
  for (std::string line; std::getline(stream, line);) lines.push_back(line);
  return lines;
}

class DeviceScreenSelfTestTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ::setenv("LIBGL_ALWAYS_SOFTWARE", "1", 1);
    ::setenv("SDL_VIDEODRIVER", "x11", 1);
  }

  // Runs the self-test to its end: its exit status and standard output.
  std::pair<std::optional<int>, std::string> selfTest(const DesktopEnvironment& desktop, const ProgramFolder& programs) {
    ProgramProcess host(programs.host().string(), {"--device-screen-selftest"}, {.display = desktop.display()});
    const auto status = host.waitForExit(180s);
    if (!status) ADD_FAILURE() << "still running: " << host.transcript();
    return {status, host.text(ProgramProcess::Stream::out)};
  }
};

TEST_F(DeviceScreenSelfTestTest, PassesOnADesktopThatCanMakeThePhoneScreen) {
  DesktopEnvironment desktop({.server = DesktopEnvironment::Server::dummyXorg});
  ProgramFolder programs(true);
  const auto [status, output] = selfTest(desktop, programs);
  const auto lines = linesOf(output);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.front().rfind("before: 0 windows, displays [", 0), 0u) << output;
  EXPECT_NE(output.find("  \u2713 phone screen #"), std::string::npos) << output;
  EXPECT_NE(output.find(" is 540 pt wide (got 540)\n"), std::string::npos) << output;
  EXPECT_NE(output.find("  \u2713 1x mode (540 1045 540 1045)\n"), std::string::npos) << output;
  EXPECT_NE(output.find("  \u2713 window placed\n"), std::string::npos) << output;
  EXPECT_NE(output.find("  \u2713 screen stepped up to fit the 980 pt minimum width (now 980 pt)\n"), std::string::npos)
      << output;
  EXPECT_EQ(output.find("\u2717"), std::string::npos) << output;
  EXPECT_EQ(lines.back(), "SELFTEST PASSED") << output;
  EXPECT_EQ(status, 0);
}

TEST_F(DeviceScreenSelfTestTest, WithoutTheClientBesideItTheControllerWindowNeverAppears) {
  DesktopEnvironment desktop({.server = DesktopEnvironment::Server::dummyXorg});
  ProgramFolder programs(false);
  const auto [status, output] = selfTest(desktop, programs);
  const auto lines = linesOf(output);
  ASSERT_EQ(lines.size(), 6u) << output;
  EXPECT_EQ(lines[2], "  \u2713 1x mode (540 1045 540 1045)");
  EXPECT_EQ(lines[4], "controller window did not appear");
  EXPECT_EQ(lines.back(), "SELFTEST FAILED: 1");
  EXPECT_EQ(status, 1);
}

TEST_F(DeviceScreenSelfTestTest, ADesktopWithoutRoomForADisplayEndsAtCreation) {
  DesktopEnvironment desktop;  // Xvfb: its framebuffer is all taken and cannot grow
  ProgramFolder programs(true);
  const auto [status, output] = selfTest(desktop, programs);
  const auto lines = linesOf(output);
  ASSERT_EQ(lines.size(), 3u) << output;
  EXPECT_EQ(lines[0].rfind("before: 0 windows, displays [", 0), 0u) << output;
  EXPECT_EQ(lines[1], "create failed: 这台电脑不支持虚拟显示器");
  EXPECT_EQ(lines[2], "SELFTEST FAILED: 1");
  EXPECT_EQ(status, 1);
}

}  // namespace
}  // namespace kelvarin::testing
