// Reads the clock band of `kelvarin-test-pattern --pattern clock` where the controller shows it, for
// glass-to-glass latency.
//
//   kelvarin-latency-reader --title PREFIX [--source WxH] [--seconds N] [--window-limit N]
//
// Finds the window whose title starts with PREFIX on $DISPLAY, then every millisecond grabs the band's
// place in it (the host's WxH screen, default 1280x720, scaled to the window) with XShm and reads the
// squares (central 8 × 8 mean luma against 50 %). A read whose check bits fail (the picture changed during
// the grab) is dropped; so is a new value until the next read agrees (a torn read passes the four check
// bits one time in sixteen), and one that is not in the last ten seconds. Each new value V first read at
// time R prints "sample R V" (CLOCK_MONOTONIC µs); the run
// ends after N seconds (default 20) or on SIGTERM with "reads <n> rejected <m> samples <k>".
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <signal.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "ClockBand.h"
#include "XDesktop.h"

namespace {

volatile sig_atomic_t stopRequested = 0;
void requestStop(int) { stopRequested = 1; }

}  // namespace

int main(int argc, char** argv) {
  namespace band = kelvarin::testing::clockband;
  std::string title;
  int sourceWidth = 1280, sourceHeight = 720;
  double seconds = 20, windowLimit = 20;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
    if (arg == "--title") {
      title = next();
    } else if (arg == "--source") {
      if (std::sscanf(next().c_str(), "%dx%d", &sourceWidth, &sourceHeight) != 2) return 2;
    } else if (arg == "--seconds") {
      seconds = std::atof(next().c_str());
    } else if (arg == "--window-limit") {
      windowLimit = std::atof(next().c_str());
    } else {
      std::fprintf(stderr, "unknown argument %s\n", arg.c_str());
      return 2;
    }
  }
  if (title.empty()) {
    std::fprintf(stderr, "usage: kelvarin-latency-reader --title PREFIX [--source WxH] [--seconds N]\n");
    return 2;
  }
  struct sigaction action {};
  action.sa_handler = requestStop;
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGINT, &action, nullptr);

  const char* displayName = std::getenv("DISPLAY");
  kelvarin::testing::XDesktop desktop(displayName ? displayName : "");
  const auto window = desktop.waitForWindow(
      title, std::chrono::milliseconds(static_cast<long long>(windowLimit * 1000)));
  if (!window) {
    std::fprintf(stderr, "no window titled %s…\n", title.c_str());
    return 1;
  }
  Display* display = desktop.display();
  const double sx = static_cast<double>(window->width) / sourceWidth;
  const double sy = static_cast<double>(window->height) / sourceHeight;
  const int grabX = window->x + static_cast<int>(band::left(sourceWidth) * sx);
  const int grabY = window->y + static_cast<int>(band::top(sourceHeight) * sy);
  const int grabWidth = static_cast<int>(band::kWidth * sx + 0.5);
  const int grabHeight = static_cast<int>(band::kSquare * sy + 0.5);
  const int screen = DefaultScreen(display);
  XShmSegmentInfo segment{};
  XImage* image = XShmCreateImage(display, DefaultVisual(display, screen), static_cast<unsigned>(DefaultDepth(display, screen)),
                                  ZPixmap, nullptr, &segment, static_cast<unsigned>(grabWidth),
                                  static_cast<unsigned>(grabHeight));
  if (!image) {
    std::fprintf(stderr, "XShm not available\n");
    return 1;
  }
  segment.shmid = shmget(IPC_PRIVATE, static_cast<std::size_t>(image->bytes_per_line) * image->height, IPC_CREAT | 0600);
  segment.shmaddr = image->data = static_cast<char*>(shmat(segment.shmid, nullptr, 0));
  segment.readOnly = False;
  XShmAttach(display, &segment);
  XSync(display, False);
  shmctl(segment.shmid, IPC_RMID, nullptr);  // gone once both sides detach

  const auto deadline = band::monotonicMicros() + static_cast<std::uint64_t>(seconds * 1e6);
  unsigned long long reads = 0, rejected = 0, samples = 0;
  std::optional<std::uint32_t> last, candidate;
  std::uint64_t candidateAt = 0;
  auto nextRead = std::chrono::steady_clock::now();
  while (!stopRequested && band::monotonicMicros() < deadline) {
    XShmGetImage(display, DefaultRootWindow(display), image, grabX, grabY, AllPlanes);
    const std::uint64_t readAt = band::monotonicMicros();
    ++reads;
    std::array<bool, band::kSquares> squares{};
    for (int i = 0; i < band::kSquares; ++i) {
      const int cx = static_cast<int>((i * band::kSquare + band::kSquare / 2) * sx);
      const int cy = grabHeight / 2;
      double sum = 0;
      for (int dy = -4; dy < 4; ++dy) {
        for (int dx = -4; dx < 4; ++dx) {
          const unsigned long pixel = XGetPixel(image, cx + dx, cy + dy);
          sum += 0.2126 * ((pixel >> 16) & 0xFF) + 0.7152 * ((pixel >> 8) & 0xFF) + 0.0722 * (pixel & 0xFF);
        }
      }
      squares[static_cast<std::size_t>(i)] = sum / 64 > 127.5;
    }
    const auto value = band::decode(squares);
    if (!value) {
      ++rejected;
      candidate.reset();
    } else if (value != last) {
      const std::uint64_t shownAt = band::unwrap(*value, readAt);
      if (readAt - shownAt > 10'000'000) {
        ++rejected;
        candidate.reset();
      } else if (value == candidate) {  // two reads agree: a value really on the screen
        last = value;
        ++samples;
        std::printf("sample %llu %llu\n", static_cast<unsigned long long>(candidateAt),
                    static_cast<unsigned long long>(shownAt));
        candidate.reset();
      } else {
        candidate = value;
        candidateAt = readAt;
      }
    }
    nextRead += std::chrono::milliseconds(1);
    std::this_thread::sleep_until(nextRead);
    if (std::chrono::steady_clock::now() > nextRead + std::chrono::milliseconds(5)) nextRead = std::chrono::steady_clock::now();
  }
  std::printf("reads %llu rejected %llu samples %llu\n", reads, rejected, samples);
  XShmDetach(display, &segment);
  shmdt(segment.shmaddr);
  return 0;
}
