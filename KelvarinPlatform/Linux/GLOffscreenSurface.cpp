/*
 * Stands in for a window by keeping a framebuffer with one color texture. A tick calls `onDraw`,
 * which can obtain a pass from `beginPass`; presenting that pass flushes GL and counts a frame,
 * since there is nothing to swap. The pixels stay in the texture for `readPixels`.
 */
#include "KelvarinPlatform/Linux/GLOffscreenSurface.h"

#define GL_GLEXT_PROTOTYPES 1
#include <GL/gl.h>
#include <GL/glext.h>

#include <algorithm>
#include <stdexcept>

#include "KelvarinPlatform/Linux/GLVideoRenderDevice.h"

namespace kelvarin::platform {

namespace {
constexpr int kChannels = 4;
}

GLOffscreenSurface::GLOffscreenSurface(GLVideoRenderDevice& device, int width, int height)
    : device_(device), width_(width), height_(height) {
  if (width <= 0 || height <= 0) throw std::invalid_argument("offscreen surface size must be positive");
  makeTarget();
}

GLOffscreenSurface::~GLOffscreenSurface() {
  glDeleteFramebuffers(1, &framebuffer_);
  glDeleteTextures(1, &colorTexture_);
}

void GLOffscreenSurface::setColorPixelFormat(SurfacePixelFormat format) {
  if (format == format_) return;
  format_ = format;
  makeTarget();
}

// Runs at construction and on each format change. The framebuffer name is kept while the texture
// is replaced, so earlier contents are lost.
void GLOffscreenSurface::makeTarget() {
  if (framebuffer_ == 0) glGenFramebuffers(1, &framebuffer_);
  if (colorTexture_ != 0) glDeleteTextures(1, &colorTexture_);
  glGenTextures(1, &colorTexture_);
  glBindTexture(GL_TEXTURE_2D, colorTexture_);
  const bool floatTarget = format_ == SurfacePixelFormat::rgba16Float;
  glTexImage2D(GL_TEXTURE_2D, 0, floatTarget ? GL_RGBA16F : GL_RGBA8, width_, height_, 0, GL_RGBA,
               floatTarget ? GL_FLOAT : GL_UNSIGNED_BYTE, nullptr);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
  glBindTexture(GL_TEXTURE_2D, 0);
  glBindFramebuffer(GL_FRAMEBUFFER, framebuffer_);
  glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, colorTexture_, 0);
  const GLenum status = glCheckFramebufferStatus(GL_FRAMEBUFFER);
  // New texture storage has undefined contents, so it is cleared to transparent black in case it
  // is read before a draw.
  glClearColor(0, 0, 0, 0);
  glClear(GL_COLOR_BUFFER_BIT);
  glBindFramebuffer(GL_FRAMEBUFFER, 0);
  // Thrown only after the default framebuffer is bound again.
  if (status != GL_FRAMEBUFFER_COMPLETE) throw std::runtime_error("offscreen framebuffer incomplete");
}

std::unique_ptr<RenderPass> GLOffscreenSurface::beginPass() {
  // The callback captures `this`, so the surface must outlive its passes.
  return device_.makePass(framebuffer_, width_, height_, [this] {
    glFlush();
    ++presentedFrames_;
  });
}

void GLOffscreenSurface::tick() {
  if (!paused_ && onDraw) onDraw();
}

void GLOffscreenSurface::finish() const { glFinish(); }

std::vector<float> GLOffscreenSurface::readPixels() const {
  // GL returns the bottom row first; the rows are reversed on return. A 2 by 3 target needs 2 * 3
  // * 4 = 24 floats.
  std::vector<float> bottomUp(static_cast<std::size_t>(width_) * static_cast<std::size_t>(height_) * kChannels);
  glBindFramebuffer(GL_FRAMEBUFFER, framebuffer_);
  glPixelStorei(GL_PACK_ALIGNMENT, 1);
  glReadPixels(0, 0, width_, height_, GL_RGBA, GL_FLOAT, bottomUp.data());
  glBindFramebuffer(GL_FRAMEBUFFER, 0);
  return topRowFirst(bottomUp, width_, height_, kChannels);
}

}  // namespace kelvarin::platform
