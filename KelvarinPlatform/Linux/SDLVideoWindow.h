#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "KelvarinPlatform/VideoSurface.h"

struct SDL_Window;

namespace kelvarin::platform {

class GLVideoRenderDevice;

// The client's video window: an SDL2 window with an OpenGL 3.3 core context, made and used on the
// main thread. SDR frames are drawn straight into the window. Extended-range frames are drawn into an
// RGBA16F target first; presenting encodes that target for the 8-bit window (linear Display P3
// treated as sRGB: values above 1 clip to white, negatives to black).
//
// The window owns the GL context and the render device made in it; whatever holds textures of the
// device (the renderer) must be gone before the window.
class SDLVideoWindow final : public VideoSurface {
 public:
  // Null, with the reason in `error`, when no window or GL 3.3 core context can be made.
  static std::shared_ptr<SDLVideoWindow> create(const std::string& title, int width, int height, std::string& error);
  ~SDLVideoWindow() override;

  const std::shared_ptr<GLVideoRenderDevice>& device() const { return device_; }
  SDL_Window* window() const { return window_; }
  // The window's GL context (SDL_GLContext), for drawing over the picture in it.
  void* glContext() const { return context_; }
  // Called after the picture is drawn and before it is shown, with the window's framebuffer bound and
  // its drawable size: what lies over the video (the HUD) draws here.
  std::function<void(int width, int height)> onOverlay;

  SurfacePixelFormat colorPixelFormat() const override { return format_; }
  void setColorPixelFormat(SurfacePixelFormat format) override { format_ = format; }
  int preferredFramesPerSecond() const override { return fps_; }
  void setPreferredFramesPerSecond(int fps) override { fps_ = fps; }
  void setExtendedDynamicRange(bool) override {}  // an 8-bit X11 window has no extended-range layer
  void setPaused(bool paused) override { paused_ = paused; }
  int drawableWidth() const override;
  int drawableHeight() const override;
  std::unique_ptr<RenderPass> beginPass() override;

  // Called from the app loop: runs `onDraw` when a frame interval at the preferred rate has passed.
  // Returns whether it drew.
  bool tick(std::chrono::steady_clock::time_point now);
  // Keeps a copy of every picture presented from now on (diagnostics and tests; costs a read-back).
  void setKeepsPresentedPixels(bool keep) { keepsPresentedPixels_ = keep; }
  // The last picture presented while kept: RGBA bytes, top row first.
  const std::vector<unsigned char>& presentedPixels() const { return presentedPixels_; }

 private:
  SDLVideoWindow() = default;
  bool makeEncodeProgram(std::string& error);
  bool ensureExtendedTarget(int width, int height);
  void present();
  std::vector<unsigned char> readFramebuffer() const;

  SDL_Window* window_ = nullptr;
  void* context_ = nullptr;
  std::shared_ptr<GLVideoRenderDevice> device_;
  SurfacePixelFormat format_ = SurfacePixelFormat::bgra8Unorm;
  int fps_ = 60;
  bool paused_ = true;
  std::chrono::steady_clock::time_point lastTick_{};
  unsigned extendedFramebuffer_ = 0;
  unsigned extendedTexture_ = 0;
  int extendedWidth_ = 0;
  int extendedHeight_ = 0;
  unsigned encodeProgram_ = 0;
  unsigned encodeVertexArray_ = 0;
  bool passIsExtended_ = false;
  int lastPassWidth_ = 0;
  int lastPassHeight_ = 0;
  bool keepsPresentedPixels_ = false;
  std::vector<unsigned char> presentedPixels_;
};

}  // namespace kelvarin::platform
