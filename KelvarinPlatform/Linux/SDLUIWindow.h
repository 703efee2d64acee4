#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "KelvarinPlatform/Linux/UIGLRenderer.h"
#include "KelvarinPlatform/PointerInputQueue.h"

struct SDL_Window;
struct ImGuiContext;
union SDL_Event;

namespace kelvarin::platform {

// ImGui 1.86 sees only whether a key is down when a frame starts: a press and release that arrive between
// two frames (a quick tap of Return) would never be seen, nor would a release and the next press (Escape
// tapped twice). The gate lets one change of each key into a frame: a second change of the same key, and
// every key event after it, is held until a frame has seen the first.
class ImGuiKeyGate {
 public:
  // Whether `event` may go to ImGui now; when not, it is held.
  bool admit(const SDL_Event& event);
  // After a frame: the held events, in order, to be offered again.
  std::vector<SDL_Event> frameDone();

 private:
  std::vector<int> changedThisFrame_;  // keys pressed or released since the last frame
  std::vector<SDL_Event> held_;
};

// An interface window: an SDL2 window with its own OpenGL 3.3 core context, sharing GL objects with the
// first interface window made, and the ImGui SDL2 back end bound to one ImGui context (the window's own).
// The event loop hands it its events through `dispatch`: keys and text go to the back end, the pointer to
// the interface's pointer queue (so each press and release is seen in its own frame). The owner draws a frame
// when `needsFrame` says so (input came in), while the interface asks for more, or when the state it shows
// changed. Main thread only.
class SDLUIWindow {
 public:
  struct Options {
    std::string title;
    int width = 800;
    int height = 600;
    // Reaches the window manager's size hints (WM_NORMAL_HINTS); 0 for none.
    int minimumWidth = 0;
    int minimumHeight = 0;
    bool resizable = true;
    bool hidden = false;
    // A window without a frame, kept above the others and out of task bars (pop-ups and prompts).
    bool borderless = false;
    bool alwaysOnTop = false;
    bool skipTaskbar = false;
    // Where the window opens, in screen pixels; centred when absent.
    std::optional<int> x;
    std::optional<int> y;
  };

  // Null, with the reason in `error`, when no window or GL 3.3 core context can be made. `pointer` is the
  // interface's queue for this window's pointer input; it must outlive the window.
  static std::unique_ptr<SDLUIWindow> create(const Options& options, ImGuiContext* context, PointerInputQueue& pointer,
                                             std::string& error);
  ~SDLUIWindow();
  SDLUIWindow(const SDLUIWindow&) = delete;
  SDLUIWindow& operator=(const SDLUIWindow&) = delete;

  // Hands an event to the interface window it belongs to; whether one took it.
  static bool dispatch(const SDL_Event& event);
  // The window an input or window event is for; 0 for other events.
  static std::uint32_t windowOf(const SDL_Event& event);

  SDL_Window* window() const { return window_; }
  std::uint32_t windowID() const { return windowID_; }
  int drawableWidth() const;
  int drawableHeight() const;
  void show();
  void setTitle(const std::string& title);

  // Input arrived (or the window was exposed or resized) since the last frame.
  bool needsFrame() const { return needsFrame_; }
  // The window's close button was pressed.
  std::function<void()> onCloseRequest;
  // Every event for this window, before the interface sees it (keys, focus). It must not destroy the
  // window; post that to the main queue.
  std::function<void(const SDL_Event&)> onEvent;

  // Before the frame is laid out: the GL context current, the ImGui context fed with the window's size,
  // time and pointer.
  void beginFrame();
  // Draws the frame over `clear` and shows it.
  void present(std::array<float, 4> clear, std::uint64_t atlasGeneration);

 private:
  SDLUIWindow() = default;
  void handle(const SDL_Event& event);
  void releaseHeldKeys();

  SDL_Window* window_ = nullptr;
  void* glContext_ = nullptr;
  ImGuiContext* context_ = nullptr;
  PointerInputQueue* pointer_ = nullptr;
  std::uint32_t windowID_ = 0;
  bool needsFrame_ = true;
  std::unique_ptr<UIGLRenderer> renderer_;
  ImGuiKeyGate keys_;
};

// ImGui over another window's picture (the HUD over the session's video): ImGui's SDL back end fed with that
// window's events (the pointer through the interface's queue), and frames drawn into its framebuffer without
// clearing. Main thread.
class SDLImGuiOverlay {
 public:
  SDLImGuiOverlay(SDL_Window* window, void* glContext, ImGuiContext* context, PointerInputQueue& pointer);
  ~SDLImGuiOverlay();
  SDLImGuiOverlay(const SDLImGuiOverlay&) = delete;
  SDLImGuiOverlay& operator=(const SDLImGuiOverlay&) = delete;

  void feed(const SDL_Event& event);
  // Before the frame is laid out: the window's size, time and pointer.
  void beginFrame();
  // Draws the context's last frame over what the framebuffer holds.
  void render(int width, int height, std::uint64_t atlasGeneration);
  // Shows the context's last frame alone over black (no picture to draw over yet), in the window's own
  // GL context and framebuffer.
  void presentAlone(int width, int height, std::uint64_t atlasGeneration);
  // Key events held back by the last frame went in after it: ImGui sees them only in another frame.
  bool needsFrame() const { return needsFrame_; }

 private:
  void releaseHeldKeys();

  SDL_Window* window_;
  void* glContext_;
  ImGuiContext* context_;
  PointerInputQueue& pointer_;
  UIGLRenderer renderer_;
  ImGuiKeyGate keys_;
  bool needsFrame_ = false;
};

// Puts a pointer event of `window` (motion, a button, the wheel, the pointer leaving) into `queue` in the
// window's drawable pixels; false for every other event.
bool queuePointerEvent(const SDL_Event& event, SDL_Window* window, PointerInputQueue& queue);

}  // namespace kelvarin::platform
