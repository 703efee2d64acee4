// Text copied on one desktop pastes on the other: the controller's and the host's, each its own X server,
// with xclip as the other application on both.

#include <cstdio>
#include <thread>

#include "EndToEnd/Services/ServicesPair.h"

namespace kelvarin::e2e {
namespace {

// Runs a shell command with DISPLAY set; its standard output.
std::string shellOutput(const std::string& display, const std::string& command) {
  const std::string line = "DISPLAY=" + display + " " + command;
  FILE* pipe = popen(line.c_str(), "r");
  if (!pipe) return {};
  std::string output;
  char buffer[4096];
  for (std::size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;) output.append(buffer, n);
  pclose(pipe);
  return output;
}

// Copies `text` (no single quotes in it) to the desktop's clipboard as an application would: xclip keeps
// the selection until another program takes it.
void copy(const std::string& display, const std::string& text) {
  shellOutput(display, "sh -c \"printf '%s' '" + text + "' | xclip -selection clipboard -i >/dev/null 2>&1\"");
}

std::string paste(const std::string& display) {
  return shellOutput(display, "xclip -selection clipboard -o 2>/dev/null");
}

bool waitForPaste(const std::string& display, const std::string& wanted, std::chrono::milliseconds limit) {
  return test::eventually([&] { return paste(display) == wanted; }, limit, std::chrono::milliseconds(100));
}

class ClipboardProgramsTest : public ServicesPair {};

TEST_F(ClipboardProgramsTest, CopiedTextPastesOnTheOtherDesktopBothWays) {
  auto host = startServicesHost();
  ASSERT_NE(ports.control, 0);
  auto client = startLiveClient();
  // The host is polling its clipboard once its first viewer is in; the controller once it said "E2EE active".
  ASSERT_TRUE(host->waitForLine(Stream::out, R"(E2EE established with .*)", kLineLimit)) << logs(*host);

  const std::string fromController = "剪贴板 from the controller ✓";
  copy(clientDesktop.display(), fromController);
  EXPECT_TRUE(waitForPaste(hostDesktop.display(), fromController, 20s))
      << "host pastes: " << paste(hostDesktop.display()) << "\n" << logs(*host) << logs(*client);

  const std::string fromHost = "line one\nline two from the host";
  copy(hostDesktop.display(), fromHost);
  EXPECT_TRUE(waitForPaste(clientDesktop.display(), fromHost, 20s))
      << "controller pastes: " << paste(clientDesktop.display()) << "\n" << logs(*host) << logs(*client);
  // Nothing bounced back over the host's own copy.
  EXPECT_EQ(paste(hostDesktop.display()), fromHost);

  EXPECT_EQ(client->stop(), 0) << logs(*client);
  EXPECT_EQ(host->stop(), 0) << logs(*host);
}

TEST_F(ClipboardProgramsTest, AViewOnlyControllerNeitherReadsNorWritesTheHostsClipboard) {
  auto host = startServicesHost();
  ASSERT_NE(ports.control, 0);
  auto controller = startLiveClient();
  testing::DesktopEnvironment watcherDesktop({.width = 1642, .height = 1000, .windowManager = true});
  auto watcher = startClient(ports, code, {"--view-only"}, {}, &watcherDesktop);
  ASSERT_TRUE(watcher->waitForLine(Stream::out, R"(E2EE active \(access=viewOnly, session=\d+\))", kLineLimit))
      << logs(*watcher);

  // What the watcher copies stays on its desktop; the controller's copy is what the host pastes.
  copy(watcherDesktop.display(), "from the watcher");
  copy(clientDesktop.display(), "from the controller");
  EXPECT_TRUE(waitForPaste(hostDesktop.display(), "from the controller", 20s)) << logs(*host);

  // Two copies on the host, each seen by the controller: by then the watcher would have had both.
  for (const std::string text : {"host copy one", "host copy two"}) {
    copy(hostDesktop.display(), text);
    EXPECT_TRUE(waitForPaste(clientDesktop.display(), text, 20s)) << logs(*host) << logs(*controller);
  }
  EXPECT_EQ(paste(watcherDesktop.display()), "from the watcher");
  EXPECT_EQ(paste(hostDesktop.display()), "host copy two");

  EXPECT_EQ(watcher->stop(), 0) << logs(*watcher);
  EXPECT_EQ(controller->stop(), 0) << logs(*controller);
  EXPECT_EQ(host->stop(), 0) << logs(*host);
}

}  // namespace
}  // namespace kelvarin::e2e
