/*
 * Assembles the clipboard, file transfer, printing and USB/IP services and puts them into
 * HostServices. Three adapters hold a shared component and copy the service's callbacks into it
 * under std::call_once, just before the first call that needs them. Plain queries and stop calls
 * go straight to the component and leave that one-time copy unused. The print adapter holds no
 * component, only a spooler path and a stop flag it passes with each job. wireSessionServices
 * creates the components, and the callbacks must be set on the finished services before the first
 * binding call.
 */
#include "KelvarinHost/HostSessionServices.h"

#include <mutex>
#include <utility>

#include "KelvarinCore/Log.h"

namespace kelvarin {

namespace {

// start and applyRemote both bind, so whichever comes first installs the callback. isEnabled and
// setEnabled do not, which lets the control window read the switch before the callback has been
// set.
class ClipboardSyncAdapter final : public ClipboardSyncService {
 public:
  explicit ClipboardSyncAdapter(std::shared_ptr<ClipboardSync> sync) : sync_(std::move(sync)) {}

  void start() override {
    bind();
    sync_->start();
  }
  void stop() override { sync_->stop(); }
  void applyRemote(const ClipboardPayload& payload) override {
    bind();
    sync_->applyRemote(payload);
  }
  bool isEnabled() const override { return sync_->isEnabled(); }
  void setEnabled(bool enabled) override { sync_->setEnabled(enabled); }

 private:
  void bind() {
    // Runs once per adapter: a callback assigned to the service after this point never reaches the
    // component. Threads that arrive together wait here until the copy is finished.
    std::call_once(bound_, [this] { sync_->onLocalClipboardChange = onLocalClipboardChange; });
  }

  const std::shared_ptr<ClipboardSync> sync_;
  std::once_flag bound_;
};

class FileTransferAdapter final : public FileTransferManagerService {
 public:
  explicit FileTransferAdapter(std::shared_ptr<FileTransferManager> manager) : manager_(std::move(manager)) {}

  void handleOffer(const FileTransferOffer& offer) override { bound().handleOffer(offer); }
  void handleOfferFrom(const FileTransferOffer& offer, const PeerIdentity& peer) override {
    bound().handleOffer(offer, peer);
  }
  void handleAccept(const FileTransferAccept& accept) override { bound().handleAccept(accept); }
  void handleChunk(const FileTransferChunk& chunk) override { bound().handleChunk(chunk); }
  void handleComplete(const FileTransferComplete& complete) override { bound().handleComplete(complete); }
  void handleCancel(const FileTransferCancel& cancel) override { bound().handleCancel(cancel); }
  void cancel(const std::string& transferID, bool preservePartialForResume) override {
    bound().cancel(transferID, preservePartialForResume);
  }
  // Reads manager_ directly because wireSessionServices asks for the folder before anyone has set
  // the callbacks. Going through bound() would use up the once flag and leave the manager without
  // them for good.
  std::string downloadDirectory() const override { return manager_->downloadDirectory().string(); }

 private:
  // Every incoming message and cancel takes the manager from here, so none can reach it ahead of
  // its callbacks.
  FileTransferManager& bound() {
    std::call_once(bound_, [this] {
      manager_->onSendMessage = onSendMessage;
      manager_->onTransfersChanged = onTransfersChanged;
    });
    return *manager_;
  }

  const std::shared_ptr<FileTransferManager> manager_;
  std::once_flag bound_;
};

class RemotePrintAdapter final : public RemotePrintManagerService {
 public:
  explicit RemotePrintAdapter(std::filesystem::path spoolerPath) : spoolerPath_(std::move(spoolerPath)) {}

  PrintJobResult executePrintJob(const PrintJobRequest& request) override {
    return RemotePrintManager::executePrintJob(request, spoolerPath_, std::nullopt, {.abandon = stopped_});
  }
  // Only raises the flag and nothing lowers it again, so a job passed in after stopAll starts with
  // it already set.
  void stopAll() override { *stopped_ = true; }

 private:
  const std::filesystem::path spoolerPath_;
  // Shared and atomic: stopAll may run on another thread while a job reads the flag.
  const std::shared_ptr<std::atomic<bool>> stopped_ = std::make_shared<std::atomic<bool>>(false);
};

class USBIPBridgeAdapter final : public USBIPBridgeService {
 public:
  explicit USBIPBridgeAdapter(std::shared_ptr<USBIPBridge> bridge) : bridge_(std::move(bridge)) {}

  void attach(const std::string& busID, std::uint16_t localDaemonPort) override {
    bound().attach(busID, localDaemonPort);
  }
  // Needs no binding, like stopAll; attach and ingestTunnelPacket are the calls that install the
  // outbound callback.
  void detach(const std::string& busID) override { bridge_->detach(busID); }
  void ingestTunnelPacket(const USBTunnelPacket& packet) override { bound().ingestTunnelPacket(packet); }
  void stopAll() override { bridge_->stopAll(); }

 private:
  USBIPBridge& bound() {
    std::call_once(bound_, [this] { bridge_->onOutboundTunnelPacket = onOutboundTunnelPacket; });
    return *bridge_;
  }

  const std::shared_ptr<USBIPBridge> bridge_;
  std::once_flag bound_;
};

}  // namespace

std::shared_ptr<ClipboardSyncService> makeClipboardSyncService(std::shared_ptr<ClipboardSync> sync) {
  return std::make_shared<ClipboardSyncAdapter>(std::move(sync));
}

std::shared_ptr<FileTransferManagerService> makeFileTransferService(std::shared_ptr<FileTransferManager> manager) {
  return std::make_shared<FileTransferAdapter>(std::move(manager));
}

std::shared_ptr<RemotePrintManagerService> makeRemotePrintService(std::filesystem::path spoolerPath) {
  return std::make_shared<RemotePrintAdapter>(std::move(spoolerPath));
}

std::shared_ptr<USBIPBridgeService> makeUSBIPBridgeService(std::shared_ptr<USBIPBridge> bridge) {
  return std::make_shared<USBIPBridgeAdapter>(std::move(bridge));
}

void wireSessionServices(HostServices& services, const SessionServicePorts& ports) {
  // Without a pasteboard services.clipboard keeps whatever it held before the call.
  if (ports.pasteboard) {
    services.clipboard = makeClipboardSyncService(
        ClipboardSync::create(PeerRole::controlled, ports.pasteboard, ports.imageConverter));
  }
  auto files = FileTransferManager::create();
  // Done while this function holds the only use of the manager, before the service can start a
  // transfer through it.
  files->sweepLeftoverPartials();
  services.fileTransfer = makeFileTransferService(std::move(files));
  services.remotePrint = makeRemotePrintService(ports.spoolerPath);
  services.usbBridge = makeUSBIPBridgeService(USBIPBridge::create());
  Log::info("received files go to " + services.fileTransfer->downloadDirectory());
}

}  // namespace kelvarin
