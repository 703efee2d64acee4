#include "KelvarinClient/LocalHostInfo.h"

#include "KelvarinPlatform/AtomicFile.h"
#include "KelvarinProtocol/JsonCodec.h"

namespace kelvarin {

std::filesystem::path LocalHostInfo::settingsPath() {
  return platform::kelvarinStateFolderPath() / settingsFileName;
}

LocalHostInfo LocalHostInfo::load(const std::filesystem::path& settingsFile, platform::ProcessTable& processes) {
  LocalHostInfo info;
  const auto contents = platform::AtomicFile::read(settingsFile, maxFileBytes);
  if (contents.bytes) {
    try {
      const Json object = json::parse(*contents.bytes);
      if (object.is_object()) {
        // Each key alone: a value that is not a string is absent, the others still count.
        const auto text = [&object](const char* key) -> std::optional<std::string> {
          const auto found = object.find(key);
          if (found == object.end() || !found->is_string()) return std::nullopt;
          return found->get<std::string>();
        };
        info.deviceID = text("relayDeviceID");
        info.accessCode = text("accessCode");
        info.relayURL = text("relayURL");
        info.relaySecret = text("relaySecret");
      }
    } catch (const std::exception&) {
    }
  }
  // Only this user's host serves this user's settings: another user's, on a shared machine, does not
  // make this one reachable.
  const std::uint32_t user = processes.ownUser();
  for (const std::int32_t pid : processes.processIDs()) {
    const auto executable = processes.executable(pid);
    if (executable && executable->filename() == hostProgramName && processes.owner(pid) == user) {
      info.running = true;
      break;
    }
  }
  return info;
}

}  // namespace kelvarin
