/*
 * Turns the rows of moved windows into JSON files and back, including the text form of their
 * dates. Reading goes from the file's bytes through the JSON decoder to the row reader, which
 * brings the frame and zoom count into range; a decoding error makes the whole list empty. Writing
 * encodes every row before the file is touched, so a row that cannot be encoded leaves the old
 * file as it was.
 */
#include "KelvarinHostKit/PlacedWindowRecord.h"

#include <algorithm>
#include <cmath>
#include <system_error>

#include "KelvarinHostKit/FontZoom.h"
#include "KelvarinPlatform/AtomicFile.h"

namespace kelvarin {

namespace {

// State files are a few kilobytes; anything far larger is not one of ours.
constexpr std::size_t maxFileBytes = 4 << 20;

// Reads exactly `count` decimal digits at `pos`.
std::optional<int> digits(std::string_view text, std::size_t pos, std::size_t count) {
  // The bound is checked up front, so the loop can index freely. Signs and blanks fail as
  // non-digits, and with the counts of 2 and 4 used here the value cannot overflow.
  if (pos + count > text.size()) return std::nullopt;
  int value = 0;
  for (std::size_t i = pos; i < pos + count; ++i) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
    value = value * 10 + (text[i] - '0');
  }
  return value;
}

}  // namespace

std::string formatJournalDate(JournalDate date) {
  using namespace std::chrono;
  // Rounds down rather than towards zero, so half a second before 1970 becomes
  // 1969-12-31T23:59:59Z and the time of day below never turns negative.
  const auto seconds = floor<std::chrono::seconds>(date);
  const auto day = floor<days>(seconds);
  const year_month_day ymd{day};
  const hh_mm_ss time{seconds - day};
  char text[32];
  std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02ld:%02ld:%02lldZ", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                static_cast<long>(time.hours().count()), static_cast<long>(time.minutes().count()),
                static_cast<long long>(time.seconds().count()));
  return text;
}

// Works by fixed positions: 19 characters of date and time, then the zone. A fraction of a second
// leaves a zone such as ".5Z" and is refused.
std::optional<JournalDate> parseJournalDate(std::string_view text) {
  using namespace std::chrono;
  // YYYY-MM-DDTHH:MM:SS followed by Z or ±HH:MM.
  if (text.size() < 20 || text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':' || text[16] != ':') {
    return std::nullopt;
  }
  const auto y = digits(text, 0, 4), mo = digits(text, 5, 2), d = digits(text, 8, 2);
  const auto h = digits(text, 11, 2), mi = digits(text, 14, 2), s = digits(text, 17, 2);
  if (!y || !mo || !d || !h || !mi || !s || *h > 23 || *mi > 59 || *s > 59) return std::nullopt;
  const year_month_day ymd{year(*y), month(static_cast<unsigned>(*mo)), day(static_cast<unsigned>(*d))};
  // The digit checks let 30 February through; the calendar check stops it.
  if (!ymd.ok()) return std::nullopt;
  int offsetMinutes = 0;
  const std::string_view zone = text.substr(19);
  if (zone == "Z") {
    offsetMinutes = 0;
  } else if (zone.size() == 6 && (zone[0] == '+' || zone[0] == '-') && zone[3] == ':') {
    const auto oh = digits(zone, 1, 2), om = digits(zone, 4, 2);
    if (!oh || !om || *oh > 23 || *om > 59) return std::nullopt;
    offsetMinutes = (*oh * 60 + *om) * (zone[0] == '-' ? -1 : 1);
  } else {
    return std::nullopt;
  }
  // The written time is local to its offset, so the offset is subtracted: 09:30:00+08:00 has 480
  // minutes and gives 01:30 UTC, while -05:30 has -330 and moves the time later.
  const sys_seconds local = sys_days(ymd) + hours(*h) + minutes(*mi) + seconds(*s);
  return JournalDate(local - minutes(offsetMinutes));
}

namespace json {

JsonWriter Codec<JournalDate>::write(JournalDate date) { return formatJournalDate(date); }

// Depends on typeMismatch and dataCorrupted not returning, since the date is dereferenced right
// after the check.
JournalDate Codec<JournalDate>::read(const Json& j) {
  if (!j.is_string()) typeMismatch("a date string", j);
  const auto date = parseJournalDate(j.get_ref<const std::string&>());
  if (!date) dataCorrupted("expected date string to be ISO8601-formatted");
  return *date;
}

}  // namespace json

// Moves the origin to the opposite edge, so the same area stays covered: x 300 with width -100
// becomes x 200 with width 100.
PlacedWindowRecord::CodableRect PlacedWindowRecord::CodableRect::from(const platform::InputRect& rect) {
  CodableRect result{rect.x, rect.y, rect.width, rect.height};
  if (result.width < 0) {
    result.x += result.width;
    result.width = -result.width;
  }
  if (result.height < 0) {
    result.y += result.height;
    result.height = -result.height;
  }
  return result;
}

PlacedWindowRecord PlacedWindowRecord::readJson(const Json& j) {
  json::requireObject(j);
  PlacedWindowRecord record;
  record.pid = json::readRequired<std::int32_t>(j, "pid");
  record.appID = json::readRequired<Text>(j, "appID");
  record.windowID = json::readRequired<std::uint32_t>(j, "windowID");
  record.title = json::readRequired<Text>(j, "title");
  record.frame = CodableRect::from(json::readRequired<CodableRect>(j, "frame").rect());
  record.wasMinimized = json::readRequired<bool>(j, "wasMinimized");
  record.wasFullScreen = json::readRequired<bool>(j, "wasFullScreen");
  record.placedAt = json::readRequired<JournalDate>(j, "placedAt");
  // Read as 64 bits and clamped before the cast to int, so a huge stored number ends at the limit
  // instead of wrapping.
  if (const auto steps = json::readOptional<std::int64_t>(j, "zoomSteps")) {
    // Never more undone than could ever have been sent.
    record.zoomSteps = static_cast<int>(std::clamp<std::int64_t>(*steps, -FontZoom::maxStepsPerSend,
                                                                 FontZoom::maxStepsPerSend));
  }
  record.placedWidth = json::readOptional<double>(j, "placedWidth");
  record.placedHeight = json::readOptional<double>(j, "placedHeight");
  return record;
}

namespace PlacedWindowFile {

std::vector<PlacedWindowRecord> read(const std::filesystem::path& file) {
  const auto contents = platform::AtomicFile::read(file, maxFileBytes);
  if (!contents.bytes) return {};
  try {
    // One incomplete row rejects the array as a whole; callers never get a partial list.
    return json::decode<std::vector<PlacedWindowRecord>>(*contents.bytes);
  } catch (const DecodingError&) {
    return {};
  }
}

std::optional<std::string> write(const std::filesystem::path& file, const std::vector<PlacedWindowRecord>& records) {
  if (records.empty()) {
    std::error_code ignored;
    // The error_code form does not throw, and a file that is already absent is no error.
    std::filesystem::remove(file, ignored);
    return std::nullopt;
  }
  std::string text;
  try {
    text = json::encode(records);
  } catch (const EncodingError& error) {
    return std::string(error.what());
  }
  return platform::AtomicFile::write(file, text);
}

}  // namespace PlacedWindowFile

}  // namespace kelvarin
