#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "KelvarinPlatform/InputSink.h"
#include "KelvarinProtocol/JsonCodec.h"

namespace kelvarin {

using JournalDate = std::chrono::system_clock::time_point;

namespace json {
// Dates of the state files: ISO-8601 internet date-time in UTC with whole seconds
// ("2026-01-05T09:30:00Z"); a fraction of a second is dropped when written.
template <>
struct Codec<JournalDate> {
  static JsonWriter write(JournalDate date);
  static JournalDate read(const Json& j);
};
}  // namespace json

// Internet date-time text, as the state files store dates; absent when the text is not one.
std::string formatJournalDate(JournalDate date);
std::optional<JournalDate> parseJournalDate(std::string_view text);

// One app window moved onto the phone screen: where it came from and what was done to it. The row of
// the placement journal and of the left-behind ledger.
struct PlacedWindowRecord {
  // A rectangle in global points, stored standardised (non-negative width and height).
  struct CodableRect {
    double x{};
    double y{};
    double width{};
    double height{};

    static CodableRect from(const platform::InputRect& rect);
    platform::InputRect rect() const { return {x, y, width, height}; }

    bool operator==(const CodableRect&) const = default;
    KELVARIN_JSON_FIELDS(CodableRect, x, y, width, height)
  };

  std::int32_t pid{};
  Text appID{};
  std::uint32_t windowID{};
  Text title{};
  CodableRect frame{};
  bool wasMinimized{};
  bool wasFullScreen{};
  JournalDate placedAt{};
  // Net font-zoom steps sent while placed (positive: larger text); absent until zoom was applied.
  std::optional<int> zoomSteps{};
  std::optional<double> placedWidth{};
  std::optional<double> placedHeight{};

  bool operator==(const PlacedWindowRecord&) const = default;
  KELVARIN_JSON_FIELDS(PlacedWindowRecord, pid, appID, windowID, title, frame, wasMinimized, wasFullScreen, placedAt,
                       zoomSteps, placedWidth, placedHeight)
  // Reads a row as written; a stored zoom beyond what is ever sent back is held to it, and a frame is
  // standardised.
  static PlacedWindowRecord readJson(const Json& j);
};

// The file form shared by the journal and the ledger: one compact JSON array of records.
namespace PlacedWindowFile {
// The records of `file`; empty when it is missing, unreadable or not an array of complete records.
std::vector<PlacedWindowRecord> read(const std::filesystem::path& file);
// Replaces `file` atomically; an empty list deletes it instead. None on success, else why it failed.
std::optional<std::string> write(const std::filesystem::path& file, const std::vector<PlacedWindowRecord>& records);
}  // namespace PlacedWindowFile

}  // namespace kelvarin
