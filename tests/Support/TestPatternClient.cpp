// A tiny X client that draws known pictures for the capture tests to look for.
//
//   kelvarin-test-pattern --geometry WxH+X+Y [--pattern bars|solid:RRGGBB|noise] [--fps N] [--name NAME] [--managed]
//
// bars: eight equal vertical bars, left to right white, yellow, cyan, green, magenta, red, blue, black.
// noise: 4×4 blocks of random colours, the same every run (a picture that is hard to compress).
// --fps N > 0: also redraws a counter strip (the top 16 rows) N times a second, each time in a new grey.
// The window is override-redirect (placed exactly, no frame) unless --managed. Prints "ready <window id>"
// once the first picture is on the screen, then runs until terminated.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

constexpr unsigned long kBars[8] = {0xFFFFFF, 0xFFFF00, 0x00FFFF, 0x00FF00, 0xFF00FF, 0xFF0000, 0x0000FF, 0x000000};
constexpr int kCounterRows = 16;

void fill(Display* display, Window window, GC gc, unsigned long rgb, int x, int y, int w, int h) {
  XSetForeground(display, gc, rgb);  // TrueColor 24-bit: the pixel value is 0xRRGGBB
  XFillRectangle(display, window, gc, x, y, static_cast<unsigned>(w), static_cast<unsigned>(h));
}

void drawNoise(Display* display, Window window, GC gc, int w, int h) {
  constexpr int kBlock = 4;
  const int screen = DefaultScreen(display);
  XImage* image = XCreateImage(display, DefaultVisual(display, screen), static_cast<unsigned>(DefaultDepth(display, screen)),
                               ZPixmap, 0, nullptr, static_cast<unsigned>(w), static_cast<unsigned>(h), 32, 0);
  if (!image) return;
  image->data = static_cast<char*>(std::malloc(static_cast<std::size_t>(image->bytes_per_line) * h));
  unsigned long state = 0x2545F491;
  for (int by = 0; by < h; by += kBlock) {
    for (int bx = 0; bx < w; bx += kBlock) {
      state = state * 6364136223846793005UL + 1442695040888963407UL;
      const unsigned long rgb = (state >> 40) & 0xFFFFFF;
      for (int y = by; y < by + kBlock && y < h; ++y) {
        for (int x = bx; x < bx + kBlock && x < w; ++x) XPutPixel(image, x, y, rgb);
      }
    }
  }
  XPutImage(display, window, gc, image, 0, 0, 0, 0, static_cast<unsigned>(w), static_cast<unsigned>(h));
  XDestroyImage(image);  // frees the data too
}

void drawPattern(Display* display, Window window, GC gc, const std::string& pattern, int w, int h) {
  if (pattern == "noise") {
    drawNoise(display, window, gc, w, h);
    return;
  }
  if (pattern.rfind("solid:", 0) == 0) {
    fill(display, window, gc, std::strtoul(pattern.c_str() + 6, nullptr, 16), 0, 0, w, h);
    return;
  }
  for (int i = 0; i < 8; ++i) fill(display, window, gc, kBars[i], i * w / 8, 0, (i + 1) * w / 8 - i * w / 8, h);
}

}  // namespace

int main(int argc, char** argv) {
  int x = 0, y = 0;
  unsigned w = 400, h = 100;
  std::string pattern = "bars", name = "kelvarin-test-pattern";
  int fps = 0;
  bool managed = false;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
    if (arg == "--geometry") {
      if (std::sscanf(next().c_str(), "%ux%u+%d+%d", &w, &h, &x, &y) != 4) return 2;
    } else if (arg == "--pattern") {
      pattern = next();
    } else if (arg == "--fps") {
      fps = std::atoi(next().c_str());
    } else if (arg == "--name") {
      name = next();
    } else if (arg == "--managed") {
      managed = true;
    } else {
      std::fprintf(stderr, "unknown argument %s\n", arg.c_str());
      return 2;
    }
  }
  Display* display = XOpenDisplay(nullptr);
  if (!display) return 1;
  XSetWindowAttributes attributes{};
  attributes.override_redirect = managed ? False : True;
  attributes.background_pixel = BlackPixel(display, DefaultScreen(display));
  Window window = XCreateWindow(display, DefaultRootWindow(display), x, y, w, h, 0, CopyFromParent, InputOutput,
                                CopyFromParent, CWOverrideRedirect | CWBackPixel, &attributes);
  XStoreName(display, window, name.c_str());
  XClassHint hint{name.data(), name.data()};
  XSetClassHint(display, window, &hint);
  XSelectInput(display, window, ExposureMask | StructureNotifyMask);
  XMapWindow(display, window);
  GC gc = XCreateGC(display, window, 0, nullptr);
  for (;;) {  // wait until the window is really on the screen
    XEvent event;
    XNextEvent(display, &event);
    if (event.type == Expose || event.type == MapNotify) break;
  }
  drawPattern(display, window, gc, pattern, static_cast<int>(w), static_cast<int>(h));
  XSync(display, False);
  std::printf("ready %lu\n", window);
  std::fflush(stdout);

  timespec next{};
  clock_gettime(CLOCK_MONOTONIC, &next);
  const long interval = fps > 0 ? 1'000'000'000L / fps : 200'000'000L;
  for (unsigned long frame = 1;; ++frame) {
    next.tv_nsec += interval;
    while (next.tv_nsec >= 1'000'000'000L) {
      next.tv_nsec -= 1'000'000'000L;
      ++next.tv_sec;
    }
    clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr);
    while (XPending(display) > 0) {  // redraw what an expose asks for
      XEvent event;
      XNextEvent(display, &event);
      if (event.type == Expose && event.xexpose.count == 0) {
        drawPattern(display, window, gc, pattern, static_cast<int>(w), static_cast<int>(h));
      }
    }
    if (fps > 0) {
      const unsigned long grey = (frame * 37) % 256;
      fill(display, window, gc, grey << 16 | grey << 8 | grey, 0, 0, static_cast<int>(w), kCounterRows);
      XFlush(display);
    }
  }
}
