#pragma once

// The two programs with their session services in use: a host whose download folder is named through
// the user's XDG folders, and a controller that drops files on its window and shares its clipboard.

#include <filesystem>
#include <string>

#include "Support/Eventually.h"
#include "EndToEnd/Programs/ProgramPair.h"

namespace kelvarin::e2e {

// A fresh private folder, removed with the object.
class ScratchFolder {
 public:
  explicit ScratchFolder(const std::string& prefix);
  ~ScratchFolder();
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

std::string readFile(const std::filesystem::path& path);
void writeFile(const std::filesystem::path& path, const std::string& bytes);
// `size` bytes that differ from any other call's.
std::string randomBytes(std::size_t size);

class ServicesPair : public ProgramPair {
 protected:
  ServicesPair();

  // A host whose HOME is `hostHome` (kept across restarts) and whose user-dirs.dirs names
  // "$HOME/Incoming" as the download folder; waits for its ports.
  std::unique_ptr<ProgramProcess> startServicesHost();
  // A controller of the host, once the keys are agreed and its window is up.
  std::unique_ptr<ProgramProcess> startLiveClient();
  // Where received files land: the XDG download folder plus "Kelvarin".
  std::filesystem::path downloads() const { return hostHome.path() / "Incoming" / "Kelvarin"; }
  // Drops files on the controller's session window.
  bool drop(const std::vector<std::filesystem::path>& files);
  // Waits until `path` holds exactly `bytes`.
  bool waitForFile(const std::filesystem::path& path, const std::string& bytes, std::chrono::milliseconds limit);

  ScratchFolder hostHome{"kelvarin-e2e-host"};
  ScratchFolder outbox{"kelvarin-e2e-outbox"};
  Ports ports;
};

}  // namespace kelvarin::e2e
