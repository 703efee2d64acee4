/*
 * Keeps a zoom level per app and, separately, presses zoom shortcuts in a process's window. The
 * two halves do not call each other: send takes a step count and does not look at the stored
 * levels, so the caller has to join them. Levels are loaded on first use and then served from
 * memory under the lock; send takes no lock and blocks while it waits for the window and between
 * keys.
 */
#include "KelvarinHostKit/FontZoom.h"

#include <algorithm>
#include <cstdlib>

#include "KelvarinPlatform/AtomicFile.h"
#include "KelvarinProtocol/JsonCodec.h"

namespace kelvarin {

namespace {

constexpr std::size_t maxFileBytes = 1 << 20;

}  // namespace

const std::set<std::string>& FontZoom::defaultApps() {
  static const std::set<std::string> apps = {
      "com.mitchellh.ghostty", "code", "code-insiders", "cursor", "dev.zed.Zed",
  };
  return apps;
}

FontZoom::FontZoom(std::optional<std::filesystem::path> stateFolder, platform::WindowSystem& windows,
                   platform::InputSink& input, platform::Sleeper& sleeper, std::set<std::string> apps)
    : folder_(std::move(stateFolder)), windows_(windows), input_(input), sleeper_(sleeper), apps_(std::move(apps)) {}

std::optional<std::filesystem::path> FontZoom::url() const {
  if (!folder_) return std::nullopt;
  return *folder_ / fileName;
}

void FontZoom::loadCacheLocked() {
  if (cache_) return;
  // The cache gets an empty map before the file is tried, so a missing or unreadable file is not
  // tried again, and later edits to the file are not seen.
  cache_.emplace();
  const auto file = url();
  if (!file) return;
  const auto contents = platform::AtomicFile::read(*file, maxFileBytes);
  if (!contents.bytes) return;
  try {
    const Json document = json::parse(*contents.bytes);
    if (!document.is_object()) return;
    // Levels gather in a separate map, so one bad value leaves the cache empty rather than half
    // filled.
    std::map<std::string, int> levels;
    for (const auto& [appID, value] : document.items()) {
      // A level written by hand or by another version is held to the range, like one set here.
      levels[appID] = static_cast<int>(std::clamp<std::int64_t>(json::fromJson<std::int64_t>(value), minLevel, maxLevel));
    }
    *cache_ = std::move(levels);
  } catch (const DecodingError&) {
    // Not a map of integers: read as empty, replaced by the next setLevel.
  }
}

int FontZoom::level(const std::string& appID) {
  std::lock_guard guard(lock_);
  loadCacheLocked();
  const auto found = cache_->find(appID);
  // An app without an entry gets the default without being added, so asking for a level does not
  // bring it into the file.
  return found == cache_->end() ? defaultLevel : found->second;
}

void FontZoom::setLevel(int level, const std::string& appID) {
  std::lock_guard guard(lock_);
  loadCacheLocked();
  (*cache_)[appID] = std::clamp(level, minLevel, maxLevel);
  const auto file = url();
  if (!file) return;
  JsonWriter document = JsonWriter::object();
  for (const auto& [id, value] : *cache_) document[id] = value;
  // A failed write leaves the level in force for this run.
  platform::AtomicFile::write(*file, json::dump(document));
}

std::optional<platform::WindowID> FontZoom::bringForward(std::int32_t pid) {
  const auto all = windows_.windows();
  if (!all) return std::nullopt;
  std::optional<platform::WindowID> target;
  for (const auto& window : *all) {
    if (window.pid == pid && window.isOnCurrentDesktop) {
      target = window.id;
      break;
    }
  }
  if (!target) return std::nullopt;
  windows_.activate(*target);
  sleeper_.sleepFor(activationWait);
  // Keys go to whatever has the focus: unless the app really came forward, none are sent.
  for (auto waited = activationWait; waited <= activationLimit; waited += activationPoll) {
    // Counting from 60 ms in steps of 20 up to 1000 gives at most 48 checks; only the sleeps are
    // counted, not the time the calls take.
    const auto active = windows_.activeWindow();
    if (active) {
      const auto info = windows_.window(*active);
      if (info && info->pid == pid) return target;
    }
    sleeper_.sleepFor(activationPoll);
  }
  return std::nullopt;
}

void FontZoom::send(int steps, std::int32_t pid) {
  if (steps == 0) return;
  if (!bringForward(pid)) return;
  const std::uint16_t key = steps > 0 ? equalKey : minusKey;
  // For example, -3 presses Control+minus three times, and 50 is held to 32, which sleeps 32 × 70
  // = 2240 ms between and after the keys.
  const int count = std::min(std::abs(static_cast<long>(steps)), static_cast<long>(maxStepsPerSend));
  for (int i = 0; i < count; ++i) {
    input_.modifier(platform::ModifierKey::control, true);
    input_.key(key, true);
    input_.key(key, false);
    input_.modifier(platform::ModifierKey::control, false);
    sleeper_.sleepFor(stepInterval);
  }
}

int FontZoom::addingSteps(std::optional<int> steps, std::int64_t delta) {
  const std::int64_t base = steps.value_or(0);
  // With the delta held first, the sum fits 64 bits whatever the stored count.
  const std::int64_t sum = base + std::clamp<std::int64_t>(delta, -2 * maxStepsPerSend, 2 * maxStepsPerSend);
  // Twice the limit is enough for a delta to cross the whole range: from -32, a delta of 100 is
  // held to 64 and gives 32.
  return static_cast<int>(std::clamp<std::int64_t>(sum, -maxStepsPerSend, maxStepsPerSend));
}

}  // namespace kelvarin
