#include <gtest/gtest.h>
#include <imgui.h>

#include <map>
#include <new>

#include "UITestSupport.h"

namespace kelvarin::ui {
namespace {

using testing::UIRig;

// A small card in the brand's look: CJK and Latin text, a symbol glyph, a primary button and a field.
View sampleCard(std::string* field, int* clicks, std::string* submitted) {
  View title = hstack(VerticalAlignment::center, 8,
                      {symbol("lock.fill", MacBrand::system(15), MacBrand::lime),
                       text("连上后保存在钥匙串", TextStyle::headline(), MacBrand::paper), spacer(),
                       text(MacBrand::dotted("123456789"), MacBrand::mono(13, 500), MacBrand::muted)});
  View go = button({.id = "connect", .label = "连接"},
                   [](const ButtonState& state) {
                     return background(padding(text("连接", MacBrand::system(13, kSemiboldWeight), MacBrand::ink),
                                               Insets::symmetric(16, 6)),
                                       fill(Shape::rounded(7), state.pressed ? MacBrand::soft : MacBrand::lime));
                   },
                   [clicks] { ++*clicks; });
  View input = background(padding(textField(field, MacBrand::system(13), MacBrand::paper,
                                            {.id = "code",
                                             .placeholder = "访问码",
                                             .onSubmit = [field, submitted] { *submitted = *field; }}),
                                  Insets::symmetric(10, 6)),
                          fill(Shape::rounded(6), MacBrand::ink));
  View body = vstack(HorizontalAlignment::leading, 12,
                     {title, text("Kelvarin · 中继 relay.example.net:7000", TextStyle::caption(), MacBrand::soft),
                      hstack(VerticalAlignment::center, 10, {input, go})});
  return padding(background(padding(body, Insets::all(16)),
                            zstack(Alignment::center(), {fill(Shape::rounded(12), MacBrand::graphite),
                                                         stroke(Shape::rounded(12), MacBrand::line, 1, true)})),
                 Insets::all(12));
}

class UIRuntimeTest : public ::testing::Test {
 protected:
  static constexpr int kWidth = 420;
  static constexpr int kHeight = 150;
  UIRig rig;
  std::string field;
  int clicks = 0;
  std::string submitted;
  std::unique_ptr<UIContext> context = rig.makeContext();
  UIContext::Content content = [this](Frame&) { return sampleCard(&field, &clicks, &submitted); };
};

TEST_F(UIRuntimeTest, OffscreenRenderMatchesGoldenAtBothScales) {
  ASSERT_NE(rig.renderer(), nullptr) << rig.error;
  for (int scale : {1, 2}) {
    context->frame(kWidth * scale, kHeight * scale, scale, content);
    const auto image = rig.render(*context, kWidth * scale, kHeight * scale);
    EXPECT_TRUE(testing::matchesGolden(image, "runtime-card@" + std::to_string(scale) + "x"));
  }
}

TEST_F(UIRuntimeTest, ScriptedClickTypingAndReturnReachTheControls) {
  context->frame(kWidth, kHeight, 1, content);
  const auto connect = context->hitMap().control("连接");
  const auto code = context->hitMap().control("code");
  ASSERT_TRUE(connect && code);
  // A press and release outside the button does nothing; inside it acts exactly once.
  context->scriptClick(2, 2);
  context->scriptClick(connect->rect);
  context->runScript(kWidth, kHeight, 1, content);
  EXPECT_EQ(clicks, 1);

  context->scriptClick(code->rect);
  context->scriptText("12a·访");
  context->scriptKey(UIKey::backspace);
  context->scriptKey(UIKey::enter);
  context->runScript(kWidth, kHeight, 1, content);
  EXPECT_EQ(field, "12a·");
  EXPECT_EQ(submitted, "12a·");
  EXPECT_EQ(clicks, 1);
}

TEST_F(UIRuntimeTest, RunTimeTextAddsItsGlyphsBeforeTheFrameIsShown) {
  const std::string rare = "龘";  // in no compiled-in text
  context->frame(kWidth, kHeight, 1, content);
  const auto before = rig.library.generation();
  const UIContext::Content withRare = [&](Frame&) { return text(rare, TextStyle::caption(), MacBrand::paper); };
  context->frame(kWidth, kHeight, 1, withRare);
  EXPECT_GT(rig.library.generation(), before);
  const auto resolved = rig.library.font(TextStyle::caption(), 1);
  ASSERT_NE(resolved.font, nullptr);
  EXPECT_NE(resolved.font->FindGlyphNoFallback(0x9F98), nullptr);
  // Drawing it again needs no further rebuild.
  const auto after = rig.library.generation();
  context->frame(kWidth, kHeight, 1, withRare);
  EXPECT_EQ(rig.library.generation(), after);
}

// The interface library's heap while this lives: what it allocated, and what of that it still holds. It
// counts through the library's own allocator.
class InterfaceHeap {
 public:
  InterfaceHeap() {
    ImGui::GetAllocatorFunctions(&alloc_, &free_, &user_);
    ImGui::SetAllocatorFunctions(&InterfaceHeap::allocate, &InterfaceHeap::release, this);
  }
  ~InterfaceHeap() { ImGui::SetAllocatorFunctions(alloc_, free_, user_); }
  std::size_t held() const {
    std::size_t bytes = 0;
    for (const auto& [pointer, size] : live_) bytes += size;
    return bytes;
  }

 private:
  static void* allocate(std::size_t size, void* self) {
    auto* heap = static_cast<InterfaceHeap*>(self);
    void* pointer = heap->alloc_(size, heap->user_);
    heap->live_[pointer] = size;
    return pointer;
  }
  static void release(void* pointer, void* self) {
    auto* heap = static_cast<InterfaceHeap*>(self);
    heap->live_.erase(pointer);
    heap->free_(pointer, heap->user_);
  }
  ImGuiMemAllocFunc alloc_ = nullptr;
  ImGuiMemFreeFunc free_ = nullptr;
  void* user_ = nullptr;
  std::map<void*, std::size_t> live_;
};

// Each font the interface uses draws from the same few font files, one of them a CJK collection of about
// 19 MB: a bake reads them where they are mapped, so it costs the glyphs and the atlas, not a copy of a
// file for every font. Copies made the first HUD frame of a session stall the window for seconds.
TEST_F(UIRuntimeTest, ABakeReadsTheFontFilesWhereTheyAre) {
  for (int scale : {1, 2}) context->frame(kWidth * scale, kHeight * scale, scale, content);
  ASSERT_GE(rig.library.stats().fonts, 6);
  std::size_t held = 0;
  {
    const InterfaceHeap heap;
    rig.library.rebuild();
    held = heap.held();
  }
  EXPECT_LT(held, std::size_t{8} << 20);
  RecordProperty("heldBytes", std::to_string(held));
  // What was baked still draws, and the library can bake again and go.
  const auto resolved = rig.library.font(MacBrand::system(13, kSemiboldWeight), 2);
  ASSERT_NE(resolved.font, nullptr);
  EXPECT_NE(resolved.font->FindGlyphNoFallback(0x8FDE), nullptr);  // 连
  rig.library.rebuild();
}

// An element of a given size, made in storage the test owns so a later one can take its place.
struct SizedElement final : Node {
  explicit SizedElement(Size size) : size(size) {}
  Size measure(Frame&, Proposal) override { return size; }
  void draw(Frame&, const Rect&) override {}
  Size size;
};

TEST(UIFrame, AnElementMadeWhereAFreedOneWasIsMeasuredAnew) {
  // A control's pressed look is made during the frame and freed after it is placed; the next one made
  // can land at the same address, and took the freed one's remembered size.
  platform::FontconfigFontManager fonts;
  UIFontLibrary library(fonts);
  ManualClock clock;
  Tweens tweens(clock);
  HitMap hits;
  Frame frame(library, tweens, hits, clock, 1, false);
  alignas(SizedElement) unsigned char place[sizeof(SizedElement)];
  auto* first = new (place) SizedElement({40, 10});
  EXPECT_EQ(frame.measure(*first, {}).width, 40);
  first->~SizedElement();
  auto* second = new (place) SizedElement({90, 20});
  const Size size = frame.measure(*second, {});
  EXPECT_EQ(size.width, 90);
  EXPECT_EQ(size.height, 20);
  // Within one element's life the size is still remembered: measured once per proposal.
  second->size = {1, 1};
  EXPECT_EQ(frame.measure(*second, {}).width, 90);
  second->~SizedElement();
}

TEST(UIFontStacks, FontconfigFindsLatinCJKAndSymbolFacesByFamily) {
  platform::FontconfigFontManager fonts;
  const auto latin = fonts.match(MacBrand::systemFamily, 400, {});
  const auto cjk = fonts.match(MacBrand::systemCJKFamily, 400, "zh-cn");
  const auto bold = fonts.match(MacBrand::systemCJKFamily, 700, "zh-cn");
  ASSERT_TRUE(latin && cjk && bold);
  EXPECT_EQ(latin->family, "DejaVu Sans");
  EXPECT_EQ(cjk->family, "Noto Sans CJK SC");
  EXPECT_GE(bold->weight, 600);
  UIFontLibrary library(fonts);
  EXPECT_TRUE(library.hasSymbolFont());
  for (const auto& face : library.stackFaces(FontStack::sans)) EXPECT_FALSE(face.file.empty());
}

TEST(UIScale, WholePixelsPerPointFromTheScreenDPI) {
  const std::pair<std::optional<double>, int> cases[] = {
      {std::nullopt, 1}, {0.0, 1}, {-96.0, 1}, {72.0, 1}, {96.0, 1}, {143.0, 1}, {144.0, 2}, {192.0, 2}, {288.0, 3}};
  for (const auto& [dpi, scale] : cases) EXPECT_EQ(uiScaleForDPI(dpi), scale) << dpi.value_or(-1);
}

TEST(UITweens, SlideEasesInAndOutAndRetargetsFromWhereItIs) {
  ManualClock clock;
  Tweens tweens(clock);
  EXPECT_EQ(tweens.value("bar", 1, Animation::slide()), 1);  // the first value is taken at once
  EXPECT_EQ(tweens.value("bar", 0, Animation::slide()), 1);
  EXPECT_TRUE(tweens.running());
  clock.advance(100'000);
  EXPECT_NEAR(tweens.value("bar", 0, Animation::slide()), 0.5, 1e-6);  // symmetric curve: half way at half time
  clock.advance(50'000);
  const double part = tweens.value("bar", 0, Animation::slide());
  EXPECT_GT(part, 0.0);
  EXPECT_LT(part, 0.5);
  // Turning back starts from the current value, not from the old target.
  EXPECT_NEAR(tweens.value("bar", 1, Animation::slide()), part, 1e-9);
  clock.advance(200'000);
  EXPECT_EQ(tweens.value("bar", 1, Animation::slide()), 1);
  EXPECT_FALSE(tweens.running());
  // Ease-out: ahead of linear early on.
  EXPECT_GT(curveValue(Curve::easeOut, 0.25), 0.25);
}

TEST(UIGolden, ComparisonHoldsToTheShareAndChannelTolerance) {
  platform::RgbaImage base{20, 10, std::vector<std::uint8_t>(20 * 10 * 4, 100)};
  struct Case {
    int changedPixels;
    int delta;
    bool passes;
  } cases[] = {{0, 0, true}, {200, 24, true}, {1, 25, true}, {2, 25, false}, {200, 25, false}};
  for (const auto& c : cases) {
    auto other = base;
    for (int i = 0; i < c.changedPixels; ++i) other.pixels[static_cast<std::size_t>(i) * 4 + 1] += c.delta;
    platform::RgbaImage difference;
    const auto result = compareImages(base, other, &difference);
    EXPECT_EQ(result.passed, c.passes) << c.changedPixels << " " << c.delta;
    if (c.delta > 24 && c.changedPixels > 0) {
      EXPECT_EQ(difference.pixels[0], 255);
    }
  }
  EXPECT_FALSE(compareImages(base, platform::RgbaImage{10, 20, base.pixels}).passed);
}

TEST(UIGolden, FailureWritesActualAndDifferenceImagesAndPNGsRoundTrip) {
  // This test checks the comparing mode, also while the others rewrite their goldens.
  const char* update = std::getenv(kUpdateGoldensVariable);
  const std::string saved = update != nullptr ? update : "";
  ::unsetenv(kUpdateGoldensVariable);
  const auto folder = std::filesystem::temp_directory_path() / ("ui-golden-" + std::to_string(::getpid()));
  platform::RgbaImage image{3, 2, {255, 0, 0, 255, 0, 255, 0, 255, 0, 0, 255, 255, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}};
  ASSERT_TRUE(writePNGFile(folder / "g.png", image));
  const auto read = readPNGFile(folder / "g.png");
  ASSERT_TRUE(read);
  EXPECT_EQ(read->pixels, image.pixels);
  EXPECT_TRUE(checkGolden(image, folder / "g.png", folder / "out").passed);
  auto changed = image;
  for (auto& byte : changed.pixels) byte = static_cast<std::uint8_t>(byte ^ 0x80);
  const auto failed = checkGolden(changed, folder / "g.png", folder / "out");
  EXPECT_FALSE(failed.passed);
  EXPECT_TRUE(std::filesystem::exists(folder / "out" / "g.actual.png"));
  EXPECT_TRUE(std::filesystem::exists(folder / "out" / "g.diff.png"));
  EXPECT_FALSE(checkGolden(image, folder / "missing.png", folder / "out").passed);
  std::filesystem::remove_all(folder);
  if (update != nullptr) ::setenv(kUpdateGoldensVariable, saved.c_str(), 1);
}

}  // namespace
}  // namespace kelvarin::ui
