#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "KelvarinPlatform/VideoRenderDevice.h"

namespace kelvarin::platform {

// The video renderer's device on OpenGL 3.3 core. It works in whatever GL context is current on the
// calling thread (an SDL window's or a headless EGL one) and must be used, and destroyed, with that
// context current.
class GLVideoRenderDevice final : public VideoRenderDevice {
 public:
  GLVideoRenderDevice();
  ~GLVideoRenderDevice() override;
  GLVideoRenderDevice(const GLVideoRenderDevice&) = delete;
  GLVideoRenderDevice& operator=(const GLVideoRenderDevice&) = delete;

  bool makeCommandQueue() override;
  std::optional<std::string> compileLibrary(std::string_view source) override;
  bool hasFunction(std::string_view name) const override;
  std::variant<std::shared_ptr<RenderPipeline>, std::string> makePipeline(
      std::string_view vertexFunction, std::string_view fragmentFunction, SurfacePixelFormat format,
      std::span<const ShaderConstant> constants) override;
  bool makeSampler() override;
  std::int32_t makeTextureCache() override;
  std::shared_ptr<RenderTexture> makeTexture(const PixelBuffer& buffer, int plane, TextureFormat format) override;
  void flushTextureCache() override;

  // A render pass into framebuffer `framebuffer` (0: the window's own) of the given size; `present`
  // runs when the pass is presented.
  std::unique_ptr<RenderPass> makePass(unsigned framebuffer, int width, int height, std::function<void()> present);

  // The renderer's GL version string ("4.5 (Core Profile) Mesa …"), empty without a context.
  static std::string versionString();

  struct TexturePool;

 private:
  void drawQuad(const RenderPipeline& pipeline, const ViewportUniforms& viewport, const FilterUniforms& filter,
                const RenderTexture& texture0, const RenderTexture* texture1);

  class Pass;
  std::string librarySource_;
  unsigned vertexArray_ = 0;
  unsigned viewportBuffer_ = 0;
  unsigned filterBuffer_ = 0;
  unsigned sampler_ = 0;
  std::shared_ptr<TexturePool> texturePool_;
};

// GL reads framebuffers bottom row first; callers think top-down like the frames they draw.
template <class Sample>
std::vector<Sample> topRowFirst(const std::vector<Sample>& bottomUp, int width, int height, int channels) {
  std::vector<Sample> topDown(bottomUp.size());
  const std::size_t row = static_cast<std::size_t>(width) * static_cast<std::size_t>(channels);
  for (int y = 0; y < height; ++y) {
    std::copy_n(bottomUp.begin() + static_cast<std::ptrdiff_t>(row * static_cast<std::size_t>(height - 1 - y)), row,
                topDown.begin() + static_cast<std::ptrdiff_t>(row * static_cast<std::size_t>(y)));
  }
  return topDown;
}

// Compiles a GLSL 3.30 shader of `stage` (GL_VERTEX_SHADER, GL_FRAGMENT_SHADER); 0 and the log in
// `log` on failure.
unsigned compileGLShader(unsigned stage, const std::string& source, std::string& log);
// Links a program from two shaders; 0 and the log in `log` on failure.
unsigned linkGLProgram(unsigned vertexShader, unsigned fragmentShader, std::string& log);

}  // namespace kelvarin::platform
