/*
 * Follows one drag at a time as a state machine: `pump` passes each event to `handle`, which picks
 * the step. `enter` records the source and whether it offers a file list, the first `position` of
 * such a drag asks for the list, and `received` leads to `decide`, where the owner's answer is
 * fixed for the rest of the drag. The list arrives asynchronously, so a position or drop that
 * comes meanwhile is only noted and settled in `decide`. A drag ends through `finish` or `leave`,
 * which both call `reset` before they call the owner.
 */
#include "KelvarinPlatform/Linux/XdndDropTarget.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <sstream>

namespace kelvarin::platform {

namespace {

constexpr long kProtocolVersion = 5;
// The largest file list read in one go (32-bit units): far more paths than anyone drags.
constexpr long kMaxListLength = 1L << 22;

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The buffer starts zeroed and its last byte is kept out of the call, so the name is terminated
// even when cut short. A failure gives an empty name, which then matches no host written in a URI.
std::string thisHostName() {
  char name[HOST_NAME_MAX + 1] = {};
  if (gethostname(name, sizeof name - 1) != 0) return {};
  return name;
}

}  // namespace

struct XdndDropTarget::Atoms {
  explicit Atoms(Display* display) {
    const auto atom = [display](const char* name) { return XInternAtom(display, name, False); };
    aware = atom("XdndAware");
    proxy = atom("XdndProxy");
    enter = atom("XdndEnter");
    position = atom("XdndPosition");
    status = atom("XdndStatus");
    leave = atom("XdndLeave");
    drop = atom("XdndDrop");
    finished = atom("XdndFinished");
    selection = atom("XdndSelection");
    typeList = atom("XdndTypeList");
    actionCopy = atom("XdndActionCopy");
    uriList = atom("text/uri-list");
    files = atom("KELVARIN_DROPPED_FILES");
  }
  Atom aware, proxy, enter, position, status, leave, drop, finished, selection, typeList, actionCopy, uriList, files;
};

XdndDropTarget::XdndDropTarget(const std::string& displayName, unsigned long window) : window_(window) {
  display_ = XOpenDisplay(displayName.c_str());
  if (display_ == nullptr) return;
  atoms_ = std::make_unique<Atoms>(display_);
  // Messages sent to the proxy reach this connection alone; the window names the proxy, and both say which
  // protocol version they speak.
  proxy_ = XCreateWindow(display_, DefaultRootWindow(display_), -10, -10, 1, 1, 0, CopyFromParent, InputOnly,
                         CopyFromParent, 0, nullptr);
  // Xlib takes 32-bit property data as an array of `long`, even where `long` has 64 bits, so the
  // version must be a `long` and not an `int`.
  const long version = kProtocolVersion;
  const Window proxy = proxy_;
  // The proxy names itself too, which lets a source tell a live proxy from a property left behind
  // by a window that is gone.
  for (const Window target : {static_cast<Window>(window_), proxy}) {
    XChangeProperty(display_, target, atoms_->aware, XA_ATOM, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&version), 1);
    XChangeProperty(display_, target, atoms_->proxy, XA_WINDOW, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&proxy), 1);
  }
  XFlush(display_);
}

XdndDropTarget::~XdndDropTarget() {
  if (display_ == nullptr) return;
  XDestroyWindow(display_, proxy_);
  XCloseDisplay(display_);
}

int XdndDropTarget::descriptor() const { return display_ != nullptr ? ConnectionNumber(display_) : -1; }

void XdndDropTarget::pump() {
  if (display_ == nullptr) return;
  // Xlib may already have read several events into its own queue, where they no longer make the
  // descriptor readable, so the loop runs until that queue is empty.
  while (XPending(display_) > 0) {
    XEvent event;
    XNextEvent(display_, &event);
    handle(event);
  }
}

void XdndDropTarget::handle(const XEvent& event) {
  if (event.type == SelectionNotify) {
    if (event.xselection.requestor == proxy_ && event.xselection.selection == atoms_->selection) received(event);
    return;
  }
  if (event.type != ClientMessage || event.xclient.format != 32) return;
  const Atom type = event.xclient.message_type;
  if (type == atoms_->enter) {
    enter(event);
  } else if (type == atoms_->position) {
    position(event);
  } else if (type == atoms_->leave) {
    // A late leave from a source that has been replaced must not end the current drag.
    if (static_cast<unsigned long>(event.xclient.data.l[0]) == source_) leave();
  } else if (type == atoms_->drop) {
    drop(event);
  }
}

void XdndDropTarget::enter(const XEvent& event) {
  // A new drag replaces one that never said goodbye.
  if (source_ != 0) leave();
  source_ = static_cast<unsigned long>(event.xclient.data.l[0]);
  // The top byte is the source's version and bit 0 announces a separate type list: 0x05000001
  // gives version 5 and a read of the list property. A higher version is lowered to 5.
  version_ = static_cast<int>(std::min<long>((event.xclient.data.l[1] >> 24) & 0xFF, kProtocolVersion));
  std::vector<Atom> types;
  if ((event.xclient.data.l[1] & 1) != 0) {
    Atom actualType = None;
    int format = 0;
    unsigned long count = 0;
    unsigned long remaining = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(display_, source_, atoms_->typeList, 0, 1024, False, XA_ATOM, &actualType, &format, &count,
                           &remaining, &data) == Success &&
        data != nullptr && format == 32) {
      const auto* atoms = reinterpret_cast<const Atom*>(data);
      types.assign(atoms, atoms + count);
    }
    if (data != nullptr) XFree(data);
  } else {
    // Without the list, up to three types travel in the message itself; an unused place holds
    // None, which equals no interned atom.
    for (int i = 2; i <= 4; ++i) types.push_back(static_cast<Atom>(event.xclient.data.l[i]));
  }
  offersFiles_ = std::find(types.begin(), types.end(), atoms_->uriList) != types.end();
}

void XdndDropTarget::position(const XEvent& event) {
  if (source_ == 0 || static_cast<unsigned long>(event.xclient.data.l[0]) != source_) return;
  // Set before the answer is looked at, so that a position arriving while the list is pending is
  // left for `decide` to answer. Once the answer is known, later positions get the same status at
  // once, without another request.
  positionWaiting_ = true;
  if (!answer_) {
    if (!offersFiles_) {
      answer_ = Answer::refused;
    } else {
      // The answer waits for the file list (the source waits for the answer before it moves on).
      answer_ = Answer::pending;
      requested_ = true;
      const Time time = version_ >= 1 ? static_cast<Time>(event.xclient.data.l[3]) : CurrentTime;
      XConvertSelection(display_, atoms_->selection, atoms_->uriList, atoms_->files, proxy_, time);
      XFlush(display_);
      return;
    }
  }
  if (*answer_ != Answer::pending) sendStatus();
}

void XdndDropTarget::received(const XEvent& event) {
  // A reply that comes after the drag was reset finds `requested_` false and is ignored.
  if (!requested_ || answer_ != Answer::pending) return;
  paths_.clear();
  // None means the source could not deliver the list; `paths_` then stays empty and `decide`
  // refuses the drag without asking the owner.
  if (event.xselection.property != None) {
    Atom actualType = None;
    int format = 0;
    unsigned long count = 0;
    unsigned long remaining = 0;
    unsigned char* data = nullptr;
    // The limit counts 4-byte units, so 1 << 22 of them is 16 MiB. True deletes the property once
    // it has been read to its end.
    if (XGetWindowProperty(display_, proxy_, event.xselection.property, 0, kMaxListLength, True, AnyPropertyType,
                           &actualType, &format, &count, &remaining, &data) == Success &&
        data != nullptr && format == 8) {
      paths_ = pathsFromURIList(std::string(reinterpret_cast<const char*>(data), count));
    }
    if (data != nullptr) XFree(data);
  }
  decide();
}

void XdndDropTarget::decide() {
  const bool taken = !paths_.empty() && onEnter && onEnter(paths_);
  answer_ = taken ? Answer::taken : Answer::refused;
  hovering_ = taken;
  // The status has to go first: `finish` resets the drag and with it the source the status is sent
  // to.
  if (positionWaiting_) sendStatus();
  if (dropTime_) finish(taken);
}

void XdndDropTarget::tell(unsigned long source, unsigned long type, long l1, long l2, long l4) {
  XEvent message{};
  message.xclient.type = ClientMessage;
  message.xclient.display = display_;
  message.xclient.window = source;
  message.xclient.message_type = type;
  message.xclient.format = 32;
  message.xclient.data.l[0] = static_cast<long>(window_);
  message.xclient.data.l[1] = l1;
  message.xclient.data.l[2] = l2;
  message.xclient.data.l[4] = l4;
  XSendEvent(display_, source, False, NoEventMask, &message);
  XFlush(display_);
}

void XdndDropTarget::sendStatus() {
  positionWaiting_ = false;
  const bool taken = answer_ == Answer::taken;
  // Bit 0: a drop here would be taken; bit 1: send every position (no rectangle to stay quiet in).
  tell(source_, atoms_->status, (taken ? 1 : 0) | 2, 0, taken ? static_cast<long>(atoms_->actionCopy) : None);
}

void XdndDropTarget::drop(const XEvent& event) {
  if (source_ == 0 || static_cast<unsigned long>(event.xclient.data.l[0]) != source_) return;
  if (answer_ == Answer::pending) {
    dropTime_ = static_cast<unsigned long>(event.xclient.data.l[2]);
    return;
  }
  // A drop before any position finds no answer at all, which differs from `taken`, so the source
  // hears a refusal.
  finish(answer_ == Answer::taken);
}

void XdndDropTarget::finish(bool taken) {
  // The members are taken out before `reset` clears them, and no drag is recorded any more when
  // the callbacks run. The source is told first, so it does not wait for the owner's work;
  // `onExit` comes before `onDrop`.
  const std::vector<std::string> paths = std::move(paths_);
  const unsigned long source = source_;
  const bool wasHovering = hovering_;
  reset();
  tell(source, atoms_->finished, taken ? 1 : 0, taken ? static_cast<long>(atoms_->actionCopy) : None, 0);
  if (wasHovering && onExit) onExit();
  if (taken && onDrop) onDrop(paths);
}

void XdndDropTarget::leave() {
  const bool wasHovering = hovering_;
  reset();
  if (wasHovering && onExit) onExit();
}

void XdndDropTarget::reset() {
  source_ = 0;
  version_ = 0;
  offersFiles_ = false;
  requested_ = false;
  answer_.reset();
  positionWaiting_ = false;
  dropTime_.reset();
  hovering_ = false;
  paths_.clear();
}

std::vector<std::string> XdndDropTarget::pathsFromURIList(const std::string& list) {
  static const std::string host = thisHostName();
  std::vector<std::string> paths;
  std::istringstream lines(list);
  std::string line;
  while (std::getline(lines, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line.front() == '#') continue;
    constexpr std::string_view scheme = "file://";
    if (line.compare(0, scheme.size(), scheme) != 0) continue;
    const std::size_t slash = line.find('/', scheme.size());
    if (slash == std::string::npos) continue;
    // Only this machine's files: no host, "localhost" or this host's name.
    const std::string authority = line.substr(scheme.size(), slash - scheme.size());
    if (!authority.empty() && authority != "localhost" && authority != host) continue;
    std::string path;
    bool valid = true;
    for (std::size_t i = slash; i < line.size(); ++i) {
      if (line[i] != '%') {
        path += line[i];
        continue;
      }
      const int high = i + 2 < line.size() ? hexValue(line[i + 1]) : -1;
      const int low = i + 2 < line.size() ? hexValue(line[i + 2]) : -1;
      if (high < 0 || low < 0) {
        valid = false;
        break;
      }
      path += static_cast<char>(high * 16 + low);
      i += 2;
    }
    // A path with a NUL in it names no file.
    if (valid && path.find('\0') == std::string::npos) paths.push_back(std::move(path));
  }
  return paths;
}

}  // namespace kelvarin::platform
