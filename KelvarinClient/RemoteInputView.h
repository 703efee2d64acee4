#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "KelvarinPlatform/SessionWindow.h"
#include "KelvarinProtocol/CursorShape.h"
#include "KelvarinProtocol/InputEvent.h"
#include "KelvarinProtocol/SystemCommand.h"

namespace kelvarin {

// The view in the session window that shows the remote picture and turns what the local user does
// over it into input for the host: pointer motion and clicks (absolute, or relative while the pointer
// is captured), the wheel, keys and modifier changes, text typed without a key the host knows, a few
// system shortcuts, and dropped files. It also shows the host's cursor shape as the local cursor. It
// knows nothing of the network: every event leaves through the callbacks. Main thread only.
class RemoteInputView {
 public:
  // The pointer within this distance of the top edge reveals the HUD.
  static constexpr double topEdgeHoverDistance = 56;
  // A wheel notch travels as this many points (a touchpad's precise amounts travel as they are).
  static constexpr double wheelNotchPoints = 10;
  // Cursors built from the host's shapes that are kept at once.
  static constexpr std::size_t cursorCacheCapacity = 32;
  // A host's cursor picture is shown at most this many points a side, and at most this many times its own
  // size: the size a host announces is not trusted to make a cursor of.
  static constexpr double maxCursorPoints = 256;
  static constexpr double maxCursorEnlargement = 4;
  // A picture whose header declares more pixels a side than this is not decoded.
  static constexpr int maxCursorPictureSide = 1024;

  // A host's cursor picture as it is shown: decoded, at its shown size, the hot spot moved with it.
  struct CursorPicture {
    platform::RgbaImage image;
    int hotSpotX = 0;
    int hotSpotY = 0;
  };

  explicit RemoteInputView(platform::SessionWindow& window);
  ~RemoteInputView();
  RemoteInputView(const RemoteInputView&) = delete;
  RemoteInputView& operator=(const RemoteInputView&) = delete;

  // One event from the window system.
  void handle(const platform::LocalInputEvent& event);

  // A drag of files came over the view: taken, with the hover reported, unless the session is view-only or
  // none of the files exists.
  bool draggingEntered(const std::vector<std::string>& paths);
  // The drag that was taken left, or ended.
  void draggingExited();

  void setRelativePointerMode(bool on);
  void setCaptureSystemHotkeys(bool on);
  // Shows the host's cursor; a picture that is not yet made is made here.
  void applyRemoteCursor(const CursorShape& shape);
  // The same with the shape's picture made beforehand (by `cursorPicture`, on another thread).
  void applyRemoteCursor(const CursorShape& shape, const std::optional<CursorPicture>& picture);
  void resetRemoteCursor();

  // The size, in points, a picture of `pictureWidth` × `pictureHeight` pixels is shown at when the host
  // announces `width` × `height` (taken when both are positive and finite, else the picture's own size): that
  // shape, shrunk evenly until no side is over `maxCursorPoints` or `maxCursorEnlargement` times the
  // picture's; never under 1 × 1.
  static std::pair<int, int> shownCursorSize(double width, double height, int pictureWidth, int pictureHeight);
  // Whether the shape is shown from its picture (it is not hidden and names no standard cursor we have).
  static bool showsPicture(const CursorShape& shape);
  // The shape's picture as shown; none when it has none, or none that decodes within the limits. Any thread.
  static std::optional<CursorPicture> cursorPicture(const CursorShape& shape);

  bool relativePointerMode() const { return relativePointerMode_; }
  bool captureSystemHotkeys() const { return captureSystemHotkeys_; }
  std::size_t cursorCacheCount() const { return cursorCache_.size(); }
  const std::shared_ptr<platform::Cursor>& activeRemoteCursor() const { return activeRemoteCursor_; }

  // The position of an event as sent: (0, 0) top left to (1, 1) bottom right, clamped; (0, 0) in a
  // view without area.
  static std::pair<double, double> normalized(const platform::LocalInputEvent& event);

  std::function<void(const InputEvent&)> onEvent;
  std::function<void(SystemCommandAction)> onSystemCommand;
  std::function<void(bool)> onRelativeModeChanged;
  std::function<void(bool)> onTopEdgeHover;
  std::function<void(const std::vector<std::filesystem::path>&)> onFilesDropped;
  std::function<void(bool)> onDragHoverChanged;
  // Command-Q and Command-W: the local window closes; nothing reaches the host.
  std::function<void()> onCloseShortcut;

  std::optional<std::uint32_t> activeScreenID;
  bool isViewOnly = false;
  bool localCursorRenderingEnabled = true;

 private:
  void emitPointer(const platform::LocalInputEvent& event, InputEventKind kind, int button);
  void emitKey(const platform::LocalInputEvent& event, InputEventKind kind, std::uint16_t keyCode);
  // Characters typed without a key the host knows: typed on the host as text.
  void emitText(const platform::LocalInputEvent& event);
  void handleKey(const platform::LocalInputEvent& event, bool down);
  void handleModifierKey(const platform::LocalInputEvent& event, bool down);
  // The shortcut monitor; true when it consumed the event.
  bool monitorConsumes(const platform::LocalInputEvent& event, bool down, std::uint16_t keyCode);
  // `prepared`: the picture made elsewhere, or null to make it here.
  void showRemoteCursor(const CursorShape& shape, const std::optional<CursorPicture>* prepared);
  std::shared_ptr<platform::Cursor> buildCursor(const CursorShape& shape, const std::optional<CursorPicture>* prepared);
  const std::shared_ptr<platform::Cursor>& arrowCursor();

  platform::SessionWindow& window_;
  bool relativePointerMode_ = false;
  bool captureSystemHotkeys_ = false;
  bool cursorHidden_ = false;
  bool remoteCursorHidden_ = false;
  std::shared_ptr<platform::Cursor> activeRemoteCursor_;
  std::map<std::string, std::shared_ptr<platform::Cursor>> cursorCache_;
  std::shared_ptr<platform::Cursor> arrow_;
  std::optional<int> pressedButton_;
};

}  // namespace kelvarin
