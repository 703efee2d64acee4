/*
 * Captures the picture of a window, as a live stream or a single still, by having the server keep
 * windows off screen and copying the wanted one into a pixmap that is then grabbed. The stream
 * runs as ticks on a serial queue: each tick reads events, decides whether anything changed, and
 * only then takes a buffer, reads the window, adds the cursor, converts and delivers. Pending
 * changes are cleared only after a successful conversion, so a tick that gives up early leaves
 * them for a later one. Stills follow the same path once and can also show a whole display. Window
 * descriptions are read separately, over a connection guarded by a mutex.
 */
#include "KelvarinPlatform/Linux/X11WindowCapture.h"

#include <X11/Xutil.h>
#include <X11/extensions/Xcomposite.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/Xfixes.h>
#include <X11/extensions/Xrender.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>

#include "KelvarinPlatform/DispatchQueue.h"
#include "KelvarinPlatform/Linux/DesktopPixelConverter.h"
#include "KelvarinPlatform/Linux/X11Connection.h"
#include "KelvarinPlatform/Linux/X11Monitors.h"
#include "KelvarinPlatform/Linux/X11ScreenGrabber.h"
#include "KelvarinPlatform/Linux/X11StreamTicker.h"
#include "KelvarinPlatform/Linux/X11WindowOwner.h"
#include "KelvarinPlatform/PixelBufferPool.h"

namespace kelvarin::platform {

namespace {

// Value of _NET_WM_DESKTOP for a window that is shown on every desktop.
constexpr unsigned long kAllDesktops = 0xFFFFFFFF;

struct Placement {
  int x = 0, y = 0, width = 0, height = 0;  // root coordinates
  bool viewable = false;
  Visual* visual = nullptr;
};

// Where the window is and whether it is drawn; absent when it no longer exists.
std::optional<Placement> placementOf(X11Connection& connection, Window window) {
  // The attributes give a position relative to the parent, often a window manager's frame, so the
  // origin is translated to the root in a second request. The window can vanish between the two,
  // and both failures give an empty result. IsViewable also requires that all ancestors are
  // mapped.
  XWindowAttributes attributes;
  if (!XGetWindowAttributes(connection.display(), window, &attributes)) {
    X11Connection::takeError();
    return std::nullopt;
  }
  int x = 0, y = 0;
  Window child = None;
  if (!XTranslateCoordinates(connection.display(), window, connection.root(), 0, 0, &x, &y, &child) ||
      X11Connection::takeError() != 0) {
    return std::nullopt;
  }
  return Placement{x, y, attributes.width, attributes.height, attributes.map_state == IsViewable, attributes.visual};
}

// Linux keeps at most 15 characters of the name in comm, so a longer one comes back cut. Empty
// when the process has ended.
std::optional<std::string> executableName(std::int32_t pid) {
  std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  if (!comm || !std::getline(comm, name) || name.empty()) return std::nullopt;
  return name;
}

// The primary monitor, else the first one listed, else a default-constructed value.
X11Monitor mainMonitorOf(X11Connection& connection) {
  const auto monitors = readX11Monitors(connection);
  for (const auto& monitor : monitors) {
    if (monitor.primary) return monitor;
  }
  return monitors.empty() ? X11Monitor{} : monitors.front();
}

// Accepts version 0.2 and later: 0.2 and 1.0 pass, 0.1 does not.
bool hasComposite(Display* display) {
  int eventBase = 0, errorBase = 0, major = 0, minor = 0;
  return XCompositeQueryExtension(display, &eventBase, &errorBase) && XCompositeQueryVersion(display, &major, &minor) &&
         (major > 0 || minor >= 2);
}

// Edges that merely touch do not count: a window at x 100 and 50 wide ends before 150, so a cursor
// image starting at 150 is outside.
bool overlaps(const X11CursorImage& cursor, const Placement& placement) {
  return cursor.x < placement.x + placement.width && placement.x < cursor.x + cursor.width &&
         cursor.y < placement.y + placement.height && placement.y < cursor.y + cursor.height;
}

class X11WindowStream final : public ScreenStream,
                        public X11StreamTicker<X11WindowStream>,
                        public std::enable_shared_from_this<X11WindowStream> {
 public:
  // spec.windowID must be set, since it is read without a check; startX11WindowStream() makes sure
  // of it.
  X11WindowStream(std::unique_ptr<X11Connection> connection, const CaptureSpec& spec, SerialQueue& queue,
                  ScreenSource::SampleHandler onSample, ScreenSource::StopHandler onStopped)
      : X11StreamTicker(queue),
        connection_(std::move(connection)),
        window_(static_cast<Window>(*spec.windowID)),
        reader_(*connection_, window_),
        spec_(spec),
        onSample_(std::move(onSample)),
        onStopped_(std::move(onStopped)),
        pool_(std::make_unique<PixelBufferPool>(spec.queueDepth)) {}

  // Runs before the members are destroyed, so the connection is still there to take the request.
  ~X11WindowStream() override {
    if (damage_ != None && connection_->isAlive()) XDamageDestroy(connection_->display(), damage_);
  }

  // Sets up redirection and change reports on the caller's thread. It must finish before run(),
  // because from then on the ticks use the same connection. Throws when the window does not exist
  // or cannot be captured.
  void open() {
    Display* display = connection_->display();
    if (!placementOf(*connection_, window_)) {
      throw ScreenSourceError("window " + std::to_string(window_) + " is not present");
    }
    reader_.open();
    int errorBase = 0, major = 0, minor = 0;
    // Cursor pictures come from XFixes version 2 and later; without it the stream runs with no
    // cursor.
    hasFixes_ = XFixesQueryExtension(display, &fixesEventBase_, &errorBase) &&
                XFixesQueryVersion(display, &major, &minor) && major >= 2;
    // In this mode the server reports once when the damaged area stops being empty, then stays
    // silent until drainEvents() empties it. Without the extension, every tick counts as a change.
    if (XDamageQueryExtension(display, &damageEventBase_, &errorBase)) {
      damage_ = XDamageCreate(display, window_, XDamageReportNonEmpty);
    }
    XSelectInput(display, window_, StructureNotifyMask);
    // The window draws itself once more, so parts that were covered when the redirection began hold its
    // own picture rather than what covered it.
    XClearArea(display, window_, 0, 0, 0, 0, True);
    if (connection_->syncAndTakeError() != 0 && damage_ == None) {
      throw ScreenSourceError("cannot watch window " + std::to_string(window_) + " for changes");
    }
  }

  // Needs the object to be owned by a shared_ptr already, so it cannot be part of the constructor.
  // The first tick is queued at once, and its weak reference does not keep an abandoned stream
  // alive.
  void run() {
    std::weak_ptr<X11WindowStream> weak = weak_from_this();
    queue_.async([weak] {
      if (auto self = weak.lock()) self->tick();
    });
    schedule();
  }

  // Applied on the queue, so a tick never sees half a change. The completion gets nothing on
  // success and a message on refusal. The window is fixed because the reader and the damage object
  // are bound to it.
  void update(const CaptureSpec& spec, std::function<void(std::optional<std::string>)> completion) override {
    queue_.async([weak = weak_from_this(), spec, completion = std::move(completion)] {
      auto self = weak.lock();
      if (!self || self->stopped_) {
        if (completion) completion(std::string("the stream has stopped"));
        return;
      }
      if (spec.windowID != self->spec_.windowID) {
        if (completion) completion(std::string("a window stream cannot change its window"));
        return;
      }
      const bool rateChanged = spec.frameRate != self->spec_.frameRate;
      if (spec.queueDepth != self->spec_.queueDepth) self->pool_ = std::make_unique<PixelBufferPool>(spec.queueDepth);
      self->spec_ = spec;
      // A still window reports no damage, so without this a new size or format would wait for its
      // next change.
      self->forceNext_ = true;
      if (rateChanged) self->schedule();
      if (completion) completion(std::nullopt);
    });
  }

  // Delivers nothing itself; the next tick that can make a frame does so even if the window has
  // not changed.
  void requestFrame() override {
    queue_.async([weak = weak_from_this()] {
      if (auto self = weak.lock()) self->forceNext_ = true;
    });
  }

  void stop() override { stopTicks(true); }

 private:
  friend class X11StreamTicker<X11WindowStream>;

  void schedule() { scheduleTicks(spec_.frameRate); }

  void drainEvents() {
    Display* display = connection_->display();
    while (connection_->isAlive() && XPending(display) > 0) {
      XEvent event;
      XNextEvent(display, &event);
      // Extension events are numbered from a base that the server assigns, so the type is compared
      // with base plus offset.
      if (damage_ != None && event.type == damageEventBase_ + XDamageNotify) {
        dirty_ = true;
      } else if (event.type == MapNotify || event.type == ConfigureNotify) {
        dirty_ = true;  // shown again, or a new size: the picture changed
      }
    }
    // Taken after reading, so drawing that comes in meanwhile reports again.
    if (dirty_ && damage_ != None) XDamageSubtract(display, damage_, None, None);
    // With no reports to rely on, the window is read again at every tick.
    if (damage_ == None) dirty_ = true;
  }

  // The checks run from cheap to costly, and each early return leaves dirty_ and forceNext_ as
  // they are. Work that fails or comes too soon is therefore tried again.
  void tick() {
    if (stopped_) return;
    if (!connection_->isAlive()) {
      if (stopTicks(false) && onStopped_) onStopped_("the connection to the X server was lost");
      return;
    }
    drainEvents();
    const auto placement = placementOf(*connection_, window_);
    // Gone or unmapped (minimised): nothing to show; the change stays pending until it is back.
    if (!placement || !placement->viewable || placement->width <= 0 || placement->height <= 0) return;

    std::optional<X11CursorImage> cursor;
    bool cursorOver = false;
    if (spec_.showsCursor && hasFixes_) {
      cursor = readCursorImage(*connection_);
      if (cursor) {
        cursorOver = overlaps(*cursor, *placement);
        // The serial changes with the cursor's shape, so a new shape at the same spot counts as
        // movement.
        const bool moved = cursor->x != lastCursorX_ || cursor->y != lastCursorY_ || cursor->serial != lastCursorSerial_;
        // A cursor that has just left the window also needs a frame, to erase it from the last
        // picture. One that moves elsewhere on the screen does not.
        if (moved && (cursorOver || cursorDrawn_)) dirty_ = true;
      }
    } else if (cursorDrawn_) {
      // The cursor was switched off after it had been drawn; one more frame removes it.
      dirty_ = true;
    }
    if (!dirty_ && !forceNext_) return;
    if (holdBack(spec_.frameRate)) return;  // frames stay about one interval apart

    // Taken before the window is read, so no copy is made when there is nowhere to put it.
    auto buffer = pool_->acquire(spec_.format, spec_.width, spec_.height);
    if (!buffer) return;  // every buffer is held downstream: the change stays pending
    if (!reader_.read(placement->width, placement->height, placement->visual)) return;
    cursorDrawn_ = false;
    if (cursor) {
      // Drawn into the grabbed picture before conversion, while its pixels still match root
      // coordinates one to one; scaling then covers both.
      if (cursorOver) reader_.grabber().composeCursor(*cursor, placement->x, placement->y);
      cursorDrawn_ = cursorOver;
      // Stored even when the cursor is outside, so that the next tick compares with this frame. If
      // the conversion below fails, one of the two flags is still set and the frame is made again.
      lastCursorX_ = cursor->x;
      lastCursorY_ = cursor->y;
      lastCursorSerial_ = cursor->serial;
    }
    auto& grabber = reader_.grabber();
    if (!converter_.convert(grabber.data(), grabber.stride(), grabber.width(), grabber.height(), *buffer)) return;
    dirty_ = false;
    forceNext_ = false;
    ScreenSample sample;
    sample.buffer = std::move(*buffer);
    if (onSample_) onSample_(std::move(sample));
    delivered();
  }

  // Declared before reader_, which holds a reference to it: built first and destroyed last.
  std::unique_ptr<X11Connection> connection_;
  Window window_;
  X11WindowPicture reader_;
  DesktopPixelConverter converter_;
  CaptureSpec spec_;
  ScreenSource::SampleHandler onSample_;
  ScreenSource::StopHandler onStopped_;
  std::unique_ptr<PixelBufferPool> pool_;


  // On the queue only (after open()).
  bool hasFixes_ = false;
  int fixesEventBase_ = 0, damageEventBase_ = 0;
  Damage damage_ = None;
  bool dirty_ = false;
  // Starts true so that the first frame goes out without waiting for a change.
  bool forceNext_ = true;
  bool cursorDrawn_ = false;
  int lastCursorX_ = 0, lastCursorY_ = 0;
  unsigned long lastCursorSerial_ = 0;
};

// Never returns null; failure is reported by throwing.
std::unique_ptr<X11Connection> openConnection(const std::optional<std::string>& displayName) {
  auto connection = X11Connection::open(displayName);
  if (!connection) throw ScreenSourceError("cannot open X display " + displayName.value_or("$DISPLAY"));
  return connection;
}

}  // namespace

X11WindowPicture::X11WindowPicture(X11Connection& connection, Window window)
    : connection_(connection), window_(window), grabber_(std::make_unique<X11ScreenGrabber>(connection)) {}

// On a lost connection there is nothing to release, as the server drops a client's resources when
// it goes. The final sync collects errors, for instance for a window that was destroyed meanwhile,
// before other code checks for its own.
X11WindowPicture::~X11WindowPicture() {
  if (!connection_.isAlive()) return;
  Display* display = connection_.display();
  if (source_ != None) XRenderFreePicture(display, source_);
  releaseTarget();
  if (redirected_) XCompositeUnredirectSubwindows(display, connection_.root(), CompositeRedirectAutomatic);
  connection_.syncAndTakeError();
}

// Must succeed before read(). Redirecting the root's children gives each top-level window storage
// of its own, so parts hidden under other windows can still be read. In automatic mode the server
// goes on painting them to the screen.
void X11WindowPicture::open() {
  Display* display = connection_.display();
  if (!hasComposite(display)) throw ScreenSourceError("the X server has no Composite extension");
  int eventBase = 0, errorBase = 0;
  if (!XRenderQueryExtension(display, &eventBase, &errorBase)) {
    throw ScreenSourceError("the X server has no RENDER extension");
  }
  XCompositeRedirectSubwindows(display, connection_.root(), CompositeRedirectAutomatic);
  redirected_ = connection_.syncAndTakeError() == 0;
  if (!redirected_) throw ScreenSourceError("cannot redirect the windows");
}

// For callers that have not looked up the placement; false when the window is gone, unmapped or
// empty.
bool X11WindowPicture::read() {
  const auto placement = placementOf(connection_, window_);
  if (!placement || !placement->viewable || placement->width <= 0 || placement->height <= 0) return false;
  return read(placement->width, placement->height, placement->visual);
}

// Copies the window into a pixmap of the screen's default format and grabs that, so windows with
// different visuals reach the grabber in one layout. The source picture is made once and kept,
// which works because a window's visual never changes.
bool X11WindowPicture::read(int width, int height, Visual* visual) {
  Display* display = connection_.display();
  if (source_ == None) {
    XRenderPictFormat* format = XRenderFindVisualFormat(display, visual);
    if (!format) return false;
    XRenderPictureAttributes attributes{};
    // Includes child windows; by default they would be cut out of the picture.
    attributes.subwindow_mode = IncludeInferiors;
    source_ = XRenderCreatePicture(display, window_, format, CPSubwindowMode, &attributes);
    if (connection_.syncAndTakeError() != 0) {
      // Cleared so that the next read tries again instead of using an id the server refused.
      source_ = None;
      return false;
    }
  }
  if (!ensureTarget(width, height)) return false;
  XRenderComposite(display, PictOpSrc, source_, None, target_, 0, 0, 0, 0, 0, 0, static_cast<unsigned>(width),
                   static_cast<unsigned>(height));
  return grabber_->grabFrom(pixmap_, 0, 0, width, height);
}

// Keeps the pixmap while the size stays the same and replaces it when the window is resized. Width
// and height must be positive, as X refuses an empty pixmap.
bool X11WindowPicture::ensureTarget(int width, int height) {
  if (pixmap_ != None && width == targetWidth_ && height == targetHeight_) return true;
  releaseTarget();
  Display* display = connection_.display();
  const int screen = DefaultScreen(display);
  XRenderPictFormat* format = XRenderFindVisualFormat(display, DefaultVisual(display, screen));
  if (!format) return false;
  pixmap_ = XCreatePixmap(display, connection_.root(), static_cast<unsigned>(width), static_cast<unsigned>(height),
                          static_cast<unsigned>(DefaultDepth(display, screen)));
  target_ = XRenderCreatePicture(display, pixmap_, format, 0, nullptr);
  if (connection_.syncAndTakeError() != 0) {
    // Clears both ids, so a half-made pair is not taken for a usable target next time.
    releaseTarget();
    return false;
  }
  targetWidth_ = width;
  targetHeight_ = height;
  return true;
}

// Can be called with nothing allocated. The size goes back to 0 together with the ids.
void X11WindowPicture::releaseTarget() {
  Display* display = connection_.display();
  if (target_ != None) XRenderFreePicture(display, target_);
  if (pixmap_ != None) XFreePixmap(display, pixmap_);
  target_ = None;
  pixmap_ = None;
  targetWidth_ = targetHeight_ = 0;
}

// Describes a window with its position relative to the main monitor: root x 2020 with the monitor
// at 1920 gives 100. Empty when the window does not exist or an error came up on the way.
std::optional<ScreenWindow> readX11ScreenWindow(X11Connection& connection, Window client, int mainOriginX,
                                                int mainOriginY) {
  const auto placement = placementOf(connection, client);
  if (!placement) return std::nullopt;
  ScreenWindow window;
  // X ids fit in 32 bits although Xlib's type for them is wider.
  window.id = static_cast<std::uint32_t>(client);
  window.title = connection.textProperty(client, "_NET_WM_NAME").value_or(
      connection.textProperty(client, "WM_NAME").value_or(""));
  // The program's name: the executable of the process the window names, else its WM_CLASS name, else the
  // executable of the client that made it (X-Resource).
  const auto owner = readX11WindowOwner(connection, client);
  if (owner) window.pid = owner->pid;
  if (owner && owner->isNamedByWindow) window.appName = executableName(owner->pid);
  if (!window.appName) {
    XClassHint hint{};
    // Both strings are allocated by Xlib and must be freed here, including the class, which is not
    // used.
    if (XGetClassHint(connection.display(), client, &hint)) {
      if (hint.res_name) window.appName = std::string(hint.res_name);
      if (hint.res_name) XFree(hint.res_name);
      if (hint.res_class) XFree(hint.res_class);
    }
    X11Connection::takeError();
  }
  if (!window.appName && window.pid) window.appName = executableName(*window.pid);
  window.x = placement->x - mainOriginX;
  window.y = placement->y - mainOriginY;
  window.width = placement->width;
  window.height = placement->height;
  // Starts from what the server draws, then rules out windows marked hidden and those on another
  // desktop.
  bool onScreen = placement->viewable;
  if (const auto state = connection.cardinalProperty(client, "_NET_WM_STATE")) {
    const Atom hidden = connection.atom("_NET_WM_STATE_HIDDEN");
    if (std::find(state->begin(), state->end(), hidden) != state->end()) onScreen = false;
  }
  const auto current = connection.cardinalProperty(connection.root(), "_NET_CURRENT_DESKTOP");
  const auto desktop = connection.cardinalProperty(client, "_NET_WM_DESKTOP");
  // Compared only when both properties exist, so without desktop information the window still
  // counts as visible. With desktop 0 current, a window on 2 is off screen, while one on all
  // desktops stays.
  if (current && !current->empty() && desktop && !desktop->empty() && (*desktop)[0] != kAllDesktops &&
      (*desktop)[0] != (*current)[0]) {
    onScreen = false;
  }
  window.isOnScreen = onScreen;
  // A window that vanished half-way through is not reported with half its state.
  if (connection.syncAndTakeError() != 0) return std::nullopt;
  return window;
}

X11WindowReader::X11WindowReader(std::optional<std::string> displayName) : displayName_(std::move(displayName)) {}
X11WindowReader::~X11WindowReader() = default;

// The connection is opened on first use, kept between calls and replaced once it has died. The
// lock keeps threads from using it together. Throws if the display cannot be opened; id 0 and the
// root window give an empty result.
std::optional<ScreenWindow> X11WindowReader::window(std::uint32_t windowID) {
  std::lock_guard lock(mutex_);
  if (connection_ && !connection_->isAlive()) connection_.reset();
  if (!connection_) connection_ = openConnection(displayName_);
  if (windowID == 0 || windowID == connection_->root()) return std::nullopt;
  const auto main = mainMonitorOf(*connection_);
  return readX11ScreenWindow(*connection_, static_cast<Window>(windowID), main.x, main.y);
}

// Setup errors are thrown here, before any tick is queued; onStopped reports a connection lost
// later.
std::shared_ptr<ScreenStream> startX11WindowStream(const std::optional<std::string>& displayName,
                                                   const CaptureSpec& spec, SerialQueue& queue,
                                                   ScreenSource::SampleHandler onSample,
                                                   ScreenSource::StopHandler onStopped) {
  if (!spec.windowID) throw ScreenSourceError("no window to capture");
  auto stream = std::make_shared<X11WindowStream>(openConnection(displayName), spec, queue, std::move(onSample),
                                                  std::move(onStopped));
  stream->open();
  stream->run();
  return stream;
}

// Captures one window or one display over a short-lived connection. The area is what is read, in
// root coordinates, while spec.width and spec.height give the size of the result. Each failure
// throws.
PixelBuffer captureX11Still(const std::optional<std::string>& displayName, const CaptureSpec& spec) {
  if (spec.width <= 0 || spec.height <= 0) throw ScreenSourceError("picture size must be positive");
  auto connection = openConnection(displayName);
  std::optional<Placement> area;
  std::unique_ptr<X11WindowPicture> windowReader;
  std::optional<X11ScreenGrabber> displayGrabber;
  // Points into whichever of the two readers is in use, so both are declared outside the branches
  // and outlive it.
  X11ScreenGrabber* grabber = nullptr;
  if (spec.windowID) {
    const auto window = static_cast<Window>(*spec.windowID);
    area = placementOf(*connection, window);
    if (!area) throw ScreenSourceError("window " + std::to_string(*spec.windowID) + " is not present");
    windowReader = std::make_unique<X11WindowPicture>(*connection, window);
    windowReader->open();
    if (!windowReader->read(area->width, area->height, area->visual)) throw ScreenSourceError("cannot read window " + std::to_string(*spec.windowID));
    grabber = &windowReader->grabber();
  } else {
    for (const auto& monitor : readX11Monitors(*connection)) {
      if (monitor.id == spec.displayID) area = Placement{monitor.x, monitor.y, monitor.width, monitor.height, true, nullptr};
    }
    if (!area) throw ScreenSourceError("display " + std::to_string(spec.displayID) + " is not present");
    displayGrabber.emplace(*connection);
    grabber = &*displayGrabber;
    if (!grabber->grab(area->x, area->y, area->width, area->height)) {
      throw ScreenSourceError("cannot read display " + std::to_string(spec.displayID));
    }
    // Masks apply to display captures. Root coordinates become picture coordinates by subtracting
    // the display's origin: a window at 2000 on a display at 1920 is blacked out from x 80. The
    // cursor is drawn afterwards and stays visible over a mask.
    for (std::uint32_t masked : spec.maskedWindowIDs) {
      if (const auto rect = placementOf(*connection, static_cast<Window>(masked)); rect && rect->viewable) {
        grabber->fillBlack(rect->x - area->x, rect->y - area->y, rect->width, rect->height);
      }
    }
  }
  if (spec.showsCursor) {
    if (const auto cursor = readCursorImage(*connection); cursor && overlaps(*cursor, *area)) {
      grabber->composeCursor(*cursor, area->x, area->y);
    }
  }
  // A still is BGRA whatever format the spec names.
  auto buffer = PixelBuffer::allocate(PixelFormat::BGRA, spec.width, spec.height);
  DesktopPixelConverter converter;
  if (!converter.convert(grabber->data(), grabber->stride(), grabber->width(), grabber->height(), buffer)) {
    throw ScreenSourceError("cannot scale the picture");
  }
  return buffer;
}

}  // namespace kelvarin::platform
