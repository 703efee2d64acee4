#pragma once

// The session services of this machine behind the interfaces the host agent drives: clipboard
// synchronisation, received files, printing and the USB/IP tunnel. The components live in KelvarinCore;
// these adapters only carry calls and callbacks across.

#include <filesystem>
#include <memory>

#include "KelvarinCore/ClipboardSync.h"
#include "KelvarinCore/FileTransferManager.h"
#include "KelvarinCore/RemotePrintManager.h"
#include "KelvarinCore/USBIPBridge.h"
#include "KelvarinHost/HostServices.h"
#include "KelvarinPlatform/ImageConverter.h"
#include "KelvarinPlatform/Pasteboard.h"

namespace kelvarin {

// The agent sets each service's callbacks once, before it first calls the service; the adapters hand them
// to their component at that first call, so a component's queue never reads a callback while it is set.
std::shared_ptr<ClipboardSyncService> makeClipboardSyncService(std::shared_ptr<ClipboardSync> sync);
std::shared_ptr<FileTransferManagerService> makeFileTransferService(std::shared_ptr<FileTransferManager> manager);
std::shared_ptr<RemotePrintManagerService> makeRemotePrintService(
    std::filesystem::path spoolerPath = std::filesystem::path(RemotePrintManager::defaultSpoolerPath));
std::shared_ptr<USBIPBridgeService> makeUSBIPBridgeService(std::shared_ptr<USBIPBridge> bridge);

// What the session services of this desktop are made from.
struct SessionServicePorts {
  // The desktop's clipboard; none: the clipboard stays unshared (the null service says so).
  std::shared_ptr<platform::Pasteboard> pasteboard;
  std::shared_ptr<platform::ImageConverter> imageConverter;
  std::filesystem::path spoolerPath = std::filesystem::path(RemotePrintManager::defaultSpoolerPath);
};

// Puts the real clipboard (when there is a pasteboard), file transfer into the user's download folder,
// printing and the USB/IP bridge into `services`.
void wireSessionServices(HostServices& services, const SessionServicePorts& ports);

}  // namespace kelvarin
