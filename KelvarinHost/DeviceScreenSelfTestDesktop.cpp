// The phone-screen self-test on this X11 desktop: built into the host program only, beside the
// back ends it opens.

#include <cstdio>
#include <cstdlib>
#include <exception>

#include "KelvarinHost/DeviceScreenSelfTest.h"
#include "KelvarinHostKit/DeviceScreenController.h"
#include "KelvarinPlatform/AtomicFile.h"
#include "KelvarinPlatform/Linux/ProcFsProcessTable.h"
#include "KelvarinPlatform/Linux/X11DisplayConfig.h"
#include "KelvarinPlatform/Linux/X11InputSink.h"
#include "KelvarinPlatform/Linux/X11ScreenSource.h"
#include "KelvarinPlatform/Linux/X11WindowSystem.h"

namespace kelvarin::DeviceScreenSelfTest {

void run() {
  const auto displays = platform::X11DisplayConfig::open();
  const auto windows = platform::X11WindowSystem::open();
  const auto input = platform::X11InputSink::open();
  const auto executable = platform::ProcessRunner::currentExecutable();
  if (!displays || !windows || !input || !executable) {
    // No desktop to make a screen on.
    std::printf("before: 0 windows, displays [:]\ncreate failed: %s\n%s\n",
                DeviceScreenController::describe(DeviceScreenController::Failure::unsupported).c_str(),
                verdict(1).c_str());
    std::fflush(stdout);
    std::exit(1);
  }
  std::optional<std::filesystem::path> stateFolder;
  try {
    stateFolder = platform::kelvarinStateFolder();
  } catch (const std::exception&) {
    // Without a journal nothing is placed: the placement check says so.
  }
  platform::X11ScreenSource screen;
  platform::ProcFsProcessTable processes;
  platform::SystemProcessLauncher launcher;
  Desktop desktop{*displays, *windows, screen, *input, processes, launcher, stateFolder, *executable};
  const int status = runOn(desktop, stdout);
  std::exit(status);
}

}  // namespace kelvarin::DeviceScreenSelfTest
