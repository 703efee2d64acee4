#include "KelvarinHost/HostMenuBar.h"

#include <gtest/gtest.h>

#include <vector>

#include "KelvarinCore/MacBrand.h"
#include "KelvarinHost/HostUIState.h"
#include "KelvarinPlatform/Fake/FakeTrayIcon.h"
#include "KelvarinPlatform/Fake/ManualClock.h"

namespace kelvarin {
namespace {

using platform::ScreenRect;

// Records where it was opened and what the state said at that moment.
class RecordingControlWindow final : public ControlWindowPresenter {
 public:
  explicit RecordingControlWindow(const HostUIState& state) : state_(state) {}
  void open(const ScreenRect& frame) override {
    opened.push_back(frame);
    screenAtOpening.push_back(state_.fields().hasScreenRecording);
    open_ = true;
  }
  void close() override { open_ = false; }
  bool isOpen() const override { return open_; }
  int scale() const override { return pixelScale; }

  // The window lost the focus and closed itself.
  void loseFocus() {
    open_ = false;
    if (onFocusLost) onFocusLost();
  }

  std::vector<ScreenRect> opened;
  std::vector<bool> screenAtOpening;
  int pixelScale = 1;

 private:
  const HostUIState& state_;
  bool open_ = false;
};

TEST(HostMenuBarTest, PlacesTheWindowUnderTheIconOrAboveItKeptOnItsMonitor) {
  const ScreenRect screen{0, 0, 1600, 900};
  const struct {
    const char* name;
    ScreenRect icon;
    ScreenRect monitor;
    ScreenRect expected;
  } cases[] = {
      {"middle of a top panel", {800, 0, 24, 24}, screen, {622, 28, 380, 600}},
      {"right edge", {1570, 0, 24, 24}, screen, {1220, 28, 380, 600}},
      {"left edge", {4, 2, 24, 24}, screen, {0, 30, 380, 600}},
      {"bottom panel: above the icon", {800, 876, 24, 24}, screen, {622, 272, 380, 600}},
      {"second monitor", {1610, 0, 24, 24}, {1600, 0, 1280, 1024}, {1600, 28, 380, 600}},
      {"monitor lower than the window", {100, 0, 24, 24}, {0, 0, 1024, 500}, {0, 0, 380, 600}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(HostMenuBar::placement(c.icon, c.monitor, 380, 600, 4), c.expected) << c.name;
  }
}

class HostMenuBarFixture : public ::testing::Test {
 protected:
  HostMenuBarFixture() {
    menuBar->start();
    screenGranted = true;  // granted after the state was made: only a fresh read shows it
  }

  bool screenGranted = false;
  std::shared_ptr<HostUIState> state =
      std::make_shared<HostUIState>(HostUIState::Probes{.screenCapture = [this] { return screenGranted; }});
  platform::FakeTrayIcon tray;
  std::shared_ptr<RecordingControlWindow> window = std::make_shared<RecordingControlWindow>(*state);
  ManualClock clock;
  std::shared_ptr<HostMenuBar> menuBar = std::make_shared<HostMenuBar>(state, tray, window, clock);
};

TEST_F(HostMenuBarFixture, AClickOpensTheWindowWithFreshPermissionsAndASecondClickClosesIt) {
  EXPECT_EQ(tray.placement(), platform::TrayIcon::Placement::docked);
  tray.click();
  ASSERT_EQ(window->opened.size(), 1u);
  EXPECT_EQ(window->opened[0], (ScreenRect{1220, 28, 380, 600}));
  EXPECT_TRUE(window->screenAtOpening[0]);
  tray.click();
  EXPECT_FALSE(window->isOpen());

  // Sizes and the gap are points.
  window->pixelScale = 2;
  tray.icon = {1000, 0, 48, 48};
  tray.monitor = {0, 0, 3200, 1800};
  tray.click();
  EXPECT_EQ(window->opened.back(), (ScreenRect{644, 56, 760, 1200}));
}

TEST_F(HostMenuBarFixture, APressOnTheIconThatTookTheFocusDoesNotReopenTheWindow) {
  tray.click();
  // The press on the icon took the focus first; its click arrives right after.
  tray.pointerOverIcon = true;
  window->loseFocus();
  clock.advance(100'000);
  tray.click();
  EXPECT_FALSE(window->isOpen());
  EXPECT_EQ(window->opened.size(), 1u);
  // The next click opens it.
  tray.click();
  EXPECT_TRUE(window->isOpen());

  // Closed by a click elsewhere: a quick click on the icon opens it again.
  tray.pointerOverIcon = false;
  window->loseFocus();
  tray.click();
  EXPECT_TRUE(window->isOpen());

  // Over the icon but long after: a new click.
  tray.pointerOverIcon = true;
  window->loseFocus();
  clock.advance(HostMenuBar::sameClickMicros);
  tray.click();
  EXPECT_TRUE(window->isOpen());
  EXPECT_EQ(window->opened.size(), 4u);
}

TEST_F(HostMenuBarFixture, TheTrayGetsTheMarkOpaqueOrSeeThroughAsItComposes) {
  const auto opaque = tray.painter()(24, false);
  const auto clear = tray.painter()(24, true);
  ASSERT_EQ(opaque.width, 24);
  EXPECT_EQ(opaque.pixels[3], 255);
  EXPECT_EQ(clear.pixels[3], 0);
  EXPECT_EQ(opaque.pixels[0], static_cast<std::uint8_t>(MacBrand::panel.red * 255.0f + 0.5f));
}

}  // namespace
}  // namespace kelvarin
