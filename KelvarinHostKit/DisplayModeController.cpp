/*
 * Switches a display to the listed mode closest to a requested size and later puts its own mode
 * back. The mode found before the first switch is kept in a map guarded by lock_ and mirrored in a
 * journal file, which is written before the display changes so that a later run can undo the
 * switch after a crash. Restores take entries out of the map, switch with the lock released, put
 * the failed ones back and then rewrite the file from the map. Recovery has to come before the
 * first match, because it reads and removes that same file.
 */
#include "KelvarinHostKit/DisplayModeController.h"

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>

#include "KelvarinCore/ComponentLog.h"
#include "KelvarinHostKit/DisplayModeHelper.h"
#include "KelvarinPlatform/AtomicFile.h"

namespace kelvarin {

namespace fs = std::filesystem;
using platform::DisplayMode;

namespace {

constexpr ComponentLog log{"com.kelvarin.core", "display-mode"};

std::string sizeText(std::int64_t width, std::int64_t height) {
  return std::to_string(width) + "×" + std::to_string(height);
}

std::string switchFailure(int status) { return "切换显示模式失败 (RandR 状态=" + std::to_string(status) + ")"; }

// The refresh rate is left out, so a display at the row's sizes but at another rate counts as
// already restored during recovery.
bool sameSizes(const DisplayMode& mode, const DisplayModeController::JournalEntry& row) {
  return mode.width == row.width && mode.height == row.height && mode.pixelWidth == row.pixelWidth &&
         mode.pixelHeight == row.pixelHeight;
}

DisplayModeController::JournalEntry rowOf(std::uint32_t displayID, const DisplayMode& mode) {
  return {displayID, mode.width, mode.height, mode.pixelWidth, mode.pixelHeight, mode.refreshRate};
}

}  // namespace

std::optional<fs::path> DisplayModeController::defaultJournalURL() {
  return platform::kelvarinStateFolder() / journalFileName;
}

// Without a journalURL a journal write counts as successful and recovery returns 0, so the saved
// modes live in memory alone.
DisplayModeController::DisplayModeController(platform::DisplayConfig& displays, std::optional<fs::path> journalURL)
    : displays_(displays), journalURL_(std::move(journalURL)) {}

// The restore calls setMode through the displays_ reference, so the DisplayConfig must outlive
// this controller.
DisplayModeController::~DisplayModeController() { restoreAllOriginalModes(); }

// Scores each candidate by its distance from the target and returns the index of the lowest score,
// or none when the target is not positive or no candidate reaches the minimum size.
std::optional<std::size_t> DisplayModeController::bestModeIndex(const std::vector<DisplayModeCandidate>& candidates,
                                                                std::int64_t targetWidth, std::int64_t targetHeight,
                                                                bool preferHiDPI) {
  if (targetWidth <= 0 || targetHeight <= 0) return std::nullopt;
  const double tw = static_cast<double>(targetWidth);
  const double th = static_cast<double>(targetHeight);
  std::optional<std::size_t> best;
  double bestScore = std::numeric_limits<double>::infinity();
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    const auto& c = candidates[i];
    // Skipped candidates still count towards i, so the result indexes the caller's full list.
    if (c.width < minimumCandidateWidth || c.height < minimumCandidateHeight) continue;
    const double w = static_cast<double>(c.width);
    const double h = static_cast<double>(c.height);
    // The logarithm makes too wide and too narrow cost the same: for a 2:1 target, a 1:1 and a 4:1
    // candidate both give ln 2, about 0.693, before weighting.
    const double aspect = std::abs(std::log((w / h) / (tw / th))) * aspectWeight;
    // Relative error per side, summed: for a 1920×1080 target, 1280×720 gives 1/3 + 1/3, about
    // 0.667, before weighting.
    const double size = (std::abs(w - tw) / tw + std::abs(h - th) / th) * sizeWeight;
    // Pixel density only shifts the score and filters nothing out, so a candidate of the other
    // density can still be chosen.
    const double bonus = c.isHiDPI() == preferHiDPI ? hiDPIBonus : 0;
    const double score = aspect + size + bonus;
    // A later candidate must score strictly lower: ties keep the earlier one.
    if (!best || score < bestScore) {
      best = i;
      bestScore = score;
    }
  }
  return best;
}

// Prefers the current mode's pixel size and falls back to the size in the online display list; a
// display found in neither gives an empty Size.
DisplayModeController::Size DisplayModeController::currentPixelSize(std::uint32_t displayID) {
  if (const auto mode = displays_.currentMode(displayID)) return {mode->pixelWidth, mode->pixelHeight};
  for (const auto& display : displays_.onlineDisplays()) {
    if (display.id == displayID) return {display.width, display.height};
  }
  return {};
}

// Refuses targets below the minimum, picks a mode, records the original, then switches. Each early
// return leaves the display as it was and says why in the message.
ResolutionStatusPayload DisplayModeController::matchClientResolution(std::uint32_t displayID, std::int64_t targetWidth,
                                                                     std::int64_t targetHeight,
                                                                     std::optional<double> clientScale) {
  if (targetWidth < minimumTargetWidth || targetHeight < minimumTargetHeight) {
    const Size pixels = currentPixelSize(displayID);
    return {.applied = false, .width = pixels.width, .height = pixels.height, .restored = false,
            .message = "无效的目标分辨率 " + sizeText(targetWidth, targetHeight)};
  }
  const auto current = displays_.currentMode(displayID);
  // Results from here on use the mode's width and height, not its pixel size as in the refusal
  // above; the pixel size stands in when no current mode can be read.
  const Size currentSize = current ? Size{current->width, current->height} : currentPixelSize(displayID);
  const auto unapplied = [&](std::string message, Size original) {
    return ResolutionStatusPayload{.applied = false, .width = currentSize.width, .height = currentSize.height,
                                   .originalWidth = original.width, .originalHeight = original.height,
                                   .restored = false, .message = std::move(message)};
  };

  const auto modes = displays_.modes(displayID);
  if (!modes) return unapplied("当前显示器不支持读取可用模式列表", currentSize);
  // The two lists are filled in step, so the index bestModeIndex returns for candidates also picks
  // the full mode from usable. When every mode is unusable both stay empty and no match is found.
  std::vector<DisplayMode> usable;
  std::vector<DisplayModeCandidate> candidates;
  for (const auto& mode : *modes) {
    if (!mode.usableForDesktop) continue;
    usable.push_back(mode);
    candidates.push_back({mode.width, mode.height, mode.pixelWidth, mode.pixelHeight});
  }
  // A client that sends no scale is treated as not wanting HiDPI.
  const bool preferHiDPI = clientScale && *clientScale >= hiDPIClientScale;
  const auto best = bestModeIndex(candidates, targetWidth, targetHeight, preferHiDPI);
  if (!best) return unapplied("未找到匹配的硬件显示模式", currentSize);
  const DisplayMode& chosen = usable[*best];

  std::optional<DisplayMode> saved;
  {
    std::lock_guard guard(lock_);
    // Saved on the first match only. If a display goes from 2560×1440 to 1920×1080 and then to
    // 1280×720, the second match finds an entry and keeps 2560×1440; overwriting it would make a
    // restore stop at 1920×1080.
    if (!savedOriginalModes_.contains(displayID) && current) {
      savedOriginalModes_[displayID] = *current;
      // The journal must name the mode before the display leaves it: without it a crash would leave
      // the display changed with nothing to put it back.
      if (const auto error = writeJournalLocked()) {
        // The journal on disk is as it was (writes are atomic); the display is left alone.
        savedOriginalModes_.erase(displayID);
        return unapplied(switchFailure(*error), currentSize);
      }
    }
    // Finds the entry whether this call or an earlier match stored it, and copies it for use after
    // the lock is released.
    if (const auto found = savedOriginalModes_.find(displayID); found != savedOriginalModes_.end()) {
      saved = found->second;
    }
  }
  const Size original = saved ? Size{saved->width, saved->height} : currentSize;

  const auto result = displays_.setMode(displayID, chosen);
  if (result.outcome != platform::ModeSwitchResult::Outcome::applied) {
    return unapplied(switchFailure(result.status), original);
  }
  log.info(ComponentLog::format("matched display %u -> %ldx%ld (requested %ldx%ld)", displayID,
                                static_cast<long>(chosen.width), static_cast<long>(chosen.height),
                                static_cast<long>(targetWidth), static_cast<long>(targetHeight)));
  return {.applied = true, .width = chosen.width, .height = chosen.height, .originalWidth = original.width,
          .originalHeight = original.height, .restored = false,
          .message = "已自动适配分辨率至 " + sizeText(chosen.width, chosen.height) + "（断开后自动还原）"};
}

// Takes the saved mode out of the map, switches to it and then updates the journal. A display
// without a saved mode is not switched and is reported as already at its original resolution.
ResolutionStatusPayload DisplayModeController::restoreOriginalMode(std::uint32_t displayID) {
  std::optional<DisplayMode> saved;
  {
    std::lock_guard guard(lock_);
    if (const auto found = savedOriginalModes_.find(displayID); found != savedOriginalModes_.end()) {
      saved = found->second;
      // The entry leaves the map here, but this call does not touch the journal until setMode has
      // returned, so a crash during the switch still leaves the row for recovery.
      savedOriginalModes_.erase(found);
    }
  }
  if (!saved) {
    const Size pixels = currentPixelSize(displayID);
    return {.applied = false, .width = pixels.width, .height = pixels.height, .restored = true,
            .message = "显示器已是原始分辨率"};
  }
  const auto result = displays_.setMode(displayID, *saved);
  const bool applied = result.outcome == platform::ModeSwitchResult::Outcome::applied;
  log.info(ComponentLog::format("restored display %u -> %ldx%ld (err=%d)", displayID, static_cast<long>(saved->width),
                                static_cast<long>(saved->height), result.status));
  {
    std::lock_guard guard(lock_);
    // A restore that failed keeps its mode and its journal row, so a later restore or the next start
    // tries again.
    if (!applied) savedOriginalModes_.try_emplace(displayID, *saved);
    writeJournalLocked();
  }
  return {.applied = applied, .width = saved->width, .height = saved->height, .originalWidth = saved->width,
          .originalHeight = saved->height, .restored = true,
          .message = "已还原原始分辨率 " + sizeText(saved->width, saved->height)};
}

// Swaps the whole map out under the lock, so two overlapping calls cannot both restore the same
// entry.
void DisplayModeController::restoreAllOriginalModes() {
  std::map<std::uint32_t, DisplayMode> taken;
  {
    std::lock_guard guard(lock_);
    taken.swap(savedOriginalModes_);
  }
  // Returning before the journal write matters: with an empty map that write would delete the
  // file, so a controller that changed nothing would discard rows left by an earlier run.
  if (taken.empty()) return;
  std::map<std::uint32_t, DisplayMode> failed;
  for (const auto& [displayID, mode] : taken) {
    const auto result = displays_.setMode(displayID, mode);
    log.info(ComponentLog::format("auto-restored display %u -> %ldx%ld (err=%d)", displayID,
                                  static_cast<long>(mode.width), static_cast<long>(mode.height), result.status));
    if (result.outcome != platform::ModeSwitchResult::Outcome::applied) failed.emplace(displayID, mode);
  }
  std::lock_guard guard(lock_);
  for (const auto& [displayID, mode] : failed) savedOriginalModes_.try_emplace(displayID, mode);
  // With no failures the map is normally empty by now and this removes the file; otherwise the
  // rows still needed are written again.
  writeJournalLocked();
}

// Returns how many displays were actually switched. With three rows, one already at its size, one
// switched and one whose switch fails, the result is 1 and the failed one goes back into the
// journal.
int DisplayModeController::recoverFromJournal() {
  if (!journalURL_) return 0;
  const auto contents = platform::AtomicFile::read(*journalURL_, maxJournalBytes);
  if (!contents.bytes) return 0;
  const auto rows = decodeJournal(*contents.bytes);
  if (!rows) return 0;
  std::error_code ignored;
  // Reached only after the rows decoded, so a journal that cannot be parsed stays on disk.
  fs::remove(*journalURL_, ignored);

  int recovered = 0;
  std::map<std::uint32_t, DisplayMode> failed;
  for (const auto& row : *rows) {
    const auto current = displays_.currentMode(row.displayID);
    // A display whose mode cannot be read, or that already has the row's sizes, needs no switch
    // here; its row goes away with the file.
    if (!current || sameSizes(*current, row)) continue;
    const auto modes = displays_.modes(row.displayID);
    if (!modes) continue;
    // A row holds numbers, not a DisplayMode that setMode accepts, so a mode is looked up in the
    // display's present list.
    const auto best =
        DisplayModeHelper::closestMode(*modes, row.width, row.height, row.pixelWidth, row.pixelHeight, row.refreshRate);
    if (!best) continue;
    const auto result = displays_.setMode(row.displayID, *best);
    log.info(ComponentLog::format("recovered display %u -> %ldx%ld after an unclean exit (err=%d)", row.displayID,
                                  static_cast<long>(row.width), static_cast<long>(row.height), result.status));
    if (result.outcome == platform::ModeSwitchResult::Outcome::applied) {
      ++recovered;
    } else {
      // Keeps the mode found in the list rather than the row, so a later restore can pass it
      // straight to setMode.
      failed.emplace(row.displayID, *best);
    }
  }
  if (!failed.empty()) {
    // Still held away from its own mode: remembered like a mode this run changed, so the next restore
    // (at the latest when this run ends) tries again and the journal keeps its row meanwhile.
    std::lock_guard guard(lock_);
    for (const auto& [displayID, mode] : failed) savedOriginalModes_.try_emplace(displayID, mode);
    writeJournalLocked();
  }
  return recovered;
}

// The caller must hold lock_. Rewrites the whole file from the map, or removes it when the map is
// empty. Returns the error code of a failed write; none means success or no journal path.
std::optional<int> DisplayModeController::writeJournalLocked() {
  if (!journalURL_) return std::nullopt;
  if (savedOriginalModes_.empty()) {
    std::error_code ignored;
    fs::remove(*journalURL_, ignored);
    return std::nullopt;
  }
  std::vector<JournalEntry> rows;
  for (const auto& [displayID, mode] : savedOriginalModes_) rows.push_back(rowOf(displayID, mode));
  const auto failure = platform::AtomicFile::write(*journalURL_, encodeJournal(rows), platform::AtomicFile::WriteOptions{});
  if (!failure) return std::nullopt;
  log.error("cannot write " + journalURL_->string() + ": " + failure->description());
  return failure->error;
}

std::string DisplayModeController::encodeJournal(const std::vector<JournalEntry>& rows) {
  auto array = nlohmann::ordered_json::array();
  for (const auto& row : rows) {
    nlohmann::ordered_json object;
    object["displayID"] = row.displayID;
    object["width"] = row.width;
    object["height"] = row.height;
    object["pixelWidth"] = row.pixelWidth;
    object["pixelHeight"] = row.pixelHeight;
    // A whole rate is written as a whole number, as other writers of this file do.
    if (row.refreshRate == std::trunc(row.refreshRate) && std::abs(row.refreshRate) < 1e15) {
      object["refreshRate"] = static_cast<std::int64_t>(row.refreshRate);
    } else {
      object["refreshRate"] = row.refreshRate;
    }
    array.push_back(std::move(object));
  }
  return array.dump();
}

// All or nothing: one malformed row rejects the whole text. An empty array is valid and gives an
// empty list.
std::optional<std::vector<DisplayModeController::JournalEntry>> DisplayModeController::decodeJournal(
    std::string_view text) {
  const auto document = nlohmann::json::parse(text, nullptr, false);
  if (document.is_discarded() || !document.is_array()) return std::nullopt;
  const auto integer = [](const nlohmann::json& object, const char* key, std::int64_t low,
                          std::int64_t high) -> std::optional<std::int64_t> {
    const auto found = object.find(key);
    if (found == object.end()) return std::nullopt;
    // The parser stores non-negative integers as unsigned, so 1920 takes this branch and is
    // compared unsigned, which avoids overflow before the cast. The lower bound needs no check
    // here because callers pass zero or less.
    if (found->is_number_unsigned()) {
      const auto value = found->get<std::uint64_t>();
      if (value > static_cast<std::uint64_t>(high)) return std::nullopt;
      return static_cast<std::int64_t>(value);
    }
    // Negative integers reach this point, and -1 as a displayID fails the lower bound of 0. A
    // value written as 1920.0 is a floating-point number and is rejected.
    if (!found->is_number_integer()) return std::nullopt;
    const auto value = found->get<std::int64_t>();
    if (value < low || value > high) return std::nullopt;
    return value;
  };
  constexpr auto intMin = std::numeric_limits<std::int64_t>::min();
  constexpr auto intMax = std::numeric_limits<std::int64_t>::max();
  std::vector<JournalEntry> rows;
  for (const auto& object : document) {
    if (!object.is_object()) return std::nullopt;
    const auto id = integer(object, "displayID", 0, std::numeric_limits<std::uint32_t>::max());
    const auto width = integer(object, "width", intMin, intMax);
    const auto height = integer(object, "height", intMin, intMax);
    const auto pixelWidth = integer(object, "pixelWidth", intMin, intMax);
    const auto pixelHeight = integer(object, "pixelHeight", intMin, intMax);
    const auto rate = object.find("refreshRate");
    // The rate may be any JSON number, since encodeJournal writes both whole and fractional ones.
    if (!id || !width || !height || !pixelWidth || !pixelHeight || rate == object.end() || !rate->is_number()) {
      return std::nullopt;
    }
    rows.push_back({static_cast<std::uint32_t>(*id), *width, *height, *pixelWidth, *pixelHeight, rate->get<double>()});
  }
  return rows;
}

}  // namespace kelvarin
