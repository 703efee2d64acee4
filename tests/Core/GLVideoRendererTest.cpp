/*
 * Drives the renderer against a fake device and fake surfaces, so each test decides when a draw
 * happens and can inspect what was presented. Frames go in through enqueue and come out when a
 * surface ticks; display settings change at once on the test thread, or wait for the main queue to
 * be polled when asked for elsewhere. The tests cover set-up errors, display configuration, the
 * choice of shader and resampling, redraws, auxiliary views and recovery from failed draws.
 */
#include "KelvarinCore/GLVideoRenderer.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "KelvarinCore/SystemLog.h"
#include "KelvarinPlatform/DispatchQueue.h"
#include "KelvarinPlatform/Fake/FakeVideoRenderDevice.h"
#include "KelvarinPlatform/Fake/FakeVideoSurface.h"

namespace kelvarin {
namespace {

using platform::FakeVideoRenderDevice;
using platform::FakeVideoSurface;
using platform::PixelBuffer;
using platform::PixelFormat;
using platform::SurfacePixelFormat;
using Viewport = GLVideoRenderer::RenderViewport;

class GLVideoRendererTest : public ::testing::Test {
 protected:
  std::shared_ptr<GLVideoRenderer> make() { return GLVideoRenderer::create(device, mainQueue); }
  // Gives a renderer whose primary view is the fixture's 1280 by 720 surface at 60 frames per
  // second, the starting state the other tests reason from.
  std::shared_ptr<GLVideoRenderer> attached(bool hdr = false) {
    auto renderer = make();
    renderer->attach(view, 60, hdr);
    return renderer;
  }

  std::shared_ptr<FakeVideoRenderDevice> device = std::make_shared<FakeVideoRenderDevice>();
  std::shared_ptr<FakeVideoSurface> view = std::make_shared<FakeVideoSurface>(1280, 720);
  // Work posted from other threads waits here until a test calls poll, which lets a test look at
  // the state before and after it runs.
  MainQueue mainQueue;
};

TEST_F(GLVideoRendererTest, SetUpFailuresThrowTheirErrors) {
  struct Case {
    const char* name;
    // Applied to a new device for each case, so one failure cannot hide behind an earlier one.
    std::function<void(FakeVideoRenderDevice&)> breakIt;
    GLVideoRenderer::RendererError::Kind kind;
    std::string description;
  };
  const std::vector<Case> cases = {
      {"no queue", [](auto& d) { d.failCommandQueue = true; }, GLVideoRenderer::RendererError::Kind::noDevice,
       "no OpenGL device is available"},
      {"compile", [](auto& d) { d.compileError = "0:3(1): error: syntax"; },
       GLVideoRenderer::RendererError::Kind::libraryCompilation, "shader compilation failed: 0:3(1): error: syntax"},
      {"entry", [](auto& d) { d.missingFunctions.insert("kelvarin_fragment_p010_edr"); },
       GLVideoRenderer::RendererError::Kind::libraryCompilation, "shader compilation failed: entry points missing"},
      {"pipeline", [](auto& d) { d.pipelineError = "link error"; },
       GLVideoRenderer::RendererError::Kind::pipelineCreation, "pipeline creation failed: link error"},
      {"sampler", [](auto& d) { d.failSampler = true; }, GLVideoRenderer::RendererError::Kind::pipelineCreation,
       "pipeline creation failed: sampler state"},
      {"cache", [](auto& d) { d.textureCacheStatus = -6661; }, GLVideoRenderer::RendererError::Kind::textureCache,
       "texture cache creation failed (-6661)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto broken = std::make_shared<FakeVideoRenderDevice>();
    c.breakIt(*broken);
    try {
      GLVideoRenderer::create(broken, mainQueue);
      ADD_FAILURE() << "no error";
    } catch (const GLVideoRenderer::RendererError& error) {
      EXPECT_EQ(error.kind(), c.kind);
      EXPECT_EQ(error.description(), c.description);
    }
  }
  try {
    // A null device reports the same kind as a device that cannot make a command queue.
    GLVideoRenderer::create(nullptr, mainQueue);
    ADD_FAILURE() << "no error";
  } catch (const GLVideoRenderer::RendererError& error) {
    EXPECT_EQ(error.kind(), GLVideoRenderer::RendererError::Kind::noDevice);
  }
}

TEST_F(GLVideoRendererTest, DisplayConfigurationClampsTheRateAndFollowsHDR) {
  std::vector<std::string> lines;
  SystemLog::setSink([&](SystemLog::Level, std::string_view subsystem, std::string_view category, std::string_view m) {
    // Other parts of the program may log too, so just the renderer's own lines are kept; the
    // indexes checked below depend on that.
    if (subsystem == "com.kelvarin.core" && category == "renderer") lines.emplace_back(m);
  });
  auto renderer = attached();
  // Rates are held between 15 and 120: 10 is raised to 15, 240 is lowered to 120, and 60 passes
  // unchanged.
  for (const auto& [asked, expected] : std::vector<std::pair<int, int>>{{10, 15}, {240, 120}, {60, 60}}) {
    renderer->configureDisplay(asked, false, view);
    EXPECT_EQ(view->fps, expected) << asked;
  }
  EXPECT_FALSE(view->paused);
  EXPECT_EQ(view->format, SurfacePixelFormat::bgra8Unorm);
  renderer->configureDisplay(60, true, view);
  EXPECT_EQ(view->format, SurfacePixelFormat::rgba16Float);
  EXPECT_TRUE(view->extendedDynamicRange);
  EXPECT_TRUE(renderer->isHDRActive());
  // The settings in force asked for again (a host repeating its set-up) are not logged again.
  const std::size_t logged = lines.size();
  for (int i = 0; i < 3; ++i) renderer->configureDisplay(60, true, view);
  EXPECT_EQ(lines.size(), logged);
  // The sink refers to the local vector, so it is removed before the ASSERT below, which would
  // leave the function early on failure.
  SystemLog::setSink({});
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "display configured: 60Hz, HDR=true");
  // Index 0 is the 60Hz line from attaching the view, so the first configuration of the loop, 10
  // raised to 15, lands at index 1.
  EXPECT_EQ(lines[1], "display configured: 15Hz, HDR=false");
}

TEST_F(GLVideoRendererTest, DisplayConfigurationFromAnotherThreadRunsOnTheMainQueue) {
  auto renderer = attached();
  // Joining first means the call has fully returned, so the 60 checked next shows that the change
  // was queued rather than merely slow.
  std::thread([&] { renderer->configureDisplay(30, true, view); }).join();
  EXPECT_EQ(view->fps, 60) << "applied before the main queue ran";
  mainQueue.poll();
  EXPECT_EQ(view->fps, 30);
  EXPECT_EQ(view->format, SurfacePixelFormat::rgba16Float);

  // The block holds the view weakly: a view gone by then is left alone.
  auto other = std::make_shared<FakeVideoSurface>();
  std::thread([&] { renderer->configureDisplay(90, false, other); }).join();
  other.reset();
  EXPECT_NO_THROW(mainQueue.poll());
  // The queued request asked for HDR off. Its view had gone, so the renderer's own HDR state stays
  // as the earlier request left it.
  EXPECT_TRUE(renderer->isHDRActive());
}

TEST_F(GLVideoRendererTest, NewestFrameWinsAndIdleTicksDrawNothing) {
  auto renderer = attached();
  renderer->enqueue(PixelBuffer::allocate(PixelFormat::BGRA, 320, 180));
  // Two frames arrive before one tick; the width of 640 checked below shows that the second
  // replaced the first instead of queueing behind it.
  renderer->enqueue(PixelBuffer::allocate(PixelFormat::BGRA, 640, 360));
  view->tick();
  ASSERT_EQ(view->presented.size(), 1u);
  EXPECT_EQ(view->presented[0].texture0Width, 640);
  EXPECT_EQ(renderer->displayedFrames(), 1u);

  view->tick();
  view->tick();
  EXPECT_EQ(view->presented.size(), 1u);
  EXPECT_EQ(view->passesRequested, 1) << "an idle tick must not even fetch a pass";

  renderer->enqueue(PixelBuffer::allocate(PixelFormat::BGRA, 320, 180));
  view->tick();
  EXPECT_EQ(view->presented.size(), 2u);
  EXPECT_EQ(renderer->displayedFrames(), 2u);
}

TEST_F(GLVideoRendererTest, NothingDrawnBeforeTheFirstFrame) {
  auto renderer = attached();
  view->tick();
  EXPECT_EQ(view->passesRequested, 0);
}

TEST_F(GLVideoRendererTest, MissingDrawableRetriesOnTheNextTick) {
  auto renderer = attached();
  renderer->enqueue(PixelBuffer::allocate(PixelFormat::NV12, 64, 64));
  // With no drawable the frame has to stay pending: nothing new is enqueued before the second
  // tick, yet that tick presents it.
  view->drawableAvailable = false;
  view->tick();
  EXPECT_TRUE(view->presented.empty());
  view->drawableAvailable = true;
  view->tick();
  EXPECT_EQ(view->presented.size(), 1u);
}

TEST_F(GLVideoRendererTest, PipelineFollowsTheFrameFormatAndTheViewFormat) {
  auto renderer = attached();
  struct Case {
    PixelFormat format;
    bool hdr;
    const char* fragment;
    bool twoPlanes;
  };
  for (const auto& c : std::vector<Case>{{PixelFormat::BGRA, false, "kelvarin_fragment_bgra", false},
                                         {PixelFormat::BGRA, true, "kelvarin_fragment_bgra_edr", false},
                                         {PixelFormat::NV12, false, "kelvarin_fragment_nv12", true},
                                         {PixelFormat::NV12, true, "kelvarin_fragment_nv12_edr", true},
                                         {PixelFormat::P010, false, "kelvarin_fragment_p010_sdr", true},
                                         {PixelFormat::P010, true, "kelvarin_fragment_p010_edr", true}}) {
    // The same renderer and view serve all six cases, so switching format and HDR between draws is
    // tested as well; the newest entry in presented belongs to the current case.
    renderer->configureDisplay(60, c.hdr, view);
    renderer->enqueue(PixelBuffer::allocate(c.format, 64, 32));
    view->tick();
    ASSERT_FALSE(view->presented.empty());
    EXPECT_EQ(view->presented.back().fragment, c.fragment);
    EXPECT_EQ(view->presented.back().hasTexture1, c.twoPlanes);
  }
  // The pipeline follows the view's format, not the last configuration's flag.
  view->format = SurfacePixelFormat::bgra8Unorm;
  renderer->enqueue(PixelBuffer::allocate(PixelFormat::P010, 64, 32));
  view->tick();
  // The flag still says HDR from the last case while the view is back to an 8-bit format, and the
  // SDR shader is chosen.
  EXPECT_TRUE(renderer->isHDRActive());
  EXPECT_EQ(view->presented.back().fragment, "kelvarin_fragment_p010_sdr");
}

TEST_F(GLVideoRendererTest, FilterRatioComesFromTextureViewportAndDrawableWidths) {
  // The first rectangle is the part of the texture shown, the second the part of the drawable it
  // fills, each as x, y, width and height in fractions.
  const Viewport half{{0, 0, 0.5, 1}, {0, 0, 1, 1}};
  const Viewport narrow{{0, 0, 1, 1}, {0, 0, 0.5, 1}};
  EXPECT_FLOAT_EQ(GLVideoRenderer::filterRatio(Viewport::full, 3840, 1280), 3.0f);
  EXPECT_FLOAT_EQ(GLVideoRenderer::filterRatio(Viewport::full, 3840, 1600), 2.4f);
  // The ratio is texture pixels per drawable pixel across the width: 3840 * 0.5 / 1280 = 1.5.
  // Filling half the drawable doubles it instead: 3840 / (1280 * 0.5) = 6.
  EXPECT_FLOAT_EQ(GLVideoRenderer::filterRatio(half, 3840, 1280), 1.5f);
  EXPECT_FLOAT_EQ(GLVideoRenderer::filterRatio(narrow, 3840, 1280), 6.0f);
  EXPECT_FLOAT_EQ(GLVideoRenderer::filterRatio(Viewport::full, 640, 0), 640.0f) << "drawable width at least 1";

  auto renderer = attached();
  renderer->setViewport(half, view);
  // The fixture's view is 1280 wide, so this draw should carry the same 1.5 as the direct call
  // above.
  renderer->enqueue(PixelBuffer::allocate(PixelFormat::NV12, 3840, 16));
  view->tick();
  ASSERT_EQ(view->presented.size(), 1u);
  const auto& drawn = view->presented[0];
  EXPECT_FLOAT_EQ(drawn.filter.ratio, 1.5f);
  EXPECT_FLOAT_EQ(drawn.filter.texSize[0], 3840.0f);
  EXPECT_FLOAT_EQ(drawn.filter.texSize[1], 16.0f);
  EXPECT_EQ(drawn.filter.pad, 0.0f);
  EXPECT_EQ(drawn.viewport.src, (std::array<float, 4>{0, 0, 0.5f, 1}));
  EXPECT_EQ(drawn.viewport.dst, (std::array<float, 4>{0, 0, 1, 1}));
}

// Every pixel of a draw resamples the same way, so the filter is picked with the pipeline, not per pixel
// in the fragment stage (a software rasterizer runs every branch of a per-pixel choice).
TEST_F(GLVideoRendererTest, ThePipelineCarriesTheResamplingOfTheRatio) {
  using Resampling = GLVideoRenderer::Resampling;
  struct Case {
    int frameWidth;
    int drawableWidth;
    Resampling expected;
  };
  // The cases sit close to the switching points. Ratios 1.331 and 1.3 fall on either side of the
  // change from area averaging to bilinear, and 0.85 and 0.849 on either side of the change to
  // Catmull-Rom.
  for (const auto& c : std::vector<Case>{{3840, 1280, Resampling::areaAverage},
                                         {1331, 1000, Resampling::areaAverage},
                                         {1300, 1000, Resampling::bilinear},
                                         {1280, 1280, Resampling::bilinear},
                                         {850, 1000, Resampling::bilinear},
                                         {849, 1000, Resampling::catmullRom},
                                         {640, 1280, Resampling::catmullRom}}) {
    SCOPED_TRACE(std::to_string(c.frameWidth) + " on " + std::to_string(c.drawableWidth));
    // The drawable width feeds the ratio, so it is set before the tick that picks the pipeline.
    view->resize(c.drawableWidth, 720);
    auto renderer = attached();
    renderer->enqueue(PixelBuffer::allocate(PixelFormat::NV12, c.frameWidth, 16));
    view->tick();
    ASSERT_FALSE(view->presented.empty());
    EXPECT_EQ(view->presented.back().constants,
              (std::vector<std::pair<std::string, int>>{{"KELVARIN_RESAMPLING", static_cast<int>(c.expected)}}));
  }
}

TEST_F(GLVideoRendererTest, ViewportChangesMarkTheViewDirty) {
  auto renderer = attached();
  renderer->enqueue(PixelBuffer::allocate(PixelFormat::BGRA, 64, 64));
  view->tick();
  renderer->setViewport(Viewport::full, view);
  view->tick();
  EXPECT_EQ(view->presented.size(), 2u) << "a first viewport entry is a change";
  renderer->setViewport(Viewport::full, view);
  view->tick();
  EXPECT_EQ(view->presented.size(), 2u) << "the same viewport again leaves the view clean";
  // No frame was enqueued since the first tick, so this third picture is the same frame drawn
  // again with a new source rectangle.
  renderer->setViewport(Viewport{{0.25, 0.25, 0.5, 0.5}, {0, 0, 1, 1}}, view);
  view->tick();
  ASSERT_EQ(view->presented.size(), 3u);
  EXPECT_EQ(view->presented.back().viewport.src, (std::array<float, 4>{0.25f, 0.25f, 0.5f, 0.5f}));
  EXPECT_EQ(renderer->displayedFrames(), 3u) << "every draw into the primary view counts, redraws too";
}

TEST_F(GLVideoRendererTest, AuxiliaryViewsFollowThePrimaryAndTakeOverWhenItIsGone) {
  auto renderer = make();
  auto aux = std::make_shared<FakeVideoSurface>(640, 360);
  // Starts from the HDR format so that the switch to bgra8Unorm on attaching is visible. With no
  // primary view yet, the auxiliary view gets 60 frames per second and the SDR format.
  aux->format = SurfacePixelFormat::rgba16Float;
  renderer->attachAuxiliary(aux);
  EXPECT_EQ(aux->format, SurfacePixelFormat::bgra8Unorm);
  EXPECT_EQ(aux->fps, 60);
  EXPECT_FALSE(aux->paused);

  // The first auxiliary view was attached before this primary, so it has to catch up later; aux2
  // takes the primary's format and rate as it is attached.
  renderer->attach(view, 30, true);
  auto aux2 = std::make_shared<FakeVideoSurface>(640, 360);
  renderer->attachAuxiliary(aux2);
  EXPECT_EQ(aux2->format, SurfacePixelFormat::rgba16Float);
  EXPECT_EQ(aux2->fps, 30);

  renderer->enqueue(PixelBuffer::allocate(PixelFormat::NV12, 64, 64));
  // The frame is still pending here. Once the primary has taken it, the same auxiliary view can
  // draw it as the current picture.
  aux2->tick();
  EXPECT_TRUE(aux2->presented.empty()) << "only the primary view takes pending frames";
  view->tick();
  aux2->tick();
  ASSERT_EQ(aux2->presented.size(), 1u);
  EXPECT_EQ(aux2->presented[0].fragment, "kelvarin_fragment_nv12_edr");
  aux->tick();
  EXPECT_EQ(aux->format, SurfacePixelFormat::rgba16Float) << "follows the primary's format on draw";
  // Three views have drawn the frame, but the auxiliary draws add nothing to the count.
  EXPECT_EQ(renderer->displayedFrames(), 1u);

  // The renderer must not keep the primary alive: the test drops its reference, and the next tick
  // of aux2 then takes the pending frame and raises the count to 2.
  view.reset();
  renderer->enqueue(PixelBuffer::allocate(PixelFormat::BGRA, 32, 32));
  aux2->tick();
  ASSERT_EQ(aux2->presented.size(), 2u);
  EXPECT_EQ(aux2->presented[1].texture0Width, 32);
  EXPECT_EQ(renderer->displayedFrames(), 2u);
}

TEST_F(GLVideoRendererTest, TextureFailureKeepsThePreviousPictureUntilTheNextFrame) {
  auto renderer = attached();
  renderer->enqueue(PixelBuffer::allocate(PixelFormat::NV12, 64, 64));
  view->tick();
  // The failure comes after a pass has been fetched, so that pass is abandoned and the first
  // picture remains the last one presented.
  device->failTextures = true;
  renderer->enqueue(PixelBuffer::allocate(PixelFormat::NV12, 128, 64));
  view->tick();
  EXPECT_EQ(view->presented.size(), 1u);
  EXPECT_EQ(view->abandonedPasses, 1);
  // A tick without a new frame must not retry the failed one: the passes requested stay at 2, one
  // for the good draw and one for the failed draw.
  view->tick();
  EXPECT_EQ(view->passesRequested, 2) << "the failed generation counts as drawn";
  device->failTextures = false;
  renderer->enqueue(PixelBuffer::allocate(PixelFormat::NV12, 256, 64));
  view->tick();
  ASSERT_EQ(view->presented.size(), 2u);
  EXPECT_EQ(view->presented[1].texture0Width, 256);
  // Counts the 64 and 256 wide frames; the 128 wide one never reached the view.
  EXPECT_EQ(renderer->displayedFrames(), 2u);
}

TEST_F(GLVideoRendererTest, RenderDurationIsReportedForPrimaryDraws) {
  auto renderer = attached();
  std::vector<double> durations;
  renderer->onRenderDurationMillis = [&](double ms) { durations.push_back(ms); };
  renderer->enqueue(PixelBuffer::allocate(PixelFormat::BGRA, 16, 16));
  view->tick();
  auto aux = std::make_shared<FakeVideoSurface>();
  renderer->attachAuxiliary(aux);
  // The auxiliary view does present a picture, yet the list of durations stays at one entry, which
  // came from the primary.
  aux->tick();
  ASSERT_EQ(durations.size(), 1u);
  // Zero is accepted because the fake draw may finish within the clock's resolution.
  EXPECT_GE(durations[0], 0.0);
  EXPECT_EQ(aux->presented.size(), 1u);
  EXPECT_GE(device->flushes, 2);
}

TEST_F(GLVideoRendererTest, ReleasedRendererLeavesItsViewsQuiet) {
  auto renderer = attached();
  renderer->enqueue(PixelBuffer::allocate(PixelFormat::BGRA, 16, 16));
  // A frame is still pending when the renderer goes, so a tick that drew it would leave an entry
  // in presented. The view outlives the renderer here, and its tick must cope with that.
  renderer.reset();
  EXPECT_NO_THROW(view->tick());
  EXPECT_TRUE(view->presented.empty());
}

}  // namespace
}  // namespace kelvarin
