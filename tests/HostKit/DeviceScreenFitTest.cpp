/*
 * Checks how a device's reported screen size becomes a fit: a base size of bounded shape and a
 * ladder of widths rising from it in steps of 10. One table sends ordinary, empty, huge, infinite
 * and NaN requests through the constructor and compares the resulting fields. The other tests
 * build a phone fit and check its text, its equality, the ends of its registration order and the
 * width it picks to hold a window.
 */
#include "KelvarinHostKit/DeviceScreenFit.h"

#include <gtest/gtest.h>

#include <limits>

namespace kelvarin {
namespace {

// One request and the fit it must give. The ratio is height over width after clamping, so 100 ×
// 1000 expects 2.3 and not 10. The base height is the base width times that ratio, rounded: 525 ×
// 2.3 = 1207.5 gives 1208.
struct FitCase {
  const char* name;
  DeviceScreenKind kind;
  double width;
  double height;
  bool portrait;
  double ratio;
  int baseWidth;
  double baseHeight;
  int lastWidth;
  std::size_t ladderSize;
};

TEST(DeviceScreenFit, RequestsBecomeScreensOfTheRightShape) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const FitCase cases[] = {
      {"phone portrait", DeviceScreenKind::phone, 390, 844, true, 844.0 / 390, 540, 1169, 1080, 55},
      {"phone landscape", DeviceScreenKind::phone, 844, 390, false, 390.0 / 844, 1136, 525, 2266, 114},
      {"tablet", DeviceScreenKind::tablet, 820, 1180, true, 1180.0 / 820, 661, 951, 1071, 42},
      {"computer landscape", DeviceScreenKind::computer, 1512, 982, false, 982.0 / 1512, 1512, 982, 2952, 145},
      {"empty phone", DeviceScreenKind::phone, 0, 0, true, 1.0, 800, 800, 1080, 29},
      {"tall computer", DeviceScreenKind::computer, 100, 1000, true, 2.3, 525, 1208, 1045, 53},
      {"huge computer", DeviceScreenKind::computer, 3000, 3000, true, 1.0, 1080, 1080, 1080, 1},
      // A peer's absurd widths are held to the largest screen instead of overflowing.
      {"infinite tablet", DeviceScreenKind::tablet, inf, inf, true, 1.0, 1080, 1080, 1080, 1},
      {"1e30 tablet", DeviceScreenKind::tablet, 1e30, 2e30, true, 2.0, 1080, 2160, 1080, 1},
      {"1e30 wide tablet", DeviceScreenKind::tablet, 1e30, 1, false, 0.3, 3072, 922, 3072, 1},
      {"nan phone", DeviceScreenKind::phone, nan, nan, true, 1.0, 800, 800, 1080, 29},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const DeviceScreenFit fit(DeviceScreenRequest{c.kind, c.width, c.height, std::nullopt});
    EXPECT_EQ(fit.isPortrait, c.portrait);
    EXPECT_NEAR(fit.ratio, c.ratio, 1e-9);
    EXPECT_EQ(fit.baseWidth, c.baseWidth);
    EXPECT_EQ(fit.baseSize().height, c.baseHeight);
    // Calling front() or back() on an empty vector is undefined, so an empty ladder has to end the
    // test here.
    ASSERT_FALSE(fit.widths.empty());
    EXPECT_EQ(fit.widths.front(), c.baseWidth);
    EXPECT_EQ(fit.widths.back(), c.lastWidth);
    // Both ends belong to the ladder: 540 to 1080 is 54 steps of 10, so 55 widths.
    EXPECT_EQ(fit.widths.size(), c.ladderSize);
    for (std::size_t i = 1; i < fit.widths.size(); ++i) EXPECT_EQ(fit.widths[i] - fit.widths[i - 1], 10);
    // Twice its point size never exceeds the pixel maximum.
    EXPECT_LE(2 * fit.widths.back(), fit.maxPixels().width);
    EXPECT_LE(2 * fit.size(fit.widths.back()).height, fit.maxPixels().height);
  }
}

TEST(DeviceScreenFit, DescriptionOrderAndEquality) {
  const DeviceScreenFit fit(DeviceScreenRequest{DeviceScreenKind::phone, 390, 844, std::nullopt});
  EXPECT_EQ(fit.description(), "540\u00D71169");
  const auto order = fit.registrationOrder();
  EXPECT_EQ(order.front(), 1080);
  EXPECT_EQ(order.back(), 540);
  EXPECT_EQ(fit.maxPixels().width, 2160);
  // The request's last field, 3.0 here and absent above, does not count for equality, while one
  // more point of height changes the ratio and so the fit.
  EXPECT_EQ(fit, DeviceScreenFit(DeviceScreenRequest{DeviceScreenKind::phone, 390, 844, 3.0}));
  EXPECT_NE(fit, DeviceScreenFit(DeviceScreenRequest{DeviceScreenKind::phone, 390, 845, std::nullopt}));
  const DeviceScreenFit landscape(DeviceScreenRequest{DeviceScreenKind::phone, 844, 390, std::nullopt});
  // The pixel maximum follows the orientation: 2160 wide for the portrait phone, 6144 for the
  // landscape one.
  EXPECT_EQ(landscape.maxPixels().width, 6144);
}

TEST(DeviceScreenFit, WidthToFitAWindow) {
  const DeviceScreenFit fit(DeviceScreenRequest{DeviceScreenKind::phone, 390, 844, std::nullopt});
  const ViewSize area{540, 1139};
  struct Case {
    ViewSize window;
    int expected;
  } cases[] = {
      {{541, 1100}, 540},    // within the 2-point slack
      {{542, 1141}, 540},    // both at the slack's edge
      {{600, 1100}, 600},    // needs exactly 600
      {{601, 1100}, 610},    // the next ladder width up
      {{540, 1300}, 620},    // too tall: ceil(1300 × 540 / 1139) = 617
      {{5000, 1100}, 1080},  // beyond the ladder: the largest width
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.window.width << "x" << c.window.height);
    // The area is 540 wide and so is the third argument, so a window's width needs no scaling,
    // only rounding up to the ladder; a height is scaled first.
    EXPECT_EQ(fit.width(c.window, area, 540), c.expected);
  }
  // An empty area cannot hold anything: the largest width.
  EXPECT_EQ(fit.width({600, 600}, {0, 0}, 540), 1080);
}

}  // namespace
}  // namespace kelvarin
