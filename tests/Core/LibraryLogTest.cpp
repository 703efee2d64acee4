// A codec library's lines as the program's log: errors on standard error and warnings on standard output,
// a burst per library part and severity per interval, and the count of what was held back once the
// library speaks again after the interval.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include "KelvarinCore/LibraryLog.h"
#include "KelvarinPlatform/Fake/ManualClock.h"
#include "Support/CapturedDescriptor.h"

namespace kelvarin {
namespace {

using test::CapturedDescriptor;
using Severity = LibraryLog::Severity;

std::size_t linesOf(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

TEST(LibraryLogTest, EachPartAndSeverityHasItsBurstAndAFloodTellsItsCountWhenTheLibrarySpeaksAgain) {
  ManualClock clock;
  LibraryLog log(clock);
  CapturedDescriptor out(STDOUT_FILENO);
  CapturedDescriptor err(STDERR_FILENO);
  constexpr std::size_t flood = 25;
  for (std::size_t i = 0; i < flood; ++i) log.write(Severity::error, "h264", "[h264 @ 0x1] error while decoding MB 1 0");
  // Another part, and the same part's warnings, are not held back with that flood.
  log.write(Severity::error, "hevc", "[hevc @ 0x2] broken");
  log.write(Severity::warning, "h264", "[h264 @ 0x1] odd");
  clock.advance(LibraryLog::intervalMicros);
  log.write(Severity::warning, "aac", "[aac @ 0x3] 2 frames left in the queue on closing");
  out.restore();
  err.restore();

  const std::string errors = err.contents();
  const std::string warnings = out.contents();
  EXPECT_EQ(linesOf(errors, "] ERROR [h264 @ 0x1] error while decoding MB 1 0\n"), LibraryLog::burst);
  const std::size_t heldBack = flood - LibraryLog::burst - 1;
  EXPECT_EQ(linesOf(errors, "] ERROR [h264 @ 0x1] error while decoding MB 1 0 (" + std::to_string(heldBack) +
                                " more like this held back)\n"),
            1u)
      << errors;
  EXPECT_EQ(linesOf(errors, "] ERROR [hevc @ 0x2] broken\n"), 1u);
  EXPECT_EQ(linesOf(warnings, "] WARN  [h264 @ 0x1] odd\n"), 1u);
  EXPECT_EQ(linesOf(warnings, "] WARN  [aac @ 0x3] 2 frames left in the queue on closing\n"), 1u);
  EXPECT_EQ(std::count(errors.begin(), errors.end(), '\n') + std::count(warnings.begin(), warnings.end(), '\n'),
            static_cast<std::ptrdiff_t>(LibraryLog::burst + 1 + 1 + 1 + 1));
}

}  // namespace
}  // namespace kelvarin
