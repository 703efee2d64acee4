// The demo behind `scripts/run demo`: a private desktop showing the moving test pattern (colour bars with a
// counter strip), a host sharing it, and a client viewing it.
//
//   kelvarin-demo [--seconds N]
//
// With DISPLAY set the client's window opens on the user's display and the demo runs until the window is
// closed or Ctrl-C. Without one the client runs on a second private desktop; after N seconds (default 10;
// up to 30 s more while the first picture is still coming on a slow machine) the demo writes a PNG of the
// client's window and prints its path. It prints the access code and the log
// files, stops everything it started by its PID, and exits 0 only if the client showed the picture.
#include <signal.h>
#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>

#include "DesktopEnvironment.h"
#include "KelvarinCore/PngEncoder.h"
#include "ProgramProcess.h"
#include "XDesktop.h"
#include "BuildPaths.h"

namespace {

using namespace std::chrono_literals;
using kelvarin::testing::ProgramProcess;
using Stream = ProgramProcess::Stream;
constexpr auto kStartLimit = 30s;
constexpr const char* kWindowTitle = "Kelvarin — ";
// A statistics line of the client with frames drawn: "… 29.5 fps, 0.06 Mbps, rtt …".
constexpr const char* kFramesShown = R"(([1-9]\d*(\.\d+)?|0\.[1-9]\d*) fps, [\d.]+ Mbps, rtt .*)";

sigset_t stopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  return set;
}

// Waits up to `limit` for Ctrl-C or SIGTERM; true when one came.
bool stopRequested(std::chrono::milliseconds limit) {
  const sigset_t set = stopSignals();
  timespec wait{static_cast<time_t>(limit.count() / 1000), static_cast<long>(limit.count() % 1000) * 1'000'000L};
  return sigtimedwait(&set, nullptr, &wait) > 0;
}

std::string randomAccessCode() {
  std::random_device device;
  return std::to_string(100000 + device() % 900000);
}

int fail(const std::string& why) {
  std::fprintf(stderr, "demo: %s\n", why.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = 10;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--seconds" && i + 1 < argc) {
      seconds = std::max(1, std::atoi(argv[++i]));
    } else {
      std::fprintf(stderr, "usage: kelvarin-demo [--seconds N]\n");
      return 2;
    }
  }
  // Ctrl-C is read here, not delivered: everything started below is stopped in order by its PID.
  const sigset_t set = stopSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  const char* userDisplay = std::getenv("DISPLAY");
  const bool onUserDisplay = userDisplay && *userDisplay;
  char folderPattern[] = "/tmp/kelvarin-demo-XXXXXX";
  if (!mkdtemp(folderPattern)) return fail("cannot create a folder in /tmp");
  const std::filesystem::path folder = folderPattern;
  const std::string code = randomAccessCode();

  try {
    std::printf("Kelvarin demo: starting a private desktop with a moving test pattern…\n");
    std::fflush(stdout);
    kelvarin::testing::DesktopEnvironment hostDesktop({.width = 1280, .height = 720, .windowManager = true});
    ProgramProcess pattern(KELVARIN_TEST_PATTERN_PROGRAM,
                           {"--geometry", "1280x720+0+0", "--pattern", "bars", "--fps", "30"},
                           {.display = hostDesktop.display(), .folder = folder / "pattern"});
    if (!pattern.waitForLine(Stream::out, R"(ready \d+)", kStartLimit)) return fail("the test pattern did not start");

    ProgramProcess host(KELVARIN_HOST_PROGRAM,
                        {"--headless", "--bind", "127.0.0.1", "--control-port", "0", "--media-port", "0",
                         "--access-code", code, "--no-audio"},
                        {.display = hostDesktop.display(), .folder = folder / "host"});
    const auto listening =
        host.waitForLine(Stream::out, R"(listening on 127\.0\.0\.1: control tcp/(\d+)  media udp/(\d+))", kStartLimit);
    if (!listening) return fail("the host did not start:\n" + host.transcript());

    std::unique_ptr<kelvarin::testing::DesktopEnvironment> clientDesktop;
    if (!onUserDisplay) {
      clientDesktop = std::make_unique<kelvarin::testing::DesktopEnvironment>(
          kelvarin::testing::DesktopEnvironment::Options{.width = 1642, .height = 1000, .windowManager = true});
    }
    const std::string clientDisplay = onUserDisplay ? std::string(userDisplay) : clientDesktop->display();
    std::vector<std::string> environment;
    if (!onUserDisplay) environment = {"LIBGL_ALWAYS_SOFTWARE=1", "SDL_VIDEODRIVER=x11"};
    ProgramProcess client(KELVARIN_CLIENT_PROGRAM,
                          {"127.0.0.1", "--control-port", (*listening)[1], "--media-port", (*listening)[2],
                           "--access-code", code, "--no-audio"},
                          {.display = clientDisplay, .environment = environment, .folder = folder / "client"});

    std::printf("  access code: %s\n  host log:    %s\n  client log:  %s\n", code.c_str(),
                host.logPath(Stream::out).c_str(), client.logPath(Stream::out).c_str());
    std::fflush(stdout);

    bool shown = false;
    if (onUserDisplay) {
      std::printf("The client's window is on your display (%s). Close it or press Ctrl-C to stop.\n", userDisplay);
      std::fflush(stdout);
      while (!client.waitForExit(0ms)) {
        if (stopRequested(200ms)) break;
      }
      shown = client.countLines(Stream::out, kFramesShown) > 0;
    } else {
      kelvarin::testing::XDesktop screen(clientDisplay);
      // N seconds of streaming; on a slow machine a little longer while the first picture is coming.
      const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
      const auto latest = end + kStartLimit;
      bool interrupted = false;
      for (;;) {
        const auto now = std::chrono::steady_clock::now();
        if ((now >= end && shown) || now >= latest || client.waitForExit(0ms)) break;
        if (stopRequested(200ms)) {
          interrupted = true;
          break;
        }
        if (!shown) {
          const auto window = screen.findWindow(kWindowTitle);
          shown = window && kelvarin::testing::readBars(screen, *window).matches;
        }
      }
      const auto window = screen.findWindow(kWindowTitle);
      if (!interrupted && window) {
        shown = kelvarin::testing::readBars(screen, *window).matches;
        const auto pixels = screen.readRGBA(window->x, window->y, window->width, window->height);
        const auto png = kelvarin::encodePNG(pixels, window->width, window->height);
        const auto path = folder / "client-window.png";
        if (png) {
          std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(png->data()),
                                                      static_cast<std::streamsize>(png->size()));
          std::printf("  picture:     %s\n", path.c_str());
        }
      }
    }
    const int clientStatus = client.stop();
    const int hostStatus = host.stop();
    pattern.stop();
    if (!shown) {
      std::printf("The client did not show the host's picture (client exit %d, host exit %d); see the logs.\n",
                  clientStatus, hostStatus);
      return 1;
    }
    std::printf("The client showed the host's picture.\n");
    return 0;
  } catch (const std::exception& error) {
    return fail(error.what());
  }
}
