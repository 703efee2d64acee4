// A tiny X client that draws known pictures for the capture tests to look for.
//
//   kelvarin-test-pattern --geometry WxH+X+Y [--pattern bars|solid:RRGGBB|noise|clock] [--fps N] [--name NAME]
//                         [--managed] [--probe] [--min-size WxH] [--closable] [--churn WxH]
//
// bars: eight equal vertical bars, left to right white, yellow, cyan, green, magenta, red, blue, black.
// noise: 4×4 blocks of random colours, the same every run (a picture that is hard to compress).
// clock: the bars with the clock band of ClockBand.h at mid-height, repainted with the current time as
//   soon as the last paint reached the server (at most once a millisecond).
// --fps N > 0: also redraws a counter strip (the top 16 rows) N times a second, each time in a new grey.
// --churn WxH: with --fps, each tick also repaints a W × H block under the strip's left end with new noise,
//   so that every frame of the stream is several packets (for the tests of lost and resent packets).
// --probe: takes the keyboard focus and prints one JSON line per key, button and motion event, e.g.
//   {"event":"buttonPress","x":640,"y":360,"button":1,"state":0}
//   {"event":"keyPress","keysym":"b","keycode":56,"state":1}
//   (root coordinates; keysym is what XLookupString reads, Shift applied; state is the X modifier and button mask).
// The window is override-redirect (placed exactly, no frame) unless --managed. Prints "ready <window id>"
// once the first picture is on the screen, then runs until terminated.
// --min-size: the window asks the window manager never to make it smaller (WM_NORMAL_HINTS).
// --closable: the window takes WM_DELETE_WINDOW, prints "closed" and exits when asked to close.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>
#include <poll.h>
#include <time.h>

#include "ClockBand.h"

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

// Noise of 4 × 4 blocks over the w × h block at (x, y); the same seed gives the same picture.
void drawNoise(Display* display, Window window, GC gc, int x0, int y0, int w, int h, unsigned long seed) {
  constexpr int kBlock = 4;
  const int screen = DefaultScreen(display);
  XImage* image = XCreateImage(display, DefaultVisual(display, screen), static_cast<unsigned>(DefaultDepth(display, screen)),
                               ZPixmap, 0, nullptr, static_cast<unsigned>(w), static_cast<unsigned>(h), 32, 0);
  if (!image) return;
  image->data = static_cast<char*>(std::malloc(static_cast<std::size_t>(image->bytes_per_line) * h));
  unsigned long state = seed;
  for (int by = 0; by < h; by += kBlock) {
    for (int bx = 0; bx < w; bx += kBlock) {
      state = state * 6364136223846793005UL + 1442695040888963407UL;
      const unsigned long rgb = (state >> 40) & 0xFFFFFF;
      for (int y = by; y < by + kBlock && y < h; ++y) {
        for (int x = bx; x < bx + kBlock && x < w; ++x) XPutPixel(image, x, y, rgb);
      }
    }
  }
  XPutImage(display, window, gc, image, 0, 0, x0, y0, static_cast<unsigned>(w), static_cast<unsigned>(h));
  XDestroyImage(image);  // frees the data too
}

void drawClock(Display* display, Window window, GC gc, int w, int h) {
  namespace band = kelvarin::testing::clockband;
  const auto squares = band::encode(static_cast<std::uint32_t>(band::monotonicMicros() / band::kUnitMicros));
  const int left = band::left(w), top = band::top(h);
  for (int i = 0; i < band::kSquares; ++i) {
    fill(display, window, gc, squares[static_cast<std::size_t>(i)] ? 0xFFFFFF : 0x000000, left + i * band::kSquare, top,
         band::kSquare, band::kSquare);
  }
}

const char* eventName(int type) {
  switch (type) {
    case KeyPress: return "keyPress";
    case KeyRelease: return "keyRelease";
    case ButtonPress: return "buttonPress";
    case ButtonRelease: return "buttonRelease";
    default: return "motion";
  }
}

void printProbeEvent(XEvent& event) {
  if (event.type == KeyPress || event.type == KeyRelease) {
    // The symbol an application reads: the key's level chosen by the modifier state.
    KeySym symbol = NoSymbol;
    char text[16];
    XLookupString(&event.xkey, text, sizeof text, &symbol, nullptr);
    const char* name = XKeysymToString(symbol);
    std::printf("{\"event\":\"%s\",\"keysym\":\"%s\",\"keycode\":%u,\"state\":%u}\n", eventName(event.type),
                name ? name : "", event.xkey.keycode, event.xkey.state);
  } else if (event.type == ButtonPress || event.type == ButtonRelease) {
    std::printf("{\"event\":\"%s\",\"x\":%d,\"y\":%d,\"button\":%u,\"state\":%u}\n", eventName(event.type),
                event.xbutton.x_root, event.xbutton.y_root, event.xbutton.button, event.xbutton.state);
  } else if (event.type == MotionNotify) {
    std::printf("{\"event\":\"motion\",\"x\":%d,\"y\":%d,\"state\":%u}\n", event.xmotion.x_root,
                event.xmotion.y_root, event.xmotion.state);
  } else {
    return;
  }
  std::fflush(stdout);
}

void drawPattern(Display* display, Window window, GC gc, const std::string& pattern, int w, int h) {
  if (pattern == "noise") {
    drawNoise(display, window, gc, 0, 0, w, h, 0x2545F491);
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
  bool managed = false, probe = false;
  unsigned minWidth = 0, minHeight = 0;
  bool closable = false;
  int churnWidth = 0, churnHeight = 0;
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
    } else if (arg == "--min-size") {
      if (std::sscanf(next().c_str(), "%ux%u", &minWidth, &minHeight) != 2) return 2;
    } else if (arg == "--closable") {
      closable = true;
    } else if (arg == "--probe") {
      probe = true;
    } else if (arg == "--churn") {
      if (std::sscanf(next().c_str(), "%dx%d", &churnWidth, &churnHeight) != 2) return 2;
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
  if (minWidth > 0 && minHeight > 0) {
    XSizeHints* hints = XAllocSizeHints();
    hints->flags = PMinSize;
    hints->min_width = static_cast<int>(minWidth);
    hints->min_height = static_cast<int>(minHeight);
    XSetWMNormalHints(display, window, hints);
    XFree(hints);
  }
  Atom deleteWindow = XInternAtom(display, "WM_DELETE_WINDOW", False);
  if (closable) XSetWMProtocols(display, window, &deleteWindow, 1);
  const long probeMask = KeyPressMask | KeyReleaseMask | ButtonPressMask | ButtonReleaseMask | PointerMotionMask;
  XSelectInput(display, window, ExposureMask | StructureNotifyMask | (probe ? probeMask : 0));
  XMapWindow(display, window);
  GC gc = XCreateGC(display, window, 0, nullptr);
  // Wait until the window is really on the screen. A window manager that is still settling in can drop
  // the first map request of a managed window: ask again every half second.
  for (bool mapped = false; !mapped;) {
    pollfd connection{ConnectionNumber(display), POLLIN, 0};
    if (XPending(display) == 0 && poll(&connection, 1, 500) == 0) {
      XMapWindow(display, window);
      XFlush(display);
      continue;
    }
    XEvent event;
    XNextEvent(display, &event);
    mapped = event.type == Expose || event.type == MapNotify;
  }
  const bool clock = pattern == "clock";
  drawPattern(display, window, gc, pattern, static_cast<int>(w), static_cast<int>(h));
  if (clock) drawClock(display, window, gc, static_cast<int>(w), static_cast<int>(h));
  if (probe) {
    XSetInputFocus(display, window, RevertToParent, CurrentTime);
    // Xlib reads the keymap at the first key lookup and follows its changes only from then on: read it now,
    // or a key bound just as the first key event arrives could read as the keymap was before.
    XKeyEvent key{};
    key.type = KeyPress;
    key.display = display;
    key.keycode = 8;
    KeySym symbol = NoSymbol;
    char text[16];
    XLookupString(&key, text, sizeof text, &symbol, nullptr);
  }
  XSync(display, False);
  std::printf("ready %lu\n", window);
  std::fflush(stdout);

  const auto nowNanos = [] {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1'000'000'000LL + now.tv_nsec;
  };
  // The counter strip's ticks; the clock repaints every millisecond; otherwise only events matter.
  const long long interval = fps > 0 ? 1'000'000'000LL / fps : 200'000'000LL;
  long long nextTick = nowNanos() + interval;
  long long nextClock = nowNanos() + 1'000'000LL;
  unsigned long frame = 0;
  for (;;) {
    while (XPending(display) > 0) {  // redraw what an expose asks for; report what the probe sees
      XEvent event;
      XNextEvent(display, &event);
      if (event.type == ClientMessage && static_cast<Atom>(event.xclient.data.l[0]) == deleteWindow) {
        std::printf("closed\n");
        std::fflush(stdout);
        return 0;
      }
      if (event.type == Expose && event.xexpose.count == 0) {
        drawPattern(display, window, gc, pattern, static_cast<int>(w), static_cast<int>(h));
      } else if (probe) {
        printProbeEvent(event);
      }
    }
    const long long now = nowNanos();
    if (fps > 0 && now >= nextTick) {
      ++frame;
      nextTick += interval;
      if (nextTick < now) nextTick = now + interval;
      const unsigned long grey = (frame * 37) % 256;
      fill(display, window, gc, grey << 16 | grey << 8 | grey, 0, 0, static_cast<int>(w), kCounterRows);
      if (churnWidth > 0 && churnHeight > 0) {
        drawNoise(display, window, gc, 0, kCounterRows, churnWidth, churnHeight, 0x2545F491 + frame);
      }
      XFlush(display);
    }
    if (clock && now >= nextClock) {
      nextClock = now + 1'000'000LL;
      drawClock(display, window, gc, static_cast<int>(w), static_cast<int>(h));
      XSync(display, False);  // the next paint only once this one is on the screen
    }
    long long wake = fps > 0 ? nextTick : now + interval;
    if (clock && nextClock < wake) wake = nextClock;
    pollfd connection{ConnectionNumber(display), POLLIN, 0};
    const long long waitMillis = (wake - nowNanos() + 999'999LL) / 1'000'000LL;
    if (XPending(display) == 0) ::poll(&connection, 1, static_cast<int>(waitMillis > 0 ? waitMillis : 0));
  }
}
