#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "KelvarinPlatform/DisplayConfig.h"
#include "KelvarinProtocol/ResolutionStatusPayload.h"

namespace kelvarin {

// Makes a display follow a controller's window: switches it to the usable mode whose shape and size
// come closest to the requested resolution, remembers the mode from before the first change, and puts
// it back on request, when matching viewers leave, at shutdown, and after a crash from the journal
// "display-restore.json", which is written before the first switch of a display and exists exactly
// while some display is held away from its own mode. Any thread; one lock guards the saved modes and
// the journal.
class DisplayModeController {
 public:
  static constexpr std::int64_t minimumTargetWidth = 640;
  static constexpr std::int64_t minimumTargetHeight = 480;
  static constexpr std::int64_t minimumCandidateWidth = 800;
  static constexpr std::int64_t minimumCandidateHeight = 600;
  static constexpr double hiDPIClientScale = 1.5;
  static constexpr double aspectWeight = 5000;
  static constexpr double sizeWeight = 200;
  static constexpr double hiDPIBonus = -25;
  static constexpr const char* journalFileName = "display-restore.json";
  static constexpr std::size_t maxJournalBytes = 1 << 20;

  // One row of the journal: the mode a display had before this program changed it.
  struct JournalEntry {
    std::uint32_t displayID = 0;
    std::int64_t width = 0;
    std::int64_t height = 0;
    std::int64_t pixelWidth = 0;
    std::int64_t pixelHeight = 0;
    double refreshRate = 0;

    bool operator==(const JournalEntry&) const = default;
  };
  struct DisplayModeCandidate {
    std::int64_t width = 0;
    std::int64_t height = 0;
    std::int64_t pixelWidth = 0;
    std::int64_t pixelHeight = 0;
    bool isHiDPI() const { return pixelWidth > width; }
  };

  // "display-restore.json" in the state folder.
  static std::optional<std::filesystem::path> defaultJournalURL();

  // Without a journal path nothing is journaled.
  DisplayModeController(platform::DisplayConfig& displays, std::optional<std::filesystem::path> journalURL);
  // Puts every changed display back.
  ~DisplayModeController();
  DisplayModeController(const DisplayModeController&) = delete;
  DisplayModeController& operator=(const DisplayModeController&) = delete;

  ResolutionStatusPayload matchClientResolution(std::uint32_t displayID, std::int64_t targetWidth,
                                                std::int64_t targetHeight, std::optional<double> clientScale);
  ResolutionStatusPayload restoreOriginalMode(std::uint32_t displayID);
  void restoreAllOriginalModes();
  // Puts back the modes a previous run left switched; how many were put back.
  int recoverFromJournal();

  // The index of the candidate that scores lowest for the target; none for a target without area or
  // when no candidate is at least 800 × 600.
  static std::optional<std::size_t> bestModeIndex(const std::vector<DisplayModeCandidate>& candidates,
                                                  std::int64_t targetWidth, std::int64_t targetHeight,
                                                  bool preferHiDPI);

  static std::string encodeJournal(const std::vector<JournalEntry>& rows);
  // None when the text is not an array of complete rows.
  static std::optional<std::vector<JournalEntry>> decodeJournal(std::string_view text);

 private:
  struct Size {
    std::int64_t width = 0;
    std::int64_t height = 0;
  };

  Size currentPixelSize(std::uint32_t displayID);
  // Writes the journal from the saved modes (deletes it when there are none). The errno of a failed
  // write, else none. Called with `lock_` held.
  std::optional<int> writeJournalLocked();

  platform::DisplayConfig& displays_;
  const std::optional<std::filesystem::path> journalURL_;
  std::mutex lock_;
  std::map<std::uint32_t, platform::DisplayMode> savedOriginalModes_;
};

}  // namespace kelvarin
