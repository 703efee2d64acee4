#pragma once

#include <memory>
#include <vector>

#include "KelvarinPlatform/VideoSurface.h"

namespace kelvarin::platform {

class GLVideoRenderDevice;

// A video surface that draws into a GL framebuffer object of a fixed size instead of a window
// (RGBA8 for SDR, RGBA16F for extended range), so what was drawn can be read back. Uses the GL
// context current on the main thread; ticks only when `tick()` is called.
class GLOffscreenSurface final : public VideoSurface {
 public:
  GLOffscreenSurface(GLVideoRenderDevice& device, int width, int height);
  ~GLOffscreenSurface() override;

  SurfacePixelFormat colorPixelFormat() const override { return format_; }
  void setColorPixelFormat(SurfacePixelFormat format) override;
  int preferredFramesPerSecond() const override { return fps_; }
  void setPreferredFramesPerSecond(int fps) override { fps_ = fps; }
  void setExtendedDynamicRange(bool enabled) override { extendedDynamicRange_ = enabled; }
  void setPaused(bool paused) override { paused_ = paused; }
  int drawableWidth() const override { return width_; }
  int drawableHeight() const override { return height_; }
  std::unique_ptr<RenderPass> beginPass() override;

  // One tick of the surface: calls `onDraw` unless paused.
  void tick();
  // The target's pixels, RGBA floats, top row first (values above 1 kept in the float format).
  std::vector<float> readPixels() const;
  int presentedFrames() const { return presentedFrames_; }
  // Waits until everything drawn so far is finished.
  void finish() const;
  bool extendedDynamicRange() const { return extendedDynamicRange_; }

 private:
  void makeTarget();
  GLVideoRenderDevice& device_;
  int width_;
  int height_;
  SurfacePixelFormat format_ = SurfacePixelFormat::bgra8Unorm;
  int fps_ = 60;
  bool extendedDynamicRange_ = false;
  bool paused_ = true;
  unsigned framebuffer_ = 0;
  unsigned colorTexture_ = 0;
  int presentedFrames_ = 0;
};

}  // namespace kelvarin::platform
