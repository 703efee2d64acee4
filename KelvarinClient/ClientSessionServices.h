#pragma once

// The session services of this machine behind the interfaces a client session drives: clipboard
// synchronisation, file transfer and game controllers. The components live in KelvarinCore; these
// adapters only carry calls and callbacks across.

#include <memory>

#include "KelvarinClient/ClientServices.h"
#include "KelvarinCore/ClipboardSync.h"
#include "KelvarinCore/FileTransferManager.h"
#include "KelvarinCore/GamepadBridge.h"
#include "KelvarinPlatform/GameControllerSource.h"
#include "KelvarinPlatform/ImageConverter.h"
#include "KelvarinPlatform/Pasteboard.h"

namespace kelvarin {

// The session sets each service's callbacks once, while it is built, before it first calls the service;
// the adapters hand them to their component at that first call, so a component's queue never reads a
// callback while it is being set.
std::shared_ptr<ClientClipboardSyncService> makeClientClipboardSyncService(std::shared_ptr<ClipboardSync> sync);
std::shared_ptr<ClientFileTransferManagerService> makeClientFileTransferService(
    std::shared_ptr<FileTransferManager> manager);
std::shared_ptr<GamepadBridgeService> makeGamepadBridgeService(std::shared_ptr<GamepadBridge> bridge);

// What one session's services are made from; a missing port leaves its null service in place.
struct ClientSessionServicePorts {
  std::shared_ptr<platform::Pasteboard> pasteboard;
  std::shared_ptr<platform::ImageConverter> imageConverter;
  std::shared_ptr<platform::GameControllerSource> gameControllers;
};

// Puts the clipboard (with a pasteboard), file transfer into the user's download folder and the game
// controllers (with a source) into `services`.
void wireSessionServices(ClientServices& services, const ClientSessionServicePorts& ports);

}  // namespace kelvarin
