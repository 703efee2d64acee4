/*
 * Derives the journal's path from an optional state folder and leaves the file work to
 * PlacedWindowFile; without a folder, loading gives no records and saving fails.
 */
#include "KelvarinHostKit/PlacementJournal.h"

#include "KelvarinHostKit/WindowPlacer.h"

namespace kelvarin {

PlacementJournal::PlacementJournal(std::optional<std::filesystem::path> stateFolder)
    : folder_(std::move(stateFolder)) {}

std::optional<std::filesystem::path> PlacementJournal::url() const {
  if (!folder_) return std::nullopt;
  return *folder_ / fileName;
}

std::vector<PlacedWindowRecord> PlacementJournal::load(const std::optional<std::filesystem::path>& from) {
  if (!from) return {};
  return PlacedWindowFile::read(*from);
}

bool PlacementJournal::save(const std::vector<PlacedWindowRecord>& records,
                            const std::optional<std::filesystem::path>& to) {
  if (!to) return false;
  return !PlacedWindowFile::write(*to, records).has_value();
}

int PlacementJournal::recover(WindowPlacer& placer) const {
  const auto records = load();
  if (records.empty()) return 0;
  int restored = 0;
  for (const auto& record : records) {
    if (placer.restore(record)) ++restored;
  }
  // Emptied only after the loop, so an interruption midway leaves every row for the next start.
  // Rows whose restore returned false are dropped here too.
  save({});
  return restored;
}

}  // namespace kelvarin
