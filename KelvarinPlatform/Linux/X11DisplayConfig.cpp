/*
 * Reads and changes the display layout of an X server through RandR, and creates and removes
 * virtual displays. Calls share one connection, the made_ records and lastReleasedOutput_ under
 * mutex_. A change to the layout follows one path: grab the server, compute the extent the whole
 * layout will need, compare it with the limit, grow the framebuffer, then set the CRTC or monitor.
 * A virtual display is either a disconnected output driven with modes made for it, or a monitor
 * without an output whose sizes are kept in a root property. The record in made_ tells the
 * teardown what to undo, and the destructor runs it for each display left.
 */
#include "KelvarinPlatform/Linux/X11DisplayConfig.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

#include <algorithm>
#include <cmath>

#include "KelvarinPlatform/Linux/X11Connection.h"
#include "KelvarinPlatform/Linux/X11Monitors.h"

namespace kelvarin::platform {

namespace {

// Blanking added around a made mode: enough for any driver that checks timings, as a reduced-blanking
// modeline has.
constexpr int hBlank = 160;
// A height of 1080 becomes a total of 1110 lines. It must stay above the 8 lines after which the
// vertical sync ends in createVirtualDisplay(), just as hBlank must stay above 80.
constexpr int vBlank = 30;
// Physical sizes are reported as if the screen had 96 dots per inch: 1920 pixels give 508 mm.
constexpr double millimetresPerPixel = 25.4 / 96;

// Owns one reply from Xrandr and frees it with the matching function on every return path. Copying
// is disabled because two owners would free the same block twice.
template <typename T, void (*Free)(T*)>
struct XPointer {
  T* value = nullptr;
  explicit XPointer(T* v) : value(v) {}
  ~XPointer() {
    if (value) Free(value);
  }
  XPointer(const XPointer&) = delete;
  XPointer& operator=(const XPointer&) = delete;
  T* operator->() const { return value; }
  explicit operator bool() const { return value != nullptr; }
};
using Resources = XPointer<XRRScreenResources, XRRFreeScreenResources>;
using OutputInfo = XPointer<XRROutputInfo, XRRFreeOutputInfo>;
using CrtcInfo = XPointer<XRRCrtcInfo, XRRFreeCrtcInfo>;

// Tracks only the right and bottom edges, since the framebuffer starts at 0,0. Including 1920x1080
// at the origin and then 1280x1024 at x 1920 gives right 3200 and bottom 1080.
struct Extent {
  long right = 0;
  long bottom = 0;
  void include(long x, long y, long width, long height) {
    right = std::max(right, x + width);
    bottom = std::max(bottom, y + height);
  }
  bool operator==(const Extent&) const = default;
};

// A copy of one RandR monitor that outlives the server's reply. readMonitors() fills it by
// position, so the order of the fields must match the initialiser there.
struct Monitor {
  Atom name = None;
  std::vector<RROutput> outputs;
  int x = 0, y = 0, width = 0, height = 0, mwidth = 0, mheight = 0;
  bool primary = false;
  // Made by the server for an output, not declared by a client.
  bool automatic = true;
  // The first output names the display, or the name atom when there is no output.
  // createVirtualDisplay() returns the same values, which is how a later lookup finds what it
  // made.
  std::uint32_t id() const { return static_cast<std::uint32_t>(outputs.empty() ? name : outputs.front()); }
};

// Passing True limits the list to active monitors. A failed request yields a null list and so an
// empty result.
std::vector<Monitor> readMonitors(Display* display, Window root) {
  int count = 0;
  XRRMonitorInfo* list = XRRGetMonitors(display, root, True, &count);
  std::vector<Monitor> monitors;
  for (int i = 0; i < count && list; ++i) {
    const auto& info = list[i];
    Monitor monitor{info.name, {info.outputs, info.outputs + info.noutput}, info.x, info.y, info.width, info.height,
                    info.mwidth, info.mheight, info.primary != 0, info.automatic != 0};
    monitors.push_back(std::move(monitor));
  }
  if (list) XRRFreeMonitors(list);
  return monitors;
}

// Asks the server again on each call, so the answer reflects changes made a moment ago on this
// connection.
std::optional<Monitor> findMonitor(Display* display, Window root, std::uint32_t id) {
  for (auto& monitor : readMonitors(display, root)) {
    if (monitor.id() == id) return monitor;
  }
  return std::nullopt;
}

// The result points into the given resources and is valid only as long as they are.
const XRRModeInfo* modeInfo(const XRRScreenResources* resources, RRMode id) {
  for (int i = 0; i < resources->nmode; ++i) {
    if (resources->modes[i].id == id) return &resources->modes[i];
  }
  return nullptr;
}

DisplayMode modeOf(const XRRModeInfo& info) {
  DisplayMode mode;
  mode.handle = info.id;
  mode.width = mode.pixelWidth = info.width;
  mode.height = mode.pixelHeight = info.height;
  const double totals = static_cast<double>(info.hTotal) * static_cast<double>(info.vTotal);
  // Pixel clock divided by pixels per full frame, blanking included: 148500000 / (2200 * 1125) is
  // 60 Hz. A mode without totals gets rate 0 and avoids the division by zero.
  mode.refreshRate = totals > 0 ? static_cast<double>(info.dotClock) / totals : 0;
  mode.usableForDesktop = (info.modeFlags & (RR_Interlace | RR_DoubleScan)) == 0;
  return mode;
}

struct Geometry {
  long width = 0;
  long height = 0;
};

// Asks for the root's geometry because Xlib's own screen size is a cached value that can lag
// behind a RandR resize.
Geometry framebuffer(Display* display, Window root) {
  Window ignoredRoot;
  int x, y;
  unsigned width = 0, height = 0, border, depth;
  XGetGeometry(display, root, &ignoredRoot, &x, &y, &width, &height, &border, &depth);
  return {width, height};
}

Geometry framebufferLimit(Display* display, Window root) {
  int minWidth = 0, minHeight = 0, maxWidth = 0, maxHeight = 0;
  const Geometry current = framebuffer(display, root);
  if (!XRRGetScreenSizeRange(display, root, &minWidth, &minHeight, &maxWidth, &maxHeight)) return current;
  // The limit is never reported below the present size, so a layout that already fits is not
  // refused.
  return {std::max<long>(maxWidth, current.width), std::max<long>(maxHeight, current.height)};
}

// A CRTC's area as it will be after the change, already rotated, so neededExtent() can judge a
// layout that does not exist yet.
struct CrtcOverride {
  RRCrtc crtc = None;
  long x = 0, y = 0, width = 0, height = 0;  // width 0: the CRTC goes off
};
// Matched by name, so one form serves both a monitor being resized and one about to be declared.
struct MonitorOverride {
  Atom name = None;
  std::optional<Extent> area;  // none: the monitor goes
  long x = 0, y = 0, width = 0, height = 0;
};

// What the framebuffer must hold: every lit CRTC and every monitor without an output, with the changes
// about to be made.
Extent neededExtent(Display* display, Window root, const XRRScreenResources* resources,
                    const std::optional<CrtcOverride>& crtcChange, const std::optional<MonitorOverride>& monitorChange) {
  Extent extent;
  for (int i = 0; i < resources->ncrtc; ++i) {
    const RRCrtc crtc = resources->crtcs[i];
    // The planned area takes the place of the one the server reports. For a CRTC going from
    // 2560x1440 to 1920x1080, counting both would keep the extent at the old size.
    if (crtcChange && crtcChange->crtc == crtc) {
      if (crtcChange->width > 0) extent.include(crtcChange->x, crtcChange->y, crtcChange->width, crtcChange->height);
      continue;
    }
    CrtcInfo info(XRRGetCrtcInfo(display, const_cast<XRRScreenResources*>(resources), crtc));
    // The size reported for a CRTC already takes its rotation into account, so nothing is swapped
    // here.
    if (info && info->mode != None) extent.include(info->x, info->y, info->width, info->height);
  }
  for (const auto& monitor : readMonitors(display, root)) {
    // A monitor with outputs is covered by its CRTCs in the loop above. The one being changed is
    // left out with its old area and added below with the new one.
    if (!monitor.outputs.empty() || (monitorChange && monitor.name == monitorChange->name)) continue;
    extent.include(monitor.x, monitor.y, monitor.width, monitor.height);
  }
  if (monitorChange && monitorChange->width > 0) {
    extent.include(monitorChange->x, monitorChange->y, monitorChange->width, monitorChange->height);
  }
  return extent;
}

// The server refuses a size that a lit CRTC would stick out of. Callers therefore grow before they
// set a CRTC and shrink only afterwards.
void setFramebuffer(Display* display, Window root, long width, long height) {
  XRRSetScreenSize(display, root, static_cast<int>(width), static_cast<int>(height),
                   static_cast<int>(std::lround(width * millimetresPerPixel)),
                   static_cast<int>(std::lround(height * millimetresPerPixel)));
}

// The right edge of the layout people see: where a new display goes.
long layoutRight(Display* display, Window root) {
  // Starts at 0, so with no monitors the first display goes to the left edge. Two monitors of 1920
  // and 1280 side by side give 3200.
  long right = 0;
  for (const auto& monitor : readMonitors(display, root)) right = std::max<long>(right, monitor.x + monitor.width);
  return right;
}

// Holds off other clients' requests for its lifetime, so the layout that was read still holds when
// the change is made. Early returns release it too.
class ServerGrab {
 public:
  explicit ServerGrab(Display* display) : display_(display) { XGrabServer(display_); }
  ~ServerGrab() {
    XUngrabServer(display_);
    // The ungrab is only queued in Xlib's buffer; the sync sends it, and without it other clients
    // could stay blocked until the next flush.
    XSync(display_, False);
  }

 private:
  Display* display_;
};

// The sizes of declared displays: records of (name atom, width, height, refresh rate in mHz).
struct DeclaredSize {
  Atom name;
  long width, height, milliHertz;
};

std::vector<DeclaredSize> readDeclared(X11Connection& connection) {
  std::vector<DeclaredSize> sizes;
  const auto items = connection.cardinalProperty(connection.root(), X11DisplayConfig::modesProperty);
  if (!items) return sizes;
  // Stops before an incomplete last record: with 10 items it reads records at 0 and 4 and ignores
  // the remaining two.
  for (std::size_t i = 0; i + 4 <= items->size(); i += 4) {
    sizes.push_back({static_cast<Atom>((*items)[i]), static_cast<long>((*items)[i + 1]),
                     static_cast<long>((*items)[i + 2]), static_cast<long>((*items)[i + 3])});
  }
  return sizes;
}

// Replaces the whole property, which holds the sizes of all declared displays. Callers must read
// the list, edit their own records and write everything back.
void writeDeclared(X11Connection& connection, const std::vector<DeclaredSize>& sizes) {
  Display* display = connection.display();
  const Atom property = connection.atom(X11DisplayConfig::modesProperty);
  if (sizes.empty()) {
    XDeleteProperty(display, connection.root(), property);
    return;
  }
  // Xlib takes 32-bit property items as an array of long, even where long has 64 bits; an array of
  // 32-bit integers would be misread there.
  std::vector<long> items;
  for (const auto& size : sizes) {
    items.insert(items.end(), {static_cast<long>(size.name), size.width, size.height, size.milliHertz});
  }
  XChangeProperty(display, connection.root(), property, XA_CARDINAL, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(items.data()), static_cast<int>(items.size()));
}

std::vector<DisplayMode> declaredModes(X11Connection& connection, Atom name) {
  std::vector<DisplayMode> modes;
  for (const auto& size : readDeclared(connection)) {
    if (size.name != name) continue;
    // Handle 0 marks a size that has no RandR mode behind it. The rate is stored in thousandths,
    // so 59940 becomes 59.94 Hz.
    modes.push_back({.handle = 0, .width = size.width, .height = size.height, .pixelWidth = size.width,
                     .pixelHeight = size.height, .refreshRate = static_cast<double>(size.milliHertz) / 1000});
  }
  return modes;
}

void declareMonitor(Display* display, Window root, Atom name, RROutput output, long x, long y, long width,
                    long height, bool primary = false) {
  // Reserves room for exactly the outputs filled in below: one, or none for a display that exists
  // only as a declaration. XRRSetMonitor returns no status, so callers learn of a refusal from
  // syncAndTakeError().
  XRRMonitorInfo* info = XRRAllocateMonitor(display, output == None ? 0 : 1);
  info->name = name;
  info->primary = primary ? True : False;
  info->automatic = False;
  info->x = static_cast<int>(x);
  info->y = static_cast<int>(y);
  info->width = static_cast<int>(width);
  info->height = static_cast<int>(height);
  info->mwidth = static_cast<int>(std::lround(width * millimetresPerPixel));
  info->mheight = static_cast<int>(std::lround(height * millimetresPerPixel));
  if (output != None) info->outputs[0] = output;
  XRRSetMonitor(display, root, info);
  XRRFreeMonitors(info);
}

// The mode of `output` that `mode` names: its handle when the output offers it, else the same size at the
// closest rate.
RRMode findOutputMode(const XRRScreenResources* resources, const XRROutputInfo* output, const DisplayMode& mode) {
  RRMode best = None;
  double bestDistance = 0;
  for (int i = 0; i < output->nmode; ++i) {
    // A matching handle ends the search at once, whatever sizes came before it.
    if (mode.handle != 0 && output->modes[i] == mode.handle) return output->modes[i];
    const XRRModeInfo* info = modeInfo(resources, output->modes[i]);
    if (!info) continue;
    const DisplayMode candidate = modeOf(*info);
    if (candidate.width != mode.width || candidate.height != mode.height) continue;
    const double distance = std::abs(candidate.refreshRate - mode.refreshRate);
    // On equal distance the earlier mode stays. A request for 60 Hz with 59.94 and 50 on offer
    // compares 0.06 with 10 and picks 59.94. If no mode has the exact size, the result is None.
    if (best == None || distance < bestDistance) {
      best = output->modes[i];
      bestDistance = distance;
    }
  }
  return best;
}

}  // namespace

// What lockedDestroyFor() needs to undo a creation. For a display without an output, the output,
// CRTC and mode list stay empty.
struct X11DisplayConfig::Made {
  VirtualDisplayStrategy strategy = VirtualDisplayStrategy::monitor;
  Atom name = None;
  RROutput output = None;
  RRCrtc crtc = None;
  std::vector<RRMode> modes;
};

std::unique_ptr<X11DisplayConfig> X11DisplayConfig::open(const std::optional<std::string>& displayName) {
  auto connection = X11Connection::open(displayName);
  if (!connection) return nullptr;
  return std::unique_ptr<X11DisplayConfig>(new X11DisplayConfig(std::move(connection)));
}

X11DisplayConfig::X11DisplayConfig(std::unique_ptr<X11Connection> connection) : connection_(std::move(connection)) {}

X11DisplayConfig::~X11DisplayConfig() {
  std::vector<std::uint32_t> ids;
  {
    std::lock_guard guard(mutex_);
    // The IDs are copied first because destroyVirtualDisplay() takes the same mutex and erases
    // from made_, which would deadlock or upset this loop.
    for (const auto& [id, made] : made_) ids.push_back(id);
  }
  for (const auto id : ids) destroyVirtualDisplay(id);
}

std::vector<OnlineDisplay> X11DisplayConfig::onlineDisplays() {
  std::lock_guard guard(mutex_);
  std::vector<OnlineDisplay> displays;
  const auto monitors = readX11Monitors(*connection_);
  const X11Origin origin = mainMonitorOrigin(monitors);
  for (const auto& monitor : monitors) {
    // Positions are relative to the origin that mainMonitorOrigin() returns. With an origin of x
    // 1920, a monitor at x 0 is listed at -1920.
    displays.push_back({monitor.id, monitor.name, monitor.x - origin.x, monitor.y - origin.y, monitor.width,
                        monitor.height, monitor.primary});
  }
  return displays;
}

std::optional<DisplayMode> X11DisplayConfig::currentMode(std::uint32_t displayID) {
  std::lock_guard guard(mutex_);
  Display* display = connection_->display();
  const Window root = connection_->root();
  const auto monitor = findMonitor(display, root, displayID);
  X11Connection::takeError();
  if (!monitor) return std::nullopt;
  if (monitor->outputs.empty()) {
    // The monitor itself carries no refresh rate, so the declared size that equals its present
    // area supplies one. If no record matches, the area alone is returned below.
    for (const auto& mode : declaredModes(*connection_, monitor->name)) {
      if (mode.width == monitor->width && mode.height == monitor->height) return mode;
    }
    return DisplayMode{.width = monitor->width, .height = monitor->height, .pixelWidth = monitor->width,
                       .pixelHeight = monitor->height};
  }
  Resources resources(XRRGetScreenResourcesCurrent(display, root));
  if (!resources) return std::nullopt;
  // The first output stands for the whole monitor, in line with Monitor::id().
  OutputInfo output(XRRGetOutputInfo(display, resources.value, monitor->outputs.front()));
  if (!output || output->crtc == None) return std::nullopt;
  CrtcInfo crtc(XRRGetCrtcInfo(display, resources.value, output->crtc));
  X11Connection::takeError();
  if (!crtc || crtc->mode == None) return std::nullopt;
  const XRRModeInfo* info = modeInfo(resources.value, crtc->mode);
  if (!info) return std::nullopt;
  return modeOf(*info);
}

std::optional<std::vector<DisplayMode>> X11DisplayConfig::modes(std::uint32_t displayID) {
  std::lock_guard guard(mutex_);
  Display* display = connection_->display();
  const Window root = connection_->root();
  const auto monitor = findMonitor(display, root, displayID);
  if (!monitor) return std::nullopt;
  if (monitor->outputs.empty()) {
    auto declared = declaredModes(*connection_, monitor->name);
    // A monitor without an output and without recorded sizes gives no answer, as opposed to an
    // empty list.
    if (declared.empty()) return std::nullopt;
    return declared;
  }
  Resources resources(XRRGetScreenResourcesCurrent(display, root));
  if (!resources) return std::nullopt;
  OutputInfo output(XRRGetOutputInfo(display, resources.value, monitor->outputs.front()));
  X11Connection::takeError();
  if (!output) return std::nullopt;
  std::vector<DisplayMode> modes;
  for (int i = 0; i < output->nmode; ++i) {
    // An output lists mode IDs only; an ID that the resources do not describe is left out.
    if (const XRRModeInfo* info = modeInfo(resources.value, output->modes[i])) modes.push_back(modeOf(*info));
  }
  return modes;
}

// Switches a display to another size under a server grab. A monitor without an output just gets a
// new area, while one with an output has its CRTC set to another mode. Requests that do not fit
// the framebuffer limit are refused before anything changes.
ModeSwitchResult X11DisplayConfig::setMode(std::uint32_t displayID, const DisplayMode& mode) {
  std::lock_guard guard(mutex_);
  Display* display = connection_->display();
  const Window root = connection_->root();
  const ServerGrab grab(display);
  constexpr ModeSwitchResult unavailable{ModeSwitchResult::Outcome::unavailable, BadMatch};
  Resources resources(XRRGetScreenResourcesCurrent(display, root));
  const auto monitor = findMonitor(display, root, displayID);
  if (!resources || !monitor) return unavailable;
  const Geometry limit = framebufferLimit(display, root);
  const Geometry current = framebuffer(display, root);

  if (monitor->outputs.empty()) {
    // A declared display: only its own sizes, kept where every process of ours finds them.
    const auto sizes = declaredModes(*connection_, monitor->name);
    // Only width and height have to match a recorded size; the handle and the refresh rate of the
    // request play no part here.
    if (std::none_of(sizes.begin(), sizes.end(),
                     [&](const DisplayMode& m) { return m.width == mode.width && m.height == mode.height; })) {
      return {ModeSwitchResult::Outcome::refused, BadValue};
    }
    const MonitorOverride change{monitor->name, Extent{}, monitor->x, monitor->y, mode.width, mode.height};
    const Extent needed = neededExtent(display, root, resources.value, std::nullopt, change);
    if (needed.right > limit.width || needed.bottom > limit.height) return {ModeSwitchResult::Outcome::refused, BadValue};
    X11Connection::takeError();
    // This branch only grows the framebuffer. If the monitor becomes smaller, the surplus stays
    // until a later change shrinks it.
    if (needed.right > current.width || needed.bottom > current.height) {
      setFramebuffer(display, root, std::max(needed.right, current.width), std::max(needed.bottom, current.height));
    }
    // Setting a monitor under an existing name replaces it, and the ID stays the same because it
    // is that name. No deletion is needed first, as there is no output for two declarations to
    // compete for.
    declareMonitor(display, root, monitor->name, None, monitor->x, monitor->y, mode.width, mode.height);
    if (const int error = connection_->syncAndTakeError()) return {ModeSwitchResult::Outcome::refused, error};
    return {};
  }

  OutputInfo output(XRRGetOutputInfo(display, resources.value, monitor->outputs.front()));
  if (!output || output->crtc == None) return unavailable;
  CrtcInfo crtc(XRRGetCrtcInfo(display, resources.value, output->crtc));
  if (!crtc) return unavailable;
  const RRMode target = findOutputMode(resources.value, output.value, mode);
  if (target == None) return {ModeSwitchResult::Outcome::refused, BadMatch};
  const XRRModeInfo* info = modeInfo(resources.value, target);
  // Mode sizes are unrotated. At 90 or 270 degrees a 1920x1080 mode occupies 1080 columns and 1920
  // rows, and it is that area which must fit.
  const bool sideways = (crtc->rotation & (RR_Rotate_90 | RR_Rotate_270)) != 0;
  const long width = sideways ? info->height : info->width;
  const long height = sideways ? info->width : info->height;
  const Extent needed =
      neededExtent(display, root, resources.value, CrtcOverride{output->crtc, crtc->x, crtc->y, width, height}, std::nullopt);
  if (needed.right > limit.width || needed.bottom > limit.height) return {ModeSwitchResult::Outcome::refused, BadValue};
  X11Connection::takeError();
  // Grow first (the CRTC must fit), shrink after (nothing may stick out while it shrinks).
  if (needed.right > current.width || needed.bottom > current.height) {
    setFramebuffer(display, root, std::max(needed.right, current.width), std::max(needed.bottom, current.height));
  }
  // Position, rotation and the full output list are passed back as read, so only the mode changes
  // and cloned outputs stay lit.
  const Status status = XRRSetCrtcConfig(display, resources.value, output->crtc, CurrentTime, crtc->x, crtc->y, target,
                                         crtc->rotation, crtc->outputs, crtc->noutput);
  if (status != RRSetConfigSuccess) {
    // Takes any pending X error as well, so it is not blamed on the next call; the caller gets the
    // RandR status.
    connection_->syncAndTakeError();
    return {ModeSwitchResult::Outcome::refused, static_cast<int>(status)};
  }
  // A monitor declared over the output keeps the area it was declared with, whatever the CRTC shows
  // now, so it is declared again with the new size. The server refuses a declaration naming an output
  // another monitor holds, the old declaration included: that one goes first (the grab hides the gap).
  if (!monitor->automatic) {
    XRRDeleteMonitor(display, root, monitor->name);
    declareMonitor(display, root, monitor->name, monitor->outputs.front(), crtc->x, crtc->y, width, height,
                   monitor->primary);
  }
  // True only when the layout needs less than the present framebuffer in some direction. Needing
  // 3200 of 3840 gives 3200 != 3840 and shrinks; needing 4000 gives 4000 on both sides and leaves
  // the size just grown. The lower bound of 1 avoids a zero size.
  if (needed.right != std::max(needed.right, current.width) || needed.bottom != std::max(needed.bottom, current.height)) {
    setFramebuffer(display, root, std::max<long>(needed.right, 1), std::max<long>(needed.bottom, 1));
  }
  if (const int error = connection_->syncAndTakeError()) return {ModeSwitchResult::Outcome::refused, error};
  return {};
}

VirtualDisplayRoom X11DisplayConfig::virtualDisplayRoom() {
  std::lock_guard guard(mutex_);
  Display* display = connection_->display();
  const Window root = connection_->root();
  VirtualDisplayRoom room;
  int eventBase = 0, errorBase = 0, major = 0, minor = 0;
  // Client-declared monitors came with RandR 1.5, so 1.4 fails while 1.5 and 2.0 pass.
  if (!XRRQueryExtension(display, &eventBase, &errorBase) || !XRRQueryVersion(display, &major, &minor) ||
      !(major > 1 || (major == 1 && minor >= 5))) {
    return room;
  }
  room.supported = true;
  const Geometry limit = framebufferLimit(display, root);
  // New displays go to the right of the layout at y 0, so the room is what remains beside it, at
  // full height. A limit of 8192 with the layout ending at 3200 leaves 4992.
  room.freeWidth = std::max<long>(0, limit.width - layoutRight(display, root));
  room.freeHeight = limit.height;
  Resources resources(XRRGetScreenResourcesCurrent(display, root));
  if (!resources) return room;
  for (int i = 0; i < resources->noutput && !room.spareOutput; ++i) {
    OutputInfo output(XRRGetOutputInfo(display, resources.value, resources->outputs[i]));
    // Spare means disconnected and not driven, with at least one usable CRTC that is idle.
    // createVirtualDisplay() applies the same test, so the two must be changed together.
    if (!output || output->connection == RR_Connected || output->crtc != None) continue;
    for (int c = 0; c < output->ncrtc && !room.spareOutput; ++c) {
      CrtcInfo crtc(XRRGetCrtcInfo(display, resources.value, output->crtcs[c]));
      room.spareOutput = crtc && crtc->mode == None && crtc->noutput == 0;
    }
  }
  X11Connection::takeError();
  return room;
}

// Makes a display at the right end of the layout, either on a spare output or as a bare monitor
// declaration. Refusals for lack of room come before the first change to the server; later
// failures undo the modes made or go through lockedDestroyFor().
VirtualDisplayResult X11DisplayConfig::createVirtualDisplay(VirtualDisplayStrategy strategy,
                                                            const VirtualDisplaySpec& spec) {
  std::lock_guard guard(mutex_);
  Display* display = connection_->display();
  const Window root = connection_->root();
  if (spec.modes.empty() || spec.initialMode >= spec.modes.size()) {
    return {.failure = VirtualDisplayResult::Failure::modes, .detail = "no sizes"};
  }
  const auto& initial = spec.modes[spec.initialMode];
  auto made = std::make_shared<Made>();
  made->strategy = strategy;
  // Creates the atom if the server has none yet. It names the monitor and, for a display without
  // an output, also serves as its ID.
  made->name = XInternAtom(display, spec.name.c_str(), False);
  std::uint32_t id = 0;
  int failedWith = 0;
  {
    // The block ends the grab before the result is judged, because lockedDestroyFor() takes a grab
    // of its own.
    const ServerGrab grab(display);
    Resources resources(XRRGetScreenResourcesCurrent(display, root));
    if (!resources) return {.failure = VirtualDisplayResult::Failure::display, .detail = "no screen resources"};
    const long x = layoutRight(display, root);
    const Geometry limit = framebufferLimit(display, root);
    const Geometry current = framebuffer(display, root);
    X11Connection::takeError();

    if (strategy == VirtualDisplayStrategy::spareOutput) {
      // The output freed last only when no other is spare.
      for (const bool takeLastReleased : {false, true}) {
        for (int i = 0; i < resources->noutput && made->output == None; ++i) {
          // The first pass skips the output released last, the second looks at that one alone.
          // With outputs A and B spare and A released last, B is taken; with only A spare, the
          // second pass finds it.
          if ((resources->outputs[i] == lastReleasedOutput_) != takeLastReleased) continue;
          OutputInfo output(XRRGetOutputInfo(display, resources.value, resources->outputs[i]));
          if (!output || output->connection == RR_Connected || output->crtc != None) continue;
          for (int c = 0; c < output->ncrtc; ++c) {
            CrtcInfo crtc(XRRGetCrtcInfo(display, resources.value, output->crtcs[c]));
            if (crtc && crtc->mode == None && crtc->noutput == 0) {
              made->output = resources->outputs[i];
              made->crtc = output->crtcs[c];
              break;
            }
          }
        }
      }
      if (made->output == None) return {.failure = VirtualDisplayResult::Failure::display, .detail = "no spare output"};
      const Extent needed = neededExtent(display, root, resources.value,
                                         CrtcOverride{made->crtc, x, 0, initial.width, initial.height}, std::nullopt);
      if (needed.right > limit.width || needed.bottom > limit.height) {
        return {.failure = VirtualDisplayResult::Failure::display, .detail = "no room in the framebuffer"};
      }
      RRMode initialMode = None;
      for (std::size_t i = 0; i < spec.modes.size(); ++i) {
        const auto& size = spec.modes[i];
        XRRModeInfo info{};
        // For 1920x1080 at 60 Hz this gives "kelvarin-1920x1080-60000"; the rate in thousandths
        // keeps 59.94 and 60 apart.
        const std::string name = "kelvarin-" + std::to_string(size.width) + "x" + std::to_string(size.height) + "-" +
                                 std::to_string(std::lround(size.refreshRate * 1000));
        info.width = static_cast<unsigned>(size.width);
        info.height = static_cast<unsigned>(size.height);
        // For 1920x1080 the horizontal sync runs from 1968 to 2000 of 2080, and the vertical one
        // from 1083 to 1088 of 1110.
        info.hSyncStart = info.width + 48;
        info.hSyncEnd = info.width + 80;
        info.hTotal = info.width + hBlank;
        info.vSyncStart = info.height + 3;
        info.vSyncEnd = info.height + 8;
        info.vTotal = info.height + vBlank;
        // The inverse of modeOf(): 2080 * 1110 * 60 gives a clock of 138528000, which reads back
        // as 60 Hz. A rate below 1 is raised to 1, so the clock is never zero.
        info.dotClock = static_cast<unsigned long>(std::llround(static_cast<double>(info.hTotal) * info.vTotal *
                                                                std::max(1.0, size.refreshRate)));
        info.name = const_cast<char*>(name.c_str());
        info.nameLength = static_cast<unsigned>(name.size());
        info.modeFlags = RR_HSyncPositive | RR_VSyncPositive;
        const RRMode mode = XRRCreateMode(display, root, &info);
        // A refused size is skipped and the rest are still tried. What the display cannot do
        // without is its initial mode, checked after the loop.
        if (mode == None || connection_->syncAndTakeError()) continue;
        XRRAddOutputMode(display, made->output, mode);
        made->modes.push_back(mode);
        if (i == spec.initialMode) initialMode = mode;
      }
      if (initialMode == None || connection_->syncAndTakeError()) {
        for (const auto mode : made->modes) {
          // The mode is detached from the output first, since the server refuses to destroy one
          // that is still in use.
          XRRDeleteOutputMode(display, made->output, mode);
          XRRDestroyMode(display, mode);
        }
        connection_->syncAndTakeError();
        return {.failure = VirtualDisplayResult::Failure::modes, .detail = "modes refused"};
      }
      if (needed.right > current.width || needed.bottom > current.height) {
        setFramebuffer(display, root, std::max(needed.right, current.width), std::max(needed.bottom, current.height));
      }
      // Read again because modes and framebuffer have changed since the first snapshot, and
      // XRRSetCrtcConfig sends the snapshot's configuration timestamp along for the server to
      // compare.
      Resources fresh(XRRGetScreenResourcesCurrent(display, root));
      RROutput outputs[] = {made->output};
      const Status status = fresh ? XRRSetCrtcConfig(display, fresh.value, made->crtc, CurrentTime, static_cast<int>(x),
                                                     0, initialMode, RR_Rotate_0, outputs, 1)
                                  : static_cast<Status>(RRSetConfigFailed);
      if (status != RRSetConfigSuccess) {
        for (const auto mode : made->modes) {
          XRRDeleteOutputMode(display, made->output, mode);
          XRRDestroyMode(display, mode);
        }
        connection_->syncAndTakeError();
        return {.failure = VirtualDisplayResult::Failure::display,
                .detail = "XRRSetCrtcConfig failed (" + std::to_string(status) + ")"};
      }
      // The monitor carries the requested name (it replaces the output's automatic one).
      declareMonitor(display, root, made->name, made->output, x, 0, initial.width, initial.height);
      id = static_cast<std::uint32_t>(made->output);
    } else {
      const MonitorOverride change{made->name, Extent{}, x, 0, initial.width, initial.height};
      const Extent needed = neededExtent(display, root, resources.value, std::nullopt, change);
      if (needed.right > limit.width || needed.bottom > limit.height) {
        return {.failure = VirtualDisplayResult::Failure::display, .detail = "no room in the framebuffer"};
      }
      if (needed.right > current.width || needed.bottom > current.height) {
        setFramebuffer(display, root, std::max(needed.right, current.width), std::max(needed.bottom, current.height));
      }
      auto declared = readDeclared(*connection_);
      // Drops records left under the same name, so that repeating a creation does not list its
      // sizes twice.
      std::erase_if(declared, [&](const DeclaredSize& size) { return size.name == made->name; });
      for (const auto& size : spec.modes) {
        declared.push_back({made->name, static_cast<long>(size.width), static_cast<long>(size.height),
                            std::lround(size.refreshRate * 1000)});
      }
      // Written before the monitor is declared and under the same grab, so whoever sees the new
      // monitor also finds its sizes.
      writeDeclared(*connection_, declared);
      declareMonitor(display, root, made->name, None, x, 0, initial.width, initial.height);
      id = static_cast<std::uint32_t>(made->name);
    }
    // The monitor requests report failure only as X errors, which this sync brings in for both
    // strategies.
    failedWith = connection_->syncAndTakeError();
  }
  // Stored even when an error was seen, because lockedDestroyFor() finds what to undo through this
  // map.
  made_[id] = made;
  if (failedWith) {
    lockedDestroyFor(id);
    return {.failure = VirtualDisplayResult::Failure::display, .detail = "X error " + std::to_string(failedWith)};
  }
  // Reads the layout back, since a request without an error is no proof of an active monitor. The
  // record stays in made_ here, so the returned ID can still be passed to destroyVirtualDisplay().
  if (!findMonitor(display, root, id)) {
    return {.displayID = id, .failure = VirtualDisplayResult::Failure::noID, .detail = "the display is not online"};
  }
  return {.displayID = id};
}

void X11DisplayConfig::destroyVirtualDisplay(std::uint32_t displayID) {
  std::lock_guard guard(mutex_);
  lockedDestroyFor(displayID);
}

// The caller must hold mutex_. An ID that is not in made_ is ignored, so displays made elsewhere
// are left alone and a second call does nothing.
void X11DisplayConfig::lockedDestroyFor(std::uint32_t displayID) {
  const auto found = made_.find(displayID);
  if (found == made_.end()) return;
  // Copying the shared pointer keeps the record alive after its map entry is erased.
  const auto made = found->second;
  made_.erase(found);
  Display* display = connection_->display();
  const Window root = connection_->root();
  const ServerGrab grab(display);
  XRRDeleteMonitor(display, root, made->name);
  connection_->syncAndTakeError();
  Resources resources(XRRGetScreenResourcesCurrent(display, root));
  // Remembered so that the next creation prefers another output.
  if (made->strategy == VirtualDisplayStrategy::spareOutput) lastReleasedOutput_ = made->output;
  if (made->strategy == VirtualDisplayStrategy::spareOutput && resources) {
    // The CRTC is switched off before the modes go, because the initial mode is in use as long as
    // it is lit.
    XRRSetCrtcConfig(display, resources.value, made->crtc, CurrentTime, 0, 0, None, RR_Rotate_0, nullptr, 0);
    for (const auto mode : made->modes) {
      XRRDeleteOutputMode(display, made->output, mode);
      XRRDestroyMode(display, mode);
    }
  } else {
    auto declared = readDeclared(*connection_);
    // Removes this display's sizes only; records under other names are written back as they were.
    std::erase_if(declared, [&](const DeclaredSize& size) { return size.name == made->name; });
    writeDeclared(*connection_, declared);
  }
  connection_->syncAndTakeError();
  if (Resources fresh(XRRGetScreenResourcesCurrent(display, root)); fresh) {
    // No planned changes are passed because the CRTC and the monitor are already gone from the
    // server's own state.
    const Extent needed = neededExtent(display, root, fresh.value, std::nullopt, std::nullopt);
    const Geometry current = framebuffer(display, root);
    // Gives back the space the display took: from 3200x1080 with 1920x1080 still lit, the
    // framebuffer returns to 1920x1080. With nothing left to show the extent is 0, and the size is
    // kept because a framebuffer cannot be empty.
    if (needed.right > 0 && needed.bottom > 0 && (needed.right < current.width || needed.bottom < current.height)) {
      setFramebuffer(display, root, needed.right, needed.bottom);
    }
  }
  connection_->syncAndTakeError();
}

}  // namespace kelvarin::platform
