/*
 * Plays the source side of an XDND drag, offering files to one window and reporting whether it
 * took them. The constructor opens a connection, creates the source window, interns the atoms and
 * finds where messages must go. Hovering claims the selection and announces the drag, then
 * dropping completes it, so hover has to come first. The target may ask for the file list during
 * either wait, which is why the wait for a reply also answers selection requests. The pointer
 * itself is not moved.
 */
#include "XdndDrop.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <poll.h>

#include <cctype>
#include <cstdio>
#include <functional>
#include <stdexcept>
#include <string>

namespace kelvarin::testing {

namespace {

// "file://" + the path with every byte outside the unreserved set and "/" percent-encoded.
std::string fileURI(const std::filesystem::path& path) {
  std::string uri = "file://";
  for (const unsigned char c : path.string()) {
    if (std::isalnum(c) || c == '/' || c == '-' || c == '_' || c == '.' || c == '~') {
      uri += static_cast<char>(c);
    } else {
      char escaped[4];
      std::snprintf(escaped, sizeof escaped, "%%%02X", c);
      uri += escaped;
    }
  }
  return uri;
}

}  // namespace

// The connection, windows and atoms of one drag. `list` holds the URIs, each ended by CR LF as
// text/uri-list requires, ready to be handed over as it is.
struct XdndSource::State {
  Display* display = nullptr;
  Window target = 0;
  Window destination = 0;  // the target's proxy, or the target
  Window source = 0;
  std::string list;
  Atom xdndSelection, enter, position, status, leave, drop, finished, actionCopy, uriList, proxy;

  Atom atom(const char* name) const { return XInternAtom(display, name, False); }

  // Sends one XDND message, with the source window in the first slot and the arguments in the
  // other four. The window field names the target even when the event goes to its proxy, so the
  // proxy can tell which window is meant. The flush matters for a leave, which no wait follows.
  void message(Atom type, long l1, long l2, long l3, long l4) {
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.display = display;
    event.xclient.window = target;
    event.xclient.message_type = type;
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(source);
    event.xclient.data.l[1] = l1;
    event.xclient.data.l[2] = l2;
    event.xclient.data.l[3] = l3;
    event.xclient.data.l[4] = l4;
    XSendEvent(display, destination, False, NoEventMask, &event);
    XFlush(display);
  }

  // The window named by `window`'s XdndProxy, when it names itself too (the protocol's check).
  Window proxyOf(Window window) {
    const auto read = [&](Window w) -> Window {
      Atom type = None;
      int format = 0;
      unsigned long count = 0, remaining = 0;
      unsigned char* data = nullptr;
      Window found = 0;
      if (XGetWindowProperty(display, w, proxy, 0, 1, False, XA_WINDOW, &type, &format, &count, &remaining, &data) ==
              Success &&
          data != nullptr && format == 32 && count == 1) {
        // Xlib returns format 32 items as longs, even where a long has 64 bits, so the item can be
        // read directly as a Window.
        found = *reinterpret_cast<const Window*>(data);
      }
      if (data != nullptr) XFree(data);
      return found;
    };
    const Window named = read(window);
    // A property left by a program that has ended may name a window that is gone or reused; such a
    // window does not name itself, and 0 is returned.
    return named != 0 && read(named) == named ? named : 0;
  }

  // Serves the file list while waiting for a client message of `type`; the message, if it came.
  std::optional<XEvent> await(Atom type, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      // Events already in Xlib's queue would not wake poll, so the queue is checked first. The 50
      // ms cap lets the deadline be looked at again.
      if (XPending(display) == 0) {
        pollfd descriptor{ConnectionNumber(display), POLLIN, 0};
        poll(&descriptor, 1, 50);
        continue;
      }
      XEvent event;
      XNextEvent(display, &event);
      // Client messages of other types are taken off the queue and dropped, such as a further
      // status while waiting for the finish.
      if (event.type == ClientMessage && event.xclient.message_type == type) return event;
      if (event.type == SelectionRequest) {
        const XSelectionRequestEvent& request = event.xselectionrequest;
        XEvent reply{};
        reply.xselection.type = SelectionNotify;
        reply.xselection.display = display;
        reply.xselection.requestor = request.requestor;
        reply.xselection.selection = request.selection;
        reply.xselection.target = request.target;
        reply.xselection.time = request.time;
        // None tells the requestor it was refused; this stands for any selection or format other
        // than the URI list.
        reply.xselection.property = None;
        if (request.selection == xdndSelection && request.target == uriList) {
          // Older clients may name no property, and the ICCCM convention is then to use the target
          // atom as the property.
          const Atom property = request.property != None ? request.property : request.target;
          XChangeProperty(display, request.requestor, property, uriList, 8, PropModeReplace,
                          reinterpret_cast<const unsigned char*>(list.data()), static_cast<int>(list.size()));
          reply.xselection.property = property;
        }
        // The notification goes out after the property is written, because the requestor reads the
        // property as soon as it hears of it.
        XSendEvent(display, request.requestor, False, NoEventMask, &reply);
        XFlush(display);
      }
    }
    return std::nullopt;
  }
};

XdndSource::XdndSource(const std::string& displayName, unsigned long window, std::vector<std::filesystem::path> files)
    : state_(std::make_unique<State>()) {
  State& s = *state_;
  s.display = XOpenDisplay(displayName.c_str());
  if (s.display == nullptr) throw std::runtime_error("cannot open display " + displayName);
  s.target = window;
  // Never mapped, so nothing appears on screen; it exists to own the selection and receive the
  // target's replies.
  s.source = XCreateSimpleWindow(s.display, DefaultRootWindow(s.display), 0, 0, 1, 1, 0, 0, 0);
  s.xdndSelection = s.atom("XdndSelection");
  s.enter = s.atom("XdndEnter");
  s.position = s.atom("XdndPosition");
  s.status = s.atom("XdndStatus");
  s.leave = s.atom("XdndLeave");
  s.drop = s.atom("XdndDrop");
  s.finished = s.atom("XdndFinished");
  s.actionCopy = s.atom("XdndActionCopy");
  s.uriList = s.atom("text/uri-list");
  s.proxy = s.atom("XdndProxy");
  for (const auto& file : files) s.list += fileURI(file) + "\r\n";
  // Needs the XdndProxy atom, so it comes after the atoms are interned.
  const Window proxy = s.proxyOf(window);
  s.destination = proxy != 0 ? proxy : window;
}

XdndSource::~XdndSource() {
  XDestroyWindow(state_->display, state_->source);
  XCloseDisplay(state_->display);
}

// Gives none when no status came within `limit`, otherwise whether the target would accept the
// drop.
std::optional<bool> XdndSource::hover(std::chrono::milliseconds limit) {
  State& s = *state_;
  XSetSelectionOwner(s.display, s.xdndSelection, s.source, CurrentTime);
  // The window's centre in root coordinates.
  XWindowAttributes attributes{};
  XGetWindowAttributes(s.display, s.target, &attributes);
  int x = 0, y = 0;
  Window child = 0;
  XTranslateCoordinates(s.display, s.target, DefaultRootWindow(s.display), attributes.width / 2, attributes.height / 2,
                        &x, &y, &child);
  // The top byte carries protocol version 5. The low bit is clear, meaning at most three types,
  // which are listed in the message itself.
  s.message(s.enter, 5L << 24, static_cast<long>(s.uriList), 0, 0);
  // The root position is packed as x in the high 16 bits and y in the low: (960, 540) gives 960 ×
  // 65536 + 540 = 62915100.
  s.message(s.position, 0, (static_cast<long>(x) << 16) | y, CurrentTime, static_cast<long>(s.actionCopy));
  const auto answer = s.await(s.status, limit);
  if (!answer) return std::nullopt;
  return (answer->xclient.data.l[1] & 1) != 0;
}

bool XdndSource::drop(std::chrono::milliseconds limit) {
  State& s = *state_;
  s.message(s.drop, 0, CurrentTime, 0, 0);
  const auto answer = s.await(s.finished, limit);
  // Bit 0 of the finish message says the target took the drop. Silence until the limit also gives
  // false.
  return answer && (answer->xclient.data.l[1] & 1) != 0;
}

void XdndSource::leave() { state_->message(state_->leave, 0, 0, 0, 0); }

bool dropFiles(const std::string& display, unsigned long window, const std::vector<std::filesystem::path>& files,
               std::chrono::milliseconds limit) {
  XdndSource source(display, window, files);
  // The limit applies to each wait separately, so a whole drop can take about twice as long. After
  // a refusal or no answer, the leave message ends the drag for the target.
  const auto taken = source.hover(limit);
  if (!taken || !*taken) {
    source.leave();
    return false;
  }
  return source.drop(limit);
}

}  // namespace kelvarin::testing
