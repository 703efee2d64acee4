#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>

#include "KelvarinPlatform/PixelBuffer.h"
#include "KelvarinPlatform/VideoRenderDevice.h"
#include "KelvarinPlatform/VideoSurface.h"

namespace kelvarin {

class SerialQueue;

// Draws decoded video frames into one or more video surfaces with OpenGL: BGRA, NV12 and P010 input,
// converted to RGB in a fragment shader, written to an 8-bit SDR target or a 16-bit float EDR target,
// resampled with an area average when shrunk, Catmull-Rom when enlarged and bilinear near 1:1.
// Only the newest frame is ever drawn.
//
// `enqueue` may be called from any thread; everything else runs on the main thread (the thread that
// made the renderer). `configureDisplay` may be called from any thread and hops to the main thread.
class GLVideoRenderer : public std::enable_shared_from_this<GLVideoRenderer> {
 public:
  using PixelBuffer = platform::PixelBuffer;
  using VideoSurface = platform::VideoSurface;

  // Which part of the frame is shown (`source`, fraction of the texture) and where it lands
  // (`destination`, fraction of the drawable); both normalised with a top-left origin.
  struct Rect {
    double x = 0, y = 0, width = 0, height = 0;
    bool operator==(const Rect&) const = default;
  };
  struct RenderViewport {
    Rect source;
    Rect destination;
    bool operator==(const RenderViewport&) const = default;
    static const RenderViewport full;
  };

  class RendererError : public std::runtime_error {
   public:
    enum class Kind { libraryCompilation, pipelineCreation, textureCache, noDevice };
    static RendererError libraryCompilation(const std::string& text);
    static RendererError pipelineCreation(const std::string& text);
    static RendererError textureCache(std::int32_t status);
    static RendererError noDevice();
    Kind kind() const { return kind_; }
    std::string description() const { return what(); }

   private:
    RendererError(Kind kind, const std::string& description) : std::runtime_error(description), kind_(kind) {}
    Kind kind_;
  };

  static constexpr int kMinimumFramesPerSecond = 15;
  static constexpr int kMaximumFramesPerSecond = 120;
  static constexpr int kAuxiliaryDefaultFramesPerSecond = 60;

  // Builds the renderer on the preferred device (the caller's GL device; there is no other default
  // here, so none means `noDevice`). `mainQueue` takes display configurations made off the main thread.
  static std::shared_ptr<GLVideoRenderer> create(std::shared_ptr<platform::VideoRenderDevice> preferredDevice,
                                                 SerialQueue& mainQueue);
  static std::shared_ptr<GLVideoRenderer> create(std::shared_ptr<platform::VideoRenderDevice> preferredDevice);

  const std::shared_ptr<platform::VideoRenderDevice>& device() const { return device_; }

  void attach(const std::shared_ptr<VideoSurface>& view, int preferredFPS, bool hdrEnabled);
  void configureDisplay(int preferredFPS, bool hdrEnabled, const std::shared_ptr<VideoSurface>& view);
  void attachAuxiliary(const std::shared_ptr<VideoSurface>& view);
  void setViewport(const RenderViewport& viewport, const std::shared_ptr<VideoSurface>& view);
  // The next draw of `view` draws the current frame again (its window was resized or uncovered).
  void invalidate(const std::shared_ptr<VideoSurface>& view) { dirtyViews_.insert(view.get()); }
  void enqueue(PixelBuffer pixelBuffer);
  void draw(VideoSurface& view);

  std::uint64_t displayedFrames() const { return displayedFrames_; }
  bool isHDRActive() const { return isHDRActive_; }

  // The filter ratio the fragment stage sees: source texels per output pixel, horizontally.
  static float filterRatio(const RenderViewport& viewport, int textureWidth, int drawableWidth);
  // The resampling for a ratio: an area average when shrunk by more than kAreaAverageAbove, Catmull-Rom
  // when enlarged beyond 1 / kCatmullRomBelow, bilinear in between. Each has its own pipelines.
  enum class Resampling { areaAverage = 1, catmullRom = 2, bilinear = 3 };
  static constexpr float kAreaAverageAbove = 1.3f;
  static constexpr float kCatmullRomBelow = 0.85f;
  static Resampling resamplingFor(float ratio);
  static int clampFramesPerSecond(int fps);

  // The shader library's source text.
  static const char* shaderSource();

  // Called on the main thread after each frame drawn into the primary view, with the CPU time in ms
  // from fetching the render pass to committing it.
  std::function<void(double)> onRenderDurationMillis;

 private:
  struct Private {};

 public:
  GLVideoRenderer(Private, std::shared_ptr<platform::VideoRenderDevice> device, SerialQueue& mainQueue);

 private:
  using PipelinePtr = std::shared_ptr<platform::RenderPipeline>;
  using TexturePtr = std::shared_ptr<platform::RenderTexture>;
  // One pipeline per resampling, in the order of its values.
  using Pipelines = std::array<PipelinePtr, 3>;

  void setUp();
  Pipelines makePipelines(const char* fragment, platform::SurfacePixelFormat pixelFormat);
  void applyDisplayConfiguration(int fps, bool hdrEnabled, VideoSurface& view);
  bool isPrimary(const VideoSurface& view) const;
  bool onMainThread() const { return std::this_thread::get_id() == mainThread_; }
  void connect(const std::shared_ptr<VideoSurface>& view);

  std::shared_ptr<platform::VideoRenderDevice> device_;
  bool commandQueue_ = false;
  Pipelines bgraSDRPipelines_, nv12SDRPipelines_, p010SDRPipelines_;
  Pipelines bgraEDRPipelines_, nv12EDRPipelines_, p010EDRPipelines_;
  bool samplerState_ = false;
  std::optional<std::int32_t> textureCache_;

  mutable std::mutex lock_;                       // guards pendingPixelBuffer_ only
  std::optional<PixelBuffer> pendingPixelBuffer_;

  TexturePtr heldPrimaryTexture_, heldSecondaryTexture_;
  std::weak_ptr<VideoSurface> primaryView_;
  std::map<const VideoSurface*, RenderViewport> viewports_;
  std::set<const VideoSurface*> dirtyViews_;
  std::optional<PixelBuffer> lastPixelBuffer_;
  std::uint64_t frameGeneration_ = 0;
  std::map<const VideoSurface*, std::uint64_t> drawnGeneration_;
  std::uint64_t displayedFrames_ = 0;
  bool isHDRActive_ = false;
  const VideoSurface* lastConfiguredView_ = nullptr;  // the view the display settings were last applied to

  SerialQueue& mainQueue_;
  std::thread::id mainThread_;
};

}  // namespace kelvarin
