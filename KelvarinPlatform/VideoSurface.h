#pragma once

#include <array>
#include <functional>
#include <memory>

namespace kelvarin::platform {

class RenderPipeline;
class RenderTexture;

// Colour formats of a video surface's drawable: 8-bit SDR, or 16-bit float extended linear range.
enum class SurfacePixelFormat { bgra8Unorm, rgba16Float };

// The 32-byte vertex-stage block: the viewport's source and destination rectangles (x, y, w, h),
// normalised, top-left origin.
struct ViewportUniforms {
  std::array<float, 4> src{};
  std::array<float, 4> dst{};
};
static_assert(sizeof(ViewportUniforms) == 32);

// The 16-byte fragment-stage block: texture size in texels, source texels per output pixel, padding.
struct FilterUniforms {
  std::array<float, 2> texSize{};
  float ratio = 0;
  float pad = 0;
};
static_assert(sizeof(FilterUniforms) == 16);

// One encoded render pass into a surface's current drawable. Destroying it without `commit` leaves
// the drawable untouched (nothing is presented).
class RenderPass {
 public:
  virtual ~RenderPass() = default;
  // Draws one four-vertex triangle strip with the pipeline; texture1 may be null.
  virtual void draw(const RenderPipeline& pipeline, const ViewportUniforms& viewport, const FilterUniforms& filter,
                    const RenderTexture& texture0, const RenderTexture* texture1) = 0;
  // Ends encoding without presenting anything.
  virtual void endEncoding() = 0;
  // Presents the drawable and submits the pass.
  virtual void presentAndCommit() = 0;
};

// A view that video is drawn into: a window, or an offscreen target. Main thread only.
class VideoSurface {
 public:
  virtual ~VideoSurface() = default;

  virtual SurfacePixelFormat colorPixelFormat() const = 0;
  virtual void setColorPixelFormat(SurfacePixelFormat format) = 0;
  virtual int preferredFramesPerSecond() const = 0;
  virtual void setPreferredFramesPerSecond(int fps) = 0;
  // Extended-range output settings of the presentation layer (HDR10 metadata where the platform has
  // it); a surface without such a layer ignores it.
  virtual void setExtendedDynamicRange(bool enabled) = 0;
  // Whether the surface ticks by itself (false) or only on request.
  virtual void setPaused(bool paused) = 0;
  virtual int drawableWidth() const = 0;
  virtual int drawableHeight() const = 0;
  // The render pass for this tick, or null when no drawable is available now.
  virtual std::unique_ptr<RenderPass> beginPass() = 0;

  // Called on every tick of the surface at its preferred rate (the delegate's draw).
  std::function<void()> onDraw;
};

}  // namespace kelvarin::platform
