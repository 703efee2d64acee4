// An interface window on a private Xvfb desktop with openbox: its minimum size reaches the window manager's
// size hints, and real pointer clicks (XTest), one or a quick burst, reach the control under it through SDL
// and ImGui.
#include <gtest/gtest.h>

#include <SDL.h>
#include <SDL_syswm.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>

#include <chrono>
#include <string>

#include "DesktopEnvironment.h"
#include "KelvarinCore/UIContext.h"
#include "KelvarinPlatform/Fake/ManualClock.h"
#include "KelvarinPlatform/Linux/FontconfigFontManager.h"
#include "KelvarinPlatform/Linux/SDLUIWindow.h"

namespace kelvarin::ui {
namespace {

TEST(SDLUIWindowTest, MinimumSizeReachesTheWindowManagerAndClicksReachControls) {
  testing::DesktopEnvironment desktop(testing::DesktopEnvironment::Options{.width = 1400, .height = 900});
  setenv("DISPLAY", desktop.display().c_str(), 1);
  setenv("SDL_VIDEODRIVER", "x11", 1);
  platform::FontconfigFontManager fontManager;
  UIFontLibrary fonts(fontManager);
  const auto& clock = MonotonicClock::shared();
  UIContext context(fonts, clock);
  std::string error;
  auto window = platform::SDLUIWindow::create(
      {.title = "Kelvarin", .width = 1120, .height = 720, .minimumWidth = 980, .minimumHeight = 640},
      context.imgui(), context.pointerInput(), error);
  ASSERT_TRUE(window) << error;
  context.setOnDestroy([] { platform::UIGLRenderer::releaseCurrentContext(); });

  int clicks = 0;
  const UIContext::Content content = [&](Frame&) {
    return frame(button({.id = "go", .label = "连接"},
                        [](const ButtonState&) {
                          return frame(fill(Shape::rounded(8), MacBrand::lime), {.width = 200, .height = 80});
                        },
                        [&] { ++clicks; }),
                 {.maxWidth = kInfinity, .maxHeight = kInfinity});
  };
  const auto drawFrame = [&] {
    SDL_Event event;
    while (SDL_PollEvent(&event) != 0) platform::SDLUIWindow::dispatch(event);
    window->beginFrame();
    context.frame(window->drawableWidth(), window->drawableHeight(), 1, content);
    window->present({MacBrand::ink.red, MacBrand::ink.green, MacBrand::ink.blue, 1}, fonts.generation());
  };

  Display* display = XOpenDisplay(desktop.display().c_str());
  ASSERT_NE(display, nullptr);
  SDL_SysWMinfo info;
  SDL_VERSION(&info.version);
  ASSERT_TRUE(SDL_GetWindowWMInfo(window->window(), &info));
  XSizeHints hints{};
  long supplied = 0;
  ASSERT_NE(XGetWMNormalHints(display, info.info.x11.window, &hints, &supplied), 0);
  EXPECT_TRUE(hints.flags & PMinSize);
  EXPECT_EQ(hints.min_width, 980);
  EXPECT_EQ(hints.min_height, 640);

  // A title beyond Latin-1 reaches the window manager whole: in UTF-8 as _NET_WM_NAME, and as ICCCM text
  // (compound text here) in WM_NAME.
  window->setTitle("Kelvarin 设置");
  for (const char* name : {"_NET_WM_NAME", "WM_NAME"}) {
    XTextProperty property{};
    ASSERT_NE(XGetTextProperty(display, info.info.x11.window, &property, XInternAtom(display, name, False)), 0) << name;
    char** list = nullptr;
    int count = 0;
    ASSERT_EQ(Xutf8TextPropertyToTextList(display, &property, &list, &count), Success) << name;
    ASSERT_EQ(count, 1) << name;
    EXPECT_EQ(std::string(list[0]), "Kelvarin 设置") << name;
    XFreeStringList(list);
    XFree(property.value);
  }

  // Click the middle of the button once the window is on screen and the frame shows it.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  bool clicked = false;
  while (clicks == 0 && std::chrono::steady_clock::now() < deadline) {
    drawFrame();
    const auto button = context.hitMap().control("连接");
    XWindowAttributes attributes{};
    XGetWindowAttributes(display, info.info.x11.window, &attributes);
    if (!clicked && button && attributes.map_state == IsViewable) {
      int rootX = 0;
      int rootY = 0;
      Window child = 0;
      XTranslateCoordinates(display, info.info.x11.window, DefaultRootWindow(display),
                            static_cast<int>(button->rect.midX()), static_cast<int>(button->rect.midY()), &rootX,
                            &rootY, &child);
      XTestFakeMotionEvent(display, -1, rootX, rootY, 0);
      XTestFakeButtonEvent(display, 1, True, 0);
      XTestFakeButtonEvent(display, 1, False, 0);
      XFlush(display);
      clicked = true;
    }
    SDL_WaitEventTimeout(nullptr, 20);
  }
  EXPECT_EQ(clicks, 1);

  // Ten quick clicks, all between two frames: each press and each release gets a frame of its own, so all
  // ten count, and without any input after them (a window draws again while its interface asks for it).
  const auto target = context.hitMap().control("连接");
  ASSERT_TRUE(target);
  for (int i = 0; i < 10; ++i) {
    XTestFakeButtonEvent(display, 1, True, 0);
    XTestFakeButtonEvent(display, 1, False, 0);
  }
  XSync(display, False);
  const auto burstDeadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (clicks < 11 && std::chrono::steady_clock::now() < burstDeadline) {
    SDL_Event event;
    while (SDL_PollEvent(&event) != 0) platform::SDLUIWindow::dispatch(event);
    if (window->needsFrame() || context.wantsFrame()) {
      window->beginFrame();
      context.frame(window->drawableWidth(), window->drawableHeight(), 1, content);
      window->present({MacBrand::ink.red, MacBrand::ink.green, MacBrand::ink.blue, 1}, fonts.generation());
    }
    SDL_WaitEventTimeout(nullptr, 10);
  }
  EXPECT_EQ(clicks, 11);
  XCloseDisplay(display);
  window.reset();
}

}  // namespace
}  // namespace kelvarin::ui
