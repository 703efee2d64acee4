/*
 * Opens an SDL2 window with an OpenGL 3.3 core context and paces, draws and shows video frames in
 * it. `tick` runs `onDraw` at the preferred rate. `beginPass` gives out a render pass that carries
 * `present` as its callback. An SDR pass targets the window's own framebuffer, while an
 * extended-range pass targets a float texture that `present` encodes into the window before the
 * overlay and the swap. The size and kind of target settled in `beginPass` are shared state that
 * `present` relies on, so the two must run in that order.
 */
#include "KelvarinPlatform/Linux/SDLVideoWindow.h"

#include <SDL2/SDL.h>

#define GL_GLEXT_PROTOTYPES 1
#include <GL/gl.h>
#include <GL/glext.h>

#include <algorithm>

#include "KelvarinPlatform/Linux/GLVideoRenderDevice.h"
#include "KelvarinPlatform/Linux/SDLDisplayLoss.h"

namespace kelvarin::platform {

namespace {

// SDL takes these as a request made before the window exists; the shaders' `#version 330 core`
// needs at least this version.
constexpr int kGLMajor = 3;
constexpr int kGLMinor = 3;
constexpr int kChannels = 4;

// Full-window strip; copies the extended-range target texel for texel, clamps and sRGB-encodes.
constexpr const char* kEncodeVertex = R"GLSL(#version 330 core
void main() {
  vec2 c = vec2(float(gl_VertexID & 1), gl_VertexID < 2 ? 1.0 : 0.0);
  gl_Position = vec4(2.0 * c.x - 1.0, 2.0 * c.y - 1.0, 0.0, 1.0);
}
)GLSL";
// Reads the texel at the fragment's own pixel position, so it needs no texture coordinates, but
// the viewport must match the target's size. Linear 0.5 comes out as about 0.735, 2.0 is clamped
// to 1.0 and -0.1 to 0.
constexpr const char* kEncodeFragment = R"GLSL(#version 330 core
uniform sampler2D extendedTarget;
layout(location = 0) out vec4 color;
float encode(float c) {
  c = clamp(c, 0.0, 1.0);
  return c <= 0.0031308 ? 12.92 * c : 1.055 * pow(c, 1.0 / 2.4) - 0.055;
}
void main() {
  vec4 c = texelFetch(extendedTarget, ivec2(gl_FragCoord.xy), 0);
  color = vec4(encode(c.r), encode(c.g), encode(c.b), 1.0);
}
)GLSL";

}  // namespace

// Builds the window step by step inside the object it will return, so an early return after that
// point lets the destructor release whatever was made so far.
std::shared_ptr<SDLVideoWindow> SDLVideoWindow::create(const std::string& title, int width, int height,
                                                       std::string& error) {
  if (SDL_InitSubSystem(SDL_INIT_VIDEO) != 0) {
    error = std::string("SDL_InitSubSystem failed: ") + SDL_GetError();
    return nullptr;
  }
  // SDL reads these attributes when it creates the window and the context, so they must be set
  // first.
  SDL_GL_SetAttribute(SDL_GL_CONTEXT_MAJOR_VERSION, kGLMajor);
  SDL_GL_SetAttribute(SDL_GL_CONTEXT_MINOR_VERSION, kGLMinor);
  SDL_GL_SetAttribute(SDL_GL_CONTEXT_PROFILE_MASK, SDL_GL_CONTEXT_PROFILE_CORE);
  SDL_GL_SetAttribute(SDL_GL_DOUBLEBUFFER, 1);
  std::shared_ptr<SDLVideoWindow> result(new SDLVideoWindow());
  result->window_ = SDL_CreateWindow(title.c_str(), SDL_WINDOWPOS_CENTERED, SDL_WINDOWPOS_CENTERED, width, height,
                                     SDL_WINDOW_OPENGL | SDL_WINDOW_RESIZABLE | SDL_WINDOW_ALLOW_HIGHDPI);
  if (result->window_ == nullptr) {
    error = std::string("SDL_CreateWindow failed: ") + SDL_GetError();
    return nullptr;
  }
  endProcessWhenDisplayIsLost(result->window_);
  result->context_ = SDL_GL_CreateContext(result->window_);
  if (result->context_ == nullptr) {
    error = std::string("SDL_GL_CreateContext failed: ") + SDL_GetError();
    return nullptr;
  }
  // The shader and vertex array calls below act on the current context, so this has to come before
  // them.
  SDL_GL_MakeCurrent(result->window_, result->context_);
  SDL_GL_SetSwapInterval(1);  // vsync where the display has it; `tick` limits the rate anyway
  if (!result->makeEncodeProgram(error)) return nullptr;
  result->device_ = std::make_shared<GLVideoRenderDevice>();
  return result;
}

// Also runs on a half-built window from a failed `create`, hence a check on each handle. The
// object only exists once the video subsystem was initialised, so the quit at the end balances
// that one call.
SDLVideoWindow::~SDLVideoWindow() {
  if (context_ != nullptr) {
    // GL names are deleted in whichever context is current, and another window's context may be
    // current by now. The device's reference goes while this context still exists.
    SDL_GL_MakeCurrent(window_, context_);
    device_.reset();
    if (encodeProgram_ != 0) glDeleteProgram(encodeProgram_);
    if (encodeVertexArray_ != 0) glDeleteVertexArrays(1, &encodeVertexArray_);
    if (extendedFramebuffer_ != 0) glDeleteFramebuffers(1, &extendedFramebuffer_);
    if (extendedTexture_ != 0) glDeleteTextures(1, &extendedTexture_);
    SDL_GL_DeleteContext(context_);
  }
  if (window_ != nullptr) SDL_DestroyWindow(window_);
  SDL_QuitSubSystem(SDL_INIT_VIDEO);
}

// Skips the fragment shader when the vertex shader fails, so the reported log belongs to the stage
// that failed. The shader objects can go after linking, since the program keeps its linked code.
bool SDLVideoWindow::makeEncodeProgram(std::string& error) {
  std::string log;
  const GLuint vertex = compileGLShader(GL_VERTEX_SHADER, kEncodeVertex, log);
  const GLuint fragment = vertex ? compileGLShader(GL_FRAGMENT_SHADER, kEncodeFragment, log) : 0;
  if (vertex != 0 && fragment != 0) encodeProgram_ = linkGLProgram(vertex, fragment, log);
  if (vertex != 0) glDeleteShader(vertex);
  if (fragment != 0) glDeleteShader(fragment);
  if (encodeProgram_ == 0) {
    error = "encode pass: " + log;
    return false;
  }
  // The strip has no vertex attributes, but a core profile still refuses to draw without a vertex
  // array bound.
  glGenVertexArrays(1, &encodeVertexArray_);
  return true;
}

// In pixels, which on a high-density display can differ from the window's size in screen
// coordinates; viewports and textures need pixels.
int SDLVideoWindow::drawableWidth() const {
  int width = 0;
  int height = 0;
  SDL_GL_GetDrawableSize(window_, &width, &height);
  return width;
}

int SDLVideoWindow::drawableHeight() const {
  int width = 0;
  int height = 0;
  SDL_GL_GetDrawableSize(window_, &width, &height);
  return height;
}

// Keeps the target while the size stays the same. On a change only the texture is replaced; the
// framebuffer name lives on and gets the new texture attached.
bool SDLVideoWindow::ensureExtendedTarget(int width, int height) {
  if (extendedFramebuffer_ != 0 && width == extendedWidth_ && height == extendedHeight_) return true;
  if (extendedFramebuffer_ == 0) glGenFramebuffers(1, &extendedFramebuffer_);
  if (extendedTexture_ != 0) glDeleteTextures(1, &extendedTexture_);
  glGenTextures(1, &extendedTexture_);
  glBindTexture(GL_TEXTURE_2D, extendedTexture_);
  // Half floats hold values above 1 and below 0 until the encode pass clamps them.
  glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA16F, width, height, 0, GL_RGBA, GL_FLOAT, nullptr);
  // The default minifying filter expects mipmaps; without this the single-level texture would be
  // incomplete and could not be read.
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
  glBindTexture(GL_TEXTURE_2D, 0);
  glBindFramebuffer(GL_FRAMEBUFFER, extendedFramebuffer_);
  glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, extendedTexture_, 0);
  const bool complete = glCheckFramebufferStatus(GL_FRAMEBUFFER) == GL_FRAMEBUFFER_COMPLETE;
  glBindFramebuffer(GL_FRAMEBUFFER, 0);
  extendedWidth_ = width;
  extendedHeight_ = height;
  return complete;
}

// Returns null when there is nothing to draw into, such as a drawable of zero size, so callers
// must check. The pass's callback captures `this`, so the window must outlive the pass.
std::unique_ptr<RenderPass> SDLVideoWindow::beginPass() {
  const int width = drawableWidth();
  const int height = drawableHeight();
  if (width <= 0 || height <= 0) return nullptr;
  if (SDL_GL_MakeCurrent(window_, context_) != 0) return nullptr;
  if (width != lastPassWidth_ || height != lastPassHeight_) {
    // Mesa's software drivers take a resized window's new size only at a buffer swap: the first pass
    // after a resize would draw into the old back buffer. One empty swap first.
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    glViewport(0, 0, width, height);
    glClearColor(0, 0, 0, 1);
    glClear(GL_COLOR_BUFFER_BIT);
    SDL_GL_SwapWindow(window_);
    lastPassWidth_ = width;
    lastPassHeight_ = height;
  }
  // Fixed here for the whole pass: a `setColorPixelFormat` call before `present` must not change
  // which target it reads from.
  passIsExtended_ = format_ == SurfacePixelFormat::rgba16Float;
  if (passIsExtended_ && !ensureExtendedTarget(width, height)) return nullptr;
  return device_->makePass(passIsExtended_ ? extendedFramebuffer_ : 0, width, height, [this] { present(); });
}

void SDLVideoWindow::present() {
  if (passIsExtended_) {
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    glViewport(0, 0, extendedWidth_, extendedHeight_);
    // Earlier drawing may have left blending on, which would mix the picture with the old back
    // buffer.
    glDisable(GL_BLEND);
    glUseProgram(encodeProgram_);
    glActiveTexture(GL_TEXTURE0);
    glBindTexture(GL_TEXTURE_2D, extendedTexture_);
    // A sampler object left on unit 0 would override the texture's own nearest filtering.
    glBindSampler(0, 0);
    glUniform1i(glGetUniformLocation(encodeProgram_, "extendedTarget"), 0);
    glBindVertexArray(encodeVertexArray_);
    glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
    glBindVertexArray(0);
    glUseProgram(0);
  }
  // Runs after the encode, so the overlay's colours reach the window as drawn, without the sRGB
  // curve. The framebuffer is bound again because an SDR pass skips the block above.
  if (onOverlay) {
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    onOverlay(drawableWidth(), drawableHeight());
  }
  // Must come before the swap, after which the back buffer's contents are undefined. The copy
  // includes the overlay.
  if (keepsPresentedPixels_) presentedPixels_ = readFramebuffer();
  SDL_GL_SwapWindow(window_);
}

bool SDLVideoWindow::tick(std::chrono::steady_clock::time_point now) {
  if (paused_ || !onDraw) return false;
  // At 60 frames a second this is about 16.7 ms; a rate of 0 or less counts as 1, which avoids a
  // division by zero and gives one second.
  const auto interval = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double>(1.0 / std::max(fps_, 1)));
  if (now - lastTick_ < interval) return false;
  // Set from `now` rather than advanced by one interval, so a late call is not followed by a burst
  // of catch-up frames. It is set before drawing, so drawing time counts towards the next
  // interval.
  lastTick_ = now;
  onDraw();
  return true;
}

std::vector<unsigned char> SDLVideoWindow::readFramebuffer() const {
  const int width = drawableWidth();
  const int height = drawableHeight();
  std::vector<unsigned char> bottomUp(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * kChannels);
  glBindFramebuffer(GL_FRAMEBUFFER, 0);
  // The vector has no room for row padding. With an alignment of 8 left over from other code, a
  // row of 3 pixels would take 16 bytes instead of 12 and run past the end.
  glPixelStorei(GL_PACK_ALIGNMENT, 1);
  glReadPixels(0, 0, width, height, GL_RGBA, GL_UNSIGNED_BYTE, bottomUp.data());
  // GL returns the bottom row first.
  return topRowFirst(bottomUp, width, height, kChannels);
}

}  // namespace kelvarin::platform
