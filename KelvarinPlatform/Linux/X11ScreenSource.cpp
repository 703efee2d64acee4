/*
 * Lists the monitors and windows of an X server and streams one monitor as a series of converted
 * frames. The listing calls share one connection under a mutex, while each monitor stream opens
 * its own and, once started, works on its queue. There a tick drains the X events, decides whether
 * the picture changed, grabs, masks, adds the pointer, converts and delivers. The flags dirty_ and
 * forceNext_ carry a pending change from tick to tick until a frame has been made from it. Stills
 * and single-window streams are handed to other functions.
 */
#include "KelvarinPlatform/Linux/X11ScreenSource.h"

#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/Xfixes.h>
#include <X11/extensions/Xrandr.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <optional>

#include "KelvarinPlatform/DispatchQueue.h"
#include "KelvarinPlatform/Linux/DesktopPixelConverter.h"
#include "KelvarinPlatform/Linux/X11Connection.h"
#include "KelvarinPlatform/Linux/X11CurtainComposer.h"
#include "KelvarinPlatform/Linux/X11Monitors.h"
#include "KelvarinPlatform/Linux/X11ScreenGrabber.h"
#include "KelvarinPlatform/Linux/X11StreamTicker.h"
#include "KelvarinPlatform/Linux/X11WindowCapture.h"
#include "KelvarinPlatform/PixelBufferPool.h"

namespace kelvarin::platform {

namespace {

// X draws in pixels; points and pixels are the same thing on this desktop.
constexpr double kX11PixelScale = 1;
constexpr double kX11BackingScale = 1;

// Edges are half-open, so neighbours do not intersect: 0 to 100 and 100 to 200 share no pixel,
// because 100 < 100 fails.
struct Rect {
  int x = 0, y = 0, width = 0, height = 0;
  bool operator==(const Rect&) const = default;
  bool intersects(const Rect& other) const {
    return x < other.x + other.width && other.x < x + width && y < other.y + other.height && other.y < y + height;
  }
};

// One monitor with its rectangle in the form the capture code works with.
struct Monitor {
  std::uint32_t id = 0;
  std::string name;
  Rect root;
  bool primary = false;
};

std::vector<Monitor> readMonitors(X11Connection& connection) {
  std::vector<Monitor> monitors;
  for (const auto& m : readX11Monitors(connection)) {
    monitors.push_back({m.id, m.name, {m.x, m.y, m.width, m.height}, m.primary});
  }
  return monitors;
}

// The reference points into the caller's vector, which must stay alive and unchanged while it is
// used.
const Monitor& mainMonitor(const std::vector<Monitor>& monitors) {
  return *std::find_if(monitors.begin(), monitors.end(), [](const Monitor& m) { return m.primary; });
}

// Gives the window's area without its border, in root coordinates. The window belongs to another
// client and may vanish between the two requests, so a failure at either step yields no rectangle.
std::optional<Rect> windowRootRect(X11Connection& connection, Window window, bool viewableOnly) {
  XWindowAttributes attributes;
  if (!XGetWindowAttributes(connection.display(), window, &attributes)) {
    X11Connection::takeError();
    return std::nullopt;
  }
  // IsViewable also requires every ancestor to be mapped, so a window inside a hidden parent is
  // left out.
  if (viewableOnly && attributes.map_state != IsViewable) return std::nullopt;
  int x = 0, y = 0;
  Window child = None;
  if (!XTranslateCoordinates(connection.display(), window, connection.root(), 0, 0, &x, &y, &child)) {
    X11Connection::takeError();
    return std::nullopt;
  }
  if (X11Connection::takeError() != 0) return std::nullopt;
  return Rect{x, y, attributes.width, attributes.height};
}

// The application window inside a top-level window: the top-level itself, or the first descendant that the
// window manager marked with WM_STATE (a frame holds its client).
Window findClientWindow(X11Connection& connection, Window window, Atom wmState, int depth) {
  Atom type = None;
  int format = 0;
  unsigned long count = 0, remaining = 0;
  unsigned char* data = nullptr;
  // A request of length zero transfers no value but still reports the type, which is None when the
  // property does not exist. That is all this test needs.
  if (XGetWindowProperty(connection.display(), window, wmState, 0, 0, False, AnyPropertyType, &type, &format, &count,
                         &remaining, &data) == Success) {
    if (data) XFree(data);
    if (type != None) return window;
  }
  X11Connection::takeError();
  // The depth bounds the number of round trips to the server. With 2, as windows() passes, the
  // search covers the top-level window, its children and its grandchildren.
  if (depth == 0) return None;
  Window root = None, parent = None, *children = nullptr;
  unsigned int childCount = 0;
  if (!XQueryTree(connection.display(), window, &root, &parent, &children, &childCount)) {
    X11Connection::takeError();
    return None;
  }
  Window found = None;
  for (unsigned int i = 0; i < childCount && found == None; ++i) {
    found = findClientWindow(connection, children[i], wmState, depth - 1);
  }
  if (children) XFree(children);
  return found;
}

}  // namespace

// ---- The stream ---------------------------------------------------------------------------------------

namespace {

// Queued work holds the stream only weakly, so dropping the last owner ends it even when ticks are
// still scheduled. The object must live in a shared_ptr before run() is called, because
// weak_from_this() is empty until then.
class X11ScreenStream final : public ScreenStream,
                        public X11StreamTicker<X11ScreenStream>,
                        public std::enable_shared_from_this<X11ScreenStream> {
 public:
  X11ScreenStream(std::unique_ptr<X11Connection> connection, const CaptureSpec& spec, SerialQueue& queue,
                  ScreenSource::SampleHandler onSample, ScreenSource::StopHandler onStopped)
      : X11StreamTicker(queue),
        connection_(std::move(connection)),
        grabber_(*connection_),
        composer_(*connection_),
        spec_(spec),
        onSample_(std::move(onSample)),
        onStopped_(std::move(onStopped)),
        pool_(std::make_unique<PixelBufferPool>(spec.queueDepth)) {}

  ~X11ScreenStream() override {
    // This body runs before the members are destroyed, so the connection is still open here. After
    // a lost connection there is no server left to ask.
    if (region_ != None && connection_->isAlive()) XFixesDestroyRegion(connection_->display(), region_);
    if (damage_ != None && connection_->isAlive()) XDamageDestroy(connection_->display(), damage_);
  }

  // On the caller's thread, before the stream is shared with the queue.
  void open() {
    Display* display = connection_->display();
    if (!resolveDisplay()) {
      throw ScreenSourceError("display " + std::to_string(spec_.displayID) + " is not present");
    }
    int errorBase = 0;
    int major = 0, minor = 0;
    // Regions came with version 2 of XFixes, and the damage code needs one to read what changed.
    // The same flag also decides whether the pointer can be drawn.
    hasFixes_ = XFixesQueryExtension(display, &fixesEventBase_, &errorBase) &&
                XFixesQueryVersion(display, &major, &minor) && major >= 2;
    if (XDamageQueryExtension(display, &damageEventBase_, &errorBase) && XDamageQueryVersion(display, &major, &minor) &&
        hasFixes_) {
      // In this mode the server reports once when the damage becomes non-empty, then stays silent
      // until the damage is subtracted. That keeps a busy screen from flooding the event queue.
      damage_ = XDamageCreate(display, connection_->root(), XDamageReportNonEmpty);
      region_ = XFixesCreateRegion(display, nullptr, 0);
    }
    if (XRRQueryExtension(display, &randrEventBase_, &errorBase)) {
      XRRSelectInput(display, connection_->root(), RRScreenChangeNotifyMask | RRCrtcChangeNotifyMask |
                                                     RROutputChangeNotifyMask);
      hasRandr_ = true;
    }
    composer_.start();  // without it, windows kept out of capture show as the screen shows them
    if (connection_->syncAndTakeError() != 0 && damage_ == None) {
      throw ScreenSourceError("cannot watch the screen for changes");
    }
  }

  // Posts one tick at once, so the first frame does not wait for the repeating timer's first
  // interval.
  void run() {
    std::weak_ptr<X11ScreenStream> weak = weak_from_this();
    queue_.async([weak] {
      if (auto self = weak.lock()) self->tick();
    });
    schedule();
  }

  void update(const CaptureSpec& spec, std::function<void(std::optional<std::string>)> completion) override {
    std::weak_ptr<X11ScreenStream> weak = weak_from_this();
    // The change is applied on the queue, between ticks, so a tick sees either the old settings or
    // the new ones and never a mixture. The completion also runs there.
    queue_.async([weak, spec, completion = std::move(completion)] {
      auto self = weak.lock();
      if (!self || self->stopped_) {
        if (completion) completion(std::string("the stream has stopped"));
        return;
      }
      const bool rateChanged = spec.frameRate != self->spec_.frameRate;
      // Only the depth needs a new pool, since acquire is given the format and size for each
      // frame.
      if (spec.queueDepth != self->spec_.queueDepth) self->pool_ = std::make_unique<PixelBufferPool>(spec.queueDepth);
      const bool displayChanged = spec.displayID != self->spec_.displayID;
      self->spec_ = spec;
      // Must follow the assignment of spec_, because resolveDisplay looks up the ID stored there.
      if (displayChanged && !self->resolveDisplay()) {
        if (completion) completion("display " + std::to_string(spec.displayID) + " is not present");
        return;
      }
      self->forceNext_ = true;  // the first frame after a change always goes out
      if (rateChanged) self->schedule();
      if (completion) completion(std::nullopt);
    });
  }

  void requestFrame() override {
    queue_.async([weak = weak_from_this()] {
      if (auto self = weak.lock()) self->forceNext_ = true;  // the next tick grabs whether or not anything changed
    });
  }

  void stop() override { stopTicks(true); }

 private:
  friend class X11StreamTicker<X11ScreenStream>;

  void schedule() { scheduleTicks(spec_.frameRate); }

  // Finds the streamed monitor again and takes over its rectangle. A moved or resized monitor
  // forces a frame, even without damage. When the monitor is missing, rect_ keeps its old value;
  // one with an empty rectangle counts as missing too.
  bool resolveDisplay() {
    for (const auto& monitor : readMonitors(*connection_)) {
      if (monitor.id == spec_.displayID) {
        if (!(monitor.root == rect_)) forceNext_ = true;
        rect_ = monitor.root;
        return rect_.width > 0 && rect_.height > 0;
      }
    }
    return false;
  }

  // Reports an end that the stream found itself. stopTicks is true only for the call that ended
  // the ticks, so the handler runs at most once, and not at all after the owner called stop(). It
  // runs inside a tick and therefore does not wait for one.
  void endStream(const std::string& reason) {
    if (stopTicks(false) && onStopped_) onStopped_(reason);
  }

  void drainEvents() {
    Display* display = connection_->display();
    bool damaged = false, geometryChanged = false;
    // All waiting events are taken before anything is decided, so a burst of them costs one
    // monitor lookup and at most one frame.
    while (connection_->isAlive() && XPending(display) > 0) {
      XEvent event;
      XNextEvent(display, &event);
      // The composer sees each event first; those it consumes reach this stream only as a possible
      // change of the picture.
      if (const auto composed = composer_.handleEvent(event, rect_.x, rect_.y, rect_.width, rect_.height);
          composed.consumed) {
        dirty_ = dirty_ || composed.changed;
        continue;
      }
      if (damage_ != None && event.type == damageEventBase_ + XDamageNotify) {
        damaged = true;
      } else if (hasRandr_ && event.type >= randrEventBase_ && event.type <= randrEventBase_ + RRNotify) {
        // Xlib caches the screen's size and updates it only when told of the event.
        XRRUpdateConfiguration(&event);
        geometryChanged = true;
      }
    }
    if (geometryChanged && !resolveDisplay()) {
      endStream("display " + std::to_string(spec_.displayID) + " is no longer present");
      return;
    }
    if (damaged) {
      // Moves the collected damage into region_ and empties it on the server. This has to happen
      // even when dirty_ is already set, or no further notice would come. It also comes before the
      // grab, so anything drawn later raises a new event and is not lost.
      XDamageSubtract(display, damage_, None, region_);
      int count = 0;
      XRectangle* rects = XFixesFetchRegion(display, region_, &count);
      // Damage covers the whole root, so only parts touching this monitor count. For a monitor
      // starting at x = 1920, a change from 1900 to 1910 is ignored.
      for (int i = 0; i < count && !dirty_; ++i) {
        dirty_ = rect_.intersects({rects[i].x, rects[i].y, rects[i].width, rects[i].height});
      }
      if (rects) XFree(rects);
    }
    if (damage_ == None) dirty_ = true;  // no change tracking: every tick is a new frame
  }

  void tick() {
    if (stopped_) return;
    if (!connection_->isAlive()) {
      endStream("the connection to the X server was lost");
      return;
    }
    drainEvents();
    // drainEvents may have ended the stream because the monitor is gone.
    if (stopped_) return;

    std::optional<X11CursorImage> cursor;
    bool cursorOverlaps = false;
    if (spec_.showsCursor && hasFixes_) {
      // The stream selects no pointer events, so position and shape are polled on each tick.
      cursor = readCursorImage(*connection_);
      if (cursor) {
        cursorOverlaps = rect_.intersects({cursor->x, cursor->y, cursor->width, cursor->height});
        const bool moved = cursor->x != lastCursorX_ || cursor->y != lastCursorY_ || cursor->serial != lastCursorSerial_;
        // A pointer that leaves the monitor needs one more frame to erase it. On a monitor from 0
        // to 1920, a move from 1900 to 2000 sends that frame; later moves outside send none, as
        // cursorDrawn_ is then false.
        if (moved && (cursorOverlaps || cursorDrawn_)) dirty_ = true;
      }
    } else if (cursorDrawn_) {
      dirty_ = true;  // the last frame still shows a pointer that is no longer wanted
    }
    if (!dirty_ && !forceNext_) return;
    // Asked only when there is something to send, because a yes may schedule an extra tick. At 30
    // frames a second the interval is 33,333 microseconds, and a change found less than 24,999
    // after the last delivery waits.
    if (holdBack(spec_.frameRate)) return;  // frames stay about one interval apart

    // Taken before the grab, so a full pipeline does not pay for a picture it could not store.
    auto buffer = pool_->acquire(spec_.format, spec_.width, spec_.height);
    if (!buffer) return;  // every buffer is still held downstream: skip, the change stays pending
    // Windows marked not-for-capture (the privacy curtain) are composed around, not read from the screen.
    const bool grabbed = composer_.composing()
                             ? grabber_.grabFrom(composer_.compose(rect_.x, rect_.y, rect_.width, rect_.height), 0, 0,
                                             rect_.width, rect_.height)
                             : grabber_.grab(rect_.x, rect_.y, rect_.width, rect_.height);
    // The flags are still set at this point, so a refused grab is tried again on a later tick.
    if (!grabbed) {
      if (!connection_->isAlive()) endStream("the connection to the X server was lost");
      return;
    }
    // Masks go on before the pointer, which therefore stays visible above a masked window. The
    // whole rectangle turns black, also where other windows cover it. A window at root x 2000 on a
    // monitor starting at 1920 is painted from column 80.
    for (std::uint32_t window : spec_.maskedWindowIDs) {
      if (composer_.isMarked(window)) continue;  // already left out of the picture
      if (auto rect = windowRootRect(*connection_, window, true)) {
        grabber_.fillBlack(rect->x - rect_.x, rect->y - rect_.y, rect->width, rect->height);
      }
    }
    cursorDrawn_ = false;
    if (cursor) {
      if (cursorOverlaps) grabber_.composeCursor(*cursor, rect_.x, rect_.y);
      cursorDrawn_ = cursorOverlaps;
      // Remembered only when a picture was composed, so a move seen by a tick that was held back
      // still counts as a move next time.
      lastCursorX_ = cursor->x;
      lastCursorY_ = cursor->y;
      lastCursorSerial_ = cursor->serial;
    }
    if (!converter_.convert(grabber_.data(), grabber_.stride(), grabber_.width(), grabber_.height(), *buffer)) return;
    // Cleared only once the converted picture exists; the returns above leave the change pending.
    dirty_ = false;
    forceNext_ = false;
    ScreenSample sample;
    sample.buffer = std::move(*buffer);
    if (onSample_) onSample_(std::move(sample));
    // Noted after the handler returns, so the time it took does not shorten the gap before the
    // next frame.
    delivered();
  }

  // Declared before the grabber and the composer, which are built from a reference to it. Members
  // are destroyed in reverse order, so the connection outlives both.
  std::unique_ptr<X11Connection> connection_;
  X11ScreenGrabber grabber_;
  X11CurtainComposer composer_;
  DesktopPixelConverter converter_;
  CaptureSpec spec_;
  ScreenSource::SampleHandler onSample_;
  ScreenSource::StopHandler onStopped_;
  std::unique_ptr<PixelBufferPool> pool_;


  // Touched only on the queue (after open()).
  Rect rect_;
  bool hasFixes_ = false, hasRandr_ = false;
  int fixesEventBase_ = 0, damageEventBase_ = 0, randrEventBase_ = 0;
  // None means there is no change tracking, and each tick then counts as a change.
  Damage damage_ = None;
  // A region on the server, reused to receive the damage on each subtraction.
  XserverRegion region_ = None;
  bool dirty_ = false;
  bool forceNext_ = true;  // the first frame after start always goes out
  // Whether the last composed picture contains the pointer, and so whether hiding or moving it
  // needs a new frame.
  bool cursorDrawn_ = false;
  int lastCursorX_ = 0, lastCursorY_ = 0;
  // Tells a new cursor shape from the old one while the pointer stands still.
  unsigned long lastCursorSerial_ = 0;
};

}  // namespace

// ---- The source ---------------------------------------------------------------------------------------

X11ScreenSource::X11ScreenSource(std::optional<std::string> displayName)
    : displayName_(std::move(displayName)), windowReader_(std::make_unique<X11WindowReader>(displayName_)) {}
X11ScreenSource::~X11ScreenSource() = default;

// Replaces a lost connection, so a restarted server is picked up on the next call. The reference
// is good only while mutex_ is held, since a later call may close what it refers to.
X11Connection& X11ScreenSource::connection() {
  if (connection_ && !connection_->isAlive()) connection_.reset();
  if (!connection_) connection_ = X11Connection::open(displayName_);
  if (!connection_) throw ScreenSourceError("cannot open X display " + displayName_.value_or("$DISPLAY"));
  return *connection_;
}

bool X11ScreenSource::hasAccess() {
  std::lock_guard lock(mutex_);
  try {
    return connection().isAlive();
  } catch (const ScreenSourceError&) {
    return false;
  }
}

std::vector<ScreenDisplay> X11ScreenSource::displays() {
  std::lock_guard lock(mutex_);
  auto& x = connection();
  const auto monitors = readMonitors(x);
  // Checked before the list is used, because a connection lost during the reading leaves nothing
  // reliable in it.
  if (!x.isAlive()) throw ScreenSourceError("the connection to the X server was lost");
  const Monitor& main = mainMonitor(monitors);
  std::vector<ScreenDisplay> displays;
  for (const auto& monitor : monitors) {
    ScreenDisplay display;
    display.id = monitor.id;
    if (!monitor.name.empty()) display.name = monitor.name;
    // Origins are relative to the primary monitor and can be negative. With the primary at x =
    // 1920, a monitor at root x 0 gets originX -1920.
    display.originX = monitor.root.x - main.root.x;
    display.originY = monitor.root.y - main.root.y;
    display.width = monitor.root.width;
    display.height = monitor.root.height;
    display.modePixelScale = kX11PixelScale;
    display.backingScale = kX11BackingScale;
    display.isMain = monitor.primary;
    displays.push_back(std::move(display));
  }
  return displays;
}

std::vector<ScreenWindow> X11ScreenSource::windows() {
  std::lock_guard lock(mutex_);
  auto& x = connection();
  Display* display = x.display();
  const auto monitors = readMonitors(x);
  const Monitor& main = mainMonitor(monitors);
  const Atom wmState = x.atom("WM_STATE");

  Window root = None, parent = None, *children = nullptr;
  unsigned int count = 0;
  if (!XQueryTree(display, x.root(), &root, &parent, &children, &count)) {
    X11Connection::takeError();
    throw ScreenSourceError("cannot list the windows");
  }
  std::vector<ScreenWindow> windows;
  for (unsigned int i = 0; i < count; ++i) {  // bottom to top
    XWindowAttributes attributes;
    // A window may be destroyed after the tree was read, so a failed lookup skips it and does not
    // fail the listing. InputOnly windows have no picture to show.
    if (!XGetWindowAttributes(display, children[i], &attributes) || attributes.map_state != IsViewable ||
        attributes.c_class == InputOnly) {
      X11Connection::takeError();
      continue;
    }
    Window client = findClientWindow(x, children[i], wmState, 2);
    if (client == None) {
      // Override-redirect windows, such as menus and tooltips, bypass the window manager and carry
      // no WM_STATE, so they are listed as themselves.
      if (!attributes.override_redirect) continue;  // window-manager decoration without a client
      client = children[i];
    }
    // Uses the primary monitor's corner as origin, so window positions agree with those from
    // displays().
    auto window = readX11ScreenWindow(x, client, main.root.x, main.root.y);
    if (!window) continue;
    windows.push_back(std::move(*window));
  }
  if (children) XFree(children);
  return windows;
}

// Takes neither mutex_ nor the shared connection, so a long listing does not hold up a lookup.
std::optional<ScreenWindow> X11ScreenSource::window(std::uint32_t windowID) { return windowReader_->window(windowID); }

PixelBuffer X11ScreenSource::captureStill(const CaptureSpec& spec) { return captureX11Still(displayName_, spec); }

std::shared_ptr<ScreenStream> X11ScreenSource::start(const CaptureSpec& spec, SerialQueue& queue,
                                                     SampleHandler onSample, StopHandler onStopped) {
  if (spec.width <= 0 || spec.height <= 0) throw ScreenSourceError("capture size must be positive");
  if (spec.windowID) return startX11WindowStream(displayName_, spec, queue, std::move(onSample), std::move(onStopped));
  // Opened separately from connection(), so the stream's X traffic and events stay apart from the
  // listing calls.
  auto connection = X11Connection::open(displayName_);
  if (!connection) throw ScreenSourceError("cannot open X display " + displayName_.value_or("$DISPLAY"));
  auto stream =
      std::make_shared<X11ScreenStream>(std::move(connection), spec, queue, std::move(onSample), std::move(onStopped));
  // Runs before any tick exists, so the caller's thread has the stream to itself. If it throws,
  // nothing was scheduled, and the stream is released with its connection.
  stream->open();
  stream->run();
  return stream;
}

}  // namespace kelvarin::platform
