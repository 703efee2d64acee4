/*
 * Checks that window placement records survive a trip through a JSON file on disk, and that
 * unusable content loads as an empty list. Each test works in its own scratch folder, and either
 * saves records and loads them back or writes raw text to the journal's file to reach input that
 * saving would not produce. The tests share one sample record, whose values are repeated literally
 * in the expected JSON, so the two must change together.
 */
#include "KelvarinHostKit/PlacementJournal.h"

#include <gtest/gtest.h>

#include "KelvarinHostKit/FontZoom.h"
#include "StateFolderFixture.h"

namespace kelvarin {
namespace {

using namespace std::chrono;
using testing::ScratchFolder;

// Only the window ID varies. The optional zoom and placed size stay unset, and the time falls on a
// whole second so that a loaded copy can compare equal.
PlacedWindowRecord sampleRecord(std::uint32_t windowID) {
  PlacedWindowRecord record;
  record.pid = 4242;
  record.appID = "org.example.Editor";
  record.windowID = windowID;
  record.title = "notes.txt";
  record.frame = PlacedWindowRecord::CodableRect::from({100, 80, 900, 700});
  record.placedAt = sys_days(2026y / January / 5) + 9h + 30min;
  return record;
}

TEST(PlacementJournal, MissingFileAndEmptySaves) {
  ScratchFolder folder;
  // Two missing levels, so the first real save has to create the parent folder as well.
  const PlacementJournal journal(folder.path() / "nested" / "Kelvarin");
  EXPECT_TRUE(journal.load().empty());
  // Nothing to keep: no file is made, and that counts as saved.
  EXPECT_TRUE(journal.save({}));
  EXPECT_FALSE(std::filesystem::exists(folder.path() / "nested"));
  // A folder that does not exist yet is made for the first record.
  EXPECT_TRUE(journal.save({sampleRecord(7)}));
  EXPECT_EQ(journal.load(), std::vector{sampleRecord(7)});
  // Saving an empty list over an existing file removes it, rather than leaving an empty array
  // behind.
  EXPECT_TRUE(journal.save({}));
  EXPECT_FALSE(std::filesystem::exists(*journal.url()));
  // No folder at all: nothing is journalled, so nothing may be moved.
  const PlacementJournal nowhere(std::nullopt);
  EXPECT_FALSE(nowhere.save({sampleRecord(7)}));
  EXPECT_TRUE(nowhere.load().empty());
}

TEST(PlacementJournal, FileLayout) {
  ScratchFolder folder;
  const PlacementJournal journal(folder.path());
  auto record = sampleRecord(7);
  record.placedAt += 750ms;  // a fraction of a second does not survive the file
  ASSERT_TRUE(journal.save({record}));
  // The comparison is exact text: key order, the decimal in whole coordinates and the absence of
  // unset optionals all count.
  EXPECT_EQ(ScratchFolder::read(*journal.url()),
            R"([{"pid":4242,"appID":"org.example.Editor","windowID":7,"title":"notes.txt",)"
            R"("frame":{"x":100.0,"y":80.0,"width":900.0,"height":700.0},"wasMinimized":false,)"
            R"("wasFullScreen":false,"placedAt":"2026-01-05T09:30:00Z"}])");
  const auto loaded = journal.load();
  ASSERT_EQ(loaded.size(), 1u);
  // Compared with a fresh sample, because the saved 09:30:00.750 comes back as 09:30:00.
  EXPECT_EQ(loaded[0].placedAt, sampleRecord(7).placedAt);
  EXPECT_FALSE(loaded[0].zoomSteps || loaded[0].placedWidth || loaded[0].placedHeight);

  record.zoomSteps = 3;
  record.placedWidth = 540;
  record.placedHeight = 1139.5;
  ASSERT_TRUE(journal.save({record}));
  const auto withOptionals = journal.load();
  ASSERT_EQ(withOptionals.size(), 1u);
  EXPECT_EQ(withOptionals[0].zoomSteps, 3);
  EXPECT_EQ(withOptionals[0].placedHeight, 1139.5);
}

TEST(PlacementJournal, UnreadableFilesReadAsEmpty) {
  ScratchFolder folder;
  const PlacementJournal journal(folder.path());
  // Has neither braces nor title, so each case can supply or omit them. It must end in Z and a
  // quote: the offset case cuts those two characters and appends +02:00 instead.
  const std::string good =
      R"("pid":1,"appID":"a","windowID":7,"frame":{"x":0,"y":0,"width":10,"height":10},)"
      R"("wasMinimized":false,"wasFullScreen":false,"placedAt":"2026-01-05T09:30:00Z")";
  const struct {
    const char* name;
    std::string text;
    std::size_t records;
  } cases[] = {
      {"complete", "[{" + good + R"(,"title":"t"}])", 1},
      {"offset date", "[{" + good.substr(0, good.size() - 2) + R"(+02:00","title":"t"}])", 1},
      {"no title", "[{" + good + "}]", 0},
      {"title not text", "[{" + good + R"(,"title":5}])", 0},
      {"null optional", "[{" + good + R"(,"title":"t","zoomSteps":null}])", 1},
      {"bad date", R"([{"pid":1,"appID":"a","windowID":7,"title":"t","frame":{"x":0,"y":0,"width":1,"height":1},)"
                          R"("wasMinimized":false,"wasFullScreen":false,"placedAt":"yesterday"}])", 0},
      {"not json", "{{", 0},
      {"object", "{}", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchFolder::write(*journal.url(), c.text);
    EXPECT_EQ(journal.load().size(), c.records);
  }
}

TEST(PlacementJournal, RecordsAreStandardisedAndZoomIsHeld) {
  // Negative sizes move the origin: x is 100 - 40 = 60 and y is 50 - 20 = 30, with the size turned
  // positive.
  EXPECT_EQ(PlacedWindowRecord::CodableRect::from({100, 50, -40, -20}),
            (PlacedWindowRecord::CodableRect{60, 30, 40, 20}));
  ScratchFolder folder;
  const PlacementJournal journal(folder.path());
  // Raw text bypasses the conversion above, so loading must standardise the frame itself: x
  // becomes 10 - 5 = 5.
  ScratchFolder::write(*journal.url(),
                       R"([{"pid":1,"appID":"a","windowID":7,"title":"","frame":{"x":10,"y":0,"width":-5,"height":4},)"
                       R"("wasMinimized":true,"wasFullScreen":false,"placedAt":"2026-01-05T09:30:00Z",)"
                       R"("zoomSteps":1000000000}])");
  const auto loaded = journal.load();
  ASSERT_EQ(loaded.size(), 1u);
  EXPECT_EQ(loaded[0].frame, (PlacedWindowRecord::CodableRect{5, 0, 5, 4}));
  // A stored zoom that could never have been sent is not undone key by key for hours.
  EXPECT_EQ(loaded[0].zoomSteps, FontZoom::maxStepsPerSend);
}

}  // namespace
}  // namespace kelvarin
