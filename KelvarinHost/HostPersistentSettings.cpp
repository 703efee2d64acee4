/*
 * Loads and saves the host's settings as JSON and keeps the relay owner tokens that go with device
 * codes. When the file cannot be read or decoded, it is renamed out of the way and defaults take
 * its place. Token lookups and updates compare device codes in normalized form and touch memory
 * only, so a token added by keepOwnerToken outlives the run only after a save.
 */
#include "KelvarinHost/HostPersistentSettings.h"

#include <algorithm>
#include <chrono>
#include <system_error>

#include "KelvarinCore/Log.h"
#include "KelvarinPlatform/AtomicFile.h"
#include "KelvarinProtocol/RelayCodec.h"

namespace kelvarin {

namespace fs = std::filesystem;

namespace {

// Far more than seven short fields take; anything bigger is not a settings file.
constexpr std::size_t maxFileBytes = 1 << 20;

void moveAside(const fs::path& path, const std::string& why) {
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  fs::path aside = path;
  aside += ".corrupt-" + std::to_string(seconds);
  // Never over an earlier one kept aside in the same second.
  for (int n = 1; fs::exists(aside) && n < 1000; ++n) {
    // Each try starts again from the original path, so suffixes do not pile up: after
    // ".corrupt-50" comes ".corrupt-50.1", then ".corrupt-50.2".
    aside = path;
    aside += ".corrupt-" + std::to_string(seconds) + "." + std::to_string(n);
  }
  // With an error code the rename reports failure instead of throwing, so load can still return
  // defaults.
  std::error_code error;
  fs::rename(path, aside, error);
  if (error) {
    Log::warn("host settings " + path.string() + " unreadable (" + why + ") and could not be moved aside (" +
              error.message() + "); starting with defaults");
    return;
  }
  Log::warn("host settings " + path.string() + " unreadable (" + why + "); kept as " + aside.string() +
            ", starting with defaults");
}

}  // namespace

std::optional<std::string> HostPersistentSettings::ownerTokenFor(std::string_view deviceID) const {
  const std::string code = RelayCodec::normalizeDeviceID(deviceID);
  if (relayOwnerTokens) {
    for (const auto& kept : *relayOwnerTokens) {
      if (RelayCodec::normalizeDeviceID(kept.deviceID.str()) == code) return kept.ownerToken.str();
    }
  }
  // Reached only when the list has no match, so a token kept for the code outranks the relay's
  // pair. An empty token counts as none.
  if (relayDeviceID && relayOwnerToken && !relayOwnerToken->empty() &&
      RelayCodec::normalizeDeviceID(relayDeviceID->str()) == code) {
    return relayOwnerToken->str();
  }
  return std::nullopt;
}

bool HostPersistentSettings::keepOwnerToken(std::string_view deviceID, const std::string& ownerToken) {
  const std::string code = RelayCodec::normalizeDeviceID(deviceID);
  auto& kept = relayOwnerTokens ? *relayOwnerTokens : relayOwnerTokens.emplace();
  const auto same = std::find_if(kept.begin(), kept.end(), [&](const KeptOwnerToken& entry) {
    return RelayCodec::normalizeDeviceID(entry.deviceID.str()) == code;
  });
  if (same != kept.end()) {
    // The newest registration goes last, so the code in use is the last to make room.
    if (same->ownerToken.str() == ownerToken && same + 1 == kept.end()) return false;
    // The code has a new token or an older place in the list: its entry is dropped and added again
    // at the end, and the caller is told to save.
    kept.erase(same);
  }
  kept.push_back({Text(code), Text(ownerToken)});
  // The oldest sit at the front: with 33 entries, end() - 32 points at the second, so just the
  // first goes.
  if (kept.size() > maxKeptOwnerTokens) kept.erase(kept.begin(), kept.end() - maxKeptOwnerTokens);
  return true;
}

fs::path HostPersistentSettings::fileURL() { return platform::kelvarinStateFolder() / fileName; }

HostPersistentSettings HostPersistentSettings::load(const fs::path& path) {
  const auto contents = platform::AtomicFile::read(path, maxFileBytes);
  if (contents.missing) return {};  // no file yet: the first run
  if (!contents.bytes) {
    moveAside(path, contents.error);
    return {};
  }
  try {
    return json::decode<HostPersistentSettings>(*contents.bytes);
  } catch (const std::exception& error) {
    moveAside(path, error.what());
    return {};
  }
}

bool HostPersistentSettings::save(const fs::path& path) const {
  std::string bytes;
  try {
    bytes = json::encode(*this);
  } catch (const std::exception&) {
    return false;  // nothing the file could hold
  }
  if (const auto failure = platform::AtomicFile::write(path, bytes)) {
    Log::warn("host settings not saved to " + path.string() + ": " + *failure);
    return false;
  }
  return true;
}

}  // namespace kelvarin
