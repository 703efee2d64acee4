// The README's first command without a display: the demo streams for ten seconds, writes a PNG of the
// client's window that shows the colour bars, and stops everything it started.

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "PngDecoding.h"
#include "ProgramProcess.h"
#include "BuildPaths.h"

namespace kelvarin::e2e {
namespace {

using namespace std::chrono_literals;
using testing::ProgramProcess;
using Stream = ProgramProcess::Stream;

TEST(DemoTest, WithoutADisplayItWritesAPictureOfTheBars) {
  ProgramProcess demo(KELVARIN_DEMO_PROGRAM, {"--seconds", "10"}, ProgramProcess::Options{});
  const auto status = demo.waitForExit(55s);
  ASSERT_EQ(status, 0) << demo.transcript();
  EXPECT_TRUE(demo.waitForLine(Stream::out, R"(  access code: \d{6})", 0ms)) << demo.transcript();
  const auto picture = demo.waitForLine(Stream::out, R"(  picture: +(/.+\.png))", 0ms);
  ASSERT_TRUE(picture) << demo.transcript();
  std::ifstream file((*picture)[1], std::ios::binary);
  const Bytes bytes{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
  const auto png = testing::decodePNG(bytes);
  ASSERT_GT(png.width, 0);
  EXPECT_NEAR(static_cast<double>(png.width) / png.height, 16.0 / 9.0, 16.0 / 9.0 * 0.01);
  // Each bar's centre, as the window showed it.
  const std::uint32_t bars[8] = {0xFFFFFF, 0xFFFF00, 0x00FFFF, 0x00FF00, 0xFF00FF, 0xFF0000, 0x0000FF, 0x000000};
  for (int bar = 0; bar < 8; ++bar) {
    const std::uint32_t pixel = png.argb(static_cast<int>((bar + 0.5) * png.width / 8), png.height / 2);
    for (int shift : {16, 8, 0}) {
      EXPECT_NEAR(static_cast<int>((pixel >> shift) & 0xFF), static_cast<int>((bars[bar] >> shift) & 0xFF), 24)
          << "bar " << bar;
    }
  }
  std::error_code ignored;
  std::filesystem::remove_all(std::filesystem::path((*picture)[1]).parent_path(), ignored);
}

}  // namespace
}  // namespace kelvarin::e2e
