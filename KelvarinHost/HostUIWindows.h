#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "KelvarinCore/UIFontLibrary.h"
#include "KelvarinCore/UIHitMap.h"
#include "KelvarinHost/ApprovalPrompt.h"
#include "KelvarinHost/HostMenuBar.h"
#include "KelvarinHost/HostUIViewFactory.h"
#include "KelvarinPlatform/Linux/SDLUIWindow.h"
#include "KelvarinPlatform/TaskScheduler.h"

union SDL_Event;

namespace kelvarin {

namespace platform {
class ReadinessWatch;
}
class HostUIState;
class PermissionsWizardState;

namespace ui {
class UIContext;
}

// The glyph atlas of the host's windows (the brand fonts registered on first use). Main thread.
UIFontLibrary& hostUIFonts();

// One SDL window showing a view from the view factory. It draws when input reaches it, when the state it
// shows has a new version, and while an animation runs; otherwise it draws nothing. Main thread.
class HostContentWindow : public std::enable_shared_from_this<HostContentWindow> {
 public:
  struct Options {
    platform::SDLUIWindow::Options window;
    BrandColor background = MacBrand::panel;
    // The version of the state the content shows; absent: input and animations only.
    std::function<std::uint64_t()> version;
  };

  // Null, with the reason in `error`, when the window cannot be made.
  static std::shared_ptr<HostContentWindow> open(Options options, HostUIContent content, std::string& error);
  ~HostContentWindow();

  // Draws a frame soon when the state moved on since the last one. The event loop asks every open window
  // after each turn of the main queue.
  static void drawChangedWindows();
  static bool anyOpen();
  static bool anyVisible();
  // The window system connection SDL's windows use (the same for all while SDL's video is held).
  static std::optional<int> displayConnectionDescriptor();

  platform::SDLUIWindow& window() { return *window_; }
  const ui::HitMap& hitMap() const;
  // Frames drawn so far.
  std::uint64_t framesDrawn() const { return frames_; }
  // Whether a frame is already asked for (input, a state change, an animation).
  bool hasFramePending() const;
  void hide();
  void show();
  // Replaces what the window shows (none: nothing until set again).
  void setContent(HostUIContent content);
  bool isVisible() const { return visible_; }

  // Events for the window (keys, focus changes), before the interface sees them; they must not close the
  // window at once (post that).
  std::function<void(const SDL_Event&)> onEvent;
  std::function<void()> onCloseRequest;

 private:
  HostContentWindow() = default;
  void redraw();
  void drawNow();
  void checkVersion();

  Options options_;
  HostUIContent content_;
  std::unique_ptr<ui::UIContext> context_;
  std::unique_ptr<platform::SDLUIWindow> window_;
  std::optional<std::uint64_t> drawnVersion_;
  std::uint64_t frames_ = 0;
  bool redrawPosted_ = false;
  bool inputSinceFrame_ = false;
  bool animationDue_ = false;
  bool visible_ = true;
  std::chrono::steady_clock::time_point lastFrame_;
  ScheduledTask pending_;
  ScheduledTask animation_;
};

// The main thread's loop while the host's windows may be open: the main queue runs until work is due or
// SDL's window system connection has input; then the events go to their windows, and windows whose state
// moved on draw. With no window open it only serves the main queue (the tray icon reads its own
// connection there). Main thread.
class HostWindowLoop {
 public:
  // While windows are open, input that slipped past the wait (a buffer swap reads it too) is picked up
  // at least this often.
  static constexpr std::chrono::milliseconds windowSafetyInterval{50};
  static constexpr std::chrono::milliseconds idleInterval{1000};

  HostWindowLoop();
  ~HostWindowLoop();
  HostWindowLoop(const HostWindowLoop&) = delete;
  HostWindowLoop& operator=(const HostWindowLoop&) = delete;

  // Until `stop()`.
  void run();
  // Until `done` holds or `limit` has passed; whether it held.
  bool runUntil(const std::function<bool()>& done, std::chrono::milliseconds limit);
  void stop();

 private:
  void turn(std::chrono::milliseconds longest);
  void watchConnection();

  bool stopped_ = false;
  std::unique_ptr<platform::ReadinessWatch> watch_;
};

// The control window: borderless, above the others, out of the task bar, closed when it loses the focus.
class SDLControlWindow final : public ControlWindowPresenter, public std::enable_shared_from_this<SDLControlWindow> {
 public:
  SDLControlWindow(HostUIViewFactory factory, std::shared_ptr<HostUIState> state);

  void open(const platform::ScreenRect& frame) override;
  void close() override;
  bool isOpen() const override { return static_cast<bool>(window_); }
  int scale() const override { return 1; }

  HostContentWindow* contentWindow() const { return window_.get(); }

 private:
  const HostUIViewFactory factory_;
  const std::shared_ptr<HostUIState> state_;
  std::shared_ptr<HostContentWindow> window_;
  bool focused_ = false;
};

// Each approval prompt in a window of its own above the others. Return presses the first button; Escape
// and closing the window refuse. Each prompt answers once.
class SDLApprovalPresenter final : public ApprovalPresenter, public std::enable_shared_from_this<SDLApprovalPresenter> {
 public:
  static constexpr int windowWidth = 460;
  static constexpr int windowHeight = 320;

  explicit SDLApprovalPresenter(HostUIViewFactory factory);

  void present(const ApprovalPromptContent& content,
               std::function<void(std::optional<std::size_t> buttonIndex)> answer) override;

  // The prompt on screen, if any.
  HostContentWindow* contentWindow() const { return window_.get(); }

 private:
  void finish(std::optional<std::size_t> buttonIndex);

  const HostUIViewFactory factory_;
  std::shared_ptr<HostContentWindow> window_;
  // The prompt just answered, closed after the frame that answered it has finished with it.
  std::shared_ptr<HostContentWindow> closing_;
  std::function<void(std::optional<std::size_t>)> answer_;
};

// The setup wizard: a fixed 760 × 520 window, made on the first `show()` and only hidden when closed.
// Its state is re-read every 1.5 s while it is on screen.
class SDLSetupWizardWindow final : public std::enable_shared_from_this<SDLSetupWizardWindow> {
 public:
  static constexpr int windowWidth = 760;
  static constexpr int windowHeight = 520;
  static constexpr const char* title = "Kelvarin 设置";

  SDLSetupWizardWindow(HostUIViewFactory factory, std::shared_ptr<PermissionsWizardState> state,
                       TaskScheduler& scheduler, std::shared_ptr<SerialQueue> mainQueue);

  void show();
  void close();
  bool isShown() const { return window_ && window_->isVisible(); }
  HostContentWindow* contentWindow() const { return window_.get(); }

 private:
  const HostUIViewFactory factory_;
  const std::shared_ptr<PermissionsWizardState> state_;
  TaskScheduler& scheduler_;
  const std::shared_ptr<SerialQueue> mainQueue_;
  std::shared_ptr<HostContentWindow> window_;
};

}  // namespace kelvarin
