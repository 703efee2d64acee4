/*
 * Draws the newest decoded frame into a primary surface and any auxiliary ones. Producers put
 * frames into a single locked slot; the primary view's draw moves the waiting frame out, keeps it
 * and raises a generation number, and auxiliary views draw that same kept frame. Each view
 * remembers the generation it last drew, and a set of dirty views forces a redraw when only the
 * viewport or window changed. Pipelines for each input layout, target format and resampling filter
 * are built once at creation, so a draw merely selects one. Apart from the slot, the drawing state
 * has no lock and relies on staying on the main thread.
 */
#include "KelvarinCore/GLVideoRenderer.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <utility>
#include <variant>

#include "KelvarinCore/SystemLog.h"
#include "KelvarinPlatform/DispatchQueue.h"

namespace kelvarin {

using platform::PixelFormat;
using platform::SurfacePixelFormat;
using platform::TextureFormat;

namespace {

constexpr std::string_view kLogSubsystem = "com.kelvarin.core";
constexpr std::string_view kLogCategory = "renderer";

// The seven entry points, in the order they are looked up.
constexpr const char* kVertexFunction = "kelvarin_vertex";
// The plain fragment entries write gamma-encoded colour for the 8-bit target, and the _edr ones
// write linear light for the float target. Pairing an entry with the other target would give wrong
// brightness.
constexpr const char* kFragmentBGRA = "kelvarin_fragment_bgra";
constexpr const char* kFragmentBGRAEDR = "kelvarin_fragment_bgra_edr";
// Luma is expanded from video range, so code 16 becomes 0.0 and code 235 becomes 219 / 219 = 1.0.
constexpr const char* kFragmentNV12 = "kelvarin_fragment_nv12";
constexpr const char* kFragmentNV12EDR = "kelvarin_fragment_nv12_edr";
// Compresses highlights with x / (1 + x) before encoding to sRGB. Reference white at 203 nits
// enters as 1.0, becomes 0.5 in linear light and about 0.735 once encoded.
constexpr const char* kFragmentP010SDR = "kelvarin_fragment_p010_sdr";
// Leaves values above 1.0 for the float target: 1000 nits becomes 1000 / 203, about 4.93.
constexpr const char* kFragmentP010EDR = "kelvarin_fragment_p010_edr";
// setUp looks up each name in this list, so a new entry point needs adding here as well as to the
// shader source for its absence to be noticed at creation.
constexpr std::array kEntryPoints = {kVertexFunction,  kFragmentBGRA,    kFragmentBGRAEDR, kFragmentNV12,
                                     kFragmentNV12EDR, kFragmentP010SDR, kFragmentP010EDR};

// GLSL 3.30. Entry points take no arguments: the vertex entry writes gl_Position and kelvarin_uv,
// the fragment entries write kelvarin_color. All arithmetic is in 32-bit floats.
constexpr const char* kShaderSource = R"GLSL(
#ifdef KELVARIN_VERTEX_STAGE
layout(std140) uniform ViewportUniforms {
  vec4 src;  // x, y, width, height of the source rectangle, fraction of the texture
  vec4 dst;  // x, y, width, height of the destination rectangle, fraction of the drawable
} viewport;
out vec2 kelvarin_uv;

void kelvarin_vertex() {
  // Vertex ids 0, 1, 2, 3 take the corners (0, 1), (1, 1), (0, 0), (1, 0) of a triangle strip.
  vec2 c = vec2(float(gl_VertexID & 1), gl_VertexID < 2 ? 1.0 : 0.0);
  vec2 d = viewport.dst.xy + c * viewport.dst.zw;
  gl_Position = vec4(2.0 * d.x - 1.0, 1.0 - 2.0 * d.y, 0.0, 1.0);
  kelvarin_uv = viewport.src.xy + c * viewport.src.zw;
}
#endif

#ifdef KELVARIN_FRAGMENT_STAGE
layout(std140) uniform FilterUniforms {
  vec2 texSize;  // texels of texture 0
  float ratio;   // source texels per output pixel, horizontally
  float pad;
} filterParams;
uniform sampler2D kelvarin_texture0;
uniform sampler2D kelvarin_texture1;
in vec2 kelvarin_uv;
layout(location = 0) out vec4 kelvarin_color;

vec4 sampleArea(sampler2D tex, vec2 uv, vec2 texSize, float ratio) {
  int n = int(clamp(ceil(ratio), 2.0, 4.0));
  vec2 stepSize = (vec2(ratio) / texSize) / float(n);
  vec2 first = uv - stepSize * float(n - 1) * 0.5;
  vec4 sum = vec4(0.0);
  for (int j = 0; j < n; ++j) {
    for (int i = 0; i < n; ++i) {
      sum += texture(tex, first + vec2(float(i), float(j)) * stepSize);
    }
  }
  return sum / float(n * n);
}

vec4 sampleCatmullRom(sampler2D tex, vec2 uv, vec2 texSize) {
  vec2 p = uv * texSize;
  vec2 t1 = floor(p - 0.5) + 0.5;
  vec2 f = p - t1;
  vec2 w0 = f * (-0.5 + f * (1.0 - 0.5 * f));
  vec2 w1 = 1.0 + f * f * (-2.5 + 1.5 * f);
  vec2 w2 = f * (0.5 + f * (2.0 - 1.5 * f));
  vec2 w3 = f * f * (-0.5 + 0.5 * f);
  vec2 w12 = w1 + w2;
  vec2 o12 = w2 / w12;
  vec2 p0 = (t1 - 1.0) / texSize;
  vec2 p12 = (t1 + o12) / texSize;
  vec2 p3 = (t1 + 2.0) / texSize;
  vec4 result = vec4(0.0);
  result += texture(tex, vec2(p0.x, p0.y)) * w0.x * w0.y;
  result += texture(tex, vec2(p12.x, p0.y)) * w12.x * w0.y;
  result += texture(tex, vec2(p3.x, p0.y)) * w3.x * w0.y;
  result += texture(tex, vec2(p0.x, p12.y)) * w0.x * w12.y;
  result += texture(tex, vec2(p12.x, p12.y)) * w12.x * w12.y;
  result += texture(tex, vec2(p3.x, p12.y)) * w3.x * w12.y;
  result += texture(tex, vec2(p0.x, p3.y)) * w0.x * w3.y;
  result += texture(tex, vec2(p12.x, p3.y)) * w12.x * w3.y;
  result += texture(tex, vec2(p3.x, p3.y)) * w3.x * w3.y;
  return result;
}

// A pipeline built with KELVARIN_RESAMPLING uses that filter for every pixel (1 area average,
// 2 Catmull-Rom, 3 bilinear); without it each pixel chooses from the ratio. The choice is the same for
// every pixel of a draw, and a software rasterizer pays for every branch of a per-pixel one.
vec4 sampleAdaptive(sampler2D tex, vec2 uv) {
#if defined(KELVARIN_RESAMPLING) && KELVARIN_RESAMPLING == 1
  return sampleArea(tex, uv, filterParams.texSize, filterParams.ratio);
#elif defined(KELVARIN_RESAMPLING) && KELVARIN_RESAMPLING == 2
  return sampleCatmullRom(tex, uv, filterParams.texSize);
#elif defined(KELVARIN_RESAMPLING) && KELVARIN_RESAMPLING == 3
  return texture(tex, uv);
#else
  float ratio = filterParams.ratio;
  if (ratio > 1.3) return sampleArea(tex, uv, filterParams.texSize, ratio);
  if (ratio > 0.0 && ratio < 0.85) return sampleCatmullRom(tex, uv, filterParams.texSize);
  return texture(tex, uv);
#endif
}

float srgbToLinear1(float c) { return c <= 0.04045 ? c / 12.92 : pow((c + 0.055) / 1.055, 2.4); }
vec3 srgbToLinear(vec3 c) { return vec3(srgbToLinear1(c.r), srgbToLinear1(c.g), srgbToLinear1(c.b)); }
float linearToSRGB1(float c) {
  c = max(c, 0.0);
  return c <= 0.0031308 ? 12.92 * c : 1.055 * pow(c, 1.0 / 2.4) - 0.055;
}
vec3 linearToSRGB(vec3 c) { return vec3(linearToSRGB1(c.r), linearToSRGB1(c.g), linearToSRGB1(c.b)); }

// SMPTE ST 2084 EOTF: non-linear signal to nits.
vec3 pqToNits(vec3 e) {
  const float m1 = 0.1593017578125;
  const float m2 = 78.84375;
  const float c1 = 0.8359375;
  const float c2 = 18.8515625;
  const float c3 = 18.6875;
  vec3 p = pow(clamp(e, 0.0, 1.0), vec3(1.0 / m2));
  return pow(max(p - c1, vec3(0.0)) / max(c2 - c3 * p, vec3(0.000001)), vec3(1.0 / m1)) * 10000.0;
}

vec3 bt2020ToDisplayP3(vec3 c) {
  vec3 p3 = vec3(1.34357825 * c.r - 0.28217967 * c.g - 0.06139858 * c.b,
                 -0.06529745 * c.r + 1.07578792 * c.g - 0.01049046 * c.b,
                 0.00282179 * c.r - 0.01959849 * c.g + 1.01677671 * c.b);
  return max(p3, vec3(0.0));
}

// BT.709, 8-bit video range.
vec3 nv12ToRGB() {
  float y = sampleAdaptive(kelvarin_texture0, kelvarin_uv).r;
  vec2 uv = texture(kelvarin_texture1, kelvarin_uv).rg - vec2(0.5, 0.5);
  float Y = (y - 16.0 / 255.0) * 255.0 / 219.0;
  float Cb = uv.x * 255.0 / 224.0;
  float Cr = uv.y * 255.0 / 224.0;
  return clamp(vec3(Y + 1.5748 * Cr, Y - 0.1873 * Cb - 0.4681 * Cr, Y + 1.8556 * Cb), 0.0, 1.0);
}

// BT.2020 non-constant luminance, PQ, 10-bit video range, to linear Display P3 with 203 nits = 1.0.
vec3 p010ToLinearP3() {
  float y = sampleAdaptive(kelvarin_texture0, kelvarin_uv).r;
  vec2 uv = texture(kelvarin_texture1, kelvarin_uv).rg;
  float Y = (y - 64.0 / 1023.0) * 1023.0 / 876.0;
  float Cb = (uv.x - 0.5) * 1023.0 / 896.0;
  float Cr = (uv.y - 0.5) * 1023.0 / 896.0;
  vec3 rgb = vec3(Y + 1.4746 * Cr, Y - 0.16455 * Cb - 0.57135 * Cr, Y + 1.8814 * Cb);
  return bt2020ToDisplayP3(pqToNits(rgb) / 203.0);
}

void kelvarin_fragment_bgra() {
  kelvarin_color = clamp(sampleAdaptive(kelvarin_texture0, kelvarin_uv), 0.0, 1.0);
}

void kelvarin_fragment_bgra_edr() {
  vec4 c = clamp(sampleAdaptive(kelvarin_texture0, kelvarin_uv), 0.0, 1.0);
  kelvarin_color = vec4(srgbToLinear(c.rgb), c.a);
}

void kelvarin_fragment_nv12() { kelvarin_color = vec4(nv12ToRGB(), 1.0); }

void kelvarin_fragment_nv12_edr() { kelvarin_color = vec4(srgbToLinear(nv12ToRGB()), 1.0); }

void kelvarin_fragment_p010_edr() { kelvarin_color = vec4(p010ToLinearP3(), 1.0); }

void kelvarin_fragment_p010_sdr() {
  vec3 x = p010ToLinearP3();
  x = x / (1.0 + x);
  kelvarin_color = vec4(clamp(linearToSRGB(x), 0.0, 1.0), 1.0);
}
#endif
)GLSL";

// The steady clock does not jump when the wall clock is set. Its starting point is arbitrary, so
// only differences between two readings mean anything.
double monotonicNanos() {
  return static_cast<double>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count());
}

}  // namespace

// Maps the whole frame onto the whole drawable, stretching it if their shapes differ. draw falls
// back to this for a view that has no viewport of its own.
const GLVideoRenderer::RenderViewport GLVideoRenderer::RenderViewport::full{{0, 0, 1, 1}, {0, 0, 1, 1}};

// The constructor is private, so errors are made through these factories, which keep the kind and
// the message prefix in step.
GLVideoRenderer::RendererError GLVideoRenderer::RendererError::libraryCompilation(const std::string& text) {
  return RendererError(Kind::libraryCompilation, "shader compilation failed: " + text);
}
GLVideoRenderer::RendererError GLVideoRenderer::RendererError::pipelineCreation(const std::string& text) {
  return RendererError(Kind::pipelineCreation, "pipeline creation failed: " + text);
}
// The status survives only inside the message text; kind() tells callers that the texture cache
// failed but not why.
GLVideoRenderer::RendererError GLVideoRenderer::RendererError::textureCache(std::int32_t status) {
  return RendererError(Kind::textureCache, "texture cache creation failed (" + std::to_string(status) + ")");
}
GLVideoRenderer::RendererError GLVideoRenderer::RendererError::noDevice() {
  return RendererError(Kind::noDevice, "no OpenGL device is available");
}

// The text holds both stages behind KELVARIN_VERTEX_STAGE and KELVARIN_FRAGMENT_STAGE, so whoever
// compiles it must define the one wanted; with neither defined it contains no entry points.
const char* GLVideoRenderer::shaderSource() { return kShaderSource; }

// Both comparisons are strict, so a ratio of exactly 1.3f or 0.85f is bilinear, as is zero, a
// negative value or NaN. The shader's own fallback branch repeats these limits as literals, and
// the two places must change together.
GLVideoRenderer::Resampling GLVideoRenderer::resamplingFor(float ratio) {
  // The shader averages n by n samples, where n is the ratio rounded up and held between 2 and 4.
  // A ratio of 1.5 takes 4 reads, and anything above 3 takes 16.
  if (ratio > kAreaAverageAbove) return Resampling::areaAverage;
  // The shader covers the 4 by 4 texel neighbourhood in 9 reads by merging the two middle weights
  // on each axis, which depends on the sampler filtering linearly.
  if (ratio > 0.0f && ratio < kCatmullRomBelow) return Resampling::catmullRom;
  return Resampling::bilinear;
}

// Out-of-range requests are adjusted rather than refused: 10 becomes 15 and 240 becomes 120.
int GLVideoRenderer::clampFramesPerSecond(int fps) {
  return std::clamp(fps, kMinimumFramesPerSecond, kMaximumFramesPerSecond);
}

// A 1920-texel texture shown whole across 1280 pixels gives 1.5. Showing only its left half there
// gives 960 / 1280 = 0.75, an enlargement. Height is not considered, so the horizontal ratio also
// sets the vertical filtering.
float GLVideoRenderer::filterRatio(const RenderViewport& viewport, int textureWidth, int drawableWidth) {
  // A drawable of zero width counts as one pixel, and the product below is floored at 1 too,
  // because a narrow or zero-width destination could otherwise make the divisor tiny or zero.
  const double w = std::max(drawableWidth, 1);
  return static_cast<float>(viewport.source.width * textureWidth / std::max(w * viewport.destination.width, 1.0));
}

// setUp throws RendererError on failure, so a caller receives either a fully built renderer or
// none. The object must be owned by a shared_ptr because connect and configureDisplay call
// weak_from_this.
std::shared_ptr<GLVideoRenderer> GLVideoRenderer::create(std::shared_ptr<platform::VideoRenderDevice> preferredDevice,
                                                         SerialQueue& mainQueue) {
  auto renderer = std::make_shared<GLVideoRenderer>(Private{}, std::move(preferredDevice), mainQueue);
  renderer->setUp();
  return renderer;
}

std::shared_ptr<GLVideoRenderer> GLVideoRenderer::create(std::shared_ptr<platform::VideoRenderDevice> preferredDevice) {
  return create(std::move(preferredDevice), MainQueue::shared());
}

// Private can be named only inside the class, which keeps the constructor reachable for
// make_shared while steering callers to create. The constructing thread becomes the main thread,
// and the queue is held by reference, so it must outlive the renderer.
GLVideoRenderer::GLVideoRenderer(Private, std::shared_ptr<platform::VideoRenderDevice> device, SerialQueue& mainQueue)
    : device_(std::move(device)), mainQueue_(mainQueue), mainThread_(std::this_thread::get_id()) {}

// Stops at the first failure by throwing. The entry points are checked before any pipeline is
// built, so a missing name is reported as a library error rather than a pipeline error.
void GLVideoRenderer::setUp() {
  if (!device_) throw RendererError::noDevice();
  commandQueue_ = device_->makeCommandQueue();
  if (!commandQueue_) throw RendererError::noDevice();

  // compileLibrary returns the error text on failure and an empty optional on success.
  if (auto failure = device_->compileLibrary(kShaderSource)) throw RendererError::libraryCompilation(*failure);
  for (const char* name : kEntryPoints) {
    if (!device_->hasFunction(name)) throw RendererError::libraryCompilation("entry points missing");
  }

  // Six sets of three filters make 18 pipelines. The target format given here must agree with the
  // one draw tests for when it picks the SDR or EDR set.
  bgraSDRPipelines_ = makePipelines(kFragmentBGRA, SurfacePixelFormat::bgra8Unorm);
  nv12SDRPipelines_ = makePipelines(kFragmentNV12, SurfacePixelFormat::bgra8Unorm);
  p010SDRPipelines_ = makePipelines(kFragmentP010SDR, SurfacePixelFormat::bgra8Unorm);
  bgraEDRPipelines_ = makePipelines(kFragmentBGRAEDR, SurfacePixelFormat::rgba16Float);
  nv12EDRPipelines_ = makePipelines(kFragmentNV12EDR, SurfacePixelFormat::rgba16Float);
  p010EDRPipelines_ = makePipelines(kFragmentP010EDR, SurfacePixelFormat::rgba16Float);

  samplerState_ = device_->makeSampler();
  if (!samplerState_) throw RendererError::pipelineCreation("sampler state");

  // Zero means success; any other status goes into the error message.
  const std::int32_t status = device_->makeTextureCache();
  if (status != 0) throw RendererError::textureCache(status);
  textureCache_ = status;
}

// Either fills all three slots or throws, so draw can dereference a selected pipeline without a
// null check.
GLVideoRenderer::Pipelines GLVideoRenderer::makePipelines(const char* fragment, SurfacePixelFormat pixelFormat) {
  Pipelines pipelines;
  for (const Resampling resampling : {Resampling::areaAverage, Resampling::catmullRom, Resampling::bilinear}) {
    // The shader compares this constant with the literals 1, 2 and 3, so the enum values are part
    // of the contract with the source text. Fixing it per pipeline removes the per-pixel choice of
    // filter.
    const platform::ShaderConstant constant{"KELVARIN_RESAMPLING", static_cast<int>(resampling)};
    auto result = device_->makePipeline(kVertexFunction, fragment, pixelFormat, std::span(&constant, 1));
    if (auto* failure = std::get_if<std::string>(&result)) throw RendererError::pipelineCreation(*failure);
    // Enum values start at 1 and slots at 0: areaAverage goes to slot 0 and bilinear to slot 2.
    // draw subtracts one in the same way.
    pipelines[static_cast<std::size_t>(resampling) - 1] = std::get<PipelinePtr>(std::move(result));
  }
  return pipelines;
}

void GLVideoRenderer::connect(const std::shared_ptr<VideoSurface>& view) {
  view->setPaused(false);
  // A weak reference keeps the view's callback from extending the renderer's life; once the
  // renderer is gone the callback does nothing.
  std::weak_ptr<GLVideoRenderer> weakSelf = weak_from_this();
  // The callback is stored in the view itself, so capturing a shared_ptr to the view would form a
  // cycle and the view would never be freed.
  VideoSurface* raw = view.get();
  view->onDraw = [weakSelf, raw] {
    if (auto self = weakSelf.lock()) self->draw(*raw);
  };
}

void GLVideoRenderer::attach(const std::shared_ptr<VideoSurface>& view, int preferredFPS, bool hdrEnabled) {
  connect(view);
  // Attaching another view later makes that one the primary; the earlier view keeps its callback
  // but then draws as an auxiliary. The reference is weak, so the renderer does not keep the
  // surface alive.
  primaryView_ = view;
  configureDisplay(preferredFPS, hdrEnabled, view);
}

void GLVideoRenderer::configureDisplay(int preferredFPS, bool hdrEnabled, const std::shared_ptr<VideoSurface>& view) {
  // The rate is clamped before the thread check so that the direct and the queued path apply the
  // same value.
  const int fps = clampFramesPerSecond(preferredFPS);
  if (onMainThread()) {
    applyDisplayConfiguration(fps, hdrEnabled, *view);
    return;
  }
  // The queued job holds neither object alive. If the renderer or the view is gone by the time it
  // runs, the request is dropped.
  std::weak_ptr<GLVideoRenderer> weakSelf = weak_from_this();
  std::weak_ptr<VideoSurface> weakView = view;
  mainQueue_.async([weakSelf, weakView, fps, hdrEnabled] {
    auto self = weakSelf.lock();
    auto target = weakView.lock();
    if (!self || !target) return;
    self->applyDisplayConfiguration(fps, hdrEnabled, *target);
  });
}

// Must run on the main thread. The repeat check also reads the rate and format back from the view,
// because attachAuxiliary can change them there without touching isHDRActive_.
void GLVideoRenderer::applyDisplayConfiguration(int fps, bool hdrEnabled, VideoSurface& view) {
  const SurfacePixelFormat format = hdrEnabled ? SurfacePixelFormat::rgba16Float : SurfacePixelFormat::bgra8Unorm;
  // The settings in force asked for again (a host repeating its set-up) change nothing and are not logged again.
  if (lastConfiguredView_ == &view && isHDRActive_ == hdrEnabled && view.preferredFramesPerSecond() == fps &&
      view.colorPixelFormat() == format) {
    return;
  }
  // This address is only compared, never dereferenced, so it may outlast the view.
  lastConfiguredView_ = &view;
  view.setPreferredFramesPerSecond(fps);
  isHDRActive_ = hdrEnabled;
  view.setColorPixelFormat(format);
  view.setExtendedDynamicRange(hdrEnabled);
  SystemLog::write(SystemLog::Level::info, kLogSubsystem, kLogCategory,
                   "display configured: " + std::to_string(fps) + "Hz, HDR=" + (hdrEnabled ? "true" : "false"));
}

void GLVideoRenderer::attachAuxiliary(const std::shared_ptr<VideoSurface>& view) {
  connect(view);
  const auto primary = primaryView_.lock();
  // The auxiliary view starts in the primary's format so both use the same SDR or EDR set; draw
  // checks again because the primary's format may change later.
  view->setColorPixelFormat(primary ? primary->colorPixelFormat() : SurfacePixelFormat::bgra8Unorm);
  view->setPreferredFramesPerSecond(primary ? primary->preferredFramesPerSecond() : kAuxiliaryDefaultFramesPerSecond);
  // Bookkeeping is keyed by address, so a view attached again, or a new one at a reused address,
  // could look up to date. If it was recorded at generation 7 and the frame is still 7, its first
  // draw would be skipped without these two lines.
  drawnGeneration_.erase(view.get());
  dirtyViews_.insert(view.get());
}

void GLVideoRenderer::setViewport(const RenderViewport& viewport, const std::shared_ptr<VideoSurface>& view) {
  const auto found = viewports_.find(view.get());
  // Setting an equal viewport again does not mark the view dirty, so callers may repeat it on
  // every layout pass without causing redraws.
  if (found != viewports_.end() && found->second == viewport) return;
  viewports_[view.get()] = viewport;
  dirtyViews_.insert(view.get());
}

// There is one slot and no queue: if three frames arrive between two draws, only the third is
// shown.
void GLVideoRenderer::enqueue(PixelBuffer pixelBuffer) {
  std::optional<PixelBuffer> replaced;
  {
    std::lock_guard guard(lock_);
    replaced = std::exchange(pendingPixelBuffer_, std::move(pixelBuffer));
  }
  // `replaced` (a frame no draw took) is released here, outside the lock, and never shown.
}

// With no live primary, every view counts as primary, so whichever draws next can still take new
// frames from the slot.
bool GLVideoRenderer::isPrimary(const VideoSurface& view) const {
  const auto primary = primaryView_.lock();
  return !primary || primary.get() == &view;
}

// Works in three stages: take a new frame if this is the primary, leave early if the view is
// already up to date, then encode and present. Auxiliary views never empty the slot, so they
// advance only when a primary draw has taken a frame.
void GLVideoRenderer::draw(VideoSurface& view) {
  const bool primary = isPrimary(view);
  if (primary) {
    std::optional<PixelBuffer> taken;
    {
      std::lock_guard guard(lock_);
      // taken starts empty, so the swap also clears the slot and the same frame is not counted as
      // new twice.
      taken.swap(pendingPixelBuffer_);
    }
    if (taken) {
      lastPixelBuffer_ = std::move(taken);
      // Raising the number makes each view's recorded generation stale at once, without visiting
      // the views.
      ++frameGeneration_;
    }
  }
  if (!lastPixelBuffer_) return;
  const auto drawn = drawnGeneration_.find(&view);
  // A view last drawn at generation 5 while the current one is 5 returns here, unless a viewport
  // change or invalidate marked it dirty.
  if (drawn != drawnGeneration_.end() && drawn->second == frameGeneration_ && !dirtyViews_.contains(&view)) return;
  if (!primary) {
    const auto primaryView = primaryView_.lock();
    // Follows an SDR or HDR switch made on the primary since this view was attached. It must
    // happen before beginPass and before the pipeline choice below, which reads the view's format.
    if (primaryView && view.colorPixelFormat() != primaryView->colorPixelFormat()) {
      view.setColorPixelFormat(primaryView->colorPixelFormat());
    }
  }

  const double start = monotonicNanos();
  auto pass = view.beginPass();
  // Returning before the marks are updated leaves the view stale or dirty, so its next draw tries
  // again.
  if (!pass) return;
  dirtyViews_.erase(&view);
  drawnGeneration_[&view] = frameGeneration_;

  const auto viewportEntry = viewports_.find(&view);
  // The reference points into the map or at the static default; nothing later in this method
  // changes viewports_, so it stays valid.
  const RenderViewport& viewport = viewportEntry != viewports_.end() ? viewportEntry->second : RenderViewport::full;
  platform::ViewportUniforms viewportUniforms;
  viewportUniforms.src = {static_cast<float>(viewport.source.x), static_cast<float>(viewport.source.y),
                          static_cast<float>(viewport.source.width), static_cast<float>(viewport.source.height)};
  viewportUniforms.dst = {static_cast<float>(viewport.destination.x), static_cast<float>(viewport.destination.y),
                          static_cast<float>(viewport.destination.width),
                          static_cast<float>(viewport.destination.height)};

  // The frame's layout picks the textures; the view's format (not isHDRActive) picks SDR or EDR.
  const PixelBuffer& frame = *lastPixelBuffer_;
  const bool edr = view.colorPixelFormat() == SurfacePixelFormat::rgba16Float;
  TexturePtr primaryTexture;
  TexturePtr secondaryTexture;
  const Pipelines* pipelines = nullptr;
  // Sets both textures or neither. A missing plane, an empty plane or a failed texture leaves
  // primaryTexture null, so the single check after the switch covers each of these cases.
  const auto makeBiPlanarTextures = [&](TextureFormat yFormat, TextureFormat uvFormat) {
    if (frame.planeCount < 2) return;
    for (int i = 0; i < 2; ++i) {
      if (frame.plane(i).width <= 0 || frame.plane(i).height <= 0) return;
    }
    auto y = device_->makeTexture(frame, 0, yFormat);
    auto uv = device_->makeTexture(frame, 1, uvFormat);
    if (!y || !uv) return;
    primaryTexture = std::move(y);
    secondaryTexture = std::move(uv);
  };
  // Each case sets pipelines, and textures are made only inside a case, so a non-null
  // primaryTexture implies a non-null pipelines.
  switch (frame.format) {
    case PixelFormat::P010:
      // P010 keeps each 10-bit sample in 16 bits, hence the 16-bit formats; the second plane
      // interleaves two chroma values per texel.
      makeBiPlanarTextures(TextureFormat::r16Unorm, TextureFormat::rg16Unorm);
      pipelines = edr ? &p010EDRPipelines_ : &p010SDRPipelines_;
      break;
    case PixelFormat::NV12:
      makeBiPlanarTextures(TextureFormat::r8Unorm, TextureFormat::rg8Unorm);
      pipelines = edr ? &nv12EDRPipelines_ : &nv12SDRPipelines_;
      break;
    case PixelFormat::BGRA:
      // BGRA has a single plane, so secondaryTexture stays null and the pass is given a null
      // second texture.
      if (frame.width > 0 && frame.height > 0 && frame.planeCount >= 1) {
        primaryTexture = device_->makeTexture(frame, 0, TextureFormat::bgra8Unorm);
      }
      pipelines = edr ? &bgraEDRPipelines_ : &bgraSDRPipelines_;
      break;
  }
  if (!primaryTexture) {
    // The previous picture stays; this generation counts as drawn.
    pass->endEncoding();
    return;
  }

  platform::FilterUniforms filter;
  // For NV12 and P010 this is the luma plane's size. Only luma goes through the chosen filter; the
  // shader reads chroma with a plain texture lookup.
  filter.texSize = {static_cast<float>(primaryTexture->width()), static_cast<float>(primaryTexture->height())};
  filter.ratio = filterRatio(viewport, primaryTexture->width(), view.drawableWidth());
  filter.pad = 0;
  // A 1920-wide frame shown whole in a 1280-pixel drawable has ratio 1.5, which selects
  // areaAverage, value 1, and so slot 0.
  const auto& pipeline = (*pipelines)[static_cast<std::size_t>(resamplingFor(filter.ratio)) - 1];
  pass->draw(*pipeline, viewportUniforms, filter, *primaryTexture, secondaryTexture.get());
  pass->endEncoding();

  if (primary) {
    // The members keep the primary's textures alive until its next successful draw replaces them.
    // The move has to follow pass->draw, which still dereferences primaryTexture. An auxiliary
    // view's textures last only until this method returns.
    heldPrimaryTexture_ = std::move(primaryTexture);
    heldSecondaryTexture_ = std::move(secondaryTexture);
    // Counts primary draws, not distinct frames: redrawing the same frame after invalidate adds
    // one as well.
    ++displayedFrames_;
  }
  device_->flushTextureCache();
  pass->presentAndCommit();

  // Draws that returned early report nothing. Nanoseconds are divided by a million, so 2,500,000
  // is passed on as 2.5. The test for a set callback is needed because calling an empty
  // std::function throws.
  if (primary && onRenderDurationMillis) onRenderDurationMillis((monotonicNanos() - start) / 1'000'000.0);
}

}  // namespace kelvarin
