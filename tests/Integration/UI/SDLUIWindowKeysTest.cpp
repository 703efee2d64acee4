// Keys reaching an interface window's text field through SDL's own event queue: a press and release that
// arrive between two frames still count, and so does each of several taps in one gap.
#include <gtest/gtest.h>

#include <SDL.h>

#include "DesktopEnvironment.h"
#include "KelvarinCore/UIContext.h"
#include "KelvarinPlatform/Linux/FontconfigFontManager.h"
#include "KelvarinPlatform/Linux/SDLUIWindow.h"

namespace kelvarin::ui {
namespace {

TEST(SDLUIWindowKeysTest, AKeyTappedWithinOneFrameIsSeen) {
  testing::DesktopEnvironment desktop(testing::DesktopEnvironment::Options{.width = 1024, .height = 768});
  setenv("DISPLAY", desktop.display().c_str(), 1);
  setenv("SDL_VIDEODRIVER", "x11", 1);
  platform::FontconfigFontManager fontManager;
  UIFontLibrary fonts(fontManager);
  UIContext context(fonts, MonotonicClock::shared());
  std::string error;
  auto window = platform::SDLUIWindow::create({.title = "keys", .width = 600, .height = 300}, context.imgui(),
                                              context.pointerInput(), error);
  ASSERT_TRUE(window) << error;
  context.setOnDestroy([] { platform::UIGLRenderer::releaseCurrentContext(); });

  std::string value;
  bool focus = true;
  int submits = 0;
  bool escapeMode = false;
  int* escapeCount = nullptr;
  const UIContext::Content content = [&](Frame&) {
    if (escapeMode) {
      return frame(cancelAction(text("Esc", MacBrand::system(20), MacBrand::paper), [&] { ++*escapeCount; }),
                   {.width = 400, .height = 40});
    }
    return frame(textField(&value, MacBrand::system(20), MacBrand::paper,
                           {.id = "field", .focus = &focus, .onSubmit = [&] {
                              ++submits;
                              focus = true;  // Return leaves the field; take it back for the next tap
                            }}),
                 {.width = 400, .height = 40});
  };
  const auto drawFrame = [&] {
    SDL_Event event;
    while (SDL_PollEvent(&event) != 0) platform::SDLUIWindow::dispatch(event);
    window->beginFrame();
    context.frame(window->drawableWidth(), window->drawableHeight(), 1, content);
    window->present({0, 0, 0, 1}, fonts.generation());
  };
  const auto key = [&](Uint32 type, SDL_Scancode code) {
    SDL_Event event{};
    event.type = type;
    event.key.windowID = window->windowID();
    event.key.state = type == SDL_KEYDOWN ? SDL_PRESSED : SDL_RELEASED;
    event.key.keysym.scancode = code;
    event.key.keysym.sym = SDL_GetKeyFromScancode(code);
    SDL_PushEvent(&event);
  };
  drawFrame();
  drawFrame();  // the field has the focus

  // A tap of Return between two frames, then frames until nothing is held back.
  key(SDL_KEYDOWN, SDL_SCANCODE_RETURN);
  key(SDL_KEYUP, SDL_SCANCODE_RETURN);
  for (int i = 0; i < 4; ++i) drawFrame();
  EXPECT_EQ(submits, 1);

  // Typed text and a tap in the same gap: the text first, then Return.
  SDL_Event text{};
  text.type = SDL_TEXTINPUT;
  text.text.windowID = window->windowID();
  SDL_strlcpy(text.text.text, "42", sizeof text.text.text);
  SDL_PushEvent(&text);
  key(SDL_KEYDOWN, SDL_SCANCODE_RETURN);
  key(SDL_KEYUP, SDL_SCANCODE_RETURN);
  for (int i = 0; i < 4; ++i) drawFrame();
  EXPECT_EQ(submits, 2);
  EXPECT_EQ(value, "42");

  // Escape tapped twice in one gap, then a tap whose press comes after the frame that saw the last
  // release, before the next frame: each is a press of its own.
  int escapes = 0;
  escapeCount = &escapes;
  escapeMode = true;
  drawFrame();
  const auto tapEscape = [&] {
    key(SDL_KEYDOWN, SDL_SCANCODE_ESCAPE);
    key(SDL_KEYUP, SDL_SCANCODE_ESCAPE);
  };
  tapEscape();
  tapEscape();
  for (int i = 0; i < 6; ++i) drawFrame();
  EXPECT_EQ(escapes, 2);
  tapEscape();
  drawFrame();  // sees the press; the release goes in after it
  tapEscape();
  for (int i = 0; i < 6; ++i) drawFrame();
  EXPECT_EQ(escapes, 4);
  window.reset();
}

}  // namespace
}  // namespace kelvarin::ui
