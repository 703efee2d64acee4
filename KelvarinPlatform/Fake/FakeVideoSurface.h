/*
 * Imitates a drawable surface and keeps a log of what was drawn, so tests can check a renderer's
 * output without a screen. A test calls tick(), which runs the draw callback; the renderer then
 * takes a pass from beginPass(), draws into it and presents it. Presenting adds the pass to
 * `presented`, while destroying it unpresented counts it as abandoned. The pass holds a reference
 * to its surface, so the surface must outlive it.
 */
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "KelvarinPlatform/Fake/FakeVideoRenderDevice.h"
#include "KelvarinPlatform/VideoSurface.h"

namespace kelvarin::platform {

// A video surface that records what is drawn into it: one entry per presented pass.
class FakeVideoSurface final : public VideoSurface {
 public:
  struct Draw {
    std::string fragment;  // the pipeline's fragment entry point
    std::vector<std::pair<std::string, int>> constants;  // what the pipeline was built with
    ViewportUniforms viewport;
    FilterUniforms filter;
    int texture0Width = 0;
    bool hasTexture1 = false;
  };

  explicit FakeVideoSurface(int width = 1280, int height = 720) : width_(width), height_(height) {}

  SurfacePixelFormat colorPixelFormat() const override { return format; }
  void setColorPixelFormat(SurfacePixelFormat value) override { format = value; }
  int preferredFramesPerSecond() const override { return fps; }
  void setPreferredFramesPerSecond(int value) override { fps = value; }
  void setExtendedDynamicRange(bool enabled) override { extendedDynamicRange = enabled; }
  void setPaused(bool value) override { paused = value; }
  int drawableWidth() const override { return width_; }
  int drawableHeight() const override { return height_; }
  void resize(int width, int height) {
    width_ = width;
    height_ = height;
  }

  std::unique_ptr<RenderPass> beginPass() override {
    // Counts refused requests too: one pass presented, one dropped and one refused give 3
    // requested, 1 presented and 1 abandoned.
    ++passesRequested;
    if (!drawableAvailable) return nullptr;
    return std::make_unique<Pass>(*this);
  }

  // One tick of the surface.
  void tick() {
    // `paused` starts out true, so ticks do nothing until setPaused(false).
    if (!paused && onDraw) onDraw();
  }

  SurfacePixelFormat format = SurfacePixelFormat::bgra8Unorm;
  int fps = 60;
  bool extendedDynamicRange = false;
  bool paused = true;
  bool drawableAvailable = true;
  int passesRequested = 0;
  int abandonedPasses = 0;  // passes ended without presenting
  std::vector<Draw> presented;

 private:
  class Pass final : public RenderPass {
   public:
    explicit Pass(FakeVideoSurface& surface) : surface_(surface) {}
    ~Pass() override {
      if (!committed_) ++surface_.abandonedPasses;
    }
    void draw(const RenderPipeline& pipeline, const ViewportUniforms& viewport, const FilterUniforms& filter,
              const RenderTexture& texture0, const RenderTexture* texture1) override {
      // An unchecked cast: pipelines must come from FakeVideoRenderDevice, as any other type here
      // is undefined behaviour.
      const auto& made = static_cast<const FakeVideoRenderDevice::Pipeline&>(pipeline);
      // Overwrites an earlier draw of the same pass, so only the last one is logged. The
      // pipeline's values are copied and remain readable after it is gone.
      pending_ = Draw{made.fragment, made.constants, viewport, filter, texture0.width(), texture1 != nullptr};
    }
    void endEncoding() override {}
    void presentAndCommit() override {
      committed_ = true;
      // A pass presented without a draw still adds an entry, with an empty fragment name.
      surface_.presented.push_back(pending_);
    }

   private:
    FakeVideoSurface& surface_;
    Draw pending_;
    bool committed_ = false;
  };

  int width_;
  int height_;
};

}  // namespace kelvarin::platform
