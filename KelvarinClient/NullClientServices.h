/*
 * Declares do-nothing implementations of the client's service interfaces, gathered into one
 * ClientServices by make(). A session drives them through those interfaces like working services:
 * requests are accepted, and stop calls are empty because nothing was ever started. The only state
 * is two switches, mute and clipboard enablement, kept so that a getter returns what was last set.
 */
#pragma once

#include "KelvarinClient/ClientServices.h"

namespace kelvarin {

// The services this build does not have yet. Each one does nothing and says so once in the log,
// the first time the session asks it for something it cannot do.
struct NullClientServices {
  // A full set of stand-ins; `makeRelayClient` makes no relay client.
  static ClientServices make();
};

// muted_ affects no sound; it is stored so that isMuted agrees with the last setMuted.
class NullRemoteAudioPlayer final : public RemoteAudioPlayerService {
 public:
  void configure(const AudioConfig& config) override;
  void enqueue(ByteView payload) override;
  bool isMuted() const override { return muted_; }
  void setMuted(bool muted) override { muted_ = muted; }
  void stop() override {}

 private:
  bool muted_ = false;
};

class NullRemoteMicCapturer final : public RemoteMicCapturerService {
 public:
  void start() override;
  void stop() override {}
};

// Reports itself enabled until told otherwise. enabled_ is only read back through isEnabled; the
// other calls do not consult it.
class NullClipboardSync final : public ClientClipboardSyncService {
 public:
  void applyRemote(const ClipboardPayload& payload) override;
  bool isEnabled() const override { return enabled_; }
  void setEnabled(bool enabled) override { enabled_ = enabled; }
  void pushCurrentClipboard() override;
  void start() override;
  void stop() override {}

 private:
  bool enabled_ = true;
};

// Clearing and pausing are silent because there are no transfers for them to act on; the calls
// that would move or cancel a file log instead.
class NullFileTransferManager final : public ClientFileTransferManagerService {
 public:
  void cancel(const std::string& transferID, bool preservePartialForResume) override;
  void clearCompleted() override {}
  void handleOffer(const FileTransferOffer& offer) override;
  void handleAccept(const FileTransferAccept& accept) override;
  void handleChunk(const FileTransferChunk& chunk) override;
  void handleComplete(const FileTransferComplete& complete) override;
  void handleCancel(const FileTransferCancel& cancel) override;
  void pauseAllForReconnect() override {}
  std::vector<std::string> sendURL(const std::filesystem::path& path) override;
  std::filesystem::path downloadDirectory() const override;
};

class NullGamepadBridge final : public GamepadBridgeService {
 public:
  void start() override;
  void stop() override {}
};

// parseNodeList gives a real result without any probing; selectFastestNode reports through its
// completion that no node was chosen.
class NullRelayNodeSelector final : public RelayNodeSelectorService {
 public:
  std::vector<std::string> parseNodeList(std::string_view text) const override;
  void selectFastestNode(std::vector<std::string> urls, double timeoutSeconds, Completion completion) override;
};

class NullRecentHostsStore final : public RecentHostsStoreService {
 public:
  void updateMACAddress(const std::string& host, const std::optional<std::string>& deviceID,
                        const std::string& mac) override;
};

class NullFilePicker final : public FilePickerService {
 public:
  void pickFilesToSend(std::function<void(std::vector<std::filesystem::path>)> completion) override;
  void pickDocumentToPrint(std::function<void(std::optional<std::filesystem::path>)> completion) override;
};

}  // namespace kelvarin
