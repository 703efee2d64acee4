#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <unistd.h>

#include "DesktopEnvironment.h"
#include "Support/CapturedDescriptor.h"
#include "Support/Eventually.h"
#include "KelvarinHostKit/PrivacyScreenController.h"
#include "KelvarinPlatform/Linux/X11PrivacyCurtain.h"
#include "KelvarinPlatform/Linux/X11ScreenSource.h"

// After the test framework: X defines macros (None, Bool) that clash with it.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include "BuildPaths.h"

namespace kelvarin {
namespace {

using namespace std::chrono_literals;
using testing::DesktopEnvironment;

constexpr auto kWait = 20s;

struct Rgb {
  int r = 0, g = 0, b = 0;
  bool operator==(const Rgb&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Rgb& c) { return out << "rgb(" << c.r << "," << c.g << "," << c.b << ")"; }

// Frames of one capture stream in BGRA at the display's own size; the newest is kept.
class Frames {
 public:
  void add(platform::ScreenSample sample) {
    if (!sample.buffer) return;
    const auto& plane = sample.buffer->plane(0);
    std::vector<std::uint8_t> copy(static_cast<std::size_t>(plane.stride) * plane.height);
    std::memcpy(copy.data(), plane.data, copy.size());
    std::lock_guard lock(mutex_);
    pixels_ = std::move(copy);
    stride_ = plane.stride;
    ++count_;
    changed_.notify_all();
  }
  // Waits for a frame after the `after`-th whose pixel at (x, y) passes `test`; its colour.
  template <class Test>
  std::optional<Rgb> waitFor(int x, int y, Test test, int after = 0) {
    std::unique_lock lock(mutex_);
    std::optional<Rgb> found;
    changed_.wait_for(lock, kWait, [&] {
      if (count_ <= after || pixels_.empty()) return false;
      const std::uint8_t* p = pixels_.data() + static_cast<std::ptrdiff_t>(y) * stride_ + x * 4;
      const Rgb colour{p[2], p[1], p[0]};
      if (!test(colour)) return false;
      found = colour;
      return true;
    });
    return found;
  }
  int count() {
    std::lock_guard lock(mutex_);
    return count_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::uint8_t> pixels_;
  int stride_ = 0;
  int count_ = 0;
};

class PrivacyCurtainTest : public ::testing::Test {
 protected:
  // Two monitors side by side, each 800 × 600.
  void SetUp() override {
    try {
      desktop = std::make_unique<DesktopEnvironment>(desktopOptions());
    } catch (const std::exception& error) {
      FAIL() << error.what();
    }
    desktop->setMonitors({{"LEFT", 0, 0, 800, 600, true}, {"RIGHT", 800, 0, 800, 600, false}});
    probe = XOpenDisplay(desktop->display().c_str());
    ASSERT_NE(probe, nullptr);
    curtain = platform::X11PrivacyCurtain::open(desktop->display());
    ASSERT_TRUE(curtain);
    controller = PrivacyScreenController::create(*curtain, mainQueue);
    controller->onStateChanged = [this](bool up) {
      std::lock_guard lock(mutex);
      reports.push_back(up);
      reported.notify_all();
    };
  }
  virtual DesktopEnvironment::Options desktopOptions() const { return {}; }
  void TearDown() override {
    if (stream) stream->stop();
    controller.reset();
    curtain.reset();
    clients.clear();
    if (probe) XCloseDisplay(probe);
  }

  std::uint32_t show(const std::vector<std::string>& arguments) {
    clients.push_back(desktop->spawn(KELVARIN_TEST_PATTERN_PROGRAM, arguments));
    const std::string line = clients.back().waitForLine("ready ", 30s);
    return static_cast<std::uint32_t>(std::stoul(line.substr(6)));
  }
  // Waits for the `n`-th report (1-based) and returns it.
  std::optional<bool> report(std::size_t n) {
    std::unique_lock lock(mutex);
    if (!reported.wait_for(lock, kWait, [&] { return reports.size() >= n; })) return std::nullopt;
    return reports[n - 1];
  }
  std::size_t reportCount() {
    mainQueue.sync([] {});
    std::lock_guard lock(mutex);
    return reports.size();
  }
  // What the local screen shows at a root point.
  Rgb onScreen(int x, int y) {
    XImage* image = XGetImage(probe, DefaultRootWindow(probe), x, y, 1, 1, AllPlanes, ZPixmap);
    if (!image) return {-1, -1, -1};
    const unsigned long pixel = XGetPixel(image, 0, 0);
    XDestroyImage(image);
    return {static_cast<int>((pixel >> 16) & 0xFF), static_cast<int>((pixel >> 8) & 0xFF),
            static_cast<int>(pixel & 0xFF)};
  }
  // What the screen shows at a root point once it shows `wanted` (windows repaint when uncovered), or
  // what it still shows after the wait.
  Rgb settledOnScreen(int x, int y, const Rgb& wanted) {
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    Rgb seen = onScreen(x, y);
    while (!(seen == wanted) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(5ms);
      seen = onScreen(x, y);
    }
    return seen;
  }
  // The brightest pixel of a root rectangle.
  Rgb brightest(int x, int y, int width, int height) {
    XImage* image = XGetImage(probe, DefaultRootWindow(probe), x, y, static_cast<unsigned>(width),
                              static_cast<unsigned>(height), AllPlanes, ZPixmap);
    Rgb best;
    if (!image) return {-1, -1, -1};
    for (int row = 0; row < height; ++row) {
      for (int column = 0; column < width; ++column) {
        const unsigned long pixel = XGetPixel(image, column, row);
        const Rgb c{static_cast<int>((pixel >> 16) & 0xFF), static_cast<int>((pixel >> 8) & 0xFF),
                    static_cast<int>(pixel & 0xFF)};
        if (c.r + c.g + c.b > best.r + best.g + best.b) best = c;
      }
    }
    XDestroyImage(image);
    return best;
  }
  // How many pixels wide the lit part of a root strip is (from its first to its last lit column).
  int litWidth(int x, int y, int width, int height) {
    XImage* image = XGetImage(probe, DefaultRootWindow(probe), x, y, static_cast<unsigned>(width),
                              static_cast<unsigned>(height), AllPlanes, ZPixmap);
    if (!image) return -1;
    int first = width, last = -1;
    for (int column = 0; column < width; ++column) {
      for (int row = 0; row < height; ++row) {
        if ((XGetPixel(image, column, row) & 0xFF) > 8) {
          first = std::min(first, column);
          last = std::max(last, column);
        }
      }
    }
    XDestroyImage(image);
    return last < first ? 0 : last - first + 1;
  }
  void keys(std::initializer_list<KeySym> held, KeySym key) {
    for (KeySym k : held) XTestFakeKeyEvent(probe, XKeysymToKeycode(probe, k), True, 0);
    XTestFakeKeyEvent(probe, XKeysymToKeycode(probe, key), True, 0);
    XTestFakeKeyEvent(probe, XKeysymToKeycode(probe, key), False, 0);
    for (KeySym k : held) XTestFakeKeyEvent(probe, XKeysymToKeycode(probe, k), False, 0);
    XSync(probe, False);
  }
  std::uint32_t displayID(const std::string& name) {
    for (const auto& display : source->displays()) {
      if (display.name == name) return display.id;
    }
    ADD_FAILURE() << "no display " << name;
    return 0;
  }
  void capture(const std::string& monitor, std::vector<std::uint32_t> masked) {
    source = std::make_unique<platform::X11ScreenSource>(desktop->display());
    platform::CaptureSpec spec{.displayID = displayID(monitor), .width = 800, .height = 600, .frameRate = 30,
                               .format = platform::PixelFormat::BGRA, .showsCursor = false,
                               .maskedWindowIDs = std::move(masked)};
    stream = source->start(spec, captureQueue, [this](platform::ScreenSample sample) { frames.add(std::move(sample)); },
                           nullptr);
  }

  std::unique_ptr<DesktopEnvironment> desktop;
  Display* probe = nullptr;
  std::vector<testing::ChildProcess> clients;
  DispatchQueue mainQueue{"com.kelvarin.test.main"};
  DispatchQueue captureQueue{"com.kelvarin.test.capture"};
  std::unique_ptr<platform::X11PrivacyCurtain> curtain;
  std::shared_ptr<PrivacyScreenController> controller;
  std::unique_ptr<platform::X11ScreenSource> source;
  std::shared_ptr<platform::ScreenStream> stream;
  Frames frames;
  std::mutex mutex;
  std::condition_variable reported;
  std::vector<bool> reports;
};

const Rgb kWhite{255, 255, 255}, kRed{255, 0, 0}, kBlack{0, 0, 0};

TEST_F(PrivacyCurtainTest, TheLocalScreensGoBlackWhileTheStreamShowsTheDesktopBeneath) {
  // Bars on the left monitor, drawn before the curtain; a window that keeps redrawing comes up under it.
  show({"--geometry", "400x300+200+150", "--pattern", "bars"});
  ASSERT_EQ(onScreen(225, 300), kWhite);
  controller->enable();
  ASSERT_EQ(report(1), true);
  const auto ids = controller->curtainWindowIDs();
  EXPECT_EQ(ids.size(), 2u);
  show({"--geometry", "200x200+1300+100", "--pattern", "solid:00FF00", "--fps", "20"});

  // The person at the machine sees black on both monitors, later windows included, and the label.
  EXPECT_EQ(onScreen(225, 300), kBlack);
  EXPECT_EQ(onScreen(475, 300), kBlack);
  // A window mapped later shows until the curtain, told of it, goes back above it.
  EXPECT_EQ(settledOnScreen(1400, 150, kBlack), kBlack);
  for (const int left : {0, 800}) {
    const Rgb label = brightest(left, 600 - 42 - 16, 800, 16);
    EXPECT_EQ(label.r, label.g);
    EXPECT_GE(label.r, 30) << "no label drawn";
    EXPECT_LE(label.r, 47) << "white at 18 % over black";  // 255 × 0.18
  }

  // The stream composes the desktop around the curtain, also with the curtain in its mask list.
  capture("LEFT", std::vector<std::uint32_t>(ids.begin(), ids.end()));
  EXPECT_EQ(frames.waitFor(225, 300, [](const Rgb& c) { return c == kWhite; }), kWhite);
  EXPECT_EQ(frames.waitFor(475, 300, [](const Rgb& c) { return c == kRed; }), kRed);
  stream->stop();
  stream.reset();
  // On the right monitor the redrawing window's changes keep arriving although the screen shows none.
  capture("RIGHT", {});
  const auto first = frames.waitFor(600, 150, [](const Rgb& c) { return c.g == 255 && c.r == 0; });
  ASSERT_TRUE(first) << "the window beneath is not in the stream";
  const auto strip = frames.waitFor(600, 105, [](const Rgb& c) { return c.r == c.g && c.g == c.b; });
  ASSERT_TRUE(strip);
  const int seen = frames.count();
  EXPECT_TRUE(frames.waitFor(600, 105, [&](const Rgb& c) { return c.r == c.g && c != *strip; }, seen))
      << "the counter strip beneath the curtain never changed in the stream";
  EXPECT_EQ(onScreen(1400, 105), kBlack);
}

// Without a window manager, whose own key bindings (openbox lowers windows on Alt+Escape) would hide what
// reaches the focused window.
class PrivacyCurtainKeyTest : public PrivacyCurtainTest {
 protected:
  DesktopEnvironment::Options desktopOptions() const override { return {.windowManager = false}; }
};

TEST_F(PrivacyCurtainKeyTest, ClicksPassThroughAndOnlyControlAltEscapeLiftsIt) {
  show({"--geometry", "300x200+900+200", "--pattern", "bars", "--probe"});
  testing::ChildProcess& witness = clients.back();
  controller->enable();
  ASSERT_EQ(report(1), true);

  // An injected click lands on the window beneath.
  XTestFakeMotionEvent(probe, -1, 1000, 300, 0);
  XTestFakeButtonEvent(probe, 1, True, 0);
  XTestFakeButtonEvent(probe, 1, False, 0);
  XSync(probe, False);
  const std::string click = witness.waitForLine("{\"event\":\"buttonPress\"", kWait);
  EXPECT_NE(click.find("\"x\":1000"), std::string::npos) << click;

  // Escape with Control alone, or Alt alone, is not the curtain's: it reaches the focused window.
  keys({XK_Control_L}, XK_Escape);
  EXPECT_NE(witness.waitForLine("{\"event\":\"keyPress\",\"keysym\":\"Escape\"", kWait), "");
  keys({XK_Alt_L}, XK_Escape);
  EXPECT_NE(witness.waitForLine("{\"event\":\"keyPress\",\"keysym\":\"Escape\"", kWait), "");
  EXPECT_EQ(reportCount(), 1u);
  EXPECT_TRUE(controller->isEnabled());

  // Control+Alt+Escape, with Caps Lock on too, lowers it and reports so.
  keys({}, XK_Caps_Lock);  // Caps Lock on
  keys({XK_Control_L, XK_Alt_L}, XK_Escape);
  ASSERT_EQ(report(2), false);
  EXPECT_FALSE(controller->isEnabled());
  EXPECT_TRUE(controller->curtainWindowIDs().empty());
  EXPECT_EQ(settledOnScreen(925, 250, kWhite), kWhite);  // once the window beneath repainted
}

TEST_F(PrivacyCurtainTest, RaisingTwiceKeepsOneWindowPerMonitorAndLoweringWhileDownSaysNothing) {
  controller->disable();
  controller->enable();
  controller->enable();
  ASSERT_EQ(report(1), true);
  ASSERT_EQ(report(2), true);
  EXPECT_EQ(controller->curtainWindowIDs().size(), 2u);

  // Curtain windows among the root's children: exactly one per monitor.
  Window root = None, parent = None, *children = nullptr;
  unsigned int count = 0;
  ASSERT_TRUE(XQueryTree(probe, DefaultRootWindow(probe), &root, &parent, &children, &count));
  std::set<std::uint32_t> marked;
  const Atom mark = XInternAtom(probe, "_KELVARIN_NO_CAPTURE", False);
  for (unsigned int i = 0; i < count; ++i) {
    Atom type = None;
    int format = 0;
    unsigned long items = 0, remaining = 0;
    unsigned char* data = nullptr;
    XGetWindowProperty(probe, children[i], mark, 0, 1, False, AnyPropertyType, &type, &format, &items, &remaining,
                       &data);
    if (data) XFree(data);
    if (type != None) marked.insert(static_cast<std::uint32_t>(children[i]));
  }
  if (children) XFree(children);
  EXPECT_EQ(marked, controller->curtainWindowIDs());

  controller->disable();
  ASSERT_EQ(report(3), false);
  controller->disable();
  EXPECT_EQ(reportCount(), 3u);
}

TEST_F(PrivacyCurtainKeyTest, AKeyAnotherProgramHoldsIsToldAndTheLabelSaysHowElseToLiftIt) {
  // Another client took Control+Alt+Escape first.
  Display* holder = XOpenDisplay(desktop->display().c_str());
  ASSERT_NE(holder, nullptr);
  XGrabKey(holder, XKeysymToKeycode(holder, XK_Escape), ControlMask | Mod1Mask, DefaultRootWindow(holder), True,
           GrabModeAsync, GrabModeAsync);
  XSync(holder, False);
  std::vector<std::string> notices;  // main queue only
  controller->onNotice = [&](const std::string& text) { notices.push_back(text); };
  test::CapturedDescriptor out(STDOUT_FILENO);

  controller->enable();
  ASSERT_EQ(report(1), true);
  mainQueue.sync([] {});
  EXPECT_EQ(notices, (std::vector<std::string>{PrivacyScreenController::escapeUnavailableNotice}));
  const std::string shown = controller->currentLabel();
  EXPECT_EQ(shown, PrivacyScreenController::labelWithoutEscape);
  EXPECT_EQ(shown.find("按 Ctrl+Alt+Esc"), std::string::npos) << "the label still promises the key";
  EXPECT_NE(shown.find("控制端"), std::string::npos);
  EXPECT_TRUE(test::eventually([&] {
    return out.contents().find("WARN  privacy screen: Ctrl+Alt+Esc is held by another X client") != std::string::npos;
  }));
  const int longLabel = litWidth(0, 600 - 42 - 16, 800, 16);

  // The key reaches the program that holds it; the curtain stays up.
  keys({XK_Control_L, XK_Alt_L}, XK_Escape);
  EXPECT_TRUE(test::eventually([&] {
    while (XPending(holder) > 0) {
      XEvent event;
      XNextEvent(holder, &event);
      if (event.type == KeyPress) return true;
    }
    return false;
  }));
  EXPECT_EQ(reportCount(), 1u);
  EXPECT_TRUE(controller->isEnabled());

  // Once the key is free, the next raise takes it and shows the usual, shorter label; nothing to tell.
  XCloseDisplay(holder);
  controller->enable();
  ASSERT_EQ(report(2), true);
  mainQueue.sync([] {});
  EXPECT_EQ(controller->currentLabel(), PrivacyScreenController::label);
  EXPECT_EQ(notices.size(), 1u);
  const int usualLabel = litWidth(0, 600 - 42 - 16, 800, 16);
  EXPECT_GT(usualLabel, 100) << "no label drawn";
  EXPECT_GT(longLabel, usualLabel + 100) << "the drawn label did not change";
  keys({XK_Control_L, XK_Alt_L}, XK_Escape);
  ASSERT_EQ(report(3), false);
}

}  // namespace
}  // namespace kelvarin
