/*
 * Keeps preferences in one JSON object on disk and, under one key of it, the list of recently used
 * hosts. PreferencesFile reads the file anew for each lookup and, for a change, rereads, alters
 * and rewrites it under a process-wide mutex. RecentHostsStore builds on that: its changes load
 * the list, edit it in memory and store it whole. Unreadable or mistyped data leads to defaults,
 * not to errors.
 */
#include "KelvarinClient/SavedHostsStore.h"

#include <algorithm>
#include <cstdlib>

#include "KelvarinPlatform/AtomicFile.h"

namespace kelvarin {

// Saved-host texts are plain strings; they travel as JSON strings read like any protocol text.
template <>
struct json::Codec<std::string> {
  static JsonWriter write(const std::string& value) { return value; }
  static std::string read(const Json& j) { return Codec<Text>::read(j).str(); }
};

namespace fs = std::filesystem;

namespace {

// One process writes the file from the launcher and from a session's control queue; the
// read-modify-write of one must not lose the other's change.
std::mutex& writeMutex() {
  // A function static, so all PreferencesFile objects in the process share it, whatever their
  // path; other processes are not held back by it.
  static std::mutex mutex;
  return mutex;
}

}  // namespace

fs::path PreferencesFile::defaultPath() {
  const char* config = std::getenv("XDG_CONFIG_HOME");
  fs::path folder;
  // Only an absolute XDG_CONFIG_HOME counts; an empty or relative one falls through to HOME. With
  // HOME=/home/ann the folder is /home/ann/.config/Kelvarin.
  if (config != nullptr && config[0] == '/') {
    folder = config;
  } else {
    const char* home = std::getenv("HOME");
    folder = fs::path(home != nullptr && home[0] != '\0' ? home : "/") / ".config";
  }
  return folder / "Kelvarin" / fileName;
}

// No bytes, malformed JSON and a top level that is not an object all give an empty object, so
// callers can look up keys without handling errors.
Json PreferencesFile::readObject() const {
  const auto contents = platform::AtomicFile::read(path_, maxFileBytes);
  if (!contents.bytes) return Json::object();
  try {
    Json parsed = json::parse(*contents.bytes);
    if (parsed.is_object()) return parsed;
  } catch (const std::exception&) {
  }
  return Json::object();
}

std::optional<Json> PreferencesFile::value(std::string_view key) const {
  const Json object = readObject();
  const auto found = object.find(std::string(key));
  // No value means the key is absent; a stored null comes back as a JSON null.
  if (found == object.end()) return std::nullopt;
  return *found;
}

bool PreferencesFile::setValue(std::string_view key, const Json& value) {
  // Held from the read to the write, so a change to another key made in between is not overwritten
  // with an old copy.
  std::lock_guard guard(writeMutex());
  Json object = readObject();
  object[std::string(key)] = value;
  // The replace handler substitutes bytes that are not valid UTF-8, where dump would otherwise
  // throw. write returns an error, hence the negation: true means stored.
  return !platform::AtomicFile::write(path_, object.dump(2, ' ', false, Json::error_handler_t::replace));
}

bool PreferencesFile::boolValue(std::string_view key, bool fallback) const {
  const auto stored = value(key);
  // Types are not converted: a stored 1 or "true" gives the fallback.
  return stored && stored->is_boolean() ? stored->get<bool>() : fallback;
}

std::int64_t PreferencesFile::integerValue(std::string_view key, std::int64_t fallback) const {
  const auto stored = value(key);
  if (!stored) return fallback;
  if (stored->is_number_integer()) {
    // The JSON library also counts unsigned values as integers; 9223372036854775808 would turn
    // negative when read as signed, so it gives the fallback.
    if (stored->is_number_unsigned() && stored->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) {
      return fallback;
    }
    return stored->get<std::int64_t>();
  }
  return fallback;
}

std::string PreferencesFile::stringValue(std::string_view key, const std::string& fallback) const {
  const auto stored = value(key);
  return stored && stored->is_string() ? stored->get<std::string>() : fallback;
}

std::string_view rawValue(CodecPreference preference) {
  switch (preference) {
    case CodecPreference::automatic: return "auto";
    case CodecPreference::av1: return "av1";
    case CodecPreference::h265: return "h265";
    case CodecPreference::h264: return "h264";
  }
  // Reached only by a value outside the enumerators, such as one made by a cast.
  return "auto";
}

// Inverts rawValue by comparing with each preference's text; the match is exact, so "AV1" gives
// none.
std::optional<CodecPreference> codecPreferenceFromRaw(std::string_view text) {
  for (const CodecPreference preference : allCodecPreferences) {
    if (rawValue(preference) == text) return preference;
  }
  return std::nullopt;
}

// Identity for replacing and removing entries. The MAC address and last connection time are left
// out, so a later visit to the same host matches the earlier entry.
std::string SavedHostEntry::id() const {
  return std::string(toString(mode)) + "|" + host + "|" + deviceID + "|" + std::to_string(controlPort);
}

double secondsSinceReferenceDate(std::chrono::system_clock::time_point time) {
  const auto sinceEpoch = std::chrono::duration<double>(time.time_since_epoch()).count();
  // A time exactly the offset after the clock's epoch gives 0; earlier times are negative.
  return sinceEpoch - referenceDateOffsetSeconds;
}

std::vector<SavedHostEntry> RecentHostsStore::load() const {
  const auto stored = preferences_.value(key);
  if (!stored) return {};
  std::vector<SavedHostEntry> list;
  try {
    list = json::fromJson<std::vector<SavedHostEntry>>(*stored);
  } catch (const std::exception&) {
    return {};
  }
  // Newest first; being stable, the sort leaves entries with equal times in stored order.
  std::stable_sort(list.begin(), list.end(),
                   [](const SavedHostEntry& a, const SavedHostEntry& b) { return a.lastConnected > b.lastConnected; });
  return list;
}

void RecentHostsStore::store(const std::vector<SavedHostEntry>& list) {
  Json encoded;
  try {
    // Encoded to text and parsed back because setValue takes a Json value.
    encoded = Json::parse(json::encode(list));
  } catch (const std::exception&) {
    return;  // a value that cannot be written (a non-finite date): nothing is stored
  }
  preferences_.setValue(key, encoded);
}

void RecentHostsStore::record(const SavedHostEntry& entry) {
  std::vector<SavedHostEntry> list = load();
  SavedHostEntry copy = entry;
  const std::string id = entry.id();
  const auto previous = std::find_if(list.begin(), list.end(), [&](const SavedHostEntry& e) { return e.id() == id; });
  // A new entry without a MAC address inherits the one learned earlier. It has to be copied before
  // the erase below, which invalidates previous.
  if (previous != list.end() && !copy.macAddress) copy.macAddress = previous->macAddress;
  std::erase_if(list, [&](const SavedHostEntry& e) { return e.id() == id; });
  list.insert(list.begin(), std::move(copy));
  // The new entry is at the front and the rest are newest first, so the cut drops the oldest ones.
  if (list.size() > maxEntries) list.resize(maxEntries);
  store(list);
}

void RecentHostsStore::remove(const SavedHostEntry& entry) {
  std::vector<SavedHostEntry> list = load();
  const std::string id = entry.id();
  // Matches by id, so the entry passed in may be out of date in its other fields.
  std::erase_if(list, [&](const SavedHostEntry& e) { return e.id() == id; });
  store(list);
}

void RecentHostsStore::updateMACAddress(const std::string& host, const std::optional<std::string>& deviceID,
                                        const std::string& mac) {
  std::vector<SavedHostEntry> list = load();
  if (list.empty()) return;
  bool matched = false;
  for (SavedHostEntry& entry : list) {
    // Empty names must not match, or a call without a device would update all entries that also
    // lack one. Either match suffices, and several entries for one host are all updated.
    const bool byHost = !host.empty() && host == entry.host;
    const bool byDevice = deviceID && !deviceID->empty() && *deviceID == entry.deviceID;
    if (byHost || byDevice) {
      entry.macAddress = mac;
      matched = true;
    }
  }
  // Without a match the file is not rewritten.
  if (matched) store(list);
}

}  // namespace kelvarin
