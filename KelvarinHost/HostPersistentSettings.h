#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "KelvarinProtocol/JsonCodec.h"
#include "KelvarinProtocol/Text.h"

namespace kelvarin {

// The host settings that outlive a run: the access code, whether a controller needs confirmation on
// this machine, what the relay assigned, an optional relay endpoint and secret, and the privacy-curtain
// preference. The client's launcher reads the same file to show this machine's own codes.
//
// The access code, the owner token and the relay secret are secrets: the folder is private to the user
// (0700) and the file is created 0600 before a byte is written, so no other user ever sees it, even for
// a moment. Saving writes a new file beside the old one, syncs it to disk and renames it over the old
// one, so a reader sees either the old or the new complete file.
struct HostPersistentSettings {
  static constexpr const char* fileName = "host-settings.json";

  std::optional<Text> accessCode;
  bool requireConfirmation = false;
  std::optional<Text> relayDeviceID;
  std::optional<Text> relayOwnerToken;
  std::optional<Text> relayURL;
  std::optional<Text> relaySecret;
  std::optional<bool> privacyWhileControlled;

  bool operator==(const HostPersistentSettings&) const = default;
  KELVARIN_JSON_FIELDS(HostPersistentSettings, accessCode, requireConfirmation, relayDeviceID, relayOwnerToken,
                       relayURL, relaySecret, privacyWhileControlled)

  // "$XDG_DATA_HOME/Kelvarin/host-settings.json", or "~/.local/share/Kelvarin/host-settings.json" without
  // XDG_DATA_HOME. Creates the folder (0700, with missing parents) each time; a failure is ignored here
  // and reported by the save that needs it.
  static std::filesystem::path fileURL();

  // The settings in the file. A missing file gives the defaults silently. A file that exists but
  // cannot be read or decoded also gives the defaults, with a warning; it is renamed aside
  // ("host-settings.json.corrupt-<seconds since 1970>") so that the next save does not destroy what it
  // holds (the relay owner token, say).
  static HostPersistentSettings load(const std::filesystem::path& path);
  static HostPersistentSettings load() { return load(fileURL()); }

  // Writes the whole value; false, with a warning naming the reason, when it could not be written.
  bool save(const std::filesystem::path& path) const;
  bool save() const { return save(fileURL()); }
};

}  // namespace kelvarin
