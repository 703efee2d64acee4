/*
 * Draws the current ImGui context's frame with the real font atlas texture swapped in, into the
 * bound framebuffer or an offscreen one that can be read back. Each draw sets up the back end if
 * needed, refreshes the atlas upload, replaces the placeholder texture id in the draw commands,
 * draws, and puts the placeholder back. The offscreen renderer first makes its own GL context
 * current and sizes its framebuffer, then hands the drawing to the same renderer.
 */
#include "KelvarinPlatform/Linux/UIGLRenderer.h"

// Must come before the GL headers: without it glext.h declares only function pointer types, and
// calls such as glGenFramebuffers have no prototype.
#define GL_GLEXT_PROTOTYPES 1
#include <GL/gl.h>
#include <GL/glext.h>
#include <backends/imgui_impl_opengl3.h>
#include <imgui.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "KelvarinPlatform/Linux/EGLHeadlessContext.h"

namespace kelvarin::platform {

namespace {

constexpr const char* kShaderVersion = "#version 330 core";
constexpr int kChannels = 4;

void ensureBackend() {
  // The back end keeps its state in the current ImGui context's IO, so a non-null pointer means
  // this context is already set up.
  if (ImGui::GetIO().BackendRendererUserData != nullptr) return;
  ImGui_ImplOpenGL3_Init(kShaderVersion);
  ImGui_ImplOpenGL3_CreateDeviceObjects();
  // The atlas texture is ours (one upload for every context); the back end's own copy would be stale
  // after the first rebuild.
  ImGui_ImplOpenGL3_DestroyFontsTexture();
  ImGui::GetIO().Fonts->SetTexID(reinterpret_cast<ImTextureID>(kUIAtlasTextureID));
}

}  // namespace

UIGLRenderer::~UIGLRenderer() {
  // Texture names mean something only in their own GL context, so that context must still be
  // current here.
  if (atlasTexture_ != 0) glDeleteTextures(1, &atlasTexture_);
}

void UIGLRenderer::releaseCurrentContext() {
  if (ImGui::GetCurrentContext() == nullptr || ImGui::GetIO().BackendRendererUserData == nullptr) return;
  ImGui_ImplOpenGL3_Shutdown();
}

void UIGLRenderer::uploadAtlas(std::uint64_t generation) {
  // The texture test forces the first upload even if the caller's generation equals the field's
  // initial value.
  if (generation == atlasGeneration_ && atlasTexture_ != 0) return;
  unsigned char* pixels = nullptr;
  int width = 0;
  int height = 0;
  ImGui::GetIO().Fonts->GetTexDataAsRGBA32(&pixels, &width, &height);
  if (atlasTexture_ == 0) glGenTextures(1, &atlasTexture_);
  glBindTexture(GL_TEXTURE_2D, atlasTexture_);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
  // Zero means rows are exactly `width` pixels long; a value left by other GL code would skew the
  // atlas.
  glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
  glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, width, height, 0, GL_RGBA, GL_UNSIGNED_BYTE, pixels);
  atlasGeneration_ = generation;
}

void UIGLRenderer::render(int width, int height, std::array<float, 4> clear, std::uint64_t atlasGeneration) {
  ensureBackend();
  uploadAtlas(atlasGeneration);
  ImDrawData* data = ImGui::GetDrawData();
  glViewport(0, 0, width, height);
  // A negative alpha keeps what the framebuffer already holds, and the frame is drawn over it.
  if (clear[3] >= 0) {
    glClearColor(clear[0], clear[1], clear[2], clear[3]);
    glClear(GL_COLOR_BUFFER_BIT);
  }
  if (data == nullptr) return;
  const auto atlasID = reinterpret_cast<ImTextureID>(kUIAtlasTextureID);
  const auto texture = reinterpret_cast<ImTextureID>(static_cast<std::uintptr_t>(atlasTexture_));
  for (int list = 0; list < data->CmdListsCount; ++list) {
    for (ImDrawCmd& command : data->CmdLists[list]->CmdBuffer) {
      // Only commands that carry the placeholder are changed; those with a texture of their own
      // keep it.
      if (command.TextureId == atlasID) command.TextureId = texture;
    }
  }
  ImGui_ImplOpenGL3_RenderDrawData(data);
  // Leave the frame as it was built, so it can be drawn again after another rebuild.
  for (int list = 0; list < data->CmdListsCount; ++list) {
    for (ImDrawCmd& command : data->CmdLists[list]->CmdBuffer) {
      if (command.TextureId == texture) command.TextureId = atlasID;
    }
  }
}

std::unique_ptr<UIOffscreenRenderer> UIOffscreenRenderer::create(std::string& error) {
  auto context = EGLHeadlessContext::create(error);
  if (!context) return nullptr;
  return std::unique_ptr<UIOffscreenRenderer>(new UIOffscreenRenderer(std::move(context)));
}

UIOffscreenRenderer::UIOffscreenRenderer(std::unique_ptr<EGLHeadlessContext> context) : context_(std::move(context)) {}

UIOffscreenRenderer::~UIOffscreenRenderer() {
  // The members are destroyed after this body, the renderer before the context, so the renderer's
  // atlas texture is also deleted while this context is current.
  context_->makeCurrent();
  if (framebuffer_ != 0) glDeleteFramebuffers(1, &framebuffer_);
  if (colorTexture_ != 0) glDeleteTextures(1, &colorTexture_);
}

void UIOffscreenRenderer::makeTarget(int width, int height) {
  if (width == width_ && height == height_ && framebuffer_ != 0) return;
  if (framebuffer_ == 0) glGenFramebuffers(1, &framebuffer_);
  if (colorTexture_ == 0) glGenTextures(1, &colorTexture_);
  glBindTexture(GL_TEXTURE_2D, colorTexture_);
  // The null pointer reserves storage without filling it; the contents are undefined until
  // something is drawn or cleared.
  glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, width, height, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
  glBindFramebuffer(GL_FRAMEBUFFER, framebuffer_);
  glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, colorTexture_, 0);
  if (glCheckFramebufferStatus(GL_FRAMEBUFFER) != GL_FRAMEBUFFER_COMPLETE) {
    throw std::runtime_error("interface framebuffer incomplete");
  }
  width_ = width;
  height_ = height;
}

void UIOffscreenRenderer::draw(int width, int height, std::array<float, 4> clear, std::uint64_t atlasGeneration) {
  if (width <= 0 || height <= 0) throw std::invalid_argument("interface image size must be positive");
  context_->makeCurrent();
  makeTarget(width, height);
  glBindFramebuffer(GL_FRAMEBUFFER, framebuffer_);
  renderer_.render(width, height, clear, atlasGeneration);
  // Waits until the GPU has finished, so a caller timing this call measures the drawing and not
  // just its submission.
  glFinish();
}

RgbaImage UIOffscreenRenderer::render(int width, int height, std::array<float, 4> clear, std::uint64_t atlasGeneration) {
  draw(width, height, clear, atlasGeneration);
  glBindFramebuffer(GL_FRAMEBUFFER, framebuffer_);
  RgbaImage image;
  image.width = width;
  image.height = height;
  const std::size_t row = static_cast<std::size_t>(width) * kChannels;
  std::vector<std::uint8_t> bottomUp(row * static_cast<std::size_t>(height));
  glPixelStorei(GL_PACK_ALIGNMENT, 1);
  glReadPixels(0, 0, width, height, GL_RGBA, GL_UNSIGNED_BYTE, bottomUp.data());
  image.pixels.resize(bottomUp.size());
  // GL returns the bottom row first, so the rows are copied in reverse: with a height of 3, output
  // row 0 comes from row 2 and row 2 from row 0.
  for (int y = 0; y < height; ++y) {
    std::memcpy(image.pixels.data() + static_cast<std::size_t>(y) * row,
                bottomUp.data() + static_cast<std::size_t>(height - 1 - y) * row, row);
  }
  glBindFramebuffer(GL_FRAMEBUFFER, 0);
  return image;
}

}  // namespace kelvarin::platform
