/*
 * Draws video planes as textured quads with OpenGL 3.3. Set-up goes through `makeCommandQueue`,
 * `makeSampler`, `makeTextureCache` and `compileLibrary`, after which pipelines can be built from
 * the stored shader source. For each frame, planes are uploaded into pooled textures and a pass
 * hands them to `drawQuad`. When the last holder drops a texture, its GL name returns to the pool
 * for the next frame of the same size and format. The GL work needs the device's context current.
 */
#include "KelvarinPlatform/Linux/GLVideoRenderDevice.h"

#define GL_GLEXT_PROTOTYPES 1
#include <GL/gl.h>
#include <GL/glext.h>

#include <map>
#include <mutex>
#include <regex>
#include <tuple>

namespace kelvarin::platform {

namespace {

// GLSL wants the version directive before anything else but comments and blank space, so this
// opens every shader and the defines follow.
constexpr const char* kVersionLine = "#version 330 core\n";
// These slots link two places: `makePipeline` points each program's uniform blocks at them and
// `drawQuad` attaches the buffers there.
constexpr GLuint kViewportBinding = 0;
constexpr GLuint kFilterBinding = 1;
// Textures kept for reuse per size and format once no frame holds them.
constexpr std::size_t kMaxIdleTexturesPerKind = 3;

// How one plane is stored by GL (`internalFormat`) and how its bytes lie in memory (`format`,
// `type`, `bytesPerTexel`).
struct TextureLayout {
  GLint internalFormat;
  GLenum format;
  GLenum type;
  int bytesPerTexel;
};

TextureLayout layoutOf(TextureFormat format) {
  switch (format) {
    case TextureFormat::r8Unorm: return {GL_R8, GL_RED, GL_UNSIGNED_BYTE, 1};
    case TextureFormat::rg8Unorm: return {GL_RG8, GL_RG, GL_UNSIGNED_BYTE, 2};
    case TextureFormat::r16Unorm: return {GL_R16, GL_RED, GL_UNSIGNED_SHORT, 2};
    case TextureFormat::rg16Unorm: return {GL_RG16, GL_RG, GL_UNSIGNED_SHORT, 4};
    // GL reorders the bytes during upload, so shaders sample red, green and blue in their usual
    // places.
    case TextureFormat::bgra8Unorm: return {GL_RGBA8, GL_BGRA, GL_UNSIGNED_BYTE, 4};
  }
  return {GL_RGBA8, GL_BGRA, GL_UNSIGNED_BYTE, 4};
}

// Both stages share one library source; the macro lets that source tell which stage is being
// compiled.
std::string stagePrelude(bool vertex) {
  return std::string(kVersionLine) + (vertex ? "#define KELVARIN_VERTEX_STAGE 1\n" : "#define KELVARIN_FRAGMENT_STAGE 1\n");
}

class GLPipeline final : public RenderPipeline {
 public:
  GLPipeline(GLuint program, SurfacePixelFormat format) : program_(program), format_(format) {}
  // Needs the GL context, so the last reference to a pipeline must be dropped on the GL thread.
  ~GLPipeline() override { glDeleteProgram(program_); }
  SurfacePixelFormat pixelFormat() const override { return format_; }
  GLuint program() const { return program_; }

 private:
  GLuint program_;
  SurfacePixelFormat format_;
};

// The compiler's or linker's log of a shader or program.
std::string infoLog(GLuint object, void (*getInteger)(GLuint, GLenum, GLint*),
                    void (*getLog)(GLuint, GLsizei, GLsizei*, GLchar*)) {
  GLint length = 0;
  getInteger(object, GL_INFO_LOG_LENGTH, &length);
  // The reported length includes the terminating null and is zero when there is no log, so at
  // least one byte is reserved. `written` leaves the null out, and the resize trims to it.
  std::string log(static_cast<std::size_t>(std::max(length, 1)), '\0');
  GLsizei written = 0;
  getLog(object, static_cast<GLsizei>(log.size()), &written, log.data());
  log.resize(static_cast<std::size_t>(std::max(written, 0)));
  return log;
}

}  // namespace

// The caller owns the returned shader. Zero means failure, with the reason in `log`; on success
// `log` is left as it was.
unsigned compileGLShader(unsigned stage, const std::string& source, std::string& log) {
  const GLuint shader = glCreateShader(stage);
  if (shader == 0) {
    log = "glCreateShader failed";
    return 0;
  }
  const char* text = source.c_str();
  glShaderSource(shader, 1, &text, nullptr);
  glCompileShader(shader);
  GLint ok = GL_FALSE;
  glGetShaderiv(shader, GL_COMPILE_STATUS, &ok);
  if (ok == GL_TRUE) return shader;
  log = infoLog(shader, glGetShaderiv, glGetShaderInfoLog);
  glDeleteShader(shader);
  return 0;
}

unsigned linkGLProgram(unsigned vertexShader, unsigned fragmentShader, std::string& log) {
  const GLuint program = glCreateProgram();
  glAttachShader(program, vertexShader);
  glAttachShader(program, fragmentShader);
  glLinkProgram(program);
  // The linked program keeps its own executable, so detaching lets the callers' glDeleteShader
  // free the shaders at once. Deleting them stays the callers' job.
  glDetachShader(program, vertexShader);
  glDetachShader(program, fragmentShader);
  GLint ok = GL_FALSE;
  glGetProgramiv(program, GL_LINK_STATUS, &ok);
  if (ok == GL_TRUE) return program;
  log = infoLog(program, glGetProgramiv, glGetProgramInfoLog);
  glDeleteProgram(program);
  return 0;
}

// Idle GL textures by (format, width, height). Textures come back here when the last frame that
// drew from them lets go; `flush` trims what is idle.
struct GLVideoRenderDevice::TexturePool {
  using Key = std::tuple<TextureFormat, int, int>;
  std::mutex mutex;  // textures may be released on another thread; GL calls stay on the GL thread
  // A multimap, because several textures of one kind can be idle together, such as those of
  // successive frames.
  std::multimap<Key, GLuint> idle;
  std::vector<GLuint> toDelete;
  bool open = true;

  void giveBack(const Key& key, GLuint texture) {
    std::lock_guard guard(mutex);
    if (open) {
      idle.emplace(key, texture);
    } else {
      toDelete.push_back(texture);
    }
  }
};

namespace {

// Owns a texture name while a frame uses it. It shares the pool, so the pool outlives the device
// if a frame is still held then.
class GLTexture final : public RenderTexture {
 public:
  GLTexture(std::shared_ptr<GLVideoRenderDevice::TexturePool> pool, GLVideoRenderDevice::TexturePool::Key key,
            GLuint id)
      : pool_(std::move(pool)), key_(key), id_(id) {}
  ~GLTexture() override { pool_->giveBack(key_, id_); }
  int width() const override { return std::get<1>(key_); }
  int height() const override { return std::get<2>(key_); }
  GLuint id() const { return id_; }

 private:
  std::shared_ptr<GLVideoRenderDevice::TexturePool> pool_;
  GLVideoRenderDevice::TexturePool::Key key_;
  GLuint id_;
};

}  // namespace

// A light handle onto the device, which it must not outlive. Draws reach GL immediately, so
// nothing is left to do at the end of encoding and committing only runs the `present` callback.
class GLVideoRenderDevice::Pass final : public RenderPass {
 public:
  Pass(GLVideoRenderDevice& device, GLuint framebuffer, int width, int height, std::function<void()> present)
      : device_(device), framebuffer_(framebuffer), width_(width), height_(height), present_(std::move(present)) {}

  void draw(const RenderPipeline& pipeline, const ViewportUniforms& viewport, const FilterUniforms& filter,
            const RenderTexture& texture0, const RenderTexture* texture1) override {
    // The target and viewport are set for each draw, since GL keeps them as shared state that
    // other code may have changed in between.
    glBindFramebuffer(GL_FRAMEBUFFER, framebuffer_);
    glViewport(0, 0, width_, height_);
    device_.drawQuad(pipeline, viewport, filter, texture0, texture1);
  }
  void endEncoding() override {}
  void presentAndCommit() override {
    if (present_) present_();
  }

 private:
  GLVideoRenderDevice& device_;
  GLuint framebuffer_;
  int width_;
  int height_;
  std::function<void()> present_;
};

GLVideoRenderDevice::GLVideoRenderDevice() = default;

GLVideoRenderDevice::~GLVideoRenderDevice() {
  if (texturePool_) {
    std::lock_guard guard(texturePool_->mutex);
    // Closing under the lock stops textures released later from being filed as idle in a pool that
    // no longer serves anyone.
    texturePool_->open = false;
    for (const auto& [key, id] : texturePool_->idle) glDeleteTextures(1, &id);
    texturePool_->idle.clear();
  }
  if (sampler_ != 0) glDeleteSamplers(1, &sampler_);
  if (viewportBuffer_ != 0) glDeleteBuffers(1, &viewportBuffer_);
  if (filterBuffer_ != 0) glDeleteBuffers(1, &filterBuffer_);
  if (vertexArray_ != 0) glDeleteVertexArrays(1, &vertexArray_);
}

std::string GLVideoRenderDevice::versionString() {
  const auto* version = glGetString(GL_VERSION);
  // glGetString gives null without a current context; the empty string is how `makeCommandQueue`
  // notices that.
  return version ? reinterpret_cast<const char*>(version) : std::string();
}

bool GLVideoRenderDevice::makeCommandQueue() {
  if (versionString().empty()) return false;
  GLint major = 0;
  GLint minor = 0;
  glGetIntegerv(GL_MAJOR_VERSION, &major);
  glGetIntegerv(GL_MINOR_VERSION, &minor);
  // Accepts 3.3 and up: 3.2 fails on the minor number, while 4.0 passes because minor only counts
  // when major is 3.
  if (major < 3 || (major == 3 && minor < 3)) return false;
  // The core profile refuses to draw without a bound vertex array, even when no attributes are
  // read.
  glGenVertexArrays(1, &vertexArray_);
  glGenBuffers(1, &viewportBuffer_);
  glGenBuffers(1, &filterBuffer_);
  glBindBuffer(GL_UNIFORM_BUFFER, viewportBuffer_);
  // Only reserves the size; `drawQuad` fills in the values for each draw.
  glBufferData(GL_UNIFORM_BUFFER, sizeof(ViewportUniforms), nullptr, GL_DYNAMIC_DRAW);
  glBindBuffer(GL_UNIFORM_BUFFER, filterBuffer_);
  glBufferData(GL_UNIFORM_BUFFER, sizeof(FilterUniforms), nullptr, GL_DYNAMIC_DRAW);
  glBindBuffer(GL_UNIFORM_BUFFER, 0);
  // GL errors stay pending until read, so one left by an earlier call also makes this return
  // false.
  return glGetError() == GL_NO_ERROR && vertexArray_ != 0;
}

// Returns nothing on success and the compiler's log on failure. A failure also forgets the source,
// so `hasFunction` then answers false. Pipelines built earlier keep working, as their programs are
// already linked.
std::optional<std::string> GLVideoRenderDevice::compileLibrary(std::string_view source) {
  librarySource_.assign(source);
  // Both stages compile on their own (without an entry point) so errors show before any pipeline.
  for (const bool vertex : {true, false}) {
    std::string log;
    const GLuint shader =
        compileGLShader(vertex ? GL_VERTEX_SHADER : GL_FRAGMENT_SHADER, stagePrelude(vertex) + librarySource_, log);
    if (shader == 0) {
      librarySource_.clear();
      return log;
    }
    glDeleteShader(shader);
  }
  return std::nullopt;
}

// Searches the source text for a definition with no parameters. For the name `shade`, "void shade
// ( ) {" matches, but the prototype "void shade();" and "void shade(int n) {" don't. The name goes
// into the expression unescaped, so it should be a plain identifier.
bool GLVideoRenderDevice::hasFunction(std::string_view name) const {
  if (librarySource_.empty()) return false;
  const std::regex definition("\\bvoid\\s+" + std::string(name) + "\\s*\\(\\s*\\)\\s*\\{");
  return std::regex_search(librarySource_, definition);
}

// Builds a program from the stored library, returning either the pipeline or the log of the step
// that failed. GLSL always starts at `main`, so each stage gets one that calls the chosen
// function: `shade` becomes "void main() { shade(); }".
std::variant<std::shared_ptr<RenderPipeline>, std::string> GLVideoRenderDevice::makePipeline(
    std::string_view vertexFunction, std::string_view fragmentFunction, SurfacePixelFormat format,
    std::span<const ShaderConstant> constants) {
  std::string log;
  std::string definitions;
  for (const ShaderConstant& constant : constants) {
    definitions += "#define " + std::string(constant.name) + " " + std::to_string(constant.value) + "\n";
  }
  const auto source = [&](bool vertex, std::string_view function) {
    // The constants come before the library so that its code, including #if lines, can use them.
    return stagePrelude(vertex) + definitions + librarySource_ + "\nvoid main() { " + std::string(function) + "(); }\n";
  };
  const GLuint vertex = compileGLShader(GL_VERTEX_SHADER, source(true, vertexFunction), log);
  if (vertex == 0) return log;
  const GLuint fragment = compileGLShader(GL_FRAGMENT_SHADER, source(false, fragmentFunction), log);
  if (fragment == 0) {
    glDeleteShader(vertex);
    return log;
  }
  const GLuint program = linkGLProgram(vertex, fragment, log);
  // Neither shader is needed once linking has been tried, whether it worked or not.
  glDeleteShader(vertex);
  glDeleteShader(fragment);
  if (program == 0) return log;

  const GLuint viewportBlock = glGetUniformBlockIndex(program, "ViewportUniforms");
  const GLuint filterBlock = glGetUniformBlockIndex(program, "FilterUniforms");
  // A block that the program doesn't use may be dropped by the linker and then has no index, which
  // isn't an error.
  if (viewportBlock != GL_INVALID_INDEX) glUniformBlockBinding(program, viewportBlock, kViewportBinding);
  if (filterBlock != GL_INVALID_INDEX) glUniformBlockBinding(program, filterBlock, kFilterBinding);
  // Sampler uniforms are set on the program in use and stay with it, so each program needs this
  // just once. Units 0 and 1 match those in `drawQuad`; a name the program lacks has location -1,
  // which GL ignores.
  glUseProgram(program);
  glUniform1i(glGetUniformLocation(program, "kelvarin_texture0"), 0);
  glUniform1i(glGetUniformLocation(program, "kelvarin_texture1"), 1);
  glUseProgram(0);
  return std::shared_ptr<RenderPipeline>(std::make_shared<GLPipeline>(program, format));
}

// A bound sampler object overrides a texture's own filtering and wrapping, so the pooled textures
// never set those. Clamping keeps linear filtering at one edge from blending in the opposite edge.
bool GLVideoRenderDevice::makeSampler() {
  glGenSamplers(1, &sampler_);
  if (sampler_ == 0) return false;
  glSamplerParameteri(sampler_, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
  glSamplerParameteri(sampler_, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
  glSamplerParameteri(sampler_, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
  glSamplerParameteri(sampler_, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
  return glGetError() == GL_NO_ERROR;
}

// Returns the GL error code, zero for success. Until this has run, `makeTexture` returns null.
std::int32_t GLVideoRenderDevice::makeTextureCache() {
  texturePool_ = std::make_shared<TexturePool>();
  return static_cast<std::int32_t>(glGetError());
}

// Uploads one plane and returns null if the plane doesn't fit the format or GL reports an error.
// The pixels are copied during the call, so the buffer may be reused afterwards.
std::shared_ptr<RenderTexture> GLVideoRenderDevice::makeTexture(const PixelBuffer& buffer, int plane,
                                                                TextureFormat format) {
  if (!texturePool_ || plane < 0 || plane >= buffer.planeCount) return nullptr;
  const PixelPlane& source = buffer.plane(plane);
  const TextureLayout layout = layoutOf(format);
  // GL takes the row length in texels, so the stride must be a whole number of them and cover the
  // width. A BGRA plane 100 wide with a stride of 448 passes: 448 / 4 gives a row length of 112,
  // of which 100 are read.
  if (source.data == nullptr || source.width <= 0 || source.height <= 0 || source.stride % layout.bytesPerTexel != 0 ||
      source.stride < source.width * layout.bytesPerTexel) {
    return nullptr;
  }
  const TexturePool::Key key{format, source.width, source.height};
  GLuint id = 0;
  {
    std::lock_guard guard(texturePool_->mutex);
    for (GLuint stale : texturePool_->toDelete) glDeleteTextures(1, &stale);
    texturePool_->toDelete.clear();
    if (auto found = texturePool_->idle.find(key); found != texturePool_->idle.end()) {
      id = found->second;
      // Taken out of the pool, so no other frame can be given the same texture while this one
      // holds it.
      texturePool_->idle.erase(found);
    }
  }
  glGetError();  // start from a clean error state
  if (id == 0) {
    glGenTextures(1, &id);
    glBindTexture(GL_TEXTURE_2D, id);
    // Declares level 0 the only one, so the texture is complete without mipmaps.
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAX_LEVEL, 0);
    // Allocates storage without pixels; new and reused textures then share the upload below.
    glTexImage2D(GL_TEXTURE_2D, 0, layout.internalFormat, source.width, source.height, 0, layout.format, layout.type,
                 nullptr);
  } else {
    glBindTexture(GL_TEXTURE_2D, id);
  }
  glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
  glPixelStorei(GL_UNPACK_ROW_LENGTH, source.stride / layout.bytesPerTexel);
  glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, source.width, source.height, layout.format, layout.type, source.data);
  // The row length is context-wide state and would skew later uploads elsewhere if left set.
  glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
  glBindTexture(GL_TEXTURE_2D, 0);
  if (glGetError() != GL_NO_ERROR) {
    // The name has no owner yet, so it is deleted here and not returned to the pool.
    glDeleteTextures(1, &id);
    return nullptr;
  }
  return std::make_shared<GLTexture>(texturePool_, key, id);
}

void GLVideoRenderDevice::flushTextureCache() {
  if (!texturePool_) return;
  std::lock_guard guard(texturePool_->mutex);
  for (GLuint stale : texturePool_->toDelete) glDeleteTextures(1, &stale);
  texturePool_->toDelete.clear();
  auto& idle = texturePool_->idle;
  // Equal keys are adjacent in the multimap, so each round handles one size and format. With 5
  // idle textures of a kind, 2 are deleted and 3 stay.
  for (auto it = idle.begin(); it != idle.end();) {
    const auto end = idle.upper_bound(it->first);
    std::size_t count = static_cast<std::size_t>(std::distance(it, end));
    while (count > kMaxIdleTexturesPerKind) {
      glDeleteTextures(1, &it->second);
      it = idle.erase(it);
      --count;
    }
    // `end` is still valid, because erasing from a multimap invalidates only iterators to the
    // erased entries.
    it = end;
  }
}

// Null for an empty target. `present` may be empty, in which case committing does nothing.
std::unique_ptr<RenderPass> GLVideoRenderDevice::makePass(unsigned framebuffer, int width, int height,
                                                          std::function<void()> present) {
  if (width <= 0 || height <= 0) return nullptr;
  return std::make_unique<Pass>(*this, framebuffer, width, height, std::move(present));
}

// Sets all the GL state that it relies on itself, so draws don't depend on their order. The casts
// are unchecked: the pipeline and textures must come from this class.
void GLVideoRenderDevice::drawQuad(const RenderPipeline& pipeline, const ViewportUniforms& viewport,
                                   const FilterUniforms& filter, const RenderTexture& texture0,
                                   const RenderTexture* texture1) {
  const auto& program = static_cast<const GLPipeline&>(pipeline);
  glDisable(GL_BLEND);
  glDisable(GL_DEPTH_TEST);
  // With this enabled, GL would apply sRGB encoding to the shader's output when writing to an sRGB
  // target.
  glDisable(GL_FRAMEBUFFER_SRGB);
  glUseProgram(program.program());
  glBindBuffer(GL_UNIFORM_BUFFER, viewportBuffer_);
  // The struct's bytes are copied as they are, so its layout must match the shader's uniform
  // block.
  glBufferSubData(GL_UNIFORM_BUFFER, 0, sizeof(viewport), &viewport);
  glBindBuffer(GL_UNIFORM_BUFFER, filterBuffer_);
  glBufferSubData(GL_UNIFORM_BUFFER, 0, sizeof(filter), &filter);
  glBindBuffer(GL_UNIFORM_BUFFER, 0);
  glBindBufferBase(GL_UNIFORM_BUFFER, kViewportBinding, viewportBuffer_);
  glBindBufferBase(GL_UNIFORM_BUFFER, kFilterBinding, filterBuffer_);
  glActiveTexture(GL_TEXTURE0);
  glBindTexture(GL_TEXTURE_2D, static_cast<const GLTexture&>(texture0).id());
  glBindSampler(0, sampler_);
  glActiveTexture(GL_TEXTURE1);
  // Without a second texture the unit is emptied, so one left by an earlier draw can't be sampled.
  glBindTexture(GL_TEXTURE_2D, texture1 ? static_cast<const GLTexture*>(texture1)->id() : 0);
  glBindSampler(1, sampler_);
  glBindVertexArray(vertexArray_);
  // Four vertices make two triangles. No vertex attributes are supplied, so the vertex shader has
  // to work out the corners itself, for instance from gl_VertexID.
  glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
  glBindVertexArray(0);
  // Texture binds go to the active unit, so unit 0 is restored for code such as `makeTexture` that
  // binds without choosing one.
  glActiveTexture(GL_TEXTURE0);
  glUseProgram(0);
}

}  // namespace kelvarin::platform
