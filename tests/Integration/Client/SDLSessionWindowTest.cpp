// The session window's "open the download folder" on a private Xvfb desktop: the file manager (a stand-in
// xdg-open that notes what it was given) starts with the session bus the client was given, though the client
// keeps its own libraries from starting one.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "DesktopEnvironment.h"
#include "DesktopWaits.h"
#include "Integration/Client/LiveSessionSupport.h"
#include "KelvarinPlatform/Linux/SDLSessionWindow.h"
#include "KelvarinPlatform/Linux/SessionBus.h"
#include "Support/Eventually.h"
#include "TestFiles.h"

namespace kelvarin::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(SDLSessionWindowTest, TheFileManagerGetsTheSessionBusTheClientWasGiven) {
  const auto desktop = openLiveDesktop(800, 600);
  testing::TemporaryFolder folder;
  const fs::path noted = folder.path() / "noted";
  std::ofstream(folder.path() / "xdg-open") << "#!/bin/sh\n"
                                            << "{ echo \"bus=${DBUS_SESSION_BUS_ADDRESS-none}\"; echo \"$1\"; } > '"
                                            << noted.string() << ".part'\n"
                                            << "mv '" << noted.string() << ".part' '" << noted.string() << "'\n";
  fs::permissions(folder.path() / "xdg-open", fs::perms::owner_all);
  ::setenv("PATH", (folder.path().string() + ":" + std::getenv("PATH")).c_str(), 1);
  // A client started without a session bus.
  ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  ::unsetenv("XDG_RUNTIME_DIR");
  platform::SessionBus::keepLibrariesFromStartingOne();

  const std::unique_ptr<platform::SDLSessionWindow> window(platform::SDLSessionWindow::create("Kelvarin", 320, 200));
  ASSERT_TRUE(window);
  window->openFolder("/home/someone/Downloads/Kelvarin files");
  ASSERT_TRUE(eventually([&] { return fs::exists(noted); }, 30s));
  EXPECT_EQ(testing::readWholeFile(noted), "bus=none\n/home/someone/Downloads/Kelvarin files\n");
}

}  // namespace
}  // namespace kelvarin::test
