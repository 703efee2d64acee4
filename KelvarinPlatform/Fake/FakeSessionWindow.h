/*
 * Stands in for a window by storing what the session sets and returning what the test has put in
 * its public fields. The getters read fields such as usable, screen, scale and focused, which the
 * test can change between calls. The setters overwrite a flag, add to a list or raise a counter,
 * with no effect on the fake surface. No field is guarded by a lock, so the session and the test
 * should use one thread.
 */
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "KelvarinPlatform/Fake/FakeVideoRenderDevice.h"
#include "KelvarinPlatform/Fake/FakeVideoSurface.h"
#include "KelvarinPlatform/SessionWindow.h"

namespace kelvarin::platform {

// A session window without a window system: a fake surface and device, and a record of what the
// session asked of it. Tests deliver input by calling `onInput`.
class FakeSessionWindow final : public SessionWindow {
 public:
  // A cursor that remembers how it was made.
  struct FakeCursor final : Cursor {
    std::optional<SystemCursor> system;
    RgbaImage picture;
    int hotSpotX = 0, hotSpotY = 0;
  };

  FakeSessionWindow(int width = 1280, int height = 800)
      : surface(std::make_shared<FakeVideoSurface>(width, height)), device(std::make_shared<FakeVideoRenderDevice>()) {}

  // The session gets the same objects the test reaches through surface and device, not copies.
  std::shared_ptr<VideoSurface> videoSurface() const override { return surface; }
  std::shared_ptr<VideoRenderDevice> renderDevice() const override { return device; }

  void setTitle(const std::string& value) override { titleText = value; }
  std::string title() const override { return titleText; }
  std::optional<ScreenRect> usableBounds() const override { return usable; }
  std::optional<ScreenRect> screenBounds() const override { return screen; }
  double backingScaleFactor() const override { return scale; }
  // Just the request is recorded; the surface is not resized.
  void setContentSize(int width, int height) override { contentSizes.emplace_back(width, height); }
  void center() override { ++centerCount; }
  void toggleFullscreen() override { fullscreen = !fullscreen; }
  void show() override { shown = true; }
  // shown stays true after close, so check closed to tell that the window has ended.
  void close() override { closed = true; }
  bool hasKeyboardFocus() const override { return focused; }

  void setRelativePointer(bool enabled) override { relativePointer = enabled; }
  void setKeyboardGrab(bool enabled) override { keyboardGrab = enabled; }
  void setCursorVisible(bool visible) override {
    cursorVisible = visible;
    // Counts calls rather than changes: hiding twice in a row adds 2 to hideCount.
    ++(visible ? showCount : hideCount);
  }
  std::shared_ptr<Cursor> makeSystemCursor(SystemCursor kind) override {
    auto cursor = std::make_shared<FakeCursor>();
    cursor->system = kind;
    ++cursorsMade;
    return cursor;
  }
  std::shared_ptr<Cursor> makeImageCursor(const RgbaImage& picture, int hotSpotX, int hotSpotY) override {
    // A picture without area gives nullptr and leaves cursorsMade unchanged, so callers must
    // handle a null cursor. The hot spot is stored unchecked.
    if (picture.width <= 0 || picture.height <= 0) return nullptr;
    auto cursor = std::make_shared<FakeCursor>();
    cursor->picture = picture;
    cursor->hotSpotX = hotSpotX;
    cursor->hotSpotY = hotSpotY;
    ++cursorsMade;
    return cursor;
  }
  void setCursor(const std::shared_ptr<Cursor>& cursor) override { currentCursor = cursor; }

  bool confirm(const ConfirmationRequest& request) override {
    // The request is recorded whether the preset answer is yes or no, and the call returns at
    // once.
    confirmations.push_back(request);
    return confirmAnswer;
  }
  void openFolder(const std::string& path) override { openedFolders.push_back(path); }

  std::shared_ptr<FakeVideoSurface> surface;
  std::shared_ptr<FakeVideoRenderDevice> device;
  std::string titleText;
  // Differs from screen by default, 875 against 900, so mixing up the two bounds shows in the
  // results.
  std::optional<ScreenRect> usable = ScreenRect{0, 0, 1440, 875};
  std::vector<std::pair<int, int>> contentSizes;
  int centerCount = 0;
  bool fullscreen = false;
  bool shown = false;
  bool closed = false;
  bool focused = true;
  bool relativePointer = false;
  bool keyboardGrab = false;
  bool cursorVisible = true;
  int showCount = 0;
  int hideCount = 0;
  int cursorsMade = 0;
  std::shared_ptr<Cursor> currentCursor;
  bool confirmAnswer = true;
  std::vector<ConfirmationRequest> confirmations;
  std::optional<ScreenRect> screen = ScreenRect{0, 0, 1440, 900};
  double scale = 1.0;
  std::vector<std::string> openedFolders;
};

}  // namespace kelvarin::platform
