#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// Xlib's types without its macros.
using Display = struct _XDisplay;
union _XEvent;

namespace kelvarin::platform {

// A window that takes files dragged onto it through the XDND protocol (version 5), followed from the moment a
// drag comes over it: the owner hears when a drag of files enters and decides whether to take it (the source
// shows the answer from the first status on), hears when it leaves, and gets the dropped paths. The file list
// is read from the source at the first position, before the answer.
//
// The protocol runs on a proxy window (XdndProxy) of a connection of its own: whatever else reads the
// window's connection (the window's toolkit, which answers drags in its own way) never sees these messages.
// The owner waits on `descriptor()` and calls `pump()` when it is readable. Main thread.
class XdndDropTarget {
 public:
  // `window` is the top-level client window the files are dropped on, on the display named `displayName`.
  XdndDropTarget(const std::string& displayName, unsigned long window);
  ~XdndDropTarget();
  XdndDropTarget(const XdndDropTarget&) = delete;
  XdndDropTarget& operator=(const XdndDropTarget&) = delete;

  // The connection to wait on; -1 when none could be opened (then no drag is ever taken).
  int descriptor() const;
  // Handles every event the connection holds.
  void pump();

  // The paths of a "text/uri-list": local file URIs only, percent-decoded; comments and others left out.
  static std::vector<std::string> pathsFromURIList(const std::string& list);

  // A drag of files (their paths) came over the window: true to take it.
  std::function<bool(const std::vector<std::string>& paths)> onEnter;
  // The drag that was taken left, was dropped, or ended.
  std::function<void()> onExit;
  // Files dropped on the window after it took their drag.
  std::function<void(const std::vector<std::string>& paths)> onDrop;

 private:
  struct Atoms;
  enum class Answer { pending, taken, refused };

  void handle(const _XEvent& event);
  void enter(const _XEvent& event);
  void position(const _XEvent& event);
  void drop(const _XEvent& event);
  void leave();
  void received(const _XEvent& event);
  void decide();
  void sendStatus();
  // A message of `type` from the window to `source`, data words 1, 2 and 4 as given.
  void tell(unsigned long source, unsigned long type, long l1, long l2, long l4);
  void finish(bool taken);
  void reset();

  Display* display_ = nullptr;
  unsigned long window_;
  unsigned long proxy_ = 0;
  std::unique_ptr<Atoms> atoms_;

  // The drag over the window, if any.
  unsigned long source_ = 0;
  int version_ = 0;
  bool offersFiles_ = false;
  bool requested_ = false;           // the file list was asked for
  std::optional<Answer> answer_;     // once the first position came
  bool positionWaiting_ = false;     // a position awaits its status
  std::optional<unsigned long> dropTime_;  // dropped before the answer was known
  bool hovering_ = false;            // the owner took it and has not heard it end
  std::vector<std::string> paths_;
};

}  // namespace kelvarin::platform
