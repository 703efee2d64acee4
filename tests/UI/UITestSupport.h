#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "KelvarinCore/MacBrand.h"
#include "KelvarinCore/UIContext.h"
#include "KelvarinCore/UIFontLibrary.h"
#include "KelvarinCore/UIGolden.h"
#include "KelvarinPlatform/Fake/ManualClock.h"
#include "KelvarinPlatform/Linux/FontconfigFontManager.h"
#include "KelvarinPlatform/Linux/UIGLRenderer.h"
#include "BuildPaths.h"

namespace kelvarin::ui::testing {

// The installed fonts, one shared atlas, a clock the test moves, and (where GL is available) the offscreen
// renderer: what every interface test draws with.
class UIRig {
 public:
  UIRig() : library(fonts) {}

  platform::FontconfigFontManager fonts;
  UIFontLibrary library;
  ManualClock clock;

  std::unique_ptr<UIContext> makeContext() {
    auto context = std::make_unique<UIContext>(library, clock);
    context->setOnDestroy([] { platform::UIGLRenderer::releaseCurrentContext(); });
    return context;
  }

  // The offscreen renderer, made on first use; null (with the reason in `error`) without GL.
  platform::UIOffscreenRenderer* renderer() {
    if (!renderer_ && error.empty()) renderer_ = platform::UIOffscreenRenderer::create(error);
    return renderer_.get();
  }

  // The context's last frame over `background`.
  platform::RgbaImage render(UIContext& context, int width, int height, BrandColor background = MacBrand::ink) {
    context.makeCurrent();
    return renderer()->render(width, height, {background.red, background.green, background.blue, background.alpha},
                              library.generation());
  }

  std::string error;

 private:
  std::unique_ptr<platform::UIOffscreenRenderer> renderer_;
};

inline std::filesystem::path goldenFile(const std::string& name) {
#ifdef KELVARIN_HOST_UI_GOLDENS
  const char* folder = ::kelvarin::test::paths::hostUIGoldenFolder();
#else
  const char* folder = ::kelvarin::test::paths::uiGoldenFolder();
#endif
  return std::filesystem::path(folder) / (name + ".png");
}

// Set to a folder, every render checked against a golden is also written there as "<name>.png" (the
// README's pictures come from these renders: scripts/render-readme-pictures).
inline constexpr const char* kPictureFolderVariable = "KELVARIN_PICTURE_DIR";

// Compares with the golden of `name`; failures leave the actual and difference images in the working folder.
inline ::testing::AssertionResult matchesGolden(const platform::RgbaImage& image, const std::string& name) {
  if (const char* folder = std::getenv(kPictureFolderVariable); folder != nullptr && *folder != '\0') {
    if (!writePNGFile(std::filesystem::path(folder) / (name + ".png"), image)) {
      return ::testing::AssertionFailure() << name << ": cannot write the picture into " << folder;
    }
  }
  const auto result = checkGolden(image, goldenFile(name), std::filesystem::current_path() / "ui-golden-failures");
  if (result.passed) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << name << ": " << result.detail;
}

}  // namespace kelvarin::ui::testing
