/*
 * Each lookup walks the entries in the order they were recorded, so with duplicate labels the
 * earliest one wins, and it returns copies, which stay valid after the map is cleared or added to.
 */
#include "KelvarinCore/UIHitMap.h"

namespace kelvarin::ui {

std::optional<HitMap::Entry> HitMap::control(std::string_view labelOrID) const {
  for (const auto& entry : entries_) {
    if (entry.kind != Kind::text && (entry.label == labelOrID || entry.id == labelOrID)) return entry;
  }
  return std::nullopt;
}

std::optional<HitMap::Entry> HitMap::find(std::string_view label) const {
  for (const auto& entry : entries_) {
    if (entry.label == label) return entry;
  }
  return std::nullopt;
}

std::vector<HitMap::Entry> HitMap::all(std::string_view label) const {
  std::vector<Entry> found;
  for (const auto& entry : entries_) {
    if (entry.label == label) found.push_back(entry);
  }
  return found;
}

}  // namespace kelvarin::ui
