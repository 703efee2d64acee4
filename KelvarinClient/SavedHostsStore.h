#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "KelvarinClient/ClientServices.h"
#include "KelvarinProtocol/JsonCodec.h"
#include "KelvarinProtocol/VideoColorMode.h"
#include "KelvarinProtocol/VideoDynamicRange.h"

namespace kelvarin {

// The client's preferences: one JSON object in "$XDG_CONFIG_HOME/Kelvarin/preferences.json"
// ("~/.config/Kelvarin/preferences.json" without it), one key per setting. It holds relay secrets, so
// the file is 0600 in a 0700 folder, and every write replaces it atomically. Nothing is kept in
// memory: each call reads the file. Any thread; writes of one process never interleave.
class PreferencesFile {
 public:
  static constexpr std::string_view fileName = "preferences.json";
  static constexpr std::size_t maxFileBytes = 1 << 20;

  explicit PreferencesFile(std::filesystem::path path) : path_(std::move(path)) {}
  // "$XDG_CONFIG_HOME/Kelvarin/preferences.json", else "$HOME/.config/Kelvarin/preferences.json".
  static std::filesystem::path defaultPath();

  const std::filesystem::path& path() const { return path_; }

  // The stored value of `key`; none when the file, the key or a readable object is missing.
  std::optional<Json> value(std::string_view key) const;
  // Stores `value` under `key`, keeping every other key; false when the file could not be written.
  bool setValue(std::string_view key, const Json& value);

  // Typed reads as a defaults database gives them: a missing key or a value of another type reads as
  // `fallback`.
  bool boolValue(std::string_view key, bool fallback) const;
  std::int64_t integerValue(std::string_view key, std::int64_t fallback) const;
  std::string stringValue(std::string_view key, const std::string& fallback) const;

 private:
  Json readObject() const;

  std::filesystem::path path_;
};

KELVARIN_STRING_ENUM(ConnectionMode, direct, relay);

// The launcher's codec setting; "auto" leaves the choice to the host.
enum class CodecPreference { automatic, av1, h265, h264 };
std::string_view rawValue(CodecPreference preference);
// Exactly one of "auto", "av1", "h265", "h264"; any other text gives none.
std::optional<CodecPreference> codecPreferenceFromRaw(std::string_view text);
// Every case, in declaration order.
inline constexpr CodecPreference allCodecPreferences[] = {CodecPreference::automatic, CodecPreference::av1,
                                                           CodecPreference::h265, CodecPreference::h264};

// One host the client has connected to. `lastConnected` is seconds since 2001-01-01 00:00:00 UTC.
struct SavedHostEntry {
  ConnectionMode mode = ConnectionMode::relay;
  std::string label;
  std::string host;
  std::uint16_t controlPort = 9500;
  std::uint16_t mediaPort = 9501;
  std::string relayHost;
  std::uint16_t relayPort = 9502;
  std::optional<std::string> relaySecret;
  std::string deviceID;
  std::optional<VideoColorMode> colorMode;
  std::optional<VideoDynamicRange> dynamicRange;
  std::optional<std::int64_t> frameRate;
  std::optional<std::string> macAddress;
  double lastConnected = 0;

  KELVARIN_JSON_FIELDS(SavedHostEntry, mode, label, host, controlPort, mediaPort, relayHost, relayPort,
                       relaySecret, deviceID, colorMode, dynamicRange, frameRate, macAddress, lastConnected);

  // The identity: "<mode>|<host>|<deviceID>|<controlPort>". Also the account of the stored access code.
  std::string id() const;
  bool operator==(const SavedHostEntry&) const = default;
};

// Seconds between 1970-01-01 and 2001-01-01, the epoch of stored dates.
inline constexpr double referenceDateOffsetSeconds = 978'307'200.0;
double secondsSinceReferenceDate(std::chrono::system_clock::time_point time);

// The hosts this machine has connected to, newest first, at most eight, under the preference key
// "com.kelvarin.macos.recentHosts.v2" as a JSON array. Errors are never reported: a list that cannot
// be read reads as empty, a failed write changes nothing.
class RecentHostsStore final : public RecentHostsStoreService {
 public:
  static constexpr std::string_view key = "com.kelvarin.macos.recentHosts.v2";
  static constexpr std::size_t maxEntries = 8;

  explicit RecentHostsStore(PreferencesFile& preferences) : preferences_(preferences) {}

  // The stored list, latest `lastConnected` first (equal dates keep their stored order).
  std::vector<SavedHostEntry> load() const;
  // Puts `entry` first, replacing every entry with its id; keeps the stored MAC address when `entry`
  // has none.
  void record(const SavedHostEntry& entry);
  // Drops every entry with the id of `entry`; the list is rewritten even when nothing matched.
  void remove(const SavedHostEntry& entry);
  // Writes `mac` into every entry whose host is the non-empty `host` or whose device code is the
  // non-empty `deviceID`; stores only when one matched.
  void updateMACAddress(const std::string& host, const std::optional<std::string>& deviceID,
                        const std::string& mac) override;

 private:
  void store(const std::vector<SavedHostEntry>& list);

  PreferencesFile& preferences_;
};

}  // namespace kelvarin
