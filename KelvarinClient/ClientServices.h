#pragma once

// The services a client session is written against: audio both ways, clipboard, file transfer,
// gamepads, the relay path, saved hosts and the file choosers. Each is an interface whose methods
// carry the names the session calls them by, so the real services implement them directly; until
// a service exists in this build, NullClientServices stands in for it.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "KelvarinCore/ControlChannel.h"
#include "KelvarinCore/RelayEndpointSpec.h"
#include "KelvarinCore/TransferItem.h"
#include "KelvarinProtocol/AudioConfig.h"
#include "KelvarinProtocol/Bytes.h"
#include "KelvarinProtocol/ClipboardPayload.h"
#include "KelvarinProtocol/ControlMessage.h"
#include "KelvarinProtocol/GamepadState.h"
#include "KelvarinProtocol/PeerRole.h"
#include "KelvarinProtocol/TransportPath.h"

namespace kelvarin {

// Plays the host's system audio.
class RemoteAudioPlayerService {
 public:
  virtual ~RemoteAudioPlayerService() = default;
  // Prepares playback for the stream's format (on the player's own queue).
  virtual void configure(const AudioConfig& config) = 0;
  // Decodes and schedules one frame; ignored while unconfigured or muted.
  virtual void enqueue(ByteView payload) = 0;
  virtual bool isMuted() const = 0;
  virtual void setMuted(bool muted) = 0;
  // Stops playback and forgets the format.
  virtual void stop() = 0;
};

// Captures and encodes this machine's microphone for the host.
class RemoteMicCapturerService {
 public:
  virtual ~RemoteMicCapturerService() = default;
  // Both return at once; the work runs on the capturer's queue.
  virtual void start() = 0;
  virtual void stop() = 0;

  // From the capturer's queue: the encoded stream's format, and each encoded packet with its capture
  // time (monotonic µs).
  std::function<void(const AudioConfig&)> onAudioConfig;
  std::function<void(ByteView packet, std::uint64_t captureMicros)> onEncodedPacket;
};

// Keeps this machine's clipboard and the host's in step.
class ClientClipboardSyncService {
 public:
  virtual ~ClientClipboardSyncService() = default;
  // Writes the host's clipboard here while synchronisation is on (echoes of our own are ignored).
  virtual void applyRemote(const ClipboardPayload& payload) = 0;
  virtual bool isEnabled() const = 0;
  virtual void setEnabled(bool enabled) = 0;
  // Reports the current clipboard through onLocalClipboardChange at once, enabled or not.
  virtual void pushCurrentClipboard() = 0;
  virtual void start() = 0;
  virtual void stop() = 0;

  std::function<void(const ClipboardPayload&)> onLocalClipboardChange;
};

// Sends files and folders to the host and receives the host's, with resume.
class ClientFileTransferManagerService {
 public:
  using TransferItem = kelvarin::TransferItem;

  virtual ~ClientFileTransferManagerService() = default;
  virtual void cancel(const std::string& transferID, bool preservePartialForResume) = 0;
  virtual void clearCompleted() = 0;
  virtual void handleOffer(const FileTransferOffer& offer) = 0;
  virtual void handleAccept(const FileTransferAccept& accept) = 0;
  virtual void handleChunk(const FileTransferChunk& chunk) = 0;
  virtual void handleComplete(const FileTransferComplete& complete) = 0;
  virtual void handleCancel(const FileTransferCancel& cancel) = 0;
  // Closes incoming files keeping their partial data, marks them cancelled with a resume hint and
  // drops every job.
  virtual void pauseAllForReconnect() = 0;
  // Queues a file, or a folder with its contents, for upload; the new transfer IDs.
  virtual std::vector<std::string> sendURL(const std::filesystem::path& path) = 0;
  virtual std::filesystem::path downloadDirectory() const = 0;

  // From the manager's queue.
  std::function<void(const ControlMessage&)> onSendMessage;
  std::function<void(const std::vector<TransferItem>&)> onTransfersChanged;
};

// Samples the game controllers attached here.
class GamepadBridgeService {
 public:
  virtual ~GamepadBridgeService() = default;
  virtual void start() = 0;
  virtual void stop() = 0;

  std::function<void(const GamepadState&)> onGamepadState;
  std::function<void(const std::vector<std::string>&)> onControllersChanged;
};

// The control channel through a relay server, which also carries the media.
class RelayClientService : public ControlChannel {
 public:
  // Asks the relay, once connected, for the host registered under the device code.
  virtual void configureAsController(const std::string& targetDeviceID, const std::string& controllerName) = 0;
  // One media packet to the host: sealed once the crypto session is established.
  virtual void sendMedia(ByteView packet) = 0;

  // Each media datagram from the host, opened.
  std::function<void(ByteView)> onMediaDatagram;
  std::function<void(TransportPath)> onTransportPathChanged;
};

// Makes a relay client for one relay endpoint (nothing is opened yet); null where this build has
// no relay client.
using RelayClientFactory = std::function<std::shared_ptr<RelayClientService>(
    const RelayEndpointSpec& endpoint, PeerRole role, const std::optional<std::string>& authToken,
    bool allowInsecureTLS)>;

// Picks the fastest of several relay nodes.
class RelayNodeSelectorService {
 public:
  struct ProbeResult {
    std::string url;
    bool reachable = false;
    double rttMillis = 0;
  };
  using Completion = std::function<void(std::optional<std::string> selectedURL, std::vector<ProbeResult> results)>;

  virtual ~RelayNodeSelectorService() = default;
  // The relay text split on ",", ";" and line breaks, trimmed, without empty parts.
  virtual std::vector<std::string> parseNodeList(std::string_view text) const = 0;
  // Probes every node at once within the time-out; answers from another thread.
  virtual void selectFastestNode(std::vector<std::string> urls, double timeoutSeconds, Completion completion) = 0;
};

// The hosts this machine has connected to.
class RecentHostsStoreService {
 public:
  virtual ~RecentHostsStoreService() = default;
  // Remembers the host's MAC address so it can be woken later.
  virtual void updateMACAddress(const std::string& host, const std::optional<std::string>& deviceID,
                                const std::string& mac) = 0;
};

// The file choosers of the session window.
class FilePickerService {
 public:
  virtual ~FilePickerService() = default;
  // Files or folders to send; the completion gets nothing when the user cancels.
  virtual void pickFilesToSend(std::function<void(std::vector<std::filesystem::path>)> completion) = 0;
  // One document to print on the host.
  virtual void pickDocumentToPrint(std::function<void(std::optional<std::filesystem::path>)> completion) = 0;
};

// Everything a session gets from outside, one instance per session.
struct ClientServices {
  std::shared_ptr<RemoteAudioPlayerService> audioPlayer;
  std::shared_ptr<RemoteMicCapturerService> micCapturer;
  std::shared_ptr<ClientClipboardSyncService> clipboard;
  std::shared_ptr<ClientFileTransferManagerService> fileTransfer;
  std::shared_ptr<GamepadBridgeService> gamepadBridge;
  std::shared_ptr<RelayNodeSelectorService> relayNodeSelector;
  std::shared_ptr<RecentHostsStoreService> recentHosts;
  std::shared_ptr<FilePickerService> filePicker;
  RelayClientFactory makeRelayClient;
};

}  // namespace kelvarin
