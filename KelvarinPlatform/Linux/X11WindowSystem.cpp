#include "KelvarinPlatform/Linux/X11WindowSystem.h"

#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <xcb/res.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>

#include "KelvarinPlatform/Linux/X11Connection.h"
#include "KelvarinPlatform/Linux/X11Monitors.h"
#include "KelvarinPlatform/Linux/X11WindowCapture.h"
#include "KelvarinPlatform/Linux/X11WindowOwner.h"

namespace kelvarin::platform {

namespace {

// Requests from a pager or task list: window managers obey them more readily than an app's own.
constexpr long sourcePager = 2;
constexpr unsigned long allDesktops = 0xFFFFFFFF;

bool contains(const std::vector<unsigned long>& atoms, unsigned long atom) {
  return std::find(atoms.begin(), atoms.end(), atom) != atoms.end();
}

struct FreeDeleter {
  void operator()(void* memory) const { std::free(memory); }
};
template <typename T>
using XcbReply = std::unique_ptr<T, FreeDeleter>;

// Waits for the answer of one request sent ahead. Its error comes back with it, never through Xlib's
// error handler, so it counts against exactly the window it concerns; `failed` records it (and a lost
// connection, which answers nothing).
template <typename T, typename Cookie>
XcbReply<T> takeReply(xcb_connection_t* xcb, T* (*answer)(xcb_connection_t*, Cookie, xcb_generic_error_t**),
                      Cookie cookie, bool& failed) {
  xcb_generic_error_t* error = nullptr;
  XcbReply<T> reply(answer(xcb, cookie, &error));
  if (error || !reply) {
    failed = true;
    reply.reset();
  }
  std::free(error);
  return reply;
}

// The whole property whatever its type, as the connection's own readers ask for it.
xcb_get_property_cookie_t askProperty(xcb_connection_t* xcb, xcb_window_t window, xcb_atom_t name,
                                      xcb_atom_t type = XCB_GET_PROPERTY_TYPE_ANY, std::uint32_t length = 1 << 16) {
  return xcb_get_property(xcb, 0, window, name, type, 0, length);
}

// One property's answer, read as X11Connection reads properties: absent when the window has none, or when
// it holds items of another size (or of another type than the one asked for).
class PropertyReply {
 public:
  PropertyReply(xcb_connection_t* xcb, xcb_get_property_cookie_t cookie, bool& failed)
      : reply_(takeReply(xcb, xcb_get_property_reply, cookie, failed)) {}

  // 32-bit items, as they are on the wire (no sign extension of values past 2³¹).
  std::optional<std::vector<unsigned long>> items(xcb_atom_t type = XCB_GET_PROPERTY_TYPE_ANY) const {
    if (!holds(32, type)) return std::nullopt;
    const auto* values = static_cast<const std::uint32_t*>(xcb_get_property_value(reply_.get()));
    return std::vector<unsigned long>(values, values + reply_->value_len);
  }
  // The bytes as written: UTF8_STRING, STRING and COMPOUND_TEXT alike are passed on undecoded.
  std::optional<std::string> text(xcb_atom_t type = XCB_GET_PROPERTY_TYPE_ANY) const {
    if (!holds(8, type)) return std::nullopt;
    return std::string(static_cast<const char*>(xcb_get_property_value(reply_.get())), reply_->value_len);
  }
  std::optional<unsigned long> first() const {
    const auto values = items();
    if (!values || values->empty()) return std::nullopt;
    return values->front();
  }

 private:
  bool holds(std::uint8_t format, xcb_atom_t type) const {
    return reply_ && reply_->type != XCB_ATOM_NONE && reply_->format == format &&
           (type == XCB_GET_PROPERTY_TYPE_ANY || reply_->type == type);
  }
  XcbReply<xcb_get_property_reply_t> reply_;
};

}  // namespace

struct X11WindowSystem::Atoms {
  static constexpr const char* names[] = {
      "_NET_CLIENT_LIST_STACKING", "_NET_CLIENT_LIST", "_NET_CURRENT_DESKTOP", "_NET_WM_NAME",
      "_NET_WM_STATE", "_NET_WM_STATE_HIDDEN", "_NET_WM_STATE_FULLSCREEN", "_NET_WM_STATE_ABOVE",
      "WM_STATE", "_NET_WM_DESKTOP", "_NET_WM_WINDOW_OPACITY", "_NET_WM_PID",
      "_NET_WM_WINDOW_TYPE", "_NET_WM_WINDOW_TYPE_NORMAL", "_NET_WM_WINDOW_TYPE_DIALOG", "_NET_WM_WINDOW_TYPE_UTILITY",
      "WM_PROTOCOLS", "WM_DELETE_WINDOW"};
  // In the order of `names`.
  xcb_atom_t clientListStacking, clientList, currentDesktop, name, state, stateHidden, stateFullScreen, stateAbove,
      wmState, desktop, opacity, pid, windowType, typeNormal, typeDialog, typeUtility, protocols, deleteWindow;
};

// What one window is asked when a list is read; the lasting facts only the first time it is seen.
struct X11WindowSystem::Requests {
  xcb_window_t id = 0;
  xcb_get_window_attributes_cookie_t attributes{};
  xcb_get_geometry_cookie_t geometry{};
  xcb_translate_coordinates_cookie_t origin{};
  xcb_get_property_cookie_t name{}, legacyName{}, state{}, wmState{}, desktop{}, opacity{};
  bool asksFacts = false;
  xcb_get_property_cookie_t pid{}, clientMachine{}, wmClass{}, transientFor{}, windowType{}, protocols{};
  bool asksClient = false;
  xcb_res_query_client_ids_cookie_t client{};
  xcb_void_cookie_t watch{};
};

namespace {

// The X server a display name reaches: its host ("" for this machine's local socket) and display number;
// the screen number does not matter. Absent when the name does not read as a display.
std::optional<std::pair<std::string, int>> serverNamed(const std::string& name) {
  // An empty name would make the parser read this process's own DISPLAY.
  if (name.empty()) return std::nullopt;
  char* host = nullptr;
  int number = 0;
  if (!xcb_parse_display(name.c_str(), &host, &number, nullptr)) return std::nullopt;
  std::string text = host ? host : "";
  std::free(host);
  // "unix:N" is the local socket, as ":N" is. A name through the network ("localhost:10") may reach
  // another server that has the same number (a display forwarded by ssh), so it matches only itself.
  if (text == "unix") text.clear();
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return std::pair{std::move(text), number};
}

}  // namespace

std::unique_ptr<X11WindowSystem> X11WindowSystem::open(const std::optional<std::string>& displayName) {
  auto connection = X11Connection::open(displayName);
  if (!connection) return nullptr;
  return std::unique_ptr<X11WindowSystem>(new X11WindowSystem(std::move(connection)));
}

X11WindowSystem::X11WindowSystem(std::unique_ptr<X11Connection> connection) : connection_(std::move(connection)) {
  constexpr int count = std::size(Atoms::names);
  Atom interned[count] = {};
  XInternAtoms(connection_->display(), const_cast<char**>(Atoms::names), count, False, interned);
  auto atoms = std::make_unique<Atoms>();
  xcb_atom_t* fields[count] = {&atoms->clientListStacking, &atoms->clientList, &atoms->currentDesktop,
                               &atoms->name, &atoms->state, &atoms->stateHidden, &atoms->stateFullScreen,
                               &atoms->stateAbove, &atoms->wmState, &atoms->desktop, &atoms->opacity, &atoms->pid,
                               &atoms->windowType, &atoms->typeNormal, &atoms->typeDialog, &atoms->typeUtility,
                               &atoms->protocols, &atoms->deleteWindow};
  for (int i = 0; i < count; ++i) *fields[i] = static_cast<xcb_atom_t>(interned[i]);
  atoms_ = std::move(atoms);
  const auto* resources = xcb_get_extension_data(connection_->xcb(), &xcb_res_id);
  hasResourceQueries_ = resources && resources->present;
  server_ = serverNamed(DisplayString(connection_->display()));
}

X11WindowSystem::~X11WindowSystem() = default;

bool X11WindowSystem::namesThisDisplay(const std::string& displayName) {
  const auto server = serverNamed(displayName);
  return server && server == server_;
}

bool X11WindowSystem::isAvailable() {
  std::lock_guard guard(mutex_);
  // A server lost during a list is seen by XCB first: Xlib only learns of it on its next request.
  return connection_->isAlive() && xcb_connection_has_error(connection_->xcb()) == 0;
}

void X11WindowSystem::forgetDestroyedLocked() {
  // Called after an answer from the server has arrived, so every DestroyNotify sent before it has arrived
  // too: Xlib's queue takes them from XCB's without another round trip.
  Display* display = connection_->display();
  while (XPending(display) > 0) {
    XEvent event;
    XNextEvent(display, &event);
    if (event.type == DestroyNotify) facts_.erase(static_cast<WindowID>(event.xdestroywindow.window));
  }
}

X11WindowSystem::Requests X11WindowSystem::askLocked(WindowID id) {
  xcb_connection_t* xcb = connection_->xcb();
  const Atoms& a = *atoms_;
  Requests r;
  r.id = static_cast<xcb_window_t>(id);
  r.attributes = xcb_get_window_attributes(xcb, r.id);
  r.geometry = xcb_get_geometry(xcb, r.id);
  r.origin = xcb_translate_coordinates(xcb, r.id, static_cast<xcb_window_t>(connection_->root()), 0, 0);
  r.name = askProperty(xcb, r.id, a.name);
  r.legacyName = askProperty(xcb, r.id, XCB_ATOM_WM_NAME);
  r.state = askProperty(xcb, r.id, a.state);
  r.wmState = askProperty(xcb, r.id, a.wmState);
  r.desktop = askProperty(xcb, r.id, a.desktop);
  r.opacity = askProperty(xcb, r.id, a.opacity);
  r.asksFacts = !facts_.contains(id);
  if (!r.asksFacts) return r;
  r.pid = askProperty(xcb, r.id, a.pid);
  r.clientMachine = askProperty(xcb, r.id, XCB_ATOM_WM_CLIENT_MACHINE);
  // Types and lengths as Xlib's XGetClassHint, XGetTransientForHint and XGetWMProtocols ask for them.
  r.wmClass = askProperty(xcb, r.id, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 2048);
  r.transientFor = askProperty(xcb, r.id, XCB_ATOM_WM_TRANSIENT_FOR, XCB_ATOM_WINDOW, 1);
  r.windowType = askProperty(xcb, r.id, a.windowType);
  r.protocols = askProperty(xcb, r.id, a.protocols, XCB_ATOM_ATOM, 1000000);
  // Asked for every new window, used only for those of this machine without _NET_WM_PID: cheaper than a
  // second round.
  if (hasResourceQueries_) {
    const xcb_res_client_id_spec_t spec{r.id, XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID};
    r.client = xcb_res_query_client_ids(xcb, 1, &spec);
    r.asksClient = true;
  }
  // Told when the window goes, so a later window that is given the same number is read afresh.
  const std::uint32_t events = XCB_EVENT_MASK_STRUCTURE_NOTIFY;
  r.watch = xcb_change_window_attributes_checked(xcb, r.id, XCB_CW_EVENT_MASK, &events);
  return r;
}

std::optional<WindowInfo> X11WindowSystem::answerLocked(Requests& r, std::optional<unsigned long> currentDesktop) {
  xcb_connection_t* xcb = connection_->xcb();
  const Atoms& a = *atoms_;
  // Every answer is taken, also after an error: an answer left waiting would stay in XCB's memory.
  bool failed = false;
  const auto attributes = takeReply(xcb, xcb_get_window_attributes_reply, r.attributes, failed);
  const auto geometry = takeReply(xcb, xcb_get_geometry_reply, r.geometry, failed);
  const auto origin = takeReply(xcb, xcb_translate_coordinates_reply, r.origin, failed);
  const PropertyReply name(xcb, r.name, failed), legacyName(xcb, r.legacyName, failed), state(xcb, r.state, failed),
      wmState(xcb, r.wmState, failed), desktop(xcb, r.desktop, failed), opacity(xcb, r.opacity, failed);

  std::optional<LastingFacts> learned;
  if (r.asksFacts) {
    const PropertyReply pid(xcb, r.pid, failed), clientMachine(xcb, r.clientMachine, failed),
        wmClass(xcb, r.wmClass, failed), transientFor(xcb, r.transientFor, failed),
        windowType(xcb, r.windowType, failed), protocols(xcb, r.protocols, failed);
    // The client query may fail on its own (an old X-Resource): the window then just has no known owner.
    bool clientFailed = false;
    const auto client =
        r.asksClient ? takeReply(xcb, xcb_res_query_client_ids_reply, r.client, clientFailed) : nullptr;
    if (xcb_generic_error_t* error = xcb_request_check(xcb, r.watch)) {
      failed = true;
      std::free(error);
    }
    LastingFacts facts;
    const auto process = x11WindowOwner(clientMachine.text(), pid.first(), [&]() -> std::optional<std::int32_t> {
      if (!client) return std::nullopt;
      std::optional<std::int32_t> found;
      for (auto it = xcb_res_query_client_ids_ids_iterator(client.get()); it.rem > 0;
           xcb_res_client_id_value_next(&it)) {
        if ((it.data->spec.mask & XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID) == 0 || it.data->length < 4) continue;
        const auto value = static_cast<std::int32_t>(*xcb_res_client_id_value_value(it.data));
        if (value > 0) found = value;
      }
      return found;
    });
    if (process) facts.pid = process->pid;
    // "instance\0class\0": each name ends at its terminator; a class without one before the end is empty.
    if (const auto names = wmClass.text(XCB_ATOM_STRING)) {
      const auto end = names->find('\0');
      facts.instanceName = names->substr(0, end);
      if (end != std::string::npos) facts.className = names->substr(end + 1, names->find('\0', end + 1) - end - 1);
    }
    const auto owner = transientFor.items(XCB_ATOM_WINDOW);
    facts.isTransient = owner && !owner->empty() && owner->front() != 0;
    facts.type = facts.isTransient ? WindowType::dialog : WindowType::normal;
    if (const auto first = windowType.first()) {
      if (*first == a.typeNormal) {
        facts.type = WindowType::normal;
      } else if (*first == a.typeDialog) {
        facts.type = WindowType::dialog;
      } else if (*first == a.typeUtility) {
        facts.type = WindowType::utility;
      } else {
        facts.type = WindowType::other;
      }
    }
    if (const auto accepted = protocols.items(XCB_ATOM_ATOM)) facts.acceptsClose = contains(*accepted, a.deleteWindow);
    learned = facts;
  }
  // A window that vanished half-way through is not reported with half its state.
  if (failed) return std::nullopt;
  const WindowID id = r.id;
  if (learned) facts_[id] = *learned;
  const LastingFacts& facts = facts_.at(id);

  WindowInfo info;
  info.id = id;
  info.frame = {static_cast<double>(origin->dst_x), static_cast<double>(origin->dst_y),
                static_cast<double>(geometry->width), static_cast<double>(geometry->height)};
  info.isViewable = attributes->map_state == XCB_MAP_STATE_VIEWABLE;
  info.pid = facts.pid;
  info.className = facts.className;
  info.instanceName = facts.instanceName;
  info.type = facts.type;
  info.isTransient = facts.isTransient;
  info.acceptsClose = facts.acceptsClose;
  if (auto title = name.text(); title && !title->empty()) {
    info.title = std::move(*title);
  } else if (auto legacy = legacyName.text()) {
    info.title = std::move(*legacy);
  }
  if (const auto states = state.items()) {
    info.isMinimized = contains(*states, a.stateHidden);
    info.isFullScreen = contains(*states, a.stateFullScreen);
    info.isAbove = contains(*states, a.stateAbove);
  }
  if (const auto iccState = wmState.first()) info.isMinimized = info.isMinimized || *iccState == IconicState;
  if (const auto on = desktop.first(); on && currentDesktop) {
    info.isOnCurrentDesktop = *on == allDesktops || *on == *currentDesktop;
  }
  if (const auto alpha = opacity.first()) info.opacity = static_cast<double>(*alpha) / 4294967295.0;
  return info;
}

std::vector<WindowInfo> X11WindowSystem::readLocked(const std::vector<WindowID>& ids,
                                                    std::optional<unsigned long> currentDesktop) {
  std::vector<Requests> requests;
  requests.reserve(ids.size());
  for (const WindowID id : ids) requests.push_back(askLocked(id));
  std::vector<WindowInfo> result;
  for (auto& r : requests) {
    if (auto info = answerLocked(r, currentDesktop)) result.push_back(std::move(*info));
  }
  // Root coordinates become global ones.
  const X11Origin origin = mainMonitorOrigin(*connection_);
  for (auto& info : result) {
    info.frame.x -= origin.x;
    info.frame.y -= origin.y;
  }
  return result;
}

std::optional<std::vector<WindowInfo>> X11WindowSystem::windows() {
  std::lock_guard guard(mutex_);
  xcb_connection_t* xcb = connection_->xcb();
  const auto root = static_cast<xcb_window_t>(connection_->root());
  const auto stackingAsked = askProperty(xcb, root, atoms_->clientListStacking);
  const auto clientsAsked = askProperty(xcb, root, atoms_->clientList);
  const auto desktopAsked = askProperty(xcb, root, atoms_->currentDesktop);
  bool failed = false;
  const PropertyReply stacking(xcb, stackingAsked, failed), clients(xcb, clientsAsked, failed),
      current(xcb, desktopAsked, failed);
  if (failed) return std::nullopt;
  auto list = stacking.items();
  if (!list) list = clients.items();
  if (!list) return std::nullopt;
  forgetDestroyedLocked();
  std::erase_if(facts_, [&](const auto& item) { return !contains(*list, item.first); });
  // The stacking list runs bottom to top.
  const std::vector<WindowID> topFirst(list->rbegin(), list->rend());
  auto result = readLocked(topFirst, current.first());
  if (xcb_connection_has_error(xcb)) return std::nullopt;
  return result;
}

std::optional<WindowInfo> X11WindowSystem::window(WindowID id) {
  std::lock_guard guard(mutex_);
  xcb_connection_t* xcb = connection_->xcb();
  const auto root = static_cast<xcb_window_t>(connection_->root());
  const auto clientsAsked = askProperty(xcb, root, atoms_->clientList);
  const auto desktopAsked = askProperty(xcb, root, atoms_->currentDesktop);
  bool failed = false;
  const PropertyReply clients(xcb, clientsAsked, failed), current(xcb, desktopAsked, failed);
  const auto list = clients.items();
  // Only managed top-level windows count as windows here.
  if (failed || !list || !contains(*list, id)) return std::nullopt;
  forgetDestroyedLocked();
  auto result = readLocked({id}, current.first());
  if (result.empty()) return std::nullopt;
  return std::move(result.front());
}

std::optional<WindowID> X11WindowSystem::activeWindow() {
  std::lock_guard guard(mutex_);
  auto& c = *connection_;
  const auto active = c.cardinalProperty(c.root(), "_NET_ACTIVE_WINDOW");
  if (!active || active->empty() || (*active)[0] == 0) return std::nullopt;
  return static_cast<WindowID>((*active)[0]);
}

std::vector<WindowDisplay> X11WindowSystem::displays() {
  std::lock_guard guard(mutex_);
  std::vector<WindowDisplay> result;
  const auto monitors = readX11Monitors(*connection_);
  const X11Origin origin = mainMonitorOrigin(monitors);
  for (const auto& monitor : monitors) {
    result.push_back({monitor.id,
                      {static_cast<double>(monitor.x - origin.x), static_cast<double>(monitor.y - origin.y),
                       static_cast<double>(monitor.width), static_cast<double>(monitor.height)},
                      monitor.primary});
  }
  return result;
}

void X11WindowSystem::sendToRootLocked(WindowID id, const char* message, long l0, long l1, long l2, long l3,
                                       long l4) {
  auto& c = *connection_;
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = id;
  event.xclient.message_type = c.atom(message);
  event.xclient.format = 32;
  event.xclient.data.l[0] = l0;
  event.xclient.data.l[1] = l1;
  event.xclient.data.l[2] = l2;
  event.xclient.data.l[3] = l3;
  event.xclient.data.l[4] = l4;
  XSendEvent(c.display(), c.root(), False, SubstructureRedirectMask | SubstructureNotifyMask, &event);
  c.syncAndTakeError();
}

void X11WindowSystem::moveResize(WindowID id, const InputRect& frame) {
  std::lock_guard guard(mutex_);
  // Static gravity: the numbers are the client rectangle itself, whatever frame the manager draws.
  constexpr long flags = StaticGravity | (1L << 8) | (1L << 9) | (1L << 10) | (1L << 11) | (sourcePager << 12);
  const X11Origin origin = mainMonitorOrigin(*connection_);
  sendToRootLocked(id, "_NET_MOVERESIZE_WINDOW", flags, std::lround(frame.x) + origin.x, std::lround(frame.y) + origin.y,
                   std::max(1L, std::lround(frame.width)), std::max(1L, std::lround(frame.height)));
}

void X11WindowSystem::activate(WindowID id) {
  std::lock_guard guard(mutex_);
  sendToRootLocked(id, "_NET_ACTIVE_WINDOW", sourcePager, CurrentTime, 0, 0, 0);
}

void X11WindowSystem::raise(WindowID id) {
  std::lock_guard guard(mutex_);
  sendToRootLocked(id, "_NET_RESTACK_WINDOW", sourcePager, None, Above, 0, 0);
}

void X11WindowSystem::setMinimized(WindowID id, bool minimized) {
  if (!minimized) {
    activate(id);
    return;
  }
  std::lock_guard guard(mutex_);
  auto& c = *connection_;
  XIconifyWindow(c.display(), id, DefaultScreen(c.display()));
  c.syncAndTakeError();
}

void X11WindowSystem::setFullScreen(WindowID id, bool fullScreen) {
  std::lock_guard guard(mutex_);
  sendToRootLocked(id, "_NET_WM_STATE", fullScreen ? 1 : 0,
                   static_cast<long>(connection_->atom("_NET_WM_STATE_FULLSCREEN")), 0, sourcePager, 0);
}

bool X11WindowSystem::requestClose(WindowID id) {
  std::lock_guard guard(mutex_);
  auto& c = *connection_;
  Atom* protocols = nullptr;
  int count = 0;
  bool accepts = false;
  if (XGetWMProtocols(c.display(), id, &protocols, &count)) {
    const Atom deleteWindow = c.atom("WM_DELETE_WINDOW");
    accepts = std::find(protocols, protocols + count, deleteWindow) != protocols + count;
    XFree(protocols);
  }
  c.syncAndTakeError();
  // Without WM_DELETE_WINDOW the window manager would kill the whole client.
  if (!accepts) return false;
  sendToRootLocked(id, "_NET_CLOSE_WINDOW", CurrentTime, sourcePager, 0, 0, 0);
  return true;
}

std::optional<InputPoint> X11WindowSystem::pointerLocation() {
  std::lock_guard guard(mutex_);
  auto& c = *connection_;
  Window root = 0, child = 0;
  int rootX = 0, rootY = 0, winX = 0, winY = 0;
  unsigned int mask = 0;
  if (!XQueryPointer(c.display(), c.root(), &root, &child, &rootX, &rootY, &winX, &winY, &mask)) return std::nullopt;
  const X11Origin origin = mainMonitorOrigin(c);
  return InputPoint{static_cast<double>(rootX - origin.x), static_cast<double>(rootY - origin.y)};
}

void X11WindowSystem::warpPointer(InputPoint point) {
  std::lock_guard guard(mutex_);
  auto& c = *connection_;
  const X11Origin origin = mainMonitorOrigin(c);
  XWarpPointer(c.display(), None, c.root(), 0, 0, 0, 0, static_cast<int>(std::lround(point.x)) + origin.x,
               static_cast<int>(std::lround(point.y)) + origin.y);
  c.syncAndTakeError();
}

std::optional<RgbaImage> X11WindowSystem::icon(WindowID id, int size) {
  std::optional<std::vector<unsigned long>> data;
  {
    std::lock_guard guard(mutex_);
    data = connection_->cardinalProperty(id, "_NET_WM_ICON");
    connection_->syncAndTakeError();
  }
  if (!data) return std::nullopt;
  // Pictures of width, height and width × height ARGB items, one after another: take the largest.
  std::size_t best = 0, bestArea = 0;
  for (std::size_t at = 0; at + 2 <= data->size();) {
    const std::size_t w = (*data)[at] & 0xFFFFFFFFul, h = (*data)[at + 1] & 0xFFFFFFFFul;
    if (w == 0 || h == 0 || w > 4096 || h > 4096 || at + 2 + w * h > data->size()) break;
    if (w * h > bestArea) {
      bestArea = w * h;
      best = at;
    }
    at += 2 + w * h;
  }
  if (bestArea == 0) return std::nullopt;
  RgbaImage picture{static_cast<int>((*data)[best]), static_cast<int>((*data)[best + 1]), {}};
  picture.pixels.resize(bestArea * 4);
  for (std::size_t i = 0; i < bestArea; ++i) {
    const unsigned long argb = (*data)[best + 2 + i];
    picture.pixels[i * 4] = static_cast<std::uint8_t>(argb >> 16);
    picture.pixels[i * 4 + 1] = static_cast<std::uint8_t>(argb >> 8);
    picture.pixels[i * 4 + 2] = static_cast<std::uint8_t>(argb);
    picture.pixels[i * 4 + 3] = static_cast<std::uint8_t>(argb >> 24);
  }
  return scaledSquare(picture, size);
}

}  // namespace kelvarin::platform
