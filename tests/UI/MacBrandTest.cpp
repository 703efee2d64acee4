/*
 * Checks brand text grouping, font requests, the font folder search and the points of the two link
 * paths. The font tests swap a fake font manager into state that MacBrand shares, so their fixture
 * clears it after each test. The folder test works on real files in a temporary directory, while
 * the geometry test compares computed points with fixed coordinates.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "KelvarinCore/KLinkGeometry.h"
#include "KelvarinCore/MacBrand.h"
#include "KelvarinPlatform/Fake/FakeFontManager.h"

namespace kelvarin {
namespace {

TEST(MacBrand, DottedGroupsExactlyNineNumericCharacters) {
  // Spaces and hyphens are dropped before counting, so 123-456-789 still has nine digits and gets
  // dots. Eight or ten digits, or none, come back unchanged.
  const std::pair<std::string, std::string> cases[] = {
      {"123456789", "123·456·789"},
      {"123 456 789", "123·456·789"},
      {"123-456-789", "123·456·789"},
      {"١٢٣٤٥٦٧٨٩", "١٢٣·٤٥٦·٧٨٩"},  // Arabic-Indic digits are numeric too
      {"12345678", "12345678"},
      {"1234567890", "1234567890"},
      {"", ""},
  };
  for (const auto& [input, expected] : cases) EXPECT_EQ(MacBrand::dotted(input), expected) << input;
}

class BrandFonts : public ::testing::Test {
 protected:
  // The manager outlives a single test, so without this reset a later test would resolve fonts
  // against this one's fake.
  void TearDown() override { MacBrand::setFontManager(nullptr); }
};

TEST_F(BrandFonts, WithoutBrandFamiliesEveryRequestFallsBackByTheWeightRule) {
  MacBrand::setFontManager(std::make_shared<platform::FakeFontManager>(
      std::vector<platform::FontFace>{{"/fonts/DejaVuSans.ttf", 0, "DejaVu Sans", 400}}));
  // Each pair straddles a threshold: display turns bold at 700 and is semibold at 699, mono turns
  // semibold at 600 and is medium at 599.
  struct Case {
    FontRequest request;
    double weight;
    FontStack stack;
  } cases[] = {{MacBrand::display(20, 700), kBoldWeight, FontStack::sans},
               {MacBrand::display(20, 699), kSemiboldWeight, FontStack::sans},
               {MacBrand::mono(13, 600), kSemiboldWeight, FontStack::mono},
               {MacBrand::mono(13, 599), kMediumWeight, FontStack::mono}};
  for (const auto& c : cases) {
    EXPECT_TRUE(c.request.isFallback());
    EXPECT_EQ(c.request.weight, c.weight);
    EXPECT_EQ(c.request.stack, c.stack);
  }
}

TEST_F(BrandFonts, RegisteredBrandFamilyIsUsedWithItsAxes) {
  MacBrand::setFontManager(std::make_shared<platform::FakeFontManager>(std::vector<platform::FontFace>{
      {"/r/Bricolage.ttf", 0, "Bricolage Grotesque", 400}, {"/r/GeistMono.ttf", 0, "Geist Mono", 400}}));
  // The optical size follows the point size but is held between 12 and 96: 8 gives 12, 28 stays,
  // 120 gives 96.
  const std::pair<double, double> opticalSizes[] = {{8, 12}, {28, 28}, {120, 96}};
  for (const auto& [size, opsz] : opticalSizes) {
    const auto font = MacBrand::display(size, 800);
    EXPECT_FALSE(font.isFallback());
    EXPECT_EQ(font.family, "Bricolage Grotesque");
    EXPECT_EQ(font.size, size);
    EXPECT_EQ(font.axes.at(kOpticalSizeAxis), opsz);
    EXPECT_EQ(font.axes.at(kWeightAxis), 800);
  }
  const auto mono = MacBrand::mono(12, 500);
  EXPECT_EQ(mono.family, "Geist Mono");
  // Comparing the whole map also proves that mono carries no optical size axis.
  EXPECT_EQ(mono.axes, (FontAxes{{kWeightAxis, 500}}));
}

TEST(MacBrandFontFolders, FirstFolderWithTrueTypeFilesWinsAndLaterOnesAreNotRead) {
  // The process id keeps test processes running side by side out of each other's folders.
  const auto root = std::filesystem::temp_directory_path() / ("brand-fonts-" + std::to_string(::getpid()));
  const auto touch = [](const std::filesystem::path& file) {
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file) << "x";
  };
  touch(root / "a" / "Only.otf");            // no TrueType: skipped
  touch(root / "b" / "Two.TTF");             // upper-case extension counts
  touch(root / "b" / "One.ttf");
  touch(root / "c" / "Never.ttf");           // after the first hit: never read
  platform::FakeFontManager manager;
  MacBrand::registerFonts(manager, {root / "missing", root / "a", root / "b", root / "c"});
  // Files are expected in name order, although Two.TTF was created first.
  EXPECT_EQ(manager.registeredFiles(),
            (std::vector<std::filesystem::path>{root / "b" / "One.ttf", root / "b" / "Two.TTF"}));
  const auto folders = MacBrand::fontDirectories(root / "res", "/opt/k/bin/kelvarin-client");
  ASSERT_EQ(folders.size(), 7u);
  EXPECT_EQ(folders[0], root / "res" / "Fonts");
  EXPECT_EQ(folders[1], std::filesystem::path("/opt/k/bin/Resources/Fonts"));
  EXPECT_EQ(folders[2], std::filesystem::path("/opt/k/Resources/Fonts"));
  std::filesystem::remove_all(root);
}

TEST(KLinkGeometry, TwoHooksWithTheirEndPoints) {
  const auto top = KLinkGeometry::top();
  const auto bottom = KLinkGeometry::bottom();
  // The 51 elements of the top path are a move, a line end and 49 arc points, so index 2 + 24 is
  // the middle of the arc. The bottom path has its arc at 1 to 49 and its straight end last.
  ASSERT_EQ(top.size(), 51u);
  ASSERT_EQ(bottom.size(), 51u);
  const auto near = [](const PathElement& e, double x, double y) {
    return std::abs(e.x - x) < 1e-9 && std::abs(e.y - y) < 1e-9;
  };
  EXPECT_EQ(top.front().kind, PathElement::Kind::move);
  EXPECT_TRUE(near(top[0], 46, 12));
  EXPECT_TRUE(near(top[2], 26, 12));  // the repeated first arc point
  EXPECT_TRUE(near(top[2 + 24], 16, 22));
  EXPECT_TRUE(near(top.back(), 26, 32));
  EXPECT_TRUE(near(bottom[0], 38, 32));
  EXPECT_TRUE(near(bottom[1 + 24], 48, 42));
  EXPECT_TRUE(near(bottom[49], 38, 52));
  EXPECT_TRUE(near(bottom.back(), 18, 52));
}

}  // namespace
}  // namespace kelvarin
