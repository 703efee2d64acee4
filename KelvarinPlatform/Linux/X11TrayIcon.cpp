/*
 * Keeps a small icon on the screen, either inside a system tray or in a window of its own, and
 * turns left clicks on it into a callback. Events come in over one X connection: a watch on its
 * descriptor wakes pump() on the main queue, which passes them to handle() and then arms the watch
 * again. Trays appearing or going away move the icon between the two placements, and both
 * placements first destroy the earlier window, so one icon window exists at a time. Work queued
 * for later holds a weak reference to a shared flag that the destructor clears, so a late block
 * does nothing.
 */
#include "KelvarinPlatform/Linux/X11TrayIcon.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <algorithm>
#include <bit>
#include <string>

#include "KelvarinPlatform/Linux/X11Connection.h"
#include "KelvarinPlatform/Linux/X11Monitors.h"
#include "KelvarinPlatform/Linux/ReadinessWatch.h"

namespace kelvarin::platform {

namespace {

constexpr long systemTrayRequestDock = 0;
// First item of the _XEMBED_INFO property that dock() puts on the icon window.
constexpr unsigned long xembedVersion = 0;
// Second item of _XEMBED_INFO. dock() never maps its window itself; this flag tells the tray that
// the icon wants to be shown.
constexpr unsigned long xembedMapped = 1;
// Flag bit that makes the decorations field of the Motif hints count. showStandalone() leaves that
// field 0, which asks for no frame.
constexpr unsigned long motifHintsDecorations = 2;
constexpr const char* iconTitle = "Kelvarin";

// One colour channel of a TrueColor visual: where its bits sit.
struct ChannelMask {
  unsigned long mask = 0;
  int shift = 0;
  int bits = 0;
  // A zero mask keeps shift and bits at 0, since counting its trailing zeros would give the full
  // width of the type. The bit count equals the channel's width because a TrueColor mask is one
  // unbroken run: 0xF800 gives shift 11 and 5 bits.
  explicit ChannelMask(unsigned long value) : mask(value) {
    if (value == 0) return;
    shift = std::countr_zero(value);
    bits = std::popcount(value);
  }
  // Scales an 8-bit value to the channel's width and moves it into position. With mask 0xF800, 200
  // becomes 200 >> 3 = 25, then 25 << 11 = 0xC800. A channel wider than 8 bits is filled from the
  // top, so 255 in 10 bits becomes 1020. An absent channel adds nothing to the pixel.
  unsigned long place(std::uint8_t value) const {
    if (bits == 0) return 0;
    const unsigned long scaled = bits >= 8 ? static_cast<unsigned long>(value) << (bits - 8) : value >> (8 - bits);
    return (scaled << shift) & mask;
  }
};

}  // namespace

// The icon starts hidden; a window is created once show() has supplied a painter. The constructor
// is private, which is why make_unique cannot be used here.
std::unique_ptr<X11TrayIcon> X11TrayIcon::open(SerialQueue& mainQueue) {
  auto connection = X11Connection::open(std::nullopt);
  if (!connection) return nullptr;
  return std::unique_ptr<X11TrayIcon>(new X11TrayIcon(std::move(connection), mainQueue));
}

X11TrayIcon::X11TrayIcon(std::unique_ptr<X11Connection> connection, SerialQueue& mainQueue)
    : connection_(std::move(connection)), mainQueue_(mainQueue), alive_(std::make_shared<bool>(true)) {
  Display* display = connection_->display();
  // Trays announce themselves with a MANAGER message to the root window's structure listeners.
  XSelectInput(display, connection_->root(), StructureNotifyMask);
  // Only created here. The first wait starts with the pump() at the end of show(), and arm() copes
  // with a null watch.
  watch_ = ReadinessWatch::open(mainQueue_.context(), ConnectionNumber(display));
}

// The flag goes first, so blocks already queued find it false or expired. It is a plain bool that
// those blocks read on the main queue, so destruction must not run at the same time as that queue.
X11TrayIcon::~X11TrayIcon() {
  *alive_ = false;
  mapRetry_.cancel();
  // The watch refers to the connection's descriptor, so it goes while the connection is still
  // open.
  watch_.reset();
  destroyWindow();
  // Waits until the server has handled the destroy requests, so that an error they raise has
  // arrived when takeError() collects it.
  XSync(connection_->display(), False);
  X11Connection::takeError();
}

// Starts the wait for the next events; pump() calls it after every batch. Without a watch, or on a
// dead connection, no wait is started.
void X11TrayIcon::arm() {
  if (!watch_ || !connection_->isAlive()) return;
  std::weak_ptr<bool> alive = alive_;
  watch_->arm([this, alive] {
    const auto living = alive.lock();
    if (living && *living) pump();
  });
  // The wait reports data that arrives from now on; what came in since the last read is read here.
  if (XEventsQueued(connection_->display(), QueuedAfterReading) > 0) {
    // Events that Xlib has already read into its own queue no longer make the descriptor readable.
    // They are handled through the queue because pump() ends in arm(), and a direct call would
    // recurse.
    mainQueue_.async([this, alive] {
      const auto living = alive.lock();
      if (living && *living) pump();
    });
  }
}

void X11TrayIcon::pump() {
  Display* display = connection_->display();
  // XPending sends buffered requests when its queue is empty, so once the loop ends on a living
  // connection, whatever the handlers asked for has gone out before the wait begins.
  while (connection_->isAlive() && XPending(display) > 0) {
    XEvent event;
    XNextEvent(display, &event);
    handle(&event);
  }
  // Errors from this batch are cleared here, so that a later syncAndTakeError() does not mistake
  // them for its own.
  X11Connection::takeError();
  arm();
}

// Asks the server for the window that owns the tray selection of the default screen, for example
// _NET_SYSTEM_TRAY_S0 on screen 0. None means that no tray is running.
unsigned long X11TrayIcon::trayOwner() {
  Display* display = connection_->display();
  const std::string selection = "_NET_SYSTEM_TRAY_S" + std::to_string(DefaultScreen(display));
  return XGetSelectionOwner(display, connection_->atom(selection.c_str()));
}

// The painter is stored first because paint() and the tray announcement in handle() do nothing
// without one. A call while the icon is visible swaps the painter and keeps the window, and the
// new picture is drawn at the next Expose or ConfigureNotify.
void X11TrayIcon::show(Painter painter) {
  painter_ = std::move(painter);
  if (placement_ == Placement::hidden) {
    if (const auto owner = trayOwner(); owner != None) {
      dock(owner);
    } else {
      showStandalone();
    }
  }
  // Handles events that the round trips above have already read, and arms the watch for the first
  // time.
  pump();
}

// Returns to the hidden state, and may be called when nothing exists. An id set to 0 beforehand is
// skipped, which is how handle() keeps requests from naming a window that is already destroyed.
void X11TrayIcon::destroyWindow() {
  Display* display = connection_->display();
  if (window_ != 0) XDestroyWindow(display, window_);
  if (colormap_ != 0) XFreeColormap(display, colormap_);
  if (owner_ != 0) XSelectInput(display, owner_, NoEventMask);
  window_ = 0;
  colormap_ = 0;
  owner_ = 0;
  visual_ = nullptr;
  placement_ = Placement::hidden;
  // A press on the old window must not pair with a release on its successor.
  pressed_ = false;
}

// Builds a new icon window and asks the tray to embed it. owner_ and placement_ are set only after
// the server has accepted the requests; on an error the icon becomes a standalone window instead.
void X11TrayIcon::dock(unsigned long owner) {
  Display* display = connection_->display();
  const int screen = DefaultScreen(display);
  destroyWindow();

  // The tray names the visual its icons should use; one with an alpha channel lets the icon be see-through.
  Visual* visual = DefaultVisual(display, screen);
  int depth = DefaultDepth(display, screen);
  withAlpha_ = false;
  if (const auto ids = connection_->cardinalProperty(owner, "_NET_SYSTEM_TRAY_VISUAL"); ids && !ids->empty()) {
    XVisualInfo wanted{};
    wanted.visualid = (*ids)[0];
    wanted.screen = screen;
    int count = 0;
    if (XVisualInfo* found = XGetVisualInfo(display, VisualIDMask | VisualScreenMask, &wanted, &count)) {
      // paint() composes pixels from channel masks, so a visual of another class is passed over
      // and the default one stays.
      if (count > 0 && found[0].c_class == TrueColor) {
        visual = found[0].visual;
        depth = found[0].depth;
        // At depth 32 the bits outside the three colour masks can carry alpha. At depth 24 there
        // are none, so the painter is asked for an opaque picture.
        withAlpha_ = depth == 32;
      }
      // Frees the list only; the Visual it points to belongs to the display and stays valid.
      XFree(found);
    }
  }

  XSetWindowAttributes attributes{};
  // The border pixel is given explicitly because a window whose depth differs from its parent's
  // cannot inherit the border, and creation would fail with BadMatch.
  unsigned long mask = CWEventMask | CWBorderPixel | CWBackPixel;
  attributes.event_mask = ExposureMask | StructureNotifyMask | ButtonPressMask | ButtonReleaseMask;
  attributes.border_pixel = 0;
  attributes.background_pixel = 0;
  // A window needs a colormap made for its own visual; the one inherited from the root fits only
  // the default visual.
  if (visual != DefaultVisual(display, screen)) {
    colormap_ = XCreateColormap(display, connection_->root(), visual, AllocNone);
    attributes.colormap = colormap_;
    mask |= CWColormap;
  }
  // Starts as a child of the root, and the tray moves it into its own window. A new size from the
  // tray arrives as ConfigureNotify and leads to a repaint.
  window_ = XCreateWindow(display, connection_->root(), 0, 0, preferredTraySize, preferredTraySize, 0, depth,
                          InputOutput, visual, mask, &attributes);
  visual_ = visual;
  depth_ = depth;
  XStoreName(display, window_, iconTitle);
  XChangeProperty(display, window_, connection_->atom("_NET_WM_NAME"), connection_->atom("UTF8_STRING"), 8,
                  PropModeReplace, reinterpret_cast<const unsigned char*>(iconTitle), std::char_traits<char>::length(iconTitle));
  // A square: trays size icons from these hints.
  XSizeHints hints{};
  hints.flags = PMinSize | PBaseSize | PAspect;
  hints.min_width = hints.min_height = preferredTraySize;
  hints.base_width = hints.base_height = preferredTraySize;
  hints.min_aspect.x = hints.min_aspect.y = hints.max_aspect.x = hints.max_aspect.y = 1;
  XSetWMNormalHints(display, window_, &hints);
  // Xlib takes properties of format 32 as an array of long, even where long has 64 bits.
  const long info[2] = {static_cast<long>(xembedVersion), static_cast<long>(xembedMapped)};
  XChangeProperty(display, window_, connection_->atom("_XEMBED_INFO"), connection_->atom("_XEMBED_INFO"), 32,
                  PropModeReplace, reinterpret_cast<const unsigned char*>(info), 2);

  // Told when the tray goes away.
  XSelectInput(display, owner, StructureNotifyMask);
  // The tray's structure events are selected before the request goes out, so a tray that dies
  // right after accepting is still noticed.
  XEvent request{};
  request.xclient.type = ClientMessage;
  request.xclient.window = owner;
  request.xclient.message_type = connection_->atom("_NET_SYSTEM_TRAY_OPCODE");
  request.xclient.format = 32;
  request.xclient.data.l[0] = CurrentTime;
  request.xclient.data.l[1] = systemTrayRequestDock;
  request.xclient.data.l[2] = static_cast<long>(window_);
  // With an empty event mask the message goes to the client that created the owner window, which
  // is the tray.
  XSendEvent(display, owner, False, NoEventMask, &request);
  if (connection_->syncAndTakeError() != 0) {
    // The tray went away between finding it and asking it.
    XSelectInput(display, owner, NoEventMask);
    // Also destroys the window that was just made for the tray.
    showStandalone();
    return;
  }
  owner_ = owner;
  placement_ = Placement::docked;
}

// Shows the icon in a window managed by the window manager. Hints and states are written before
// the window is mapped, because that is when a window manager reads them.
void X11TrayIcon::showStandalone() {
  Display* display = connection_->display();
  const int screen = DefaultScreen(display);
  destroyWindow();
  withAlpha_ = false;

  // Top right corner of the whole screen, used when no monitor is primary: at 1920 wide, x = 1920
  // - 32 - 8 = 1880 and y = 8. For a primary monitor at x 1920 that is 2560 wide, the loop gives x
  // = 4440.
  int x = DisplayWidth(display, screen) - standaloneSize - standaloneMargin;
  int y = standaloneMargin;
  for (const auto& monitor : readX11Monitors(*connection_)) {
    if (!monitor.primary) continue;
    x = monitor.x + monitor.width - standaloneSize - standaloneMargin;
    y = monitor.y + standaloneMargin;
  }

  XSetWindowAttributes attributes{};
  attributes.event_mask = ExposureMask | StructureNotifyMask | ButtonPressMask | ButtonReleaseMask;
  attributes.background_pixel = BlackPixel(display, screen);
  window_ = XCreateWindow(display, connection_->root(), x, y, standaloneSize, standaloneSize, 0, CopyFromParent,
                          InputOutput, CopyFromParent, CWEventMask | CWBackPixel, &attributes);
  // The window inherits visual and depth from the root, which has the screen's defaults. They are
  // recorded for paint().
  visual_ = DefaultVisual(display, screen);
  depth_ = DefaultDepth(display, screen);
  XStoreName(display, window_, iconTitle);
  XChangeProperty(display, window_, connection_->atom("_NET_WM_NAME"), connection_->atom("UTF8_STRING"), 8,
                  PropModeReplace, reinterpret_cast<const unsigned char*>(iconTitle), std::char_traits<char>::length(iconTitle));
  XClassHint classHint{const_cast<char*>("kelvarin-host"), const_cast<char*>("Kelvarin")};
  XSetClassHint(display, window_, &classHint);
  XSizeHints size{};
  // Equal minimum and maximum sizes make the window fixed, and the position flags ask the window
  // manager to leave it where it was put.
  size.flags = USPosition | PPosition | PMinSize | PMaxSize;
  size.x = x;
  size.y = y;
  size.min_width = size.max_width = standaloneSize;
  size.min_height = size.max_height = standaloneSize;
  XSetWMNormalHints(display, window_, &size);
  // A click on the icon leaves the keyboard focus where it was.
  XWMHints wmHints{};
  wmHints.flags = InputHint;
  wmHints.input = False;
  XSetWMHints(display, window_, &wmHints);
  // No frame, above the other windows, not in task bars or pagers.
  const unsigned long motif[5] = {motifHintsDecorations, 0, 0, 0, 0};
  const Atom motifAtom = connection_->atom("_MOTIF_WM_HINTS");
  XChangeProperty(display, window_, motifAtom, motifAtom, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(motif), 5);
  // A window manager takes these states from the property when the window is first mapped; later
  // changes would have to be sent to the root as messages.
  const Atom states[3] = {connection_->atom("_NET_WM_STATE_ABOVE"), connection_->atom("_NET_WM_STATE_SKIP_TASKBAR"),
                          connection_->atom("_NET_WM_STATE_SKIP_PAGER")};
  XChangeProperty(display, window_, connection_->atom("_NET_WM_STATE"), XA_ATOM, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(states), 3);
  XMapRaised(display, window_);
  XFlush(display);
  placement_ = Placement::standalone;
  // MapNotify is handled later in handle(), so clearing the flag after the map request cannot lose
  // it.
  mapped_ = false;
  askToMapAgain(standaloneMapRetries);
}

// A window manager that is still starting (at login, with the host) can drop a map request: ask again
// until the window is on the screen.
void X11TrayIcon::askToMapAgain(int retries) {
  // Replaces a pending retry, so one chain runs at a time. Starting from 20 at 500 ms each, the
  // last request goes out about ten seconds after the window was created.
  mapRetry_.cancel();
  if (retries <= 0) return;
  mapRetry_ = mainQueue_.asyncAfter(standaloneMapRetryInterval, [this, retries, alive = std::weak_ptr<bool>(alive_)] {
    const auto living = alive.lock();
    // Ends the chain without a new timer once the icon is mapped, docked or gone.
    if (!living || !*living || placement_ != Placement::standalone || mapped_ || window_ == 0) return;
    XMapRaised(connection_->display(), window_);
    XFlush(connection_->display());
    askToMapAgain(retries - 1);
  });
}

// Draws a square picture centred in the window at its current size, which is asked from the server
// because a tray may have changed it.
void X11TrayIcon::paint() {
  if (window_ == 0 || !painter_) return;
  Display* display = connection_->display();
  XWindowAttributes attributes{};
  if (XGetWindowAttributes(display, window_, &attributes) == 0 || attributes.width <= 0 || attributes.height <= 0) {
    X11Connection::takeError();
    return;
  }
  const int width = attributes.width;
  const int height = attributes.height;
  const int side = std::min(width, height);
  const RgbaImage picture = painter_(side, withAlpha_);
  // The loops below index pixels by side, so a picture of any other size is dropped and the window
  // keeps what it shows.
  if (picture.width != side || picture.height != side ||
      picture.pixels.size() != static_cast<std::size_t>(side) * side * 4) {
    return;
  }
  auto* visual = static_cast<Visual*>(visual_);
  const ChannelMask red(visual->red_mask);
  const ChannelMask green(visual->green_mask);
  const ChannelMask blue(visual->blue_mask);
  // Alpha takes the bits that no colour uses: masks 0xFF0000, 0xFF00 and 0xFF leave 0xFF000000.
  // The final mask cuts the inverted value back to 32 bits where long is wider.
  const ChannelMask alpha(depth_ == 32 ? ~(visual->red_mask | visual->green_mask | visual->blue_mask) & 0xFFFFFFFFUL
                                       : 0UL);

  // Created without data because Xlib works out the row length, which the buffer size below
  // depends on.
  XImage* image = XCreateImage(display, visual, static_cast<unsigned>(depth_), ZPixmap, 0, nullptr,
                               static_cast<unsigned>(width), static_cast<unsigned>(height), 32, 0);
  if (!image) return;
  std::vector<char> bytes(static_cast<std::size_t>(image->bytes_per_line) * height);
  image->data = bytes.data();
  // What lies around the square: the picture's own corner colour.
  const std::uint8_t* corner = picture.pixels.data();
  // A 30 by 22 window gives side 22, left 4 and top 0, so columns 0 to 3 and 26 to 29 take the
  // corner colour.
  const int left = (width - side) / 2;
  const int top = (height - side) / 2;
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const int px = x - left;
      const int py = y - top;
      const bool inside = px >= 0 && py >= 0 && px < side && py < side;
      const std::uint8_t* p = inside ? &picture.pixels[(static_cast<std::size_t>(py) * side + px) * 4] : corner;
      std::uint8_t r = p[0], g = p[1], b = p[2];
      const std::uint8_t a = p[3];
      // For example, red 200 at alpha 128 becomes 200 * 128 / 255 = 100.
      if (withAlpha_) {
        // Compositors take premultiplied pixels.
        r = static_cast<std::uint8_t>(r * a / 255);
        g = static_cast<std::uint8_t>(g * a / 255);
        b = static_cast<std::uint8_t>(b * a / 255);
      }
      XPutPixel(image, x, y, red.place(r) | green.place(g) | blue.place(b) | alpha.place(a));
    }
  }
  GC gc = XCreateGC(display, window_, 0, nullptr);
  XPutImage(display, window_, gc, image, 0, 0, 0, 0, static_cast<unsigned>(width), static_cast<unsigned>(height));
  XFreeGC(display, gc);
  // XDestroyImage would otherwise free this memory a second time.
  image->data = nullptr;  // the vector owns the pixels
  XDestroyImage(image);
  XFlush(display);
}

// Handles one event. Ids are compared with the current window and tray, so late events from a
// window already replaced are ignored.
void X11TrayIcon::handle(void* raw) {
  auto& event = *static_cast<XEvent*>(raw);
  Display* display = connection_->display();
  switch (event.type) {
    case ClientMessage: {
      const std::string selection = "_NET_SYSTEM_TRAY_S" + std::to_string(DefaultScreen(display));
      // In a MANAGER message, item 1 is the selection that was taken and item 2 its new owner.
      // Without a painter the icon has not been shown yet, and an announcement must not make it
      // appear.
      if (event.xclient.window == connection_->root() &&
          event.xclient.message_type == connection_->atom("MANAGER") &&
          static_cast<Atom>(event.xclient.data.l[1]) == connection_->atom(selection.c_str()) &&
          placement_ != Placement::docked && painter_) {
        dock(static_cast<unsigned long>(event.xclient.data.l[2]));
      }
      break;
    }
    case DestroyNotify:
      if (owner_ != 0 && event.xdestroywindow.window == owner_) {
        // The tray is gone; our window may live on at the root: start again in the best place left.
        owner_ = 0;
        destroyWindow();
        if (const auto owner = trayOwner(); owner != None) {
          dock(owner);
        } else {
          showStandalone();
        }
      } else if (window_ != 0 && event.xdestroywindow.window == window_) {
        // Already destroyed on the server, so the id is cleared before the rest is cleaned up.
        window_ = 0;
        destroyWindow();
        showStandalone();
      }
      break;
    case MapNotify:
      if (event.xmap.window == window_) mapped_ = true;
      break;
    case Expose:
      // A count above 0 means that more Expose events of the same series follow; painting waits
      // for the last.
      if (event.xexpose.window == window_ && event.xexpose.count == 0) paint();
      break;
    case ConfigureNotify:
      if (event.xconfigure.window == window_) paint();
      break;
    case ButtonPress:
      if (event.xbutton.window == window_ && event.xbutton.button == Button1) pressed_ = true;
      break;
    case ButtonRelease:
      // X keeps sending the pointer to the pressed window until release, even when it has left, so
      // a release counts as a click only inside the window's bounds.
      if (event.xbutton.window == window_ && event.xbutton.button == Button1 && pressed_) {
        pressed_ = false;
        XWindowAttributes attributes{};
        const bool inside = XGetWindowAttributes(display, window_, &attributes) != 0 && event.xbutton.x >= 0 &&
                            event.xbutton.y >= 0 && event.xbutton.x < attributes.width &&
                            event.xbutton.y < attributes.height;
        if (inside) {
          // After this batch of events, so the handler may ask where the icon is.
          mainQueue_.async([this, alive = std::weak_ptr<bool>(alive_)] {
            const auto living = alive.lock();
            if (living && *living && onActivate) onActivate();
          });
        }
      }
      break;
    default: break;
  }
}

// The position is translated to root coordinates because a docked window reports its own relative
// to the tray. Empty when there is no window or the server no longer knows it.
std::optional<ScreenRect> X11TrayIcon::iconFrame() {
  if (window_ == 0) return std::nullopt;
  Display* display = connection_->display();
  XWindowAttributes attributes{};
  int x = 0;
  int y = 0;
  Window child = 0;
  const bool ok = XGetWindowAttributes(display, window_, &attributes) != 0 &&
                  XTranslateCoordinates(display, window_, connection_->root(), 0, 0, &x, &y, &child) != 0;
  X11Connection::takeError();
  // Round trips may have read events into the queue that the descriptor no longer reports.
  mainQueue_.async([this, alive = std::weak_ptr<bool>(alive_)] {
    const auto living = alive.lock();
    if (living && *living) pump();
  });
  if (!ok) return std::nullopt;
  return ScreenRect{x, y, attributes.width, attributes.height};
}

// Right and bottom edges are exclusive: an icon at x 1880 and 32 wide covers 1880 to 1911. False
// too when the pointer is on another X screen.
bool X11TrayIcon::isPointerOverIcon() {
  const auto icon = iconFrame();
  if (!icon) return false;
  Window root = 0;
  Window child = 0;
  int x = 0, y = 0, windowX = 0, windowY = 0;
  unsigned mask = 0;
  if (!XQueryPointer(connection_->display(), connection_->root(), &root, &child, &x, &y, &windowX, &windowY, &mask)) {
    return false;
  }
  return x >= icon->x && y >= icon->y && x < icon->x + icon->width && y < icon->y + icon->height;
}

// Picks the first monitor that contains the icon's centre, so an icon across two monitors gets one
// answer. A centre outside all of them gives the primary monitor, or nothing without one.
std::optional<ScreenRect> X11TrayIcon::monitorFrame() {
  const auto icon = iconFrame();
  if (!icon) return std::nullopt;
  const auto monitors = readX11Monitors(*connection_);
  const int cx = icon->x + icon->width / 2;
  const int cy = icon->y + icon->height / 2;
  std::optional<ScreenRect> primary;
  for (const auto& monitor : monitors) {
    const ScreenRect frame{monitor.x, monitor.y, monitor.width, monitor.height};
    if (cx >= monitor.x && cy >= monitor.y && cx < monitor.x + monitor.width && cy < monitor.y + monitor.height) {
      return frame;
    }
    if (monitor.primary) primary = frame;
  }
  return primary;
}

}  // namespace kelvarin::platform
