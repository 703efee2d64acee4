#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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
  // How many device codes given on the command line keep their owner tokens; the least recently
  // registered one makes room for a newer one.
  static constexpr std::size_t maxKeptOwnerTokens = 32;

  // The owner token the relay handed out with a device code that the command line asked for.
  struct KeptOwnerToken {
    Text deviceID;
    Text ownerToken;
    bool operator==(const KeptOwnerToken&) const = default;
    KELVARIN_JSON_FIELDS(KeptOwnerToken, deviceID, ownerToken)
  };

  std::optional<Text> accessCode;
  bool requireConfirmation = false;
  std::optional<Text> relayDeviceID;
  std::optional<Text> relayOwnerToken;
  std::optional<Text> relayURL;
  std::optional<Text> relaySecret;
  std::optional<bool> privacyWhileControlled;
  // The codes a run was told to register under ("--device-id"), each with the owner token that proves it is
  // this machine's, oldest first. Apart from `relayDeviceID`, so that a later run without the option still
  // registers under the relay's own code.
  std::optional<std::vector<KeptOwnerToken>> relayOwnerTokens;

  bool operator==(const HostPersistentSettings&) const = default;
  KELVARIN_JSON_FIELDS(HostPersistentSettings, accessCode, requireConfirmation, relayDeviceID, relayOwnerToken,
                       relayURL, relaySecret, privacyWhileControlled, relayOwnerTokens)

  // The owner token kept for a device code given on the command line (in any of the forms the relay takes
  // for the same code): the one kept for it, else the relay's own pair when that names the same code.
  std::optional<std::string> ownerTokenFor(std::string_view deviceID) const;
  // Keeps `ownerToken` (not empty) for a device code given on the command line; false when it was kept
  // already, so there is nothing to save.
  bool keepOwnerToken(std::string_view deviceID, const std::string& ownerToken);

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
