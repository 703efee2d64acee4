/*
 * Covers the monitors with black override-redirect windows that let input through and carry a
 * no-capture property, and can watch for Control+Alt+Escape. Raising, lowering and key grabs run
 * on the Worker's own thread: a public method hands a closure to call(), which queues it, wakes
 * the thread through an eventfd and blocks until the result is ready. Between commands that thread
 * sleeps in poll on both the X socket and the eventfd, and handles X events, raising the curtain
 * again when other windows are mapped or restacked. The list of windows and the key grab stay on
 * that thread and so need no lock.
 */
#include "KelvarinPlatform/Linux/X11PrivacyCurtain.h"

#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>
#include <X11/extensions/Xcomposite.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/Xfixes.h>
#include <X11/extensions/Xrender.h>
#include <X11/extensions/shape.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <future>
#include <mutex>
#include <thread>

#include "KelvarinPlatform/Linux/FreeTypeTextLine.h"
#include "KelvarinPlatform/Linux/X11Connection.h"
#include "KelvarinPlatform/Linux/X11CurtainComposer.h"
#include "KelvarinPlatform/Linux/X11Monitors.h"

namespace kelvarin::platform {

namespace {

// The label: 13 pt monospaced, white at 18 % over the black, its bottom 42 pt above the screen's bottom.
// This desktop draws one pixel per point.
constexpr int kLabelPixelSize = 13;
constexpr double kLabelAlpha = 0.18;
constexpr int kLabelBottomInset = 42;
// Latin from DejaVu, Chinese from the simplified-Chinese face of the Noto collection.
const std::vector<std::string> kLabelFonts = {"DejaVu Sans Mono", "Noto Sans Mono CJK SC:lang=zh-cn"};
// How long the server may take to show the windows.
constexpr auto kMapLimit = std::chrono::seconds(5);

}  // namespace

// Owns the X connection and the thread that uses it. The methods ending in Now, grabEscape and
// ungrabEscape expect to run on that thread, so outside callers reach them through call().
class X11PrivacyCurtain::Worker {
 public:
  explicit Worker(std::unique_ptr<X11Connection> connection) : connection_(std::move(connection)) {
    wake_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    Display* display = connection_->display();
    canCompose_ = checkExtensions();
    noCapture_ = connection_->atom(kNoCaptureProperty);
    // Windows mapped or restacked later go beneath the curtain.
    XSelectInput(display, connection_->root(), SubstructureNotifyMask);
    connection_->syncAndTakeError();
    // Started last: loop() uses the connection and the eventfd at once, and from here on the
    // display belongs to that thread.
    thread_ = std::thread([this] { loop(); });
  }

  ~Worker() {
    // The windows and grabs must go while the loop still runs commands; after stopping_ is set, a
    // queued call could wait forever for its result.
    call<int>([this] {
      lowerNow();
      ungrabEscape();
      return 0;
    });
    // Set before the poke, so that the woken loop sees it and leaves. The eventfd is closed only
    // after the join, since the thread polls it until then.
    stopping_ = true;
    poke();
    thread_.join();
    if (wake_ >= 0) ::close(wake_);
  }

  // Runs `work` on the curtain's thread and waits for its result.
  template <class T>
  T call(std::function<T()> work) {
    // A packaged_task can only be moved while std::function needs something copyable, hence the
    // shared_ptr. An exception thrown by the work is stored in the future and rethrown by get() in
    // the caller. Calling this from the curtain's thread would deadlock, because the thread would
    // wait for a command that only it can run.
    auto task = std::make_shared<std::packaged_task<T()>>(std::move(work));
    auto result = task->get_future();
    {
      std::lock_guard lock(mutex_);
      commands_.push_back([task] { (*task)(); });
    }
    poke();
    return result.get();
  }

  // Replaces any curtain already up, then creates a window per monitor and waits until the server
  // reports them mapped. The result lists the mapped windows; a failure text is set when there are
  // none. Without the needed extensions nothing is created.
  Raised raiseNow(const std::string& label) {
    lowerNow();
    if (!connection_->isAlive()) return {.failure = "the connection to the X server was lost"};
    if (!canCompose_) {
      return {.failure = "the X server lacks Composite, XRender, XDamage or input shapes, so the stream could "
                         "not show the desktop beneath"};
    }
    const auto monitors = readX11Monitors(*connection_);
    const auto text = renderTextLine(label, kLabelPixelSize, kLabelFonts);
    Display* display = connection_->display();
    for (const auto& monitor : monitors) {
      if (monitor.width <= 0 || monitor.height <= 0) continue;
      const Window window = makeWindow(monitor, text ? &*text : nullptr);
      // Listed before any further events are read, because handleEvents finds the curtain to mark
      // as mapped by looking in windows_.
      if (window != None) windows_.push_back({window, false});
    }
    connection_->syncAndTakeError();
    // Up only once the server shows them.
    const auto deadline = std::chrono::steady_clock::now() + kMapLimit;
    // Events are handled here because loop() is busy running this command. The wait ends when all
    // windows are mapped, the connection drops or the deadline passes; with no windows at all it
    // ends immediately.
    while (std::any_of(windows_.begin(), windows_.end(), [](const auto& w) { return !w.mapped; }) &&
           connection_->isAlive() && std::chrono::steady_clock::now() < deadline) {
      waitForEvents(deadline);
      handleEvents();
    }
    Raised raised;
    std::vector<Curtain> shown;
    for (const auto& curtain : windows_) {
      if (curtain.mapped) {
        shown.push_back(curtain);
        raised.windowIDs.push_back(static_cast<std::uint32_t>(curtain.window));
      } else {
        // A window that missed the deadline is destroyed, so it cannot appear later without being
        // in the returned list.
        XDestroyWindow(display, curtain.window);
      }
    }
    windows_ = std::move(shown);
    connection_->syncAndTakeError();
    if (raised.windowIDs.empty()) {
      raised.failure = monitors.empty() ? "no display to cover" : "the X server did not show the curtain";
    }
    return raised;
  }

  void lowerNow() {
    // With a lost connection there is nothing to send, as the server destroys a client's windows
    // when it goes; only the list needs clearing.
    if (windows_.empty() || !connection_->isAlive()) {
      windows_.clear();
      return;
    }
    Display* display = connection_->display();
    for (const auto& curtain : windows_) {
      XUnmapWindow(display, curtain.window);
      XDestroyWindow(display, curtain.window);
    }
    windows_.clear();
    connection_->syncAndTakeError();
  }

  // Returns true only when all the combinations were grabbed. An earlier watch is dropped first,
  // so a failed call leaves none active. The callback later runs on the curtain's thread and must
  // not call back into this object's blocking methods.
  bool grabEscape(std::function<void()> onEscape) {
    ungrabEscape();
    Display* display = connection_->display();
    const KeyCode escape = XKeysymToKeycode(display, XK_Escape);
    const unsigned alt = modifierMaskOf({XK_Alt_L, XK_Alt_R, XK_Meta_L}, Mod1Mask);
    if (escape == 0 || !connection_->isAlive()) return false;
    // Control+Alt+Escape whatever else is held: every combination of the other modifiers, the lock
    // modifiers (Caps Lock, Num Lock) among them.
    std::vector<unsigned> others;
    // X matches a key grab on the exact modifier state, so one grab would miss the key while Num
    // Lock is on. With Alt on Mod1, six masks remain and give 64 grabs; combination 5 (bits 0 and
    // 2) adds Shift and Mod2.
    for (unsigned mask : {ShiftMask, LockMask, Mod1Mask, Mod2Mask, Mod3Mask, Mod4Mask, Mod5Mask}) {
      if (mask != alt) others.push_back(mask);
    }
    for (unsigned combination = 0; combination < (1u << others.size()); ++combination) {
      unsigned modifiers = ControlMask | alt;
      for (std::size_t bit = 0; bit < others.size(); ++bit) {
        if (combination & (1u << bit)) modifiers |= others[bit];
      }
      XGrabKey(display, escape, modifiers, connection_->root(), True, GrabModeAsync, GrabModeAsync);
    }
    if (connection_->syncAndTakeError() != 0) {  // another client holds one of the combinations
      // The other combinations may have succeeded, so all are released rather than leaving the key
      // partly grabbed.
      XUngrabKey(display, escape, AnyModifier, connection_->root());
      connection_->syncAndTakeError();
      return false;
    }
    escapeKey_ = escape;
    onEscape_ = std::move(onEscape);
    return true;
  }

  void ungrabEscape() {
    onEscape_ = nullptr;
    // Keycode 0 stands for no grab; real X keycodes start at 8.
    if (escapeKey_ == 0 || !connection_->isAlive()) {
      escapeKey_ = 0;
      return;
    }
    // Only this client's grabs go.
    XUngrabKey(connection_->display(), escapeKey_, AnyModifier, connection_->root());
    connection_->syncAndTakeError();
    escapeKey_ = 0;
    onEscape_ = nullptr;
  }

 private:
  // The flag turns true when the server's MapNotify arrives, not when the map request is sent.
  struct Curtain {
    Window window = None;
    bool mapped = false;
  };

  // Composite must be at least 0.2 and XFixes at least 2, the version that brought regions, which
  // makeWindow needs for the empty input shape. The version queries also announce this client's
  // version, which these extensions expect before other requests.
  bool checkExtensions() {
    Display* display = connection_->display();
    int eventBase = 0, errorBase = 0, major = 0, minor = 0;
    const bool composite = XCompositeQueryExtension(display, &eventBase, &errorBase) &&
                           XCompositeQueryVersion(display, &major, &minor) && (major > 0 || minor >= 2);
    const bool render = XRenderQueryExtension(display, &eventBase, &errorBase);
    const bool damage = XDamageQueryExtension(display, &eventBase, &errorBase);
    major = minor = 0;
    const bool fixes = XFixesQueryExtension(display, &eventBase, &errorBase) &&
                       XFixesQueryVersion(display, &major, &minor) && major >= 2;
    const bool shape = XShapeQueryExtension(display, &eventBase, &errorBase);
    return composite && render && damage && fixes && shape;
  }

  // Finds which modifier bit the given keys sit on, since the keymap decides that. The map has
  // eight rows of max_keypermod keycodes; a match in row 3 gives 1 << 3 = 8, which is Mod1Mask.
  // The first row with a match wins, and the fallback serves when there is none.
  unsigned modifierMaskOf(std::initializer_list<KeySym> keys, unsigned fallback) {
    Display* display = connection_->display();
    XModifierKeymap* map = XGetModifierMapping(display);
    if (!map) return fallback;
    unsigned found = 0;
    for (int modifier = 0; modifier < 8 && found == 0; ++modifier) {
      for (int k = 0; k < map->max_keypermod; ++k) {
        const KeyCode code = map->modifiermap[modifier * map->max_keypermod + k];
        // Zero marks an unused slot and is not a valid keycode to look up.
        if (code == 0) continue;
        for (KeySym key : keys) {
          if (keysymOf(code) == key) found = 1u << modifier;
        }
      }
    }
    XFreeModifiermap(map);
    return found != 0 ? found : fallback;
  }

  KeySym keysymOf(KeyCode code) {
    int perCode = 0;
    KeySym* syms = XGetKeyboardMapping(connection_->display(), code, 1, &perCode);
    // Only the first symbol counts, the one the key gives without Shift.
    const KeySym key = syms && perCode > 0 ? syms[0] : NoSymbol;
    if (syms) XFree(syms);
    return key;
  }

  // A black picture of the monitor with the label drawn in, set as the window's background so the server
  // paints it by itself.
  Pixmap makeBackground(const X11Monitor& monitor, const TextLineBitmap* label) {
    Display* display = connection_->display();
    const int screen = DefaultScreen(display);
    Visual* visual = DefaultVisual(display, screen);
    // The window takes its depth from the root, and a background pixmap of another depth would be
    // refused with BadMatch.
    const auto depth = static_cast<unsigned>(DefaultDepth(display, screen));
    const Pixmap pixmap = XCreatePixmap(display, connection_->root(), static_cast<unsigned>(monitor.width),
                                        static_cast<unsigned>(monitor.height), depth);
    GC gc = XCreateGC(display, pixmap, 0, nullptr);
    XSetForeground(display, gc, BlackPixel(display, screen));
    // A new pixmap has undefined contents, so it is filled even when there is no label.
    XFillRectangle(display, pixmap, gc, 0, 0, static_cast<unsigned>(monitor.width),
                   static_cast<unsigned>(monitor.height));
    // The pixels are packed as 0xRRGGBB below, so on any other visual the label is left out and
    // the picture stays black.
    const bool rgb888 = visual->red_mask == 0xFF0000 && visual->green_mask == 0xFF00 && visual->blue_mask == 0xFF;
    if (label && rgb888 && label->width > 0 && label->height > 0) {
      const int width = std::min(label->width, monitor.width);
      const int height = std::min(label->height, monitor.height);
      // White at the label's alpha over black is a grey of that strength.
      auto* pixels = static_cast<std::uint32_t*>(std::calloc(static_cast<std::size_t>(width) * height, 4));
      for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
          // Rows are stepped by the label's full width, even when the copy is cropped to a
          // narrower monitor.
          const auto ink = label->coverage[static_cast<std::size_t>(y) * label->width + x];
          // Full coverage of 255 gives 45.9, rounded to 46, so the pixel becomes 0x2E2E2E.
          const auto grey = static_cast<std::uint32_t>(std::lround(ink * kLabelAlpha));
          pixels[static_cast<std::size_t>(y) * width + x] = (grey << 16) | (grey << 8) | grey;
        }
      }
      XImage* image = XCreateImage(display, visual, depth, ZPixmap, 0, reinterpret_cast<char*>(pixels),
                                   static_cast<unsigned>(width), static_cast<unsigned>(height), 32, width * 4);
      if (image && image->bits_per_pixel == 32) {
        const int left = (monitor.width - width) / 2;
        // Relative to the monitor's own picture, not the root. A label 16 high on a 1080-high
        // monitor starts at 1080 - 42 - 16 = 1022; the clamp keeps it from starting above the top.
        const int top = std::max(0, monitor.height - kLabelBottomInset - height);
        XPutImage(display, pixmap, gc, image, 0, 0, left, top, static_cast<unsigned>(width),
                  static_cast<unsigned>(height));
      }
      if (image) {
        XDestroyImage(image);  // frees the pixels too
      } else {
        std::free(pixels);
      }
    }
    XFreeGC(display, gc);
    return pixmap;
  }

  Window makeWindow(const X11Monitor& monitor, const TextLineBitmap* label) {
    Display* display = connection_->display();
    const Pixmap background = makeBackground(monitor, label);
    XSetWindowAttributes attributes{};
    // Keeps the window manager from placing, decorating or delaying the window.
    attributes.override_redirect = True;
    attributes.background_pixmap = background;
    // Brings the MapNotify that raiseNow waits for.
    attributes.event_mask = StructureNotifyMask;
    const Window window =
        XCreateWindow(display, connection_->root(), monitor.x, monitor.y, static_cast<unsigned>(monitor.width),
                      static_cast<unsigned>(monitor.height), 0, CopyFromParent, InputOutput, CopyFromParent,
                      CWOverrideRedirect | CWBackPixmap | CWEventMask, &attributes);
    XFreePixmap(display, background);  // the window keeps its own reference
    if (window == None) return None;
    // Marked before it shows, so no capture ever reads it.
    const unsigned long one = 1;
    XChangeProperty(display, window, noCapture_, XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&one), 1);
    XStoreName(display, window, "Kelvarin privacy curtain");
    // An empty input shape: the pointer, injected input included, reaches the windows beneath.
    const XserverRegion empty = XFixesCreateRegion(display, nullptr, 0);
    XFixesSetWindowShapeRegion(display, window, ShapeInput, 0, 0, empty);
    XFixesDestroyRegion(display, empty);
    XMapRaised(display, window);
    return window;
  }

  bool isCurtain(Window window) const {
    return std::any_of(windows_.begin(), windows_.end(), [&](const auto& c) { return c.window == window; });
  }

  // Raising another window's rival is not prevented by X, so the order has to be restored after
  // each change.
  void keepOnTop() {
    for (const auto& curtain : windows_) XRaiseWindow(connection_->display(), curtain.window);
    XFlush(connection_->display());
  }

  void handleEvents() {
    Display* display = connection_->display();
    bool restacked = false;
    while (connection_->isAlive() && XPending(display) > 0) {
      XEvent event;
      XNextEvent(display, &event);
      switch (event.type) {
        case KeyPress:
          // Key events come only from the passive grab, as neither the root nor the curtain
          // selects them.
          if (onEscape_ && event.xkey.keycode == escapeKey_) onEscape_();
          break;
        case MapNotify:
          for (auto& curtain : windows_) {
            if (curtain.window == event.xmap.window) curtain.mapped = true;
          }
          // The curtain's own events are skipped: raising several curtains restacks them among
          // themselves, and reacting to that would raise them again without end.
          if (event.xmap.event == connection_->root() && !isCurtain(event.xmap.window)) restacked = true;
          break;
        case ConfigureNotify:
          if (event.xconfigure.event == connection_->root() && !isCurtain(event.xconfigure.window)) restacked = true;
          break;
        default:
          break;
      }
    }
    X11Connection::takeError();
    // Done once after the queue is drained, so a burst of changes costs a single round of raises.
    if (restacked && !windows_.empty()) keepOnTop();
  }

  void waitForEvents(std::optional<std::chrono::steady_clock::time_point> deadline) {
    // Xlib may already have read events into its own queue, where poll on the socket cannot see
    // them. XPending also flushes requests not yet sent.
    if (XPending(connection_->display()) > 0) return;
    pollfd fds[2] = {{ConnectionNumber(connection_->display()), POLLIN, 0}, {wake_, POLLIN, 0}};
    int timeout = -1;
    if (deadline) {
      // Clamped at zero because a negative timeout makes poll wait forever, which is what -1 asks
      // for when there is no deadline.
      timeout = static_cast<int>(std::max<std::int64_t>(
          0, std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now())
                 .count()));
    }
    ::poll(fds, 2, timeout);
    if (fds[1].revents & POLLIN) {
      std::uint64_t count = 0;
      // Reading resets the counter, so several pokes end in one wake-up.
      [[maybe_unused]] auto read = ::read(wake_, &count, sizeof count);
    }
  }

  void poke() {
    const std::uint64_t one = 1;
    [[maybe_unused]] auto written = ::write(wake_, &one, sizeof one);
  }

  void loop() {
    while (!stopping_) {
      std::vector<std::function<void()>> commands;
      {
        std::lock_guard lock(mutex_);
        // The whole batch is taken under the lock and run without it, so callers can queue more
        // while a command runs.
        commands.swap(commands_);
      }
      for (auto& command : commands) command();
      if (!connection_->isAlive()) {
        waitForCommandsOnly();
        continue;
      }
      handleEvents();
      bool pending = false;
      {
        std::lock_guard lock(mutex_);
        // Checked again because raiseNow waits in waitForEvents too and may have consumed the poke
        // for a command queued meanwhile. A poke that comes after this check leaves the eventfd
        // readable, so the poll returns at once.
        pending = !commands_.empty();
      }
      if (!pending && !stopping_) waitForEvents(std::nullopt);
    }
  }

  // Leaves the X socket out of the poll: a closed connection is reported ready every time and
  // would make the loop spin. Commands still run, so callers get their answer.
  void waitForCommandsOnly() {
    pollfd fd{wake_, POLLIN, 0};
    ::poll(&fd, 1, -1);
    std::uint64_t count = 0;
    [[maybe_unused]] auto read = ::read(wake_, &count, sizeof count);
  }

  std::unique_ptr<X11Connection> connection_;
  int wake_ = -1;
  bool canCompose_ = false;
  Atom noCapture_ = None;
  // Written by the destroying thread and read by the curtain's thread, hence atomic.
  std::atomic<bool> stopping_{false};
  std::mutex mutex_;
  // Guarded by mutex_ and run in the order queued.
  std::vector<std::function<void()>> commands_;
  std::thread thread_;

  // Touched only on the curtain's thread.
  std::vector<Curtain> windows_;
  KeyCode escapeKey_ = 0;
  std::function<void()> onEscape_;
};

// Returns null when no connection could be opened. Missing extensions do not fail here; raise()
// reports them.
std::unique_ptr<X11PrivacyCurtain> X11PrivacyCurtain::open(const std::optional<std::string>& displayName) {
  auto connection = X11Connection::open(displayName);
  if (!connection) return nullptr;
  return std::unique_ptr<X11PrivacyCurtain>(new X11PrivacyCurtain(std::make_unique<Worker>(std::move(connection))));
}

X11PrivacyCurtain::X11PrivacyCurtain(std::unique_ptr<Worker> worker) : worker_(std::move(worker)) {}
// Defined where Worker is complete, as unique_ptr needs that to delete it. Destroying the worker
// takes the curtain down and releases the key.
X11PrivacyCurtain::~X11PrivacyCurtain() = default;

PrivacyCurtain::Raised X11PrivacyCurtain::raise(const std::string& label) {
  return worker_->call<Raised>([this, label] { return worker_->raiseNow(label); });
}

void X11PrivacyCurtain::lower() {
  worker_->call<int>([this] {
    worker_->lowerNow();
    return 0;
  });
}

// The lambda is mutable so that the callback can be moved on; capturing this is sound because
// call() blocks until the work is done.
bool X11PrivacyCurtain::watchEscape(std::function<void()> onEscape) {
  return worker_->call<bool>([this, onEscape = std::move(onEscape)]() mutable {
    return worker_->grabEscape(std::move(onEscape));
  });
}

void X11PrivacyCurtain::stopWatchingEscape() {
  worker_->call<int>([this] {
    worker_->ungrabEscape();
    return 0;
  });
}

}  // namespace kelvarin::platform
