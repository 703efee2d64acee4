#include "KelvarinPlatform/Linux/X11WindowSystem.h"

#include <X11/Xatom.h>
#include <X11/Xutil.h>

#include <algorithm>
#include <cmath>

#include "KelvarinPlatform/Linux/X11Connection.h"
#include "KelvarinPlatform/Linux/X11Monitors.h"
#include "KelvarinPlatform/Linux/X11WindowCapture.h"

namespace kelvarin::platform {

namespace {

// Requests from a pager or task list: window managers obey them more readily than an app's own.
constexpr long sourcePager = 2;
constexpr unsigned long allDesktops = 0xFFFFFFFF;

bool contains(const std::vector<unsigned long>& atoms, Atom atom) {
  return std::find(atoms.begin(), atoms.end(), atom) != atoms.end();
}

}  // namespace

std::unique_ptr<X11WindowSystem> X11WindowSystem::open(const std::optional<std::string>& displayName) {
  auto connection = X11Connection::open(displayName);
  if (!connection) return nullptr;
  return std::unique_ptr<X11WindowSystem>(new X11WindowSystem(std::move(connection)));
}

X11WindowSystem::X11WindowSystem(std::unique_ptr<X11Connection> connection) : connection_(std::move(connection)) {}

X11WindowSystem::~X11WindowSystem() = default;

bool X11WindowSystem::isAvailable() {
  std::lock_guard guard(mutex_);
  return connection_->isAlive();
}

std::optional<X11WindowSystem::LastingFacts> X11WindowSystem::lastingFactsLocked(WindowID id) {
  if (const auto known = facts_.find(id); known != facts_.end()) return known->second;
  auto& c = *connection_;
  Display* display = c.display();
  LastingFacts facts;
  facts.pid = x11WindowProcessID(c, id).value_or(0);
  XClassHint hint{};
  if (XGetClassHint(display, id, &hint)) {
    if (hint.res_name) facts.instanceName = hint.res_name;
    if (hint.res_class) facts.className = hint.res_class;
    XFree(hint.res_name);
    XFree(hint.res_class);
  }
  Window owner = 0;
  facts.isTransient = XGetTransientForHint(display, id, &owner) && owner != 0;
  facts.type = facts.isTransient ? WindowType::dialog : WindowType::normal;
  if (const auto types = c.cardinalProperty(id, "_NET_WM_WINDOW_TYPE"); types && !types->empty()) {
    const Atom first = (*types)[0];
    if (first == c.atom("_NET_WM_WINDOW_TYPE_NORMAL")) {
      facts.type = WindowType::normal;
    } else if (first == c.atom("_NET_WM_WINDOW_TYPE_DIALOG")) {
      facts.type = WindowType::dialog;
    } else if (first == c.atom("_NET_WM_WINDOW_TYPE_UTILITY")) {
      facts.type = WindowType::utility;
    } else {
      facts.type = WindowType::other;
    }
  }
  Atom* protocols = nullptr;
  int count = 0;
  if (XGetWMProtocols(display, id, &protocols, &count)) {
    const Atom deleteWindow = c.atom("WM_DELETE_WINDOW");
    facts.acceptsClose = std::find(protocols, protocols + count, deleteWindow) != protocols + count;
    XFree(protocols);
  }
  // Told when the window goes, so a later window that is given the same number is read afresh.
  XSelectInput(display, id, StructureNotifyMask);
  if (c.syncAndTakeError() != 0) return std::nullopt;
  facts_[id] = facts;
  return facts;
}

void X11WindowSystem::forgetDestroyedLocked() {
  Display* display = connection_->display();
  XSync(display, False);
  while (XPending(display) > 0) {
    XEvent event;
    XNextEvent(display, &event);
    if (event.type == DestroyNotify) facts_.erase(static_cast<WindowID>(event.xdestroywindow.window));
  }
}

std::optional<WindowInfo> X11WindowSystem::readLocked(WindowID id, std::optional<unsigned long> currentDesktop) {
  auto& c = *connection_;
  Display* display = c.display();
  XWindowAttributes attributes{};
  if (!XGetWindowAttributes(display, id, &attributes)) {
    c.syncAndTakeError();
    return std::nullopt;
  }
  WindowInfo info;
  info.id = id;
  int x = 0, y = 0;
  Window child = 0;
  XTranslateCoordinates(display, id, c.root(), 0, 0, &x, &y, &child);
  info.frame = {static_cast<double>(x), static_cast<double>(y), static_cast<double>(attributes.width),
                static_cast<double>(attributes.height)};
  info.isViewable = attributes.map_state == IsViewable;

  const auto facts = lastingFactsLocked(id);
  if (!facts) {
    c.syncAndTakeError();
    return std::nullopt;
  }
  info.pid = facts->pid;
  info.className = facts->className;
  info.instanceName = facts->instanceName;
  info.type = facts->type;
  info.isTransient = facts->isTransient;
  info.acceptsClose = facts->acceptsClose;
  if (auto name = c.textProperty(id, "_NET_WM_NAME"); name && !name->empty()) {
    info.title = std::move(*name);
  } else if (auto legacy = c.textProperty(id, "WM_NAME")) {
    info.title = std::move(*legacy);
  }
  if (const auto state = c.cardinalProperty(id, "_NET_WM_STATE")) {
    info.isMinimized = contains(*state, c.atom("_NET_WM_STATE_HIDDEN"));
    info.isFullScreen = contains(*state, c.atom("_NET_WM_STATE_FULLSCREEN"));
    info.isAbove = contains(*state, c.atom("_NET_WM_STATE_ABOVE"));
  }
  if (const auto wmState = c.cardinalProperty(id, "WM_STATE"); wmState && !wmState->empty()) {
    info.isMinimized = info.isMinimized || (*wmState)[0] == IconicState;
  }
  if (const auto desktop = c.cardinalProperty(id, "_NET_WM_DESKTOP"); desktop && !desktop->empty() && currentDesktop) {
    info.isOnCurrentDesktop = (*desktop)[0] == allDesktops || (*desktop)[0] == *currentDesktop;
  }
  if (const auto opacity = c.cardinalProperty(id, "_NET_WM_WINDOW_OPACITY"); opacity && !opacity->empty()) {
    info.opacity = static_cast<double>((*opacity)[0] & 0xFFFFFFFFul) / 4294967295.0;
  }
  // A window that vanished half-way through is not reported with half its state.
  if (c.syncAndTakeError() != 0) return std::nullopt;
  return info;
}

std::optional<std::vector<WindowInfo>> X11WindowSystem::windows() {
  std::lock_guard guard(mutex_);
  auto& c = *connection_;
  auto list = c.cardinalProperty(c.root(), "_NET_CLIENT_LIST_STACKING");
  if (!list) list = c.cardinalProperty(c.root(), "_NET_CLIENT_LIST");
  if (!list) return std::nullopt;
  std::optional<unsigned long> desktop;
  if (const auto current = c.cardinalProperty(c.root(), "_NET_CURRENT_DESKTOP"); current && !current->empty()) {
    desktop = (*current)[0];
  }
  forgetDestroyedLocked();
  std::erase_if(facts_, [&](const auto& item) { return !contains(*list, item.first); });
  std::vector<WindowInfo> result;
  // The stacking list runs bottom to top.
  for (auto it = list->rbegin(); it != list->rend(); ++it) {
    if (auto info = readLocked(static_cast<WindowID>(*it), desktop)) result.push_back(std::move(*info));
  }
  return result;
}

std::optional<WindowInfo> X11WindowSystem::window(WindowID id) {
  std::lock_guard guard(mutex_);
  auto& c = *connection_;
  const auto clients = c.cardinalProperty(c.root(), "_NET_CLIENT_LIST");
  // Only managed top-level windows count as windows here.
  if (!clients || !contains(*clients, id)) return std::nullopt;
  forgetDestroyedLocked();
  std::optional<unsigned long> desktop;
  if (const auto current = c.cardinalProperty(c.root(), "_NET_CURRENT_DESKTOP"); current && !current->empty()) {
    desktop = (*current)[0];
  }
  return readLocked(id, desktop);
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
  for (const auto& monitor : readX11Monitors(*connection_)) {
    result.push_back({monitor.id,
                      {static_cast<double>(monitor.x), static_cast<double>(monitor.y),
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
  sendToRootLocked(id, "_NET_MOVERESIZE_WINDOW", flags, std::lround(frame.x), std::lround(frame.y),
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
  return InputPoint{static_cast<double>(rootX), static_cast<double>(rootY)};
}

void X11WindowSystem::warpPointer(InputPoint point) {
  std::lock_guard guard(mutex_);
  auto& c = *connection_;
  XWarpPointer(c.display(), None, c.root(), 0, 0, 0, 0, static_cast<int>(std::lround(point.x)),
               static_cast<int>(std::lround(point.y)));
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
