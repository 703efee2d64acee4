#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include "KelvarinPlatform/RgbaImage.h"

struct ImDrawData;
struct ImGuiContext;

namespace kelvarin::platform {

class EGLHeadlessContext;

// The texture id every interface frame draws its text with: the renderer puts its upload of the shared font
// atlas in its place at draw time, so frames never hold a texture that a later rebuild deleted.
inline constexpr std::uintptr_t kUIAtlasTextureID = 1;

// Draws ImGui frames with ImGui's OpenGL 3 back end into whatever framebuffer is bound, in the GL context
// current on the main thread. One back-end instance per ImGui context (made on first use); one upload of
// the font atlas per atlas generation. Main thread.
class UIGLRenderer {
 public:
  UIGLRenderer() = default;
  ~UIGLRenderer();
  UIGLRenderer(const UIGLRenderer&) = delete;
  UIGLRenderer& operator=(const UIGLRenderer&) = delete;

  // Clears the bound framebuffer of `width` × `height` pixels to `clear` (straight RGBA 0…1) unless its
  // alpha is negative, then draws the current ImGui context's last frame over it. `atlasGeneration`
  // tells when the shared atlas changed.
  void render(int width, int height, std::array<float, 4> clear, std::uint64_t atlasGeneration);
  // Releases the back end of the current ImGui context (before the context is destroyed).
  static void releaseCurrentContext();

 private:
  void uploadAtlas(std::uint64_t generation);
  unsigned atlasTexture_ = 0;
  std::uint64_t atlasGeneration_ = ~std::uint64_t{0};
};

// Renders interface frames with no display server: a surfaceless EGL context, an RGBA8 framebuffer object
// of the asked size, and a read-back of the pixels (top row first). Main thread.
class UIOffscreenRenderer {
 public:
  // Null, with the reason in `error`, when no GL 3.3 context can be made here.
  static std::unique_ptr<UIOffscreenRenderer> create(std::string& error);
  ~UIOffscreenRenderer();

  // The current ImGui context's last frame over `clear`, as an image of `width` × `height` pixels.
  RgbaImage render(int width, int height, std::array<float, 4> clear, std::uint64_t atlasGeneration);
  // The same drawing, finished (glFinish) but not read back: what one frame costs the GPU (benchmarks).
  void draw(int width, int height, std::array<float, 4> clear, std::uint64_t atlasGeneration);

 private:
  explicit UIOffscreenRenderer(std::unique_ptr<EGLHeadlessContext> context);
  void makeTarget(int width, int height);

  std::unique_ptr<EGLHeadlessContext> context_;
  UIGLRenderer renderer_;
  unsigned framebuffer_ = 0;
  unsigned colorTexture_ = 0;
  int width_ = 0;
  int height_ = 0;
};

}  // namespace kelvarin::platform
