#pragma once

#include <filesystem>
#include <optional>
#include <vector>

#include "KelvarinHostKit/PlacedWindowRecord.h"

namespace kelvarin {

class WindowPlacer;

// "placed-windows.json" in the state folder: the home of every window moved onto the phone screen,
// written before the window moves and emptied once it is back, so a crash still lets the next start
// put it back. Nothing is cached: every change is a read-modify-write of the whole file.
class PlacementJournal {
 public:
  static constexpr const char* fileName = "placed-windows.json";

  // No folder: nothing can be journalled, so nothing is ever moved.
  explicit PlacementJournal(std::optional<std::filesystem::path> stateFolder);

  std::optional<std::filesystem::path> url() const;

  // The records in file order; empty when there is no URL, no file, or the file cannot be read whole.
  static std::vector<PlacedWindowRecord> load(const std::optional<std::filesystem::path>& from);
  // True when the file now holds exactly `records` (an empty list deletes it).
  static bool save(const std::vector<PlacedWindowRecord>& records, const std::optional<std::filesystem::path>& to);

  std::vector<PlacedWindowRecord> load() const { return load(url()); }
  bool save(const std::vector<PlacedWindowRecord>& records) const { return save(records, url()); }

  // Puts back every window the journal lists, in file order, then empties it; how many were put back.
  // Windows that are gone go to the left-behind ledger. An empty journal is left alone.
  int recover(WindowPlacer& placer) const;

 private:
  std::optional<std::filesystem::path> folder_;
};

}  // namespace kelvarin
