/*
 * Tests the brand controls in three ways: a stroke width by calculation, button fills by reading
 * pixels back from a render, and layout and clicks through the hit map. The render and layout
 * tests share a fixture with one rig and one context, and each draws a frame before it reads
 * anything from it. The switch test keeps the value outside the control and moves the rig's clock
 * by hand to finish the animation.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "KelvarinCore/BrandControls.h"
#include "UITestSupport.h"

namespace kelvarin::ui {
namespace {

TEST(BrandControlsTest, SmallMarksAreStrokedRelativelyBolder) {
  // Sizes on both sides of each step: 23.9 still takes factor 10 and 24 takes 9, 39.9 still takes
  // 9 and 40 takes 8.
  const struct {
    float size;
    float factor;
  } cases[] = {{18, 10}, {23.9f, 10}, {24, 9}, {39.9f, 9}, {40, 8}, {78, 8}};
  for (const auto& c : cases) {
    EXPECT_FLOAT_EQ(KLinkMarkView::strokeWidth(c.size), c.size / 64 * c.factor) << c.size;
  }
  // Fixed results beside the formula: 18 / 64 * 10 = 2.8125 and 78 / 64 * 8 = 9.75.
  EXPECT_FLOAT_EQ(KLinkMarkView::strokeWidth(18), 2.8125f);
  EXPECT_FLOAT_EQ(KLinkMarkView::strokeWidth(78), 9.75f);
}

// A pixel of a render, as 0…255 channels.
struct Pixel {
  int r, g, b;
};
// Expects four bytes a pixel, rows without padding and a point inside the image: in a 400 wide
// image (12, 40) starts at byte (40 * 400 + 12) * 4 = 64048.
Pixel at(const platform::RgbaImage& image, int x, int y) {
  const auto* p = &image.pixels[static_cast<std::size_t>((y * image.width + x) * 4)];
  return {p[0], p[1], p[2]};
}
// Mixes in 0…1 and rounds at the end: a channel of 1 over 0 at alpha 0.85 gives 216.75, so 217.
Pixel blend(BrandColor top, float alpha, BrandColor below) {
  const auto channel = [&](float a, float b) { return static_cast<int>(std::lround((a * alpha + b * (1 - alpha)) * 255)); };
  return {channel(top.red, below.red), channel(top.green, below.green), channel(top.blue, below.blue)};
}
::testing::AssertionResult near(Pixel actual, Pixel expected) {
  if (std::abs(actual.r - expected.r) <= 3 && std::abs(actual.g - expected.g) <= 3 && std::abs(actual.b - expected.b) <= 3) {
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure() << "(" << actual.r << "," << actual.g << "," << actual.b << ") instead of ("
                                       << expected.r << "," << expected.g << "," << expected.b << ")";
}

class BrandButtonRenderTest : public ::testing::Test {
 protected:
  // The body alone at the top left of a 200 × 60 point window over ink, at two pixels per point; the
  // default point lies inside the button's shape, left of its label.
  Pixel sample(View body, int x = 12, int y = 40) {
    // The unbounded maximum lets the frame fill the window, so the alignment puts the body's
    // corner at pixel (0, 0) and samples count from there.
    context->frame(400, 120, 2, [body](Frame&) { return frame(body, {.maxWidth = kInfinity, .maxHeight = kInfinity,
                                                                      .alignment = Alignment::topLeading()}); });
    return at(rig.render(*context, 400, 120), x, y);
  }
  testing::UIRig rig;
  // Declared after the rig that makes it, so it is also destroyed first.
  std::unique_ptr<UIContext> context = rig.makeContext();
};

TEST_F(BrandButtonRenderTest, FillsFollowEnabledTintAndPressedStates) {
  ASSERT_NE(rig.renderer(), nullptr) << rig.error;
  const MacLimeButtonStyle lime{40};
  EXPECT_TRUE(near(sample(lime.makeBody("OK", {})), blend(MacBrand::lime, 1, MacBrand::ink)));
  EXPECT_TRUE(near(sample(lime.makeBody("OK", {.enabled = false})), blend(MacBrand::raised, 1, MacBrand::ink)));
  EXPECT_TRUE(near(sample(lime.makeBody("OK", {.pressed = true})), blend(MacBrand::lime, 0.85f, MacBrand::ink)));

  const MacQuietButtonStyle plain;
  EXPECT_TRUE(near(sample(plain.makeBody("OK", {})), blend(MacBrand::raised, 1, MacBrand::ink)));
  EXPECT_TRUE(near(sample(plain.makeBody("OK", {.pressed = true})), blend(MacBrand::raised, 0.7f, MacBrand::ink)));
  // Tinted: a clear fill inside a tinted outline on the left edge.
  const MacQuietButtonStyle tinted{MacBrand::coral};
  // Ink over ink is plain ink: the background must show unchanged.
  EXPECT_TRUE(near(sample(tinted.makeBody("OK", {})), blend(MacBrand::ink, 1, MacBrand::ink)));
  EXPECT_TRUE(near(sample(tinted.makeBody("OK", {}), 0, 28), blend(MacBrand::coral, 1, MacBrand::ink)));
}

TEST_F(BrandButtonRenderTest, PrimaryHeightIsAMinimumWithTheLabelCentred) {
  View button = limeButton({.id = "go"}, "Go", 40, nullptr);
  context->frame(200, 100, 1, [&](Frame&) { return frame(button, {.alignment = Alignment::topLeading()}); });
  const auto control = context->hitMap().control("Go");
  ASSERT_TRUE(control);
  EXPECT_EQ(control->rect.height, 40);
  // The text entry is the label; its centre lies on the button's.
  for (const auto& entry : context->hitMap().all("Go")) {
    if (entry.kind == HitMap::Kind::text) {
      EXPECT_NEAR(entry.rect.midY(), control->rect.midY(), 1);
    }
  }
}

TEST_F(BrandButtonRenderTest, SwitchFlipsFromItsLabelAndEasesItsKnob) {
  // The content captures this by reference, so a later frame sees a new value; the callback only
  // records.
  bool on = false;
  std::vector<bool> set;
  const UIContext::Content content = [&](Frame&) {
    return frame(brandToggle({.id = "audio"}, "声音", on, [&](bool value) { set.push_back(value); }), {.width = 300});
  };
  context->frame(300, 60, 1, content);
  const auto row = context->hitMap().control("声音");
  ASSERT_TRUE(row);
  EXPECT_EQ(row->kind, HitMap::Kind::toggle);
  EXPECT_GE(row->rect.height, 36);
  EXPECT_EQ(row->rect.width, 300) << "the whole row is the hit area";
  context->scriptClick(row->rect.x + 5, row->rect.midY());  // on the label text
  context->runScript(300, 60, 1, content);
  EXPECT_EQ(set, std::vector<bool>{true});
  EXPECT_FALSE(on) << "the shown value follows only the caller's state";

  on = true;
  context->frame(300, 60, 1, content);
  EXPECT_TRUE(context->wantsFrame()) << "the knob is on its way";
  // In microseconds, 160 ms. The next frame has to be drawn before the context can notice that the
  // knob has arrived.
  rig.clock.advance(160'000);
  context->frame(300, 60, 1, content);
  EXPECT_FALSE(context->wantsFrame());
}

}  // namespace
}  // namespace kelvarin::ui
