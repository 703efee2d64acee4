/*
 * Puts a session's clipboard, file transfer and controller components behind the service
 * interfaces it calls. wireSessionServices builds the components and stores each one, wrapped in
 * an adapter, in the services. Calls then pass straight through, while the callbacks set on an
 * adapter are copied into its component once, on the first call that goes through the binding
 * step. A callback assigned to the adapter after that copy never reaches the component.
 */
#include "KelvarinClient/ClientSessionServices.h"

#include <mutex>
#include <utility>

namespace kelvarin {

namespace {

class ClipboardSyncAdapter final : public ClientClipboardSyncService {
 public:
  explicit ClipboardSyncAdapter(std::shared_ptr<ClipboardSync> sync) : sync_(std::move(sync)) {}

  // Binds first, as do the push and start below. The enabled flag and stop go straight to the
  // component, so using them early does not fix the callbacks in place.
  void applyRemote(const ClipboardPayload& payload) override { bound().applyRemote(payload); }
  bool isEnabled() const override { return sync_->isEnabled(); }
  void setEnabled(bool enabled) override { sync_->setEnabled(enabled); }
  void pushCurrentClipboard() override { bound().pushCurrentClipboard(); }
  void start() override { bound().start(); }
  void stop() override { sync_->stop(); }

 private:
  ClipboardSync& bound() {
    // The flag makes concurrent first callers wait until the copy is done, so none of them reaches
    // the component half bound.
    std::call_once(bound_, [this] { sync_->onLocalClipboardChange = onLocalClipboardChange; });
    return *sync_;
  }

  const std::shared_ptr<ClipboardSync> sync_;
  std::once_flag bound_;
};

class FileTransferAdapter final : public ClientFileTransferManagerService {
 public:
  explicit FileTransferAdapter(std::shared_ptr<FileTransferManager> manager) : manager_(std::move(manager)) {}

  void cancel(const std::string& transferID, bool preservePartialForResume) override {
    bound().cancel(transferID, preservePartialForResume);
  }
  void clearCompleted() override { bound().clearCompleted(); }
  void handleOffer(const FileTransferOffer& offer) override { bound().handleOffer(offer); }
  void handleAccept(const FileTransferAccept& accept) override { bound().handleAccept(accept); }
  void handleChunk(const FileTransferChunk& chunk) override { bound().handleChunk(chunk); }
  void handleComplete(const FileTransferComplete& complete) override { bound().handleComplete(complete); }
  void handleCancel(const FileTransferCancel& cancel) override { bound().handleCancel(cancel); }
  void pauseAllForReconnect() override { bound().pauseAllForReconnect(); }
  std::vector<std::string> sendURL(const std::filesystem::path& path) override { return bound().sendURL(path); }
  // Const, so it cannot go through bound(); it reads the manager directly and leaves the callbacks
  // open to change.
  std::filesystem::path downloadDirectory() const override { return manager_->downloadDirectory(); }

 private:
  FileTransferManager& bound() {
    std::call_once(bound_, [this] {
      // Both callbacks are copied under one flag: if only one is set at the first call, the other
      // stays as it was then, even when assigned later.
      manager_->onSendMessage = onSendMessage;
      manager_->onTransfersChanged = onTransfersChanged;
    });
    return *manager_;
  }

  const std::shared_ptr<FileTransferManager> manager_;
  std::once_flag bound_;
};

class GamepadBridgeAdapter final : public GamepadBridgeService {
 public:
  explicit GamepadBridgeAdapter(std::shared_ptr<GamepadBridge> bridge) : bridge_(std::move(bridge)) {}

  // Start is the only call that binds here. The callbacks are in place before the bridge runs, and
  // a later start after a stop reuses them.
  void start() override {
    std::call_once(bound_, [this] {
      bridge_->onGamepadState = onGamepadState;
      bridge_->onControllersChanged = onControllersChanged;
    });
    bridge_->start();
  }
  void stop() override { bridge_->stop(); }

 private:
  const std::shared_ptr<GamepadBridge> bridge_;
  std::once_flag bound_;
};

}  // namespace

std::shared_ptr<ClientClipboardSyncService> makeClientClipboardSyncService(std::shared_ptr<ClipboardSync> sync) {
  return std::make_shared<ClipboardSyncAdapter>(std::move(sync));
}

std::shared_ptr<ClientFileTransferManagerService> makeClientFileTransferService(
    std::shared_ptr<FileTransferManager> manager) {
  return std::make_shared<FileTransferAdapter>(std::move(manager));
}

std::shared_ptr<GamepadBridgeService> makeGamepadBridgeService(std::shared_ptr<GamepadBridge> bridge) {
  return std::make_shared<GamepadBridgeAdapter>(std::move(bridge));
}

void wireSessionServices(ClientServices& services, const ClientSessionServicePorts& ports) {
  // Without a pasteboard the clipboard entry keeps what the caller put there; the image converter
  // is passed on unchecked, even when null.
  if (ports.pasteboard) {
    services.clipboard = makeClientClipboardSyncService(
        ClipboardSync::create(PeerRole::controller, ports.pasteboard, ports.imageConverter));
  }
  auto files = FileTransferManager::create();
  // Runs on the bare manager, before the adapter takes it over and before any session callback is
  // bound, so the session hears nothing of the sweep.
  files->sweepLeftoverPartials();
  services.fileTransfer = makeClientFileTransferService(std::move(files));
  if (ports.gameControllers) services.gamepadBridge = makeGamepadBridgeService(GamepadBridge::create(ports.gameControllers));
}

}  // namespace kelvarin
