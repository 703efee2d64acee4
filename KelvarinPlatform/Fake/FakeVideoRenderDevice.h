/*
 * Imitates the set-up steps of a render device and keeps what it was given, so tests can check
 * shader choice and error handling without graphics hardware. The public fields are the controls
 * and the counters: a test sets a failure before the step it should hit, and reads the counters
 * afterwards. The pipelines and textures made here carry just enough for FakeVideoSurface to
 * record a draw. There is no locking.
 */
#pragma once

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "KelvarinPlatform/VideoRenderDevice.h"

namespace kelvarin::platform {

// A render device without a GPU: pipelines remember their fragment entry point, textures their plane
// size. Every step can be made to fail.
class FakeVideoRenderDevice final : public VideoRenderDevice {
 public:
  class Pipeline final : public RenderPipeline {
   public:
    Pipeline(std::string fragment, SurfacePixelFormat format, std::vector<std::pair<std::string, int>> constants)
        : fragment(std::move(fragment)), format(format), constants(std::move(constants)) {}
    SurfacePixelFormat pixelFormat() const override { return format; }
    std::string fragment;
    SurfacePixelFormat format;
    std::vector<std::pair<std::string, int>> constants;
  };
  class Texture final : public RenderTexture {
   public:
    Texture(int width, int height, TextureFormat format) : width_(width), height_(height), format(format) {}
    int width() const override { return width_; }
    int height() const override { return height_; }

   private:
    int width_;
    int height_;

   public:
    TextureFormat format;
  };

  bool makeCommandQueue() override { return !failCommandQueue; }
  std::optional<std::string> compileLibrary(std::string_view source) override {
    // Kept even when an error is returned, so a test can still inspect the source and
    // hasFunction() still searches it.
    compiledSource = std::string(source);
    return compileError;
  }
  bool hasFunction(std::string_view name) const override {
    // A plain text search: for the name "tint" the source must contain exactly "void tint()". A
    // parameter list or other spacing makes the function count as missing.
    return !missingFunctions.contains(std::string(name)) &&
           compiledSource.find("void " + std::string(name) + "()") != std::string::npos;
  }
  std::variant<std::shared_ptr<RenderPipeline>, std::string> makePipeline(
      std::string_view, std::string_view fragmentFunction, SurfacePixelFormat format,
      std::span<const ShaderConstant> constants) override {
    // Does not ask hasFunction(), so a pipeline can be made for a name that the source lacks.
    if (pipelineError) return *pipelineError;
    std::vector<std::pair<std::string, int>> kept;
    // Names are copied, so the pipeline does not depend on the caller's span afterwards.
    for (const ShaderConstant& c : constants) kept.emplace_back(std::string(c.name), c.value);
    return std::shared_ptr<RenderPipeline>(
        std::make_shared<Pipeline>(std::string(fragmentFunction), format, std::move(kept)));
  }
  bool makeSampler() override { return !failSampler; }
  std::int32_t makeTextureCache() override { return textureCacheStatus; }
  std::shared_ptr<RenderTexture> makeTexture(const PixelBuffer& buffer, int plane, TextureFormat format) override {
    // Counted before the failure check, so refused requests are included.
    ++texturesRequested;
    if (failTextures) return nullptr;
    // Takes just the plane's size; the pixels are not read or kept.
    const PixelPlane& source = buffer.plane(plane);
    return std::make_shared<Texture>(source.width, source.height, format);
  }
  void flushTextureCache() override { ++flushes; }

  bool failCommandQueue = false;
  std::optional<std::string> compileError;
  std::set<std::string> missingFunctions;
  std::optional<std::string> pipelineError;
  bool failSampler = false;
  std::int32_t textureCacheStatus = 0;
  bool failTextures = false;

  std::string compiledSource;
  int texturesRequested = 0;
  int flushes = 0;
};

}  // namespace kelvarin::platform
