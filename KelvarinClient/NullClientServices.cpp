/*
 * Fills in for client features that have no implementation here, so a session can call them
 * without testing each service for null. make() builds the set, with a relay factory that yields
 * null as the one exception. Requests that cannot be met end in sayOnce, where a static flag per
 * message lets the explanation into the log once per process. Two members do real work: the relay
 * text is split into nodes, and the download folder is worked out from HOME.
 */
#include "KelvarinClient/NullClientServices.h"

#include <cstdlib>
#include <mutex>

#include "KelvarinCore/Log.h"
#include "KelvarinProtocol/Text.h"

namespace kelvarin {

namespace {

// One line per stand-in, the first time it matters.
void sayOnce(std::once_flag& flag, std::string_view line) {
  // The flag is a function static of the caller, so a second instance, or another thread arriving
  // later, stays silent too.
  std::call_once(flag, [line] { Log::info(line); });
}

}  // namespace

ClientServices NullClientServices::make() {
  ClientServices services;
  services.audioPlayer = std::make_shared<NullRemoteAudioPlayer>();
  services.micCapturer = std::make_shared<NullRemoteMicCapturer>();
  services.clipboard = std::make_shared<NullClipboardSync>();
  services.fileTransfer = std::make_shared<NullFileTransferManager>();
  services.gamepadBridge = std::make_shared<NullGamepadBridge>();
  services.relayNodeSelector = std::make_shared<NullRelayNodeSelector>();
  services.recentHosts = std::make_shared<NullRecentHostsStore>();
  services.filePicker = std::make_shared<NullFilePicker>();
  // The factory is callable, but its result is a null pointer whatever the arguments; a caller has
  // to test it before use.
  services.makeRelayClient = [](const RelayEndpointSpec&, PeerRole, const std::optional<std::string>&, bool) {
    return std::shared_ptr<RelayClientService>();
  };
  return services;
}

void NullRemoteAudioPlayer::configure(const AudioConfig&) {
  static std::once_flag flag;
  sayOnce(flag, "remote audio playback is not in this build: the host's sound is not played");
}

// Goes through configure so that both share one flag: whichever runs first logs, the other adds
// nothing.
void NullRemoteAudioPlayer::enqueue(ByteView) { configure({}); }

void NullRemoteMicCapturer::start() {
  static std::once_flag flag;
  sayOnce(flag, "microphone capture is not in this build: nothing is sent to the host");
}

void NullClipboardSync::applyRemote(const ClipboardPayload&) { start(); }

void NullClipboardSync::pushCurrentClipboard() { start(); }

void NullClipboardSync::start() {
  static std::once_flag flag;
  sayOnce(flag, "clipboard synchronisation is not in this build: clipboards are not shared");
}

namespace {
// One flag serves the whole transfer service; with a flag in each handler, an offer followed by
// its chunks would log several lines.
void sayNoFileTransfer() {
  static std::once_flag flag;
  sayOnce(flag, "file transfer is not in this build: files are neither sent nor received");
}
}  // namespace

void NullFileTransferManager::cancel(const std::string&, bool) { sayNoFileTransfer(); }
void NullFileTransferManager::handleOffer(const FileTransferOffer&) { sayNoFileTransfer(); }
void NullFileTransferManager::handleAccept(const FileTransferAccept&) { sayNoFileTransfer(); }
void NullFileTransferManager::handleChunk(const FileTransferChunk&) { sayNoFileTransfer(); }
void NullFileTransferManager::handleComplete(const FileTransferComplete&) { sayNoFileTransfer(); }
void NullFileTransferManager::handleCancel(const FileTransferCancel&) { sayNoFileTransfer(); }

std::vector<std::string> NullFileTransferManager::sendURL(const std::filesystem::path&) {
  sayNoFileTransfer();
  return {};
}

// HOME=/home/ann gives /home/ann/Downloads/Kelvarin; without HOME the path is relative to the
// working directory. The folder is not created here.
std::filesystem::path NullFileTransferManager::downloadDirectory() const {
  const char* home = std::getenv("HOME");
  return std::filesystem::path(home != nullptr ? home : ".") / "Downloads" / "Kelvarin";
}

void NullGamepadBridge::start() {
  static std::once_flag flag;
  sayOnce(flag, "gamepad support is not in this build: controllers are not sampled");
}

// Splits at commas, semicolons and line ends, trims each piece and drops the empty ones: "a, b;;c"
// gives a, b, c. Order and duplicates are kept.
std::vector<std::string> NullRelayNodeSelector::parseNodeList(std::string_view text) const {
  std::vector<std::string> nodes;
  std::size_t start = 0;
  // start may equal the size: "a," leaves an empty last piece at 2, which substr accepts and the
  // empty test drops. After the last piece, stop + 1 passes the size and ends the loop.
  while (start <= text.size()) {
    std::size_t stop = text.find_first_of(",;\r\n", start);
    if (stop == std::string_view::npos) stop = text.size();
    const std::string_view node = trimmedWhitespace(text.substr(start, stop - start));
    if (!node.empty()) nodes.emplace_back(node);
    start = stop + 1;
  }
  return nodes;
}

void NullRelayNodeSelector::selectFastestNode(std::vector<std::string>, double, Completion completion) {
  static std::once_flag flag;
  sayOnce(flag, "relay node probing is not in this build: the relay text is tried as one endpoint");
  // Runs before this method returns, so whatever the completion touches must be ready before the
  // call.
  if (completion) completion(std::nullopt, {});
}

void NullRecentHostsStore::updateMACAddress(const std::string&, const std::optional<std::string>&,
                                            const std::string&) {
  static std::once_flag flag;
  sayOnce(flag, "saved hosts are not in this build: the host's MAC address is not remembered");
}

void NullFilePicker::pickFilesToSend(std::function<void(std::vector<std::filesystem::path>)>) {
  static std::once_flag flag;
  sayOnce(flag, "file choosers are not in this build: drop files on the window to send them");
}

void NullFilePicker::pickDocumentToPrint(std::function<void(std::optional<std::filesystem::path>)>) {
  static std::once_flag flag;
  sayOnce(flag, "file choosers are not in this build: no document can be picked for printing");
}

}  // namespace kelvarin
