#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "KelvarinPlatform/PixelBuffer.h"
#include "KelvarinPlatform/VideoSurface.h"

namespace kelvarin::platform {

// Texture layouts made from pixel-buffer planes.
enum class TextureFormat { r8Unorm, rg8Unorm, r16Unorm, rg16Unorm, bgra8Unorm };

// A value fixed when a pipeline is made (a function constant): the library sees it as a preprocessor
// definition of `name`.
struct ShaderConstant {
  std::string_view name;
  int value = 0;
};

// A compiled vertex + fragment program for one drawable format.
class RenderPipeline {
 public:
  virtual ~RenderPipeline() = default;
  virtual SurfacePixelFormat pixelFormat() const = 0;
};

// A texture holding one plane of a pixel buffer. Kept alive by whoever still draws from it.
class RenderTexture {
 public:
  virtual ~RenderTexture() = default;
  virtual int width() const = 0;
  virtual int height() const = 0;
};

// The GPU side of the video renderer: shader library, pipelines, sampler and plane textures.
//
// The shader library is one source text holding every entry point as a function taking no arguments
// and returning nothing; it is compiled once for the vertex stage (with KELVARIN_VERTEX_STAGE
// defined) and once for the fragment stage (KELVARIN_FRAGMENT_STAGE). Its vertex stage reads the
// uniform block `ViewportUniforms`, its fragment stage the block `FilterUniforms` and the samplers
// `kelvarin_texture0` and `kelvarin_texture1`. Main thread only.
class VideoRenderDevice {
 public:
  virtual ~VideoRenderDevice() = default;

  // False when the device cannot take work (no context, lost context).
  virtual bool makeCommandQueue() = 0;
  // Compiles the library; the compiler's log on failure.
  virtual std::optional<std::string> compileLibrary(std::string_view source) = 0;
  // Whether the compiled library defines the entry point `name`.
  virtual bool hasFunction(std::string_view name) const = 0;
  // A pipeline of two entry points rendering into `format`, built with `constants`, or the linker's log on
  // failure.
  virtual std::variant<std::shared_ptr<RenderPipeline>, std::string> makePipeline(
      std::string_view vertexFunction, std::string_view fragmentFunction, SurfacePixelFormat format,
      std::span<const ShaderConstant> constants) = 0;
  // The one sampler: linear min/mag filter, clamp-to-edge, no mipmaps.
  virtual bool makeSampler() = 0;
  // Prepares the texture cache; 0 on success, otherwise a status.
  virtual std::int32_t makeTextureCache() = 0;
  // A texture of plane `plane` of `buffer`, or null when it cannot be made.
  virtual std::shared_ptr<RenderTexture> makeTexture(const PixelBuffer& buffer, int plane, TextureFormat format) = 0;
  // Lets the cache recycle what no texture holds any more.
  virtual void flushTextureCache() = 0;
};

}  // namespace kelvarin::platform
