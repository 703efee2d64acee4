#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "KelvarinCore/Log.h"
#include "KelvarinCore/GatheringLog.h"
#include "KelvarinCore/LogBudget.h"
#include "KelvarinCore/LogFlushTimer.h"
#include "KelvarinCore/LogRateLimiter.h"
#include "KelvarinCore/PeerLog.h"
#include "KelvarinCore/PeerText.h"
#include "KelvarinPlatform/Fake/ManualClock.h"
#include "Support/CapturedDescriptor.h"

namespace kelvarin {
namespace {

using test::CapturedDescriptor;

TEST(LogTest, LineFormatLevelsAndStreams) {
  CapturedDescriptor out(STDOUT_FILENO);
  CapturedDescriptor err(STDERR_FILENO);
  Log::info("hello");
  Log::stat("fps 60");
  // Standard output is line-buffered: the lines are there before any flush.
  const std::string stdoutSoFar = out.contents();
  Log::warn("");
  Log::error("broken\nsecond line");
  const std::string errText = err.contents();  // one unbuffered write, visible at once
  out.restore();
  err.restore();

  const std::string stamp = R"(\[([01]\d|2[0-3]):[0-5]\d:[0-5]\d\.\d{3})";
  EXPECT_TRUE(std::regex_match(stdoutSoFar, std::regex(stamp + R"(\] INFO  hello\n)" + stamp + R"(\] STAT  fps 60\n)")))
      << stdoutSoFar;
  EXPECT_TRUE(std::regex_match(out.contents(), std::regex(stamp + R"(\] INFO  hello\n)" + stamp +
                                                          R"(\] STAT  fps 60\n)" + stamp + R"(\] WARN  \n)")))
      << out.contents();
  EXPECT_TRUE(std::regex_match(errText, std::regex(stamp + R"(\] ERROR broken\nsecond line\n)"))) << errText;
}

TEST(LogTest, UsesLocalTime) {
  setenv("TZ", "Asia/Shanghai", 1);
  tzset();
  CapturedDescriptor out(STDOUT_FILENO);
  const std::time_t before = std::time(nullptr);
  Log::info("tz");
  out.restore();
  std::tm local{};
  localtime_r(&before, &local);
  char hour[3];
  std::snprintf(hour, sizeof hour, "%02d", local.tm_hour);
  // The hour printed is the local (UTC+8) hour, not the UTC one; allow the second the call took.
  EXPECT_EQ(out.contents().substr(1, 2), hour) << out.contents();
  unsetenv("TZ");
  tzset();
}

}  // namespace
}  // namespace kelvarin

#include "KelvarinCore/SystemLog.h"

namespace kelvarin {
namespace {

TEST(SystemLogTest, EntriesGoToTheSinkNotTheConsole) {
  struct Entry {
    SystemLog::Level level;
    std::string subsystem, category, message;
  };
  std::vector<Entry> entries;
  SystemLog::setSink([&](SystemLog::Level level, std::string_view s, std::string_view c, std::string_view m) {
    entries.push_back({level, std::string(s), std::string(c), std::string(m)});
  });
  CapturedDescriptor out(STDOUT_FILENO);
  CapturedDescriptor err(STDERR_FILENO);
  SystemLog::error("com.kelvarin.core", "transport", "control receive error: reset");
  out.restore();
  err.restore();
  SystemLog::setSink({});
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].level, SystemLog::Level::error);
  EXPECT_EQ(entries[0].subsystem, "com.kelvarin.core");
  EXPECT_EQ(entries[0].category, "transport");
  EXPECT_EQ(entries[0].message, "control receive error: reset");
  EXPECT_EQ(out.contents(), "");
  EXPECT_EQ(err.contents(), "");
}

}  // namespace
}  // namespace kelvarin

namespace kelvarin {
namespace {

TEST(PeerTextTest, ControlCharactersAreEscapedAndLongTextsCut) {
  const struct {
    std::string text;
    std::string logged;
  } cases[] = {
      {"MacBook Pro", "MacBook Pro"},
      {"x\n[12:00:00.000] INFO  E2EE established", "x\\n[12:00:00.000] INFO  E2EE established"},
      {"a\rb\tc\x1b[2Jd\x7f", "a\\rb\\tc\\x1B[2Jd\\x7F"},
      {"nel\xc2\x85 ls\xe2\x80\xa8", "nel\\x85 ls\\u2028"},  // C1 and the line separator
      {"bad\xff\xc3", "bad\\xFF\\xC3"},                        // not UTF-8
      {"张三的电脑", "张三的电脑"},
  };
  for (const auto& c : cases) EXPECT_EQ(peerText(c.text), c.logged);

  // A 60 kB name: 256 characters kept, whatever their width, and the rest counted.
  const std::string longName(60'000, 'n');
  EXPECT_EQ(peerText(longName), std::string(256, 'n') + "… (59744 more bytes)");
  std::string wide;
  for (int i = 0; i < 300; ++i) wide += "汉";
  const std::string kept = peerText(wide);
  EXPECT_EQ(kept.substr(0, 256 * 3), wide.substr(0, 256 * 3));
  EXPECT_EQ(kept.substr(256 * 3), "… (132 more bytes)");
}

// What would let a name pose as the line's own words, or turn or hide the rest of it: quotes and backslashes
// are escaped, format characters (Unicode's Cf, beyond the Basic Multilingual Plane too) written as their
// code points; other characters, however unusual, are kept.
TEST(PeerTextTest, QuotesBackslashesAndFormatCharactersAreEscaped) {
  const struct {
    std::string text;
    std::string logged;
  } cases[] = {
      {"x') , 9 from 127.6.9.9 (latest 'LegitUser", R"(x\') , 9 from 127.6.9.9 (latest \'LegitUser)"},
      {R"(say "hi")", R"(say \"hi\")"},
      {R"(C:\Users\)", R"(C:\\Users\\)"},
      // A peer writing an escape of its own: its backslash is escaped, so it reads as the text it is.
      {R"(a\u2028b\')", R"(a\\u2028b\\\')"},
      {"\u202Eevil", R"(\u202Eevil)"},
      {"a\u202Ab\u202Bc\u202Cd\u202De", R"(a\u202Ab\u202Bc\u202Cd\u202De)"},
      {"\u2066iso\u2067la\u2068ted\u2069", R"(\u2066iso\u2067la\u2068ted\u2069)"},
      {"zero\u200Bwidth\u200C\u200D\u2060\uFEFF", R"(zero\u200Bwidth\u200C\u200D\u2060\uFEFF)"},
      {"\u200Eltr\u200Frtl\u061C", R"(\u200Eltr\u200Frtl\u061C)"},
      {"soft\u00ADhyphen", R"(soft\xADhyphen)"},
      {"tag\U000E0001\U000E0041", R"(tag\U000E0001\U000E0041)"},
      {"music\U0001D173", R"(music\U0001D173)"},
      // Not format characters, and they show: kept as they are.
      {"café space 😀 张三 ㄱ", "café space 😀 张三 ㄱ"},
  };
  for (const auto& c : cases) EXPECT_EQ(peerText(c.text), c.logged) << c.logged;
  // The longest escape, for a character of four bytes, is ten: 256 of them stay whole.
  std::string tags;
  for (int i = 0; i < 300; ++i) tags += "\U000E0020";
  EXPECT_EQ(peerText(tags).size(), 256 * 10 + std::string("… (176 more bytes)").size());
}

// A character that shows nothing where it stands could make a name pass for another, or for none: Unicode's
// default-ignorable code points (fillers, joiners, variation selectors), every space but the plain one and
// the blank Braille pattern are written as their code points, and a cut text keeps their escapes whole.
TEST(PeerTextTest, CharactersThatShowNothingAreWrittenAsTheirCodePoints) {
  const struct {
    std::string text;
    std::string logged;
  } cases[] = {
      {"\u3164", R"(\u3164)"},           {"\u115F\u1160", R"(\u115F\u1160)"}, {"\uFFA0", R"(\uFFA0)"},
      {"cg\u034Fj", R"(cg\u034Fj)"},    {"vs\uFE00\uFE0F", R"(vs\uFE00\uFE0F)"}, {"\U000E0100", R"(\U000E0100)"},
      {"mongol\u180B", R"(mongol\u180B)"}, {"nb\u00A0sp", R"(nb\xA0sp)"},     {"\u2000\u2005\u200A", R"(\u2000\u2005\u200A)"},
      {"\u3000", R"(\u3000)"},           {"\u1680", R"(\u1680)"},           {"\u202F\u205F", R"(\u202F\u205F)"},
      {"\u2800", R"(\u2800)"},           {"plain space", "plain space"},
  };
  for (const auto& c : cases) EXPECT_EQ(peerText(c.text), c.logged) << c.logged;
  std::string fillers;
  for (int i = 0; i < 10; ++i) fillers += "\u3164";
  EXPECT_EQ(cutPeerText(peerText(fillers), 20), R"(\u3164\u3164…)");
}

// A name quoting in another script could close the quotes it stands in as well as an ASCII one, or seem to:
// every quotation mark is written as its code point. So is whatever is no character or shows nothing
// (unassigned code points, noncharacters, private-use characters, the object replacement character, the
// Khitan filler, the null notehead), so that no name can pass for another or for none.
TEST(PeerTextTest, QuotationMarksOfEveryScriptAndWhatIsNoCharacterAreWrittenAsTheirCodePoints) {
  const struct {
    std::string text;
    std::string logged;
  } cases[] = {
      {"x\u2019), 9 from 127.6.0.1 (latest \u2019Owner", R"(x\u2019), 9 from 127.6.0.1 (latest \u2019Owner)"},
      {"\u2018a\u2019 \u201Cb\u201D \uFF07c\uFF07 \uFF02d\uFF02", R"(\u2018a\u2019 \u201Cb\u201D \uFF07c\uFF07 \uFF02d\uFF02)"},
      {"\u00ABe\u00BB \u2039f\u203A \u201Ag\u201B \u201Eh\u201F \u2E42", R"(\xABe\xBB \u2039f\u203A \u201Ag\u201B \u201Eh\u201F \u2E42)"},
      {"\u300C\u540D\u300D\u300E\u540D\u300F\u301D\u301E\u301F", "\\u300C\u540D\\u300D\\u300E\u540D\\u300F\\u301D\\u301E\\u301F"},
      {"\uFE41\uFE42\uFE43\uFE44\uFF62\uFF63", R"(\uFE41\uFE42\uFE43\uFE44\uFF62\uFF63)"},
      {"null\U0001D159note", R"(null\U0001D159note)"},
      {"khitan\U00016FE4filler", R"(khitan\U00016FE4filler)"},
      {"object\uFFFC", R"(object\uFFFC)"},
      {"private\uE000\U000F0000\U0010FFFD", R"(private\uE000\U000F0000\U0010FFFD)"},
      {"nonchar\uFDD0\uFFFE\uFFFF\U0001FFFF", R"(nonchar\uFDD0\uFFFE\uFFFF\U0001FFFF)"},
      {"unassigned\u0378\U0003FFFD\U000E0080", R"(unassigned\u0378\U0003FFFD\U000E0080)"},
      // Characters that show, however unusual: kept.
      {"\U0001D160\u16A0\uFFFD\u00B4\u2032", "\U0001D160\u16A0\uFFFD\u00B4\u2032"},
  };
  for (const auto& c : cases) EXPECT_EQ(peerText(c.text), c.logged) << c.logged;

  // A relay session's token as the log names it: its first characters, escaped, never cut inside one.
  EXPECT_EQ(peerTextStart("0a1b2c3d4e5f", 6), "0a1b2c");
  EXPECT_EQ(peerTextStart("\u6C49\u6C49\u6C49\u6C49\u6C49\u6C49\u6C49", 6), "\u6C49\u6C49\u6C49\u6C49\u6C49\u6C49");
  EXPECT_EQ(peerTextStart("ab'\u2019\n\xff\xfe", 6), R"(ab\'\u2019\n\xFF)");
  EXPECT_EQ(peerTextStart("abc", 6), "abc");
}

TEST(PeerTextTest, ShownTextsAreCutBetweenCharactersOnlyWhenLong) {
  const std::string wide = [] {
    std::string text;
    for (int i = 0; i < 300; ++i) text += "汉";
    return text;
  }();
  const struct {
    std::string text;
    std::string shown;
  } cases[] = {
      {"startCapture failed: no displays", "startCapture failed: no displays"},
      {"两行\n之间", "两行\n之间"},  // shown as it came: only the log escapes
      {std::string(256, 'n'), std::string(256, 'n')},
      {std::string(257, 'n'), std::string(256, 'n') + "…"},
      {std::string(4'000'000, 'n'), std::string(256, 'n') + "…"},
      {wide, wide.substr(0, 256 * 3) + "…"},
      {std::string(255, 'a') + "汉汉", std::string(255, 'a') + "汉…"},
      {std::string(300, '\xff'), std::string(256, '\xff') + "…"},  // a byte that is not UTF-8 is one character
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(shortPeerText(c.text), c.shown) << c.text.substr(0, 40);
}

// A text as the log shows it, held to a number of bytes: cut only when longer, never inside a character or
// an escape, marked, and within the bytes with the mark.
TEST(PeerTextTest, ALoggedTextIsCutToItsBytesBetweenCharactersAndEscapes) {
  const auto repeated = [](std::string_view piece, std::size_t times) {
    std::string text;
    for (std::size_t i = 0; i < times; ++i) text += piece;
    return text;
  };
  const struct {
    std::string logged;
    std::size_t maxBytes;
    std::string cut;
  } cases[] = {
      {"MacBook Pro", 64, "MacBook Pro"},
      {std::string(64, 'n'), 64, std::string(64, 'n')},
      {std::string(65, 'n'), 64, std::string(61, 'n') + "…"},
      // 256 line separators as peerText writes them: whole escapes only.
      {peerText(repeated("\u2028", 256)), 64, repeated("\\u2028", 10) + "…"},
      {peerText("ab" + repeated("\x01", 40)), 20, "ab" + repeated("\\x01", 3) + "…"},
      {peerText(repeated("a\n", 40)), 10, "a\\na\\na…"},
      {repeated("汉", 30), 64, repeated("汉", 20) + "…"},
      // A cut text that peerText had cut already: the new mark says so.
      {peerText(std::string(300, 'n')), 128, std::string(125, 'n') + "…"},
      // Escaped quotes and backslashes, and code points beyond the Basic Multilingual Plane: whole escapes
      // only, so no backslash is left to escape the mark.
      {peerText(repeated("'", 40)), 12, repeated("\\'", 4) + "…"},
      {peerText(repeated("\\", 40)), 8, repeated("\\\\", 2) + "…"},
      {peerText("a" + repeated("\U000E0001", 5)), 25, "a" + repeated("\\U000E0001", 2) + "…"},
  };
  for (const auto& c : cases) {
    const std::string cut = cutPeerText(c.logged, c.maxBytes);
    EXPECT_EQ(cut, c.cut) << c.logged.substr(0, 40);
    EXPECT_LE(cut.size(), c.maxBytes);
  }
}

TEST(LogRateLimiterTest, ABurstPerIntervalAndKeyThenACount) {
  LogRateLimiter limiter(3, 10'000'000);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(limiter.admit("10.0.0.5", 1'000 * i), 0u) << i;
  for (int i = 0; i < 50; ++i) EXPECT_FALSE(limiter.admit("10.0.0.5", 5'000'000)) << i;
  EXPECT_EQ(limiter.admit("10.0.0.6", 5'000'000), 0u) << "another address has its own burst";
  // The next interval: the first line written says what was held back.
  EXPECT_EQ(limiter.admit("10.0.0.5", 10'000'000), 50u);
  EXPECT_EQ(limiter.admit("10.0.0.5", 10'000'001), 0u);
  EXPECT_EQ(LogRateLimiter::withHeldBack("rejected", 50), "rejected (50 more like this held back)");
  EXPECT_EQ(LogRateLimiter::withHeldBack("rejected", 0), "rejected");
}

// Where the limiter's lines go in the test below: a writer is a plain function, as Log's are.
std::vector<std::string>& written() {
  static std::vector<std::string> lines;
  return lines;
}
void record(std::string_view line) { written().emplace_back(line); }

TEST(LogRateLimiterTest, EachPeerAndKindHasItsBurstAndAFloodThatEndsStillTellsItsCount) {
  written().clear();
  LogRateLimiter limiter(2, 10'000'000);
  for (int i = 0; i < 5; ++i) limiter.write("path viewer-A", 1'000 + i, record, "A " + std::to_string(i));
  limiter.write("path viewer-B", 2'000, record, "B 0");
  limiter.write("display viewer-A", 2'000, record, "A display");
  EXPECT_EQ(written(), (std::vector<std::string>{"A 0", "A 1", "B 0", "A display"}))
      << "another viewer, or another kind of line, is not held back with the first";

  // Within the interval nothing is told; once it is over, the latest line held back, with the others'
  // count, and only for the key that held some back.
  limiter.flush(9'000'000);
  EXPECT_EQ(written().size(), 4u);
  limiter.flush(10'001'000);
  EXPECT_EQ(written().back(), "A 4 (2 more like this held back)");
  EXPECT_EQ(written().size(), 5u);
  limiter.flush(10'001'500);
  EXPECT_EQ(written().size(), 5u) << "told once";

  // The told line opened the key's next interval: one more fits its burst of two, then the count again
  // goes with the first line of the interval after.
  limiter.write("path viewer-A", 10'002'000, record, "A 5");
  limiter.write("path viewer-A", 10'003'000, record, "A 6");
  limiter.write("path viewer-A", 20'002'000, record, "A 7");
  EXPECT_EQ(std::vector<std::string>(written().begin() + 5, written().end()),
            (std::vector<std::string>{"A 5", "A 7 (1 more like this held back)"}));
  limiter.flush(40'000'000);
  EXPECT_EQ(written().size(), 7u) << "nothing left to tell";
}

TEST(LogRateLimiterTest, AllKeysTogetherShareABudgetAndEachKindTellsWhatItHeldBack) {
  written().clear();
  LogRateLimiter limiter(2, 10'000'000, 5);  // 2 lines per key, 5 for all keys together, per 10 s
  const auto since = [](std::size_t from) {
    return std::vector<std::string>(written().begin() + static_cast<std::ptrdiff_t>(from), written().end());
  };
  // One peer over its own burst, then ten new peers each within theirs.
  for (int i = 0; i < 4; ++i) limiter.write("refused", "A", 1'000, record, "A " + std::to_string(i));
  for (int i = 0; i < 10; ++i) {
    limiter.write("refused", "s" + std::to_string(i), 2'000, record, "s " + std::to_string(i));
  }
  limiter.write("path", "s0", 2'000, record, "path s0");
  // What must be on record is written with the budget spent.
  limiter.writeAlways(3'000, record, "control");
  EXPECT_EQ(since(0), (std::vector<std::string>{"A 0", "A 1", "s 0", "s 1", "s 2", "control"}));
  limiter.flush(9'000'000);
  EXPECT_EQ(written().size(), 6u) << "nothing told within the interval";

  // Once it is over: each kind says what it held back, from how many peers and over what time (one line
  // held back is that line), then the peer's own count on its own line; every line caused is written or
  // counted, once.
  limiter.flush(10'001'000);
  EXPECT_EQ(since(6), (std::vector<std::string>{"path s0",
                                                "7 \"refused\" lines from 7 peers held back over 10 s; the latest: s 9",
                                                "A 3 (1 more like this held back)"}));
  // Those three count against the new interval; so does a line that must be on record.
  limiter.writeAlways(10'002'000, record, "control again");
  for (int i = 0; i < 4; ++i) {
    limiter.write("refused", "t" + std::to_string(i), 10'003'000, record, "t " + std::to_string(i));
  }
  EXPECT_EQ(since(9), (std::vector<std::string>{"control again", "t 0"}));
  // The next line after the interval tells what it held back first.
  limiter.write("path", "u", 20'004'000, record, "path u");
  EXPECT_EQ(since(11), (std::vector<std::string>{"3 \"refused\" lines from 3 peers held back over 10 s; the latest: t 3",
                                                 "path u"}));
  limiter.flush(40'000'000);
  EXPECT_EQ(written().size(), 13u) << "nothing left to tell";
}

// Lines with long peer texts spend the shared budget's bytes before its lines: what they hold back is counted
// by kind like the rest, and the lines that tell it count against the next interval's bytes.
TEST(LogRateLimiterTest, TheSharedBudgetHoldsLinesToItsBytesHoweverLongTheTextsInThem) {
  written().clear();
  LogRateLimiter limiter(5, 10'000'000, 100, 1'000);  // 100 lines, but 1,000 bytes, for all keys per 10 s
  const auto since = [](std::size_t from) {
    return std::vector<std::string>(written().begin() + static_cast<std::ptrdiff_t>(from), written().end());
  };
  const auto longLine = [](const std::string& tag) { return tag + std::string(300 - tag.size(), 'r'); };
  const auto refused = [&](const std::string& tag, std::uint64_t at) {
    limiter.write("refused", tag, at, record, longLine(tag));
  };
  for (int i = 0; i < 10; ++i) refused("s" + std::to_string(i), 1'000);
  limiter.write("path", "t", 2'000, record, std::string(100, 'p'));  // fits exactly: 1,000 bytes
  limiter.write("path", "u", 2'000, record, "q");                    // does not
  EXPECT_EQ(since(0),
            (std::vector<std::string>{longLine("s0"), longLine("s1"), longLine("s2"), std::string(100, 'p')}));

  // What each kind held back; those lines take 366 bytes of the new interval, so two more long lines fit in
  // it, not three.
  limiter.flush(10'001'000);
  EXPECT_EQ(since(4), (std::vector<std::string>{
                          "q", "7 \"refused\" lines from 7 peers held back over 10 s; the latest: " + longLine("s9")}));
  for (int i = 0; i < 3; ++i) refused("v" + std::to_string(i), 10'002'000);
  EXPECT_EQ(since(6), (std::vector<std::string>{longLine("v0"), longLine("v1")}));
  // A line on record elsewhere spends the bytes too.
  limiter.write("path", "w", 20'003'000, record, "x");
  limiter.chargeShared(20'004'000, 999);
  limiter.write("path", "y", 20'005'000, record, "z");
  EXPECT_EQ(since(8), (std::vector<std::string>{longLine("v2"), "x"}));
  limiter.flush(40'000'000);
  EXPECT_EQ(written().back(), "z") << "held back, then told";
}

// Two logs the budget's lines go to in the test below.
std::vector<std::string>& hostLog() {
  static std::vector<std::string> lines;
  return lines;
}
std::vector<std::string>& systemLog() {
  static std::vector<std::string> lines;
  return lines;
}
void toHostLog(std::string_view line) { hostLog().emplace_back(line); }
void toSystemLog(std::string_view line) { systemLog().emplace_back(line); }

// Limiters of different components, whatever writers they write through, and the lines that must be on record
// all draw on the budget they are given: each line counts its bytes and what its log adds to it; the lines on
// record take the room kept for them first and then the others'; what the budget holds back is counted by kind
// and writer, and told through that writer; and one flush of the budget tells what each limiter drawing on it
// still holds back.
TEST(LogBudgetTest, EveryLimiterAndLineOnRecordDrawsOnTheBudgetItIsGiven) {
  hostLog().clear();
  systemLog().clear();
  // 1,000 bytes per 10 s, 400 of them kept for lines on record; each line counts 10 bytes besides its text.
  LogBudget budget({.maxLines = 100, .maxBytes = 1'000, .reservedBytes = 400, .perLineBytes = 10});
  LogRateLimiter hostLines(budget, 2), systemLines(budget, 2);
  GatheringLog logins("logins held back", 20, 10'000'000, 1'000, &budget);
  const auto line = [](const std::string& tag) { return tag + std::string(90 - tag.size(), '.'); };  // 100 counted

  // Six lines fill the 600 bytes the others may take, three to each log; a seventh is held back whichever
  // log it is for, and counted apart for each.
  for (const std::string source : {"a", "b", "c"}) hostLines.write("refused", source, 1'000, toHostLog, line("h" + source));
  for (const std::string source : {"d", "e", "f"}) systemLines.write("framing", source, 1'000, toSystemLog, line("s" + source));
  systemLines.write("framing", "g", 2'000, toSystemLog, line("sg"));
  systemLines.write("framing", "h", 2'000, toSystemLog, line("sh"));
  hostLines.write("framing", "i", 2'000, toHostLog, line("hi"));
  // A login on record is written however full the budget is.
  EXPECT_TRUE(logins.write("10.0.0.1", "boss", 3'000, toHostLog, line("boss")));
  // A peer over its own burst: its third line waits for the end of its interval.
  systemLines.write("framing", "d", 4'000, toSystemLog, line("sd2"));
  systemLines.write("framing", "d", 4'000, toSystemLog, line("sd3"));
  EXPECT_EQ(hostLog(), (std::vector<std::string>{line("ha"), line("hb"), line("hc"), line("boss")}));
  EXPECT_EQ(systemLog(), (std::vector<std::string>{line("sd"), line("se"), line("sf")}));

  // One flush once the interval is over: what each kind held back, in its own log, and the peer's line its
  // own limiter held.
  EXPECT_EQ(budget.flush(10'004'000), std::nullopt) << "nothing is left held back";
  EXPECT_EQ(std::vector<std::string>(hostLog().begin() + 4, hostLog().end()), std::vector<std::string>{line("hi")});
  EXPECT_EQ(std::vector<std::string>(systemLog().begin() + 3, systemLog().end()),
            (std::vector<std::string>{"3 \"framing\" lines from 3 peers held back over 10 s; the latest: " + line("sd2"),
                                      line("sd3")}));

  // The next interval. Lines on record beyond the room kept for them take the others' room: with a login of
  // 500 bytes on record, the others have 500, five lines and not six.
  hostLog().clear();
  EXPECT_TRUE(logins.write("10.0.0.2", "boss", 20'005'000, toHostLog, std::string(490, 'b')));
  for (int i = 0; i < 5; ++i) hostLines.write("refused", "j" + std::to_string(i), 20'006'000, toHostLog, line("j"));
  EXPECT_EQ(hostLog().size(), 6u);
  hostLines.write("refused", "k", 20'007'000, toHostLog, line("k"));
  EXPECT_EQ(hostLog().size(), 6u) << "the sixth is held back";
}

// A line counts what its log adds to it besides its text: ten lines of 90 bytes and 10 more each fill 1,000
// bytes, and nothing more fits, not even a line of one byte.
TEST(LogBudgetTest, EachLineCountsWhatItsLogAddsToIt) {
  hostLog().clear();
  LogBudget budget({.maxLines = 100, .maxBytes = 1'000, .perLineBytes = 10});
  for (int i = 0; i < 11; ++i) budget.write("refused", "10.0.0.1", 1'000, toHostLog, std::string(90, 'a' + i));
  budget.write("refused", "10.0.0.1", 1'000, toHostLog, "x");
  EXPECT_EQ(hostLog().size(), 10u);
  EXPECT_EQ(budget.flush(10'001'000), std::nullopt);
  EXPECT_EQ(hostLog().back(), "2 \"refused\" lines from 1 peer held back over 10 s; the latest: x");
}

// How many lines a line of the log says were asked of it: a peer's line with the count of its own that were
// held back, or the count of a kind's lines held back by all peers.
std::size_t linesAskedFor(const std::string& line) {
  static const std::regex peerCount(R"(.* \((\d+) more like this held back\))");
  static const std::regex kindCount(R"((\d+) "[^"]+" lines? from (?:more than )?\d+ peers? held back over [\d.]+ s; the latest: .*)");
  std::smatch match;
  if (std::regex_match(line, match, kindCount)) return std::stoull(match[1]);
  return 1 + (std::regex_match(line, match, peerCount) ? std::stoull(match[1]) : 0);
}

// The sum of what `lines` say was asked of the log.
std::size_t linesAskedFor(const std::vector<std::string>& lines) {
  std::size_t asked = 0;
  for (const auto& line : lines) asked += linesAskedFor(line);
  return asked;
}

// Each kind of line has a part of its own: half of the budget is kept for kinds within their parts. A kind
// that floods takes its part and the other half, no more; other kinds still have their parts in full, as long
// as the kept half lasts; a kind past its part draws only on what is left of the other half. What is held back
// is counted by kind and told, so every line is written or counted.
TEST(LogBudgetTest, EachKindHasAPartThatAFloodOfAnotherKindCannotTake) {
  hostLog().clear();
  // 40 lines and 8,000 bytes per 10 s; 20 lines and 4,000 bytes kept for four parts of 5 lines and 1,000 bytes.
  LogBudget budget({.maxLines = 40, .maxBytes = 8'000, .perLineBytes = 10, .kindParts = 4});
  const auto line = [](const std::string& tag) { return tag + std::string(90 - tag.size(), '.'); };  // 100 counted
  const auto writtenOf = [](const std::string& tag) {
    return std::count_if(hostLog().begin(), hostLog().end(), [&](const std::string& l) { return l.starts_with(tag); });
  };
  for (int i = 0; i < 100; ++i) budget.write("framing", "10.0.0.1", 1'000, toHostLog, line("framing " + std::to_string(i)));
  EXPECT_EQ(writtenOf("framing"), 25) << "its part and the other half";
  for (int i = 0; i < 7; ++i) budget.write("refused", "10.0.0.2", 2'000, toHostLog, line("refused " + std::to_string(i)));
  EXPECT_EQ(writtenOf("refused"), 5) << "its part in full, and past it nothing is left";
  for (const std::string kind : {"login", "curtain", "other"}) {
    for (int i = 0; i < 5; ++i) budget.write(kind, "10.0.0.3", 3'000, toHostLog, line(kind + " " + std::to_string(i)));
  }
  EXPECT_EQ(writtenOf("login"), 5);
  EXPECT_EQ(writtenOf("curtain"), 5);
  EXPECT_EQ(writtenOf("other"), 0) << "the kept half held four parts";

  // Once the interval is over each kind tells what it held back; every line is written or counted.
  budget.flush(10'004'000);
  EXPECT_EQ(linesAskedFor(hostLog()), 100u + 7 + 3 * 5);

  // A kind's part is bytes too: a line longer than the part is past it, and finds the other half spent.
  systemLog().clear();
  LogBudget bytes({.maxLines = 40, .maxBytes = 8'000, .perLineBytes = 10, .kindParts = 4});
  for (int i = 0; i < 40; ++i) bytes.write("framing", "10.0.0.1", 1'000, toSystemLog, line("spent"));
  systemLog().clear();
  bytes.write("refused", "10.0.0.2", 1'000, toSystemLog, std::string(991, 'r'));
  bytes.write("login", "10.0.0.3", 1'000, toSystemLog, std::string(990, 'l'));
  EXPECT_EQ(systemLog(), std::vector<std::string>{std::string(990, 'l')});
}

// Every line a peer causes goes through a PeerLog: each log has a budget of its own and each kind its part of
// it, so a flood in the system log leaves the host's log whole, a flood of one kind leaves other kinds their
// parts, and refusals past the limits are gathered by where they came from.
TEST(PeerLogTest, EachLogHasItsOwnBudgetAndRefusalsPastItAreGatheredByWhereTheyCameFrom) {
  hostLog().clear();
  systemLog().clear();
  ManualClock clock(1'000);
  PeerLog log(clock);
  const PeerLog::Output host{PeerLog::Destination::hostLog, &toHostLog};
  const PeerLog::Output system{PeerLog::Destination::systemLog, &toSystemLog};
  const auto address = [](int i) { return "10.1." + std::to_string(i / 250) + "." + std::to_string(i % 250); };
  constexpr int kFlood = 1'000;
  const std::size_t floodWritten = PeerLog::kindPartLines + PeerLog::maxLines / 2;
  // Bad frames from ever new addresses fill their part and the rest of the system log's budget.
  for (int i = 0; i < kFlood; ++i) log.write(system, "framing", address(i), "framing error from " + address(i));
  EXPECT_EQ(systemLog().size(), floodWritten);
  // The host's log is not touched by it; a flood of connections there takes the same of its own budget.
  for (int i = 0; i < kFlood; ++i) log.write(host, "connected", address(i), "connected from " + address(i));
  EXPECT_EQ(hostLog().size(), floodWritten);
  // Another kind in each log: written.
  log.write(system, "send failed", "10.9.0.2", "send failed to 10.9.0.2");
  log.writeRefusal(host, "refused", "10.9.0.1", "Owner", "rejected controller 'Owner' from 10.9.0.1");
  EXPECT_EQ(systemLog().back(), "send failed to 10.9.0.2");
  EXPECT_EQ(hostLog().back(), "rejected controller 'Owner' from 10.9.0.1");

  // A flood of refusals from ever new addresses: the kind's part, then gathered; the owner's next refusal is
  // among them, found by its address.
  for (int i = 0; i < 300; ++i) {
    log.writeRefusal(host, "refused", "10.8.0." + std::to_string(i), "x", "rejected controller 'x'");
  }
  log.writeRefusal(host, "refused", "10.9.0.1", "Owner", "rejected controller 'Owner' from 10.9.0.1 again");
  EXPECT_EQ(std::count(hostLog().begin(), hostLog().end(), "rejected controller 'x'"),
            static_cast<std::ptrdiff_t>(PeerLog::kindPartLines - 1));
  const std::size_t beforeFlush = hostLog().size();
  log.flush();
  EXPECT_EQ(hostLog().size(), beforeFlush) << "nothing is told within the interval";

  clock.advance(PeerLog::intervalMicros);
  log.flush();
  const auto gathered = std::find_if(hostLog().begin(), hostLog().end(),
                                     [](const std::string& l) { return l.starts_with("refusals held back over 10 s: "); });
  ASSERT_NE(gathered, hostLog().end());
  // 291 of the flood's and the owner's: sixteen named, the rest each listed by its address.
  const std::size_t others = 300 - (PeerLog::kindPartLines - 1) + 1 - GatheringLog::maxNamedSources;
  EXPECT_NE(gathered->find(", and " + std::to_string(others) + " from " + std::to_string(others) + " other sources: "),
            std::string::npos)
      << gathered->substr(0, 300);
  EXPECT_TRUE(gathered->ends_with(", 10.9.0.1")) << gathered->substr(gathered->size() - 100);
  EXPECT_EQ(linesAskedFor(systemLog()), static_cast<std::size_t>(kFlood + 1));
  // The connections' count says what it counts, not standing on one peer's line.
  const std::string heldConnections = std::to_string(kFlood - floodWritten) + " \"connected\" lines from " +
                                      std::to_string(kFlood - floodWritten) +
                                      " peers held back over 10 s; the latest: connected from " + address(kFlood - 1);
  EXPECT_EQ(std::count(hostLog().begin(), hostLog().end(), heldConnections), 1);
}

// When the program stops, every count still held back is written at once, whether its interval is over or
// not, each saying the time it really covers: a peer's own burst, what the budget held back by kind, and the
// refusals and the logins with control gathered by where they came from.
TEST(PeerLogTest, WhenTheProgramStopsEveryCountHeldBackIsWritten) {
  hostLog().clear();
  systemLog().clear();
  ManualClock clock(1'000);
  PeerLog log(clock);
  const PeerLog::Output system{PeerLog::Destination::systemLog, &toSystemLog};
  const PeerLog::Output host{PeerLog::Destination::hostLog, &toHostLog};
  for (int i = 0; i < 15; ++i) log.write(system, "framing", "10.0.0.1", "framing " + std::to_string(i));
  for (int i = 0; i < 300; ++i) log.write(system, "framing", "10.2.0." + std::to_string(i), "framing fresh");
  // Past its peer's burst a refusal is gathered, and so is a second login with control from one address (whose
  // lines go to the host's log on standard output, read after each step and checked once it is restored).
  std::optional<CapturedDescriptor> out(std::in_place, STDOUT_FILENO);
  std::vector<bool> inFull;
  for (int i = 0; i < 13; ++i) log.writeRefusal(host, "refused", "10.3.0.1", "x", "rejected controller 'x' from 10.3.0.1");
  for (int i = 0; i < 3; ++i) inFull.push_back(log.writeControlLogin("10.4.0.1", "boss", "boss from 10.4.0.1:5000"));
  const std::size_t hostLines = hostLog().size();
  const auto told = [&] {
    const std::string logins = out->contents();
    std::vector<std::string> lines(hostLog().begin() + static_cast<std::ptrdiff_t>(hostLines), hostLog().end());
    for (std::size_t at = 0; (at = logins.find("] INFO  ", at)) != std::string::npos;) {
      at += 8;
      lines.push_back(logins.substr(at, logins.find('\n', at) - at));
    }
    std::sort(lines.begin(), lines.end());
    return lines;
  };
  clock.advance(3'200'000);
  log.flush();
  const std::size_t askedWithin = linesAskedFor(systemLog());
  const std::vector<std::string> toldWithin = told();
  log.flushAll();
  const std::size_t askedAtStop = linesAskedFor(systemLog());
  const std::vector<std::string> toldAtStop = told();
  const std::size_t systemAtStop = systemLog().size();
  log.flushAll();
  clock.advance(100'000'000);
  log.flush();
  const std::vector<std::string> toldAfter = told();
  out.reset();

  EXPECT_EQ(inFull, (std::vector<bool>{true, false, false}));
  EXPECT_LT(askedWithin, 315u) << "within the interval, nothing is told";
  EXPECT_EQ(toldWithin, std::vector<std::string>{"boss from 10.4.0.1:5000"});
  EXPECT_EQ(askedAtStop, 315u);
  EXPECT_EQ(std::count(systemLog().begin(), systemLog().end(),
                       "205 \"framing\" lines from 201 peers held back over 3.2 s; the latest: framing 14"),
            1);
  EXPECT_EQ(toldAtStop, (std::vector<std::string>{"boss from 10.4.0.1:5000",
                                                  "logins with full control held back over 3.2 s: 2 from 10.4.0.1 (latest 'boss')",
                                                  "refusals held back over 3.2 s: 3 from 10.3.0.1 (latest 'x')"}));
  EXPECT_EQ(systemLog().size(), systemAtStop) << "told once";
  EXPECT_EQ(toldAfter, toldAtStop) << "told once";
}

// The process's log is the one every component on a monotonic clock writes through, whichever instance of it
// the component holds; a component on a clock a test drives has a log of its own, whose intervals are that
// clock's.
TEST(PeerLogTest, AComponentOnAMonotonicClockWritesThroughTheProcesssLogAndOneOnATestsClockThroughItsOwn) {
  std::unique_ptr<PeerLog> own;
  EXPECT_EQ(&PeerLog::on(MonotonicClock::shared(), own), &PeerLog::process());
  const MonotonicClock another;
  EXPECT_EQ(&PeerLog::on(another, own), &PeerLog::process());
  EXPECT_EQ(own, nullptr) << "made a log of its own";

  systemLog().clear();
  ManualClock clock(1'000);
  PeerLog& log = PeerLog::on(clock, own);
  EXPECT_NE(&log, &PeerLog::process());
  EXPECT_EQ(&PeerLog::on(clock, own), &log) << "one log for the component";
  const PeerLog::Output system{PeerLog::Destination::systemLog, &toSystemLog};
  for (std::size_t i = 0; i < LogRateLimiter::defaultBurst + 2; ++i) log.write(system, "framing", "10.0.0.1", "framing");
  clock.advance(PeerLog::intervalMicros);
  log.flush();
  EXPECT_EQ(systemLog().back(), "framing (1 more like this held back)") << "the interval is the test's clock's";
}

TEST(LogRateLimiterTest, ASprayOfNewKeysDoesNotGiveABusyKeyAFreshAllowance) {
  LogRateLimiter limiter;  // 10 lines per key and 10 s
  const std::string busy = "refused 10.0.0.5";
  for (std::uint64_t i = 0; i < LogRateLimiter::defaultBurst; ++i) EXPECT_EQ(limiter.admit(busy, i), 0u) << i;
  EXPECT_FALSE(limiter.admit(busy, 100));
  // More new keys than the limiter remembers, within the busy key's interval.
  for (int i = 0; i < 5'000; ++i) {
    EXPECT_TRUE(limiter.admit("connected 10.1." + std::to_string(i / 256) + "." + std::to_string(i % 256), 1'000 + i)) << i;
  }
  EXPECT_LE(limiter.keyCount(), LogRateLimiter::maxKeys);
  EXPECT_FALSE(limiter.admit(busy, 2'000'000)) << "the busy key's allowance came back";
  // Its count is still whole when its interval ends.
  EXPECT_EQ(limiter.admit(busy, 10'000'000), 2u);
}

TEST(LogRateLimiterTest, ToMakeRoomAnIdleKeyGoesFirstAndAKeyPushedOutStillSaysWhatItHeldBack) {
  written().clear();
  LogRateLimiter limiter(1, 10'000'000);
  // A key that held lines back and then went quiet for a whole interval.
  for (int i = 0; i < 4; ++i) limiter.write("path viewer-A", 1'000 + i, record, "A " + std::to_string(i));
  // Then the limiter fills up with keys seen once, each its one line written.
  for (std::size_t i = 0; i + 1 < LogRateLimiter::maxKeys; ++i) {
    limiter.write("connected 10.2.0." + std::to_string(i), 20'000'000, record, "new " + std::to_string(i));
  }
  EXPECT_EQ(written().size(), LogRateLimiter::maxKeys);
  EXPECT_EQ(limiter.keyCount(), LogRateLimiter::maxKeys);
  // One more: the quiet key makes room, and what it held back is told.
  limiter.write("connected 10.3.0.0", 20'000'001, record, "newest");
  EXPECT_EQ(std::vector<std::string>(written().end() - 2, written().end()),
            (std::vector<std::string>{"A 3 (2 more like this held back)", "newest"}));
  // Every key seen once is still remembered: a second line of the first one is held back.
  const std::size_t before = written().size();
  limiter.write("connected 10.2.0.0", 20'000'002, record, "new 0 again");
  EXPECT_EQ(written().size(), before);

  // Once none is idle, a key seen only once goes before one seen again: the busy one keeps its count.
  for (int i = 0; i < 3; ++i) limiter.write("connected 10.2.0.0", 20'000'003, record, "held " + std::to_string(i));
  for (int i = 0; i < 100; ++i) limiter.write("connected 10.4.0." + std::to_string(i), 20'000'010, record, "spray");
  EXPECT_EQ(limiter.keyCount(), LogRateLimiter::maxKeys);
  limiter.flush(30'000'003);
  EXPECT_EQ(written().back(), "held 2 (3 more like this held back)");
}

// Lines that must be on record: per interval the first from each source in full, up to the interval's room
// for them; every other one counted by source once the interval is over, the busiest sources named first and
// the rest summed.
TEST(GatheringLogTest, EveryLineIsWrittenOrCountedWithWhereItCameFrom) {
  written().clear();
  GatheringLog log("gathered", 3, 10'000'000);  // three in full per 10 s
  const auto since = [](std::size_t from) {
    return std::vector<std::string>(written().begin() + static_cast<std::ptrdiff_t>(from), written().end());
  };
  EXPECT_TRUE(log.write("10.0.0.1", "a0", 1'000, record, "line a0"));
  for (int i = 1; i < 5; ++i) EXPECT_FALSE(log.write("10.0.0.1", "a" + std::to_string(i), 2'000, record, "line"));
  EXPECT_TRUE(log.write("10.0.0.2", "b0", 3'000, record, "line b0"));
  EXPECT_TRUE(log.write("relay://r", "c0", 4'000, record, "line c0"));
  // The interval's room for lines in full is taken: a new source's first is counted too.
  EXPECT_FALSE(log.write("10.0.0.3", "d0", 5'000, record, "line d0"));
  EXPECT_FALSE(log.write("10.0.0.2", "b1", 6'000, record, "line"));
  log.flush(9'000'000);
  EXPECT_EQ(since(0), (std::vector<std::string>{"line a0", "line b0", "line c0"})) << "nothing told within the interval";

  log.flush(10'001'000);
  EXPECT_EQ(since(3), (std::vector<std::string>{
                          "gathered over 10 s: 4 from 10.0.0.1 (latest 'a4'), 1 from 10.0.0.2 (latest 'b1'), "
                          "1 from 10.0.0.3 (latest 'd0')"}));
  log.flush(10'002'000);
  EXPECT_EQ(written().size(), 4u) << "told once";

  // A new interval: each source's first in full again; what the last one gathered goes first when a line
  // comes after its end.
  EXPECT_TRUE(log.write("10.0.0.1", "a5", 10'003'000, record, "line a5"));
  EXPECT_FALSE(log.write("10.0.0.1", "a6", 10'004'000, record, "line"));
  EXPECT_TRUE(log.write("10.0.0.1", "a7", 20'004'000, record, "line a7"));
  EXPECT_EQ(since(4), (std::vector<std::string>{"line a5", "gathered over 10 s: 1 from 10.0.0.1 (latest 'a6')", "line a7"}));

  // Beyond the sources named with a name, the others are summed with their number, and each of them is
  // listed once with its count, the busiest first, as far as the interval's bytes have room. The lines in
  // full take their part of the room.
  std::string whole = "gathered over 10 s: ";
  for (int i = 0; i < 16; ++i) whole += (i > 0 ? ", 3 from s" : "3 from s") + std::string(i < 10 ? "0" : "") + std::to_string(i) + " (latest 'x')";
  const std::string listed = "and 7 from 6 other sources: s19 (2), s16, s17";
  whole += ", " + listed + ", s18, s20, s21";
  struct Bound {
    std::size_t maxBytes;
    std::size_t fullLines;  // of 4 bytes each
    std::string ending;
  };
  for (const auto& bound : std::vector<Bound>{{GatheringLog::defaultMaxBytes, 0, listed + ", s18, s20, s21"},
                                              {whole.size(), 0, listed + ", s18, s20, s21"},
                                              {whole.size() - 1, 0, listed + " and 3 more"},
                                              {whole.size() + 8, 2, listed + ", s18, s20, s21"},
                                              {whole.size() + 7, 2, listed + " and 3 more"},
                                              {0, 0, "and 7 from 6 other sources and 6 more"}}) {
    SCOPED_TRACE(bound.maxBytes);
    written().clear();
    GatheringLog many("gathered", bound.fullLines, 10'000'000, bound.maxBytes);
    for (std::size_t i = 0; i < bound.fullLines; ++i) many.write("f" + std::to_string(i), "x", 1'000, record, "full");
    for (std::size_t i = 0; i < GatheringLog::maxNamedSources + 6; ++i) {
      // The named ones are the busiest, and one of the others is busier than the rest.
      const std::size_t lines = i < GatheringLog::maxNamedSources ? 3 : i == 19 ? 2 : 1;
      const std::string source = (i < 10 ? "s0" : "s") + std::to_string(i);
      for (std::size_t n = 0; n < lines; ++n) many.write(source, "x", 1'000, record, "line");
    }
    many.flush(20'000'000);
    ASSERT_EQ(written().size(), bound.fullLines + 1);
    const std::string& told = written().back();
    EXPECT_EQ(told.find("gathered over 10 s: 3 from s00 (latest 'x'), 3 from s01 (latest 'x')"), 0u);
    EXPECT_TRUE(told.ends_with(bound.ending)) << told;
    if (bound.maxBytes > 0) {
      EXPECT_LE(told.size() + 4 * bound.fullLines, bound.maxBytes);
    }
  }
}

// However long the names peers give, each gathered source is named by its address, first, with its name cut
// short, as long as the bound has room for the addresses; what the bound has no room for is counted, and
// the interval's lines stay within it.
TEST(GatheringLogTest, EverySourceIsNamedByItsAddressWhateverNamesPeersGive) {
  std::string separators;
  for (int i = 0; i < 256; ++i) separators += "\u2028";
  const std::string longName = peerText(separators);  // 1,536 bytes
  const auto ipv4 = [](int i) {
    return "10." + std::to_string(i / 65'536) + "." + std::to_string(i / 256 % 256) + "." + std::to_string(i % 256);
  };
  const auto ipv6 = [](int i) {
    char text[48];
    std::snprintf(text, sizeof text, "[2001:db8:ffff:%04x::]/64", i);
    return std::string(text);
  };
  const struct {
    const char* what;
    std::string name;
    std::string (*source)(int);
    int sources;
    bool allListed;
  } cases[] = {
      {"short names", "x", +ipv4, 3'500, true},
      {"long names", longName, +ipv4, 3'500, true},
      {"long names, as many IPv6 /64s as are remembered", longName, +ipv6,
       static_cast<int>(GatheringLog::maxGatheredSources), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    written().clear();
    GatheringLog log("gathered", 20, 10'000'000);
    // The lines in full are the host's, with the name cut as it writes them.
    const std::string full = "E2EE established with '" + cutPeerText(c.name, 128) + "' (access=fullControl, viewers=1)";
    for (int i = 0; i < 20; ++i) EXPECT_TRUE(log.write("full " + std::to_string(i), c.name, 1'000, record, full));
    // The first sixteen sources are the busiest, and named with their names.
    for (int i = 0; i < c.sources; ++i) {
      for (int n = 0; n < (i < 16 ? 3 : 1); ++n) EXPECT_FALSE(log.write(c.source(i), c.name, 2'000, record, full));
    }
    log.flush(20'000'000);
    ASSERT_EQ(written().size(), 21u);
    const std::string& told = written().back();
    EXPECT_LE(told.size() + 20 * full.size(), GatheringLog::defaultMaxBytes);

    // "<count> from <source> (latest '<name>')" for the named, then "and <n> from <m> other sources: <source>, ...".
    const std::string cutName = cutPeerText(c.name, GatheringLog::maxNameBytes);
    EXPECT_LE(cutName.size(), GatheringLog::maxNameBytes);
    EXPECT_EQ(told.find("gathered over 10 s: 3 from " + c.source(0) + " (latest '" + cutName + "'), 3 from " +
                        c.source(1)),
              0u)
        << told.substr(0, 300);
    const std::string others = std::to_string(c.sources - 16);
    const std::string othersSay = ", and " + others + " from " + others + " other sources: ";
    const auto listedFrom = told.find(othersSay);
    ASSERT_NE(listedFrom, std::string::npos);
    std::vector<std::string> listed;
    std::string rest = told.substr(listedFrom + othersSay.size());
    const auto more = rest.find(" and ");
    std::size_t leftOut = 0;
    if (more != std::string::npos) {
      leftOut = std::stoull(rest.substr(more + 5));
      EXPECT_TRUE(rest.ends_with(" more"));
      rest.resize(more);
    }
    std::istringstream entries(rest);
    for (std::string entry; std::getline(entries, entry, ',');) {
      listed.push_back(entry.substr(entry.starts_with(' ') ? 1 : 0));
    }
    EXPECT_EQ(listed.size() + leftOut, static_cast<std::size_t>(c.sources - 16));
    std::set<std::string> unlisted;
    for (int i = 16; i < c.sources; ++i) unlisted.insert(c.source(i));
    for (const auto& source : listed) EXPECT_EQ(unlisted.erase(source), 1u) << source << " is one of the others, once";
    if (c.allListed) {
      EXPECT_EQ(leftOut, 0u);
    } else {
      EXPECT_GT(leftOut, 0u);
      EXPECT_GT(listed.size(), 2'000u) << "the bound holds some two thousand IPv6 /64s";
    }
  }
}

TEST(LogFlushTimerTest, AFloodThatEndsIsToldAtTheEndOfItsLastIntervalWithOneFlushWaitingAtATime) {
  written().clear();
  LogRateLimiter limiter(1, 10'000'000);
  ManualClock clock(0);
  struct Waiting {
    std::chrono::microseconds delay;
    std::uint64_t due;
    std::function<void()> flush;
  };
  std::vector<Waiting> waiting;
  LogFlushTimer timer(limiter, clock, [&](std::chrono::microseconds delay, std::function<void()> flush) {
    waiting.push_back({delay, clock.nowMicros() + static_cast<std::uint64_t>(delay.count()), std::move(flush)});
  });
  const auto line = [&](std::uint64_t at, std::string text) {
    clock.set(at);
    limiter.write("notice", at, record, std::move(text));
    timer.lineWritten(at);
  };
  const auto runDue = [&] {
    Waiting next = std::move(waiting.front());
    waiting.erase(waiting.begin());
    clock.set(next.due);
    next.flush();
  };

  line(1'000, "0");
  line(2'000, "1");
  line(3'000'000, "2");
  ASSERT_EQ(waiting.size(), 1u) << "one flush for however many lines";
  EXPECT_EQ(waiting.front().delay, std::chrono::seconds(10));

  // The first flush comes while a later line's interval still runs: the count is told, and the next flush
  // waits for that interval's end.
  runDue();
  EXPECT_EQ(written(), (std::vector<std::string>{"0", "2 (1 more like this held back)"}));
  ASSERT_EQ(waiting.size(), 1u);
  EXPECT_EQ(waiting.front().delay, std::chrono::microseconds(3'000'000 - 1'000));

  // Nothing more came: the last flush finds nothing to tell and sets no other.
  runDue();
  EXPECT_EQ(written().size(), 2u);
  EXPECT_TRUE(waiting.empty());

  // The next line sets a flush again.
  line(30'000'000, "3");
  EXPECT_EQ(waiting.size(), 1u);
}

// Many peers each over their own burst, together far past the shared budget, and then silence: the timer
// goes on until every line is written or counted, the shared budget's last counts too, and then stops.
TEST(LogFlushTimerTest, AFloodPastTheSharedBudgetIsToldWholeOnceItEnds) {
  constexpr int kPeers = 40, kLinesEach = 12;
  written().clear();
  LogRateLimiter limiter(10, 10'000'000, 30);
  ManualClock clock(0);
  std::vector<std::pair<std::uint64_t, std::function<void()>>> waiting;  // when each flush is due
  LogFlushTimer timer(limiter, clock, [&](std::chrono::microseconds delay, std::function<void()> flush) {
    waiting.emplace_back(clock.nowMicros() + static_cast<std::uint64_t>(delay.count()), std::move(flush));
  });
  for (int line = 0; line < kLinesEach; ++line) {
    for (int peer = 0; peer < kPeers; ++peer) {
      const std::uint64_t at = 1'000 + static_cast<std::uint64_t>(line * kPeers + peer) * 1'000;
      clock.set(at);
      limiter.write("received", "10.0.0." + std::to_string(peer), at, record, "received " + std::to_string(peer));
      timer.lineWritten(at);
    }
  }
  for (int flushes = 0; !waiting.empty(); ++flushes) {
    ASSERT_LT(flushes, 10) << "the timer does not stop";
    auto [due, flush] = std::move(waiting.front());
    waiting.erase(waiting.begin());
    clock.set(due);
    flush();
  }

  EXPECT_EQ(linesAskedFor(written()), static_cast<std::size_t>(kPeers * kLinesEach)) << written().size() << " lines written";
  const std::size_t before = written().size();
  limiter.flush(clock.nowMicros() + 100'000'000);
  EXPECT_EQ(written().size(), before) << "something was still held back";
}

}  // namespace
}  // namespace kelvarin
