/*
 * Paints the captured part of the root into an off-screen pixmap, leaving out the marked
 * top-levels, with all drawing done in the server through XRender. start() probes the extensions,
 * subscribes to changes of the root's children and takes a first inventory; handleEvent() then
 * turns each event into a new inventory or a plain "changed" answer. refresh() rebuilds the window
 * list, and compose() paints from that list, so it is only as current as the events already passed
 * to handleEvent(). redirected_ ties these together: it is set while a marked window is viewable,
 * and without it compose() returns None.
 */
#include "KelvarinPlatform/Linux/X11CurtainComposer.h"

#include <X11/Xatom.h>
#include <X11/extensions/Xcomposite.h>
#include <X11/extensions/Xfixes.h>

#include <X11/Xutil.h>

#include <algorithm>
#include <utility>

#include "KelvarinPlatform/Linux/X11Connection.h"

namespace kelvarin::platform {

namespace {

// Edges that merely touch do not count: a rectangle at x 0 with width 100 and one starting at x
// 100 fail on 100 < 100.
bool overlaps(int ax, int ay, int aw, int ah, int bx, int by, int bw, int bh) {
  return ax < bx + bw && bx < ax + aw && ay < by + bh && by < ay + ah;
}

// Tests presence, not value: reading an absent property also succeeds, but leaves the type at
// None. The window may vanish before the request is handled, so the error is taken here and not
// left for a later check.
bool hasProperty(Display* display, Window window, Atom property) {
  Atom type = None;
  int format = 0;
  unsigned long count = 0, remaining = 0;
  unsigned char* data = nullptr;
  const bool read = XGetWindowProperty(display, window, property, 0, 1, False, AnyPropertyType, &type, &format, &count,
                                       &remaining, &data) == Success;
  if (data) XFree(data);
  X11Connection::takeError();
  return read && type != None;
}

}  // namespace

X11CurtainComposer::X11CurtainComposer(X11Connection& connection) : connection_(connection) {}

X11CurtainComposer::~X11CurtainComposer() {
  // Once the connection is gone there is nobody to send requests to, and the server frees a
  // client's resources when its connection closes.
  if (!connection_.isAlive()) return;
  stopComposing();
  // stopComposing() leaves the target in place so that a later marked window can reuse it; only
  // the destructor and a change of size release it.
  if (targetPicture_ != None) XRenderFreePicture(connection_.display(), targetPicture_);
  if (target_ != None) XFreePixmap(connection_.display(), target_);
  connection_.syncAndTakeError();
}

bool X11CurtainComposer::start() {
  Display* display = connection_.display();
  int eventBase = 0, errorBase = 0, major = 0, minor = 0;
  // Composite 0.2 is the minimum: 0.1 fails, 0.2 and 1.0 pass.
  const bool composite = XCompositeQueryExtension(display, &eventBase, &errorBase) &&
                         XCompositeQueryVersion(display, &major, &minor) && (major > 0 || minor >= 2);
  const bool render = XRenderQueryExtension(display, &eventBase, &errorBase);
  // Extension event numbers are assigned by the server at run time, so this base is kept for
  // handleEvent(); the bases from the other two queries are scratch values.
  const bool damage = XDamageQueryExtension(display, &damageEventBase_, &errorBase);
  available_ = composite && render && damage;
  if (!available_) return false;
  noCapture_ = connection_.atom(kNoCaptureProperty);
  // Map, unmap, restack and destroy of every top-level, to learn when a marked window comes and goes.
  XWindowAttributes rootAttributes;
  // XSelectInput replaces this client's whole mask on the window. Reading the present mask and
  // adding to it keeps what was already selected on the root through this connection.
  XGetWindowAttributes(display, connection_.root(), &rootAttributes);
  XSelectInput(display, connection_.root(), rootAttributes.your_event_mask | SubstructureNotifyMask);
  connection_.syncAndTakeError();
  // Comes after the event selection, so a window mapped in between is either in this inventory or
  // reported by an event.
  refresh();
  return true;
}

X11CurtainComposer::EventResult X11CurtainComposer::handleEvent(const XEvent& event, int x, int y, int width,
                                                                 int height) {
  if (!available_) return {};
  Display* display = connection_.display();
  if (event.type == damageEventBase_ + XDamageNotify) {
    const auto& notify = reinterpret_cast<const XDamageNotifyEvent&>(event);
    // Looked up by damage object, because the connection can carry damage events that belong to
    // somebody else.
    const auto found = std::find_if(damages_.begin(), damages_.end(),
                                    [&](const auto& entry) { return entry.second == notify.damage; });
    if (found == damages_.end()) return {};  // the stream's own root damage
    // Under XDamageReportNonEmpty the server reports only the step from empty to non-empty.
    // Without emptying the object here, this window would send no further notice.
    XDamageSubtract(display, notify.damage, None, None);
    // The area is relative to the window and the geometry places the window in the root, so their
    // sum is in root coordinates. Damage at 10,5 in a window at 300,200 lies at 310,205, which is
    // outside a captured rectangle of 300x300 at the origin.
    const bool inside = overlaps(notify.geometry.x + notify.area.x, notify.geometry.y + notify.area.y,
                                 notify.area.width, notify.area.height, x, y, width, height);
    return {.consumed = true, .changed = inside};
  }
  switch (event.type) {
    case MapNotify:
      if (event.xmap.event != connection_.root()) return {};
      // Until a marked window shows up nothing is composed, and only a newly mapped window can be one.
      if (!redirected_ && !hasProperty(display, event.xmap.window, noCapture_)) return {.consumed = true};
      refresh();
      return {.consumed = true, .changed = true};
    case UnmapNotify:
    case DestroyNotify:
    case ConfigureNotify:
    case ReparentNotify:
    case CirculateNotify:
      // In these events the first window field is the one the event was selected on, which
      // xany.window reads. While nothing is composed, a window that leaves, moves or restacks
      // cannot bring a marked one into view, so no refresh is needed.
      if (!redirected_) return {.consumed = event.xany.window == connection_.root()};
      refresh();
      return {.consumed = true, .changed = true};
    default:
      return {};
  }
}

// Builds the inventory anew from the server's stacking order and starts or stops the redirection
// to match. Pictures are always remade, while damage objects are carried over for windows that are
// still shown.
void X11CurtainComposer::refresh() {
  Display* display = connection_.display();
  Window root = None, parent = None, *children = nullptr;
  unsigned int count = 0;
  releaseTopLevels();
  marked_.clear();
  if (!XQueryTree(display, connection_.root(), &root, &parent, &children, &count)) {
    X11Connection::takeError();
    return;
  }
  struct Candidate {
    Window window;
    XWindowAttributes attributes;
  };
  std::vector<Candidate> shown;
  for (unsigned int i = 0; i < count; ++i) {  // bottom to top
    XWindowAttributes attributes;
    // A child can be destroyed between the tree query and this call; it is skipped and the others
    // still count.
    if (!XGetWindowAttributes(display, children[i], &attributes)) {
      X11Connection::takeError();
      continue;
    }
    // Neither kind has pixels to draw. A marked window that is unmapped is also passed over here,
    // which is how unmapping the last one ends the composing.
    if (attributes.map_state != IsViewable || attributes.c_class == InputOnly) continue;
    if (hasProperty(display, children[i], noCapture_)) {
      marked_.insert(static_cast<std::uint32_t>(children[i]));
    } else {
      shown.push_back({children[i], attributes});
    }
  }
  if (children) XFree(children);

  if (marked_.empty()) {
    stopComposing();
    return;
  }
  if (!redirected_) {
    // Done before the pictures are made, so that they read each window's own storage and not the
    // shared screen. The flag lets repeated refreshes redirect once, matching the single
    // unredirect in stopComposing().
    XCompositeRedirectSubwindows(display, connection_.root(), CompositeRedirectAutomatic);
    redirected_ = true;
  }
  // Damage objects still wanted move from damages_ into this map. Whatever stays behind belongs to
  // windows that closed, were unmapped, became marked or have no usable format, and is destroyed
  // after the loop.
  std::map<Window, Damage> kept;
  for (const auto& candidate : shown) {
    const XWindowAttributes& a = candidate.attributes;
    XRenderPictFormat* format = XRenderFindVisualFormat(display, a.visual);
    if (!format) continue;
    XRenderPictureAttributes pictureAttributes{};
    // By default a picture of a window is clipped by its children; this mode includes their
    // contents.
    pictureAttributes.subwindow_mode = IncludeInferiors;
    TopLevel top;
    top.window = candidate.window;
    // The attributes give the outer corner, while the picture starts inside the border: x 100 with
    // a border of 2 gives 102.
    top.x = a.x + a.border_width;
    top.y = a.y + a.border_width;
    top.width = a.width;
    top.height = a.height;
    top.hasAlpha = format->type == PictTypeDirect && format->direct.alphaMask != 0;
    top.picture = XRenderCreatePicture(display, candidate.window, format, CPSubwindowMode, &pictureAttributes);
    topLevels_.push_back(top);
    // The object keeps its ID, so notices already queued for it are still recognised in
    // handleEvent().
    if (const auto found = damages_.find(candidate.window); found != damages_.end()) {
      kept.insert(*found);
      damages_.erase(found);
    } else {
      kept[candidate.window] = XDamageCreate(display, candidate.window, XDamageReportNonEmpty);
    }
  }
  // Damage objects of windows that went away (the server may have freed them already with the window).
  for (const auto& [window, damage] : damages_) XDamageDestroy(display, damage);
  damages_ = std::move(kept);
  connection_.syncAndTakeError();
}

// Frees the pictures only. The damage objects are left alone because refresh() wants to carry them
// over.
void X11CurtainComposer::releaseTopLevels() {
  for (const auto& top : topLevels_) {
    if (top.picture != None) XRenderFreePicture(connection_.display(), top.picture);
  }
  topLevels_.clear();
}

void X11CurtainComposer::stopComposing() {
  Display* display = connection_.display();
  releaseTopLevels();
  for (const auto& [window, damage] : damages_) XDamageDestroy(display, damage);
  damages_.clear();
  if (redirected_) {
    XCompositeUnredirectSubwindows(display, connection_.root(), CompositeRedirectAutomatic);
    redirected_ = false;
  }
  connection_.syncAndTakeError();
}

// Keeps the pixmap while the size stays the same, so a steady stream allocates nothing per frame.
bool X11CurtainComposer::ensureTarget(int width, int height) {
  if (target_ != None && width == targetWidth_ && height == targetHeight_) return true;
  Display* display = connection_.display();
  if (targetPicture_ != None) XRenderFreePicture(display, targetPicture_);
  if (target_ != None) XFreePixmap(display, target_);
  targetPicture_ = None;
  target_ = None;
  const int screen = DefaultScreen(display);
  // The picture format and the pixmap depth both come from the default visual;
  // XRenderCreatePicture refuses a pair that disagrees.
  XRenderPictFormat* format = XRenderFindVisualFormat(display, DefaultVisual(display, screen));
  if (!format) return false;
  target_ = XCreatePixmap(display, connection_.root(), static_cast<unsigned>(width), static_cast<unsigned>(height),
                          static_cast<unsigned>(DefaultDepth(display, screen)));
  targetPicture_ = XRenderCreatePicture(display, target_, format, 0, nullptr);
  targetWidth_ = width;
  targetHeight_ = height;
  return connection_.syncAndTakeError() == 0;
}

// Paints the full rectangle and relies on the clip that compose() has set on the target to spare
// the areas windows will fill.
void X11CurtainComposer::fillBackground(int x, int y, int width, int height) {
  Display* display = connection_.display();
  // The desktop's wallpaper when a desktop set one, else the root's black.
  if (auto pixmap = connection_.cardinalProperty(connection_.root(), "_XROOTPMAP_ID"); pixmap && !pixmap->empty()) {
    const int screen = DefaultScreen(display);
    XRenderPictFormat* format = XRenderFindVisualFormat(display, DefaultVisual(display, screen));
    const Picture wallpaper = XRenderCreatePicture(display, static_cast<Pixmap>((*pixmap)[0]), format, 0, nullptr);
    if (X11Connection::takeError() == 0 && wallpaper != None) {
      // The source offset x, y brings the wallpaper pixel under the rectangle's corner to 0,0 of
      // the target.
      XRenderComposite(display, PictOpSrc, wallpaper, None, targetPicture_, x, y, 0, 0, 0, 0,
                       static_cast<unsigned>(width), static_cast<unsigned>(height));
      XRenderFreePicture(display, wallpaper);
      return;
    }
  }
  const XRenderColor black{0, 0, 0, 0xFFFF};
  XRenderFillRectangle(display, PictOpSrc, targetPicture_, &black, 0, 0, static_cast<unsigned>(width),
                       static_cast<unsigned>(height));
}

// Works in two passes: from the top down it finds the part of each window that shows, then it
// paints from the bottom up. With a 100x100 frame, an opaque window over the left 60 columns and a
// full-size one beneath, the lower one draws only columns 60 to 99 and the background nothing.
Drawable X11CurtainComposer::compose(int x, int y, int width, int height) {
  if (!redirected_ || !connection_.isAlive() || !ensureTarget(width, height)) return None;
  Display* display = connection_.display();
  // Each pixel is written once: from the top down, every window draws only where no opaque window above
  // it does, and the background only where no window does (clipping is done in the server).
  XRectangle frame{0, 0, static_cast<unsigned short>(width), static_cast<unsigned short>(height)};
  Region uncovered = XCreateRegion();
  XUnionRectWithRegion(&frame, uncovered, uncovered);
  std::vector<std::pair<const TopLevel*, Region>> visible;
  for (auto top = topLevels_.rbegin(); top != topLevels_.rend(); ++top) {
    if (top->picture == None || !overlaps(top->x, top->y, top->width, top->height, x, y, width, height)) continue;
    // Moves the window into target coordinates: left edge 500 with a rectangle starting at 400
    // gives 100. A window that starts left of the rectangle gets a negative value, and the
    // intersection below trims it.
    XRectangle area{static_cast<short>(top->x - x), static_cast<short>(top->y - y),
                    static_cast<unsigned short>(top->width), static_cast<unsigned short>(top->height)};
    Region shown = XCreateRegion();
    XUnionRectWithRegion(&area, shown, shown);
    XIntersectRegion(shown, uncovered, shown);
    if (XEmptyRegion(shown)) {
      XDestroyRegion(shown);
      continue;
    }
    // Only an opaque window takes its area away from those below. One with alpha leaves it
    // uncovered, so that there is something beneath to blend with.
    if (!top->hasAlpha) {
      Region window = XCreateRegion();
      XUnionRectWithRegion(&area, window, window);
      XSubtractRegion(uncovered, window, uncovered);
      XDestroyRegion(window);
    }
    // The region now belongs to this list and is destroyed in the painting loop. The pointer stays
    // valid because topLevels_ does not change during the call.
    visible.emplace_back(&*top, shown);
  }
  if (!XEmptyRegion(uncovered)) {
    XRenderSetPictureClipRegion(display, targetPicture_, uncovered);
    fillBackground(x, y, width, height);
  }
  XDestroyRegion(uncovered);
  // Bottom to top, so a window with alpha blends over what lies beneath it.
  for (auto entry = visible.rbegin(); entry != visible.rend(); ++entry) {
    const TopLevel& top = *entry->first;
    XRenderSetPictureClipRegion(display, targetPicture_, entry->second);
    XRenderComposite(display, top.hasAlpha ? PictOpOver : PictOpSrc, top.picture, None, targetPicture_, 0, 0, 0, 0,
                     top.x - x, top.y - y, static_cast<unsigned>(top.width), static_cast<unsigned>(top.height));
    XDestroyRegion(entry->second);
  }
  // A window that vanished since the last refresh leaves an error and its area as it was.
  X11Connection::takeError();
  // The pixmap still belongs to the composer: the next call paints over it, or frees it when the
  // size differs.
  return target_;
}

}  // namespace kelvarin::platform
