#pragma once

// The services the host agent drives beside capture, input, transports and pacing: audio, cursor
// shapes, the controller's microphone, window screenshots and listing, displays and display modes,
// the phone screen, the privacy curtain, power, the login agent, the left-behind ledger, apps and text
// focus, screen lock, system commands, clipboard, files, printing, USB/IP, the relay and the approval
// prompt. Each is an interface whose members carry the names and arguments the agent calls them with,
// so a full implementation plugs in without touching the agent; until one exists for this system the
// agent runs on the null implementations of NullHostServices.h.
//
// Callbacks (`on…`) are set by the agent once, before it starts anything, and may be called from any
// thread; implementations call them outside their own locks.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "KelvarinCore/LogRateLimiter.h"
#include "KelvarinCore/PeerIdentity.h"
#include "KelvarinCore/TransferItem.h"
#include "KelvarinPlatform/InputSink.h"
#include "KelvarinPlatform/SystemAudioSource.h"
#include "KelvarinProtocol/AccessMode.h"
#include "KelvarinProtocol/AppActionRequest.h"
#include "KelvarinProtocol/AppListPayload.h"
#include "KelvarinProtocol/AudioConfig.h"
#include "KelvarinProtocol/Bytes.h"
#include "KelvarinProtocol/ClipboardPayload.h"
#include "KelvarinProtocol/ControlMessage.h"
#include "KelvarinProtocol/CursorShape.h"
#include "KelvarinProtocol/DeviceScreenRequest.h"
#include "KelvarinProtocol/DeviceScreenStatus.h"
#include "KelvarinProtocol/FileTransferAccept.h"
#include "KelvarinProtocol/FileTransferCancel.h"
#include "KelvarinProtocol/FileTransferChunk.h"
#include "KelvarinProtocol/FileTransferComplete.h"
#include "KelvarinProtocol/FileTransferOffer.h"
#include "KelvarinProtocol/PrintJobRequest.h"
#include "KelvarinProtocol/PrintJobResult.h"
#include "KelvarinProtocol/RemoteAppInfo.h"
#include "KelvarinProtocol/ResolutionStatusPayload.h"
#include "KelvarinProtocol/ShareableWindowInfo.h"
#include "KelvarinProtocol/SystemCommand.h"
#include "KelvarinProtocol/TextFocusPayload.h"
#include "KelvarinProtocol/USBTunnelPacket.h"
#include "KelvarinProtocol/VirtualDisplayStatus.h"

namespace kelvarin {

// A rectangle in the global display space: points, origin at the top-left of the main display.
using DisplayBounds = platform::InputRect;

// What a service that this system cannot provide throws where the caller expects a failure.
class ServiceUnavailable : public std::runtime_error {
 public:
  ServiceUnavailable() : std::runtime_error("not available on this system") {}
};

// MARK: Media

// Encodes the captured system audio (AAC-LC or Opus) for the viewers.
class AudioEncoderService {
 public:
  struct EncodedAudioFrame {
    Bytes data;
    std::uint64_t presentationTimeMicros = 0;
  };

  virtual ~AudioEncoderService() = default;
  virtual AudioCodec preferredCodec() const = 0;
  virtual void setPreferredCodec(AudioCodec codec) = 0;
  virtual void encode(const platform::AudioSampleBuffer& sampleBuffer) = 0;
  // The next buffer announces its configuration again.
  virtual void reset() = 0;

  std::function<void(const AudioConfig&)> onAudioConfig;
  std::function<void(const EncodedAudioFrame&)> onEncodedAudio;
};

// Watches the pointer's shape for viewers that draw the pointer themselves.
class CursorMonitorService {
 public:
  virtual ~CursorMonitorService() = default;
  virtual void start() = 0;
  virtual void stop() = 0;
  // Sends the current shape once through `sender`.
  virtual void emitCurrentShape(std::function<void(const CursorShape&)> sender) = 0;

  std::function<void(const CursorShape&)> onCursorShapeChanged;
};

// Plays a controller's microphone on this machine.
class ReverseMicReceiverService {
 public:
  virtual ~ReverseMicReceiverService() = default;
  virtual void configure(const AudioConfig& config) = 0;
  // One encoded microphone frame; an empty one is ignored.
  virtual void enqueue(ByteView payload) = 0;
  virtual void stop() = 0;
};

// One-shot JPEG pictures of a window or a display.
class WindowScreenshotService {
 public:
  struct Picture {
    Bytes jpeg;
    std::int64_t width = 0;
    std::int64_t height = 0;
  };
  // A picture, or the failure's description (shown to the viewer).
  struct Result {
    std::optional<Picture> picture;
    std::string failure;
  };

  virtual ~WindowScreenshotService() = default;
  virtual Result capture(std::optional<std::uint32_t> windowID, std::optional<std::uint32_t> displayID,
                         double minimumScale) = 0;
};

// The windows a viewer may pick to share alone, and the one being shared.
class WindowSharingService {
 public:
  virtual ~WindowSharingService() = default;
  // Throws when the windows cannot be listed.
  virtual std::vector<ShareableWindowInfo> listShareableWindows() = 0;
  virtual std::optional<std::uint32_t> activeSharedWindowID() const = 0;
};

// MARK: Desktop control

// Switches a display to the mode closest to a controller's window and puts the old mode back.
class DisplayModeControllerService {
 public:
  virtual ~DisplayModeControllerService() = default;
  virtual ResolutionStatusPayload matchClientResolution(std::uint32_t displayID, std::int64_t targetWidth,
                                                        std::int64_t targetHeight,
                                                        std::optional<double> clientScale) = 0;
  virtual ResolutionStatusPayload restoreOriginalMode(std::uint32_t displayID) = 0;
  virtual void restoreAllOriginalModes() = 0;
  // Puts back the modes a previous run left switched; how many.
  virtual int recoverFromJournal() = 0;
};

// The process's display-mode helper mode, run by the entry point before anything else.
class DisplayModeHelperService {
 public:
  virtual ~DisplayModeHelperService() = default;
  // Given the full argument list: absent unless they ask for the helper mode, else its exit status.
  virtual std::optional<int> runIfRequested(const std::vector<std::string>& arguments) = 0;
};

// The phone-shaped screen a phone controller works on.
class DeviceScreenControllerService {
 public:
  // Why a phone screen could not be made.
  enum class Failure { unsupported, creationFailed, neverCameOnline };
  struct Placed {
    std::string appID;
    std::optional<std::uint32_t> windowID;
  };

  virtual ~DeviceScreenControllerService() = default;
  virtual bool isSupported() const = 0;
  // The live phone screen's display, absent when there is none.
  virtual std::optional<std::uint32_t> displayID() const = 0;
  virtual std::optional<DeviceScreenRequest> request() const = 0;
  virtual DeviceScreenStatus status() const = 0;
  // Creates or reshapes the phone screen; the completion gets its display or the failure.
  virtual void ensure(const DeviceScreenRequest& request,
                      std::function<void(std::optional<std::uint32_t> displayID, std::optional<Failure>)> completion) = 0;
  // Moves a window of the app onto the phone screen; the completion gets nil or an error text.
  virtual void place(std::int32_t pid, const std::string& appID, std::optional<std::uint32_t> windowID,
                     double waitForWindow, std::function<void(std::optional<std::string> error)> completion) = 0;
  virtual std::optional<std::int32_t> placedPID() const = 0;
  virtual std::optional<Placed> placedWindow() const = 0;
  virtual std::optional<DisplayBounds> closeButtonRect() const = 0;
  virtual void noteUserZoom(int delta, std::int32_t pid) = 0;
  virtual void clearPlacement(std::function<void()> completion) = 0;
  virtual void teardown(std::function<void()> completion) = 0;
  // Puts back every window a previous run left on the phone screen; how many.
  virtual int recoverJournal() = 0;
  // Before the owner lets go: waits for work the phone screen is doing on threads of its own, which would
  // otherwise keep it alive past the desktop it works on.
  virtual void finishPendingWork() {}

  std::function<void(const DeviceScreenStatus&)> onStatus;
};

// The one plain virtual display a viewer or the host user may add.
class VirtualDisplayManagerService {
 public:
  virtual ~VirtualDisplayManagerService() = default;
  virtual bool isSupported() const = 0;
  virtual std::optional<std::uint32_t> activeDisplayID() const = 0;
  // Throws when the display cannot be made.
  virtual VirtualDisplayStatus createVirtualDisplay(std::int64_t width, std::int64_t height, std::int64_t refreshRate,
                                                    bool hiDPI, const std::string& name) = 0;
  virtual VirtualDisplayStatus destroyVirtualDisplay() = 0;
};

// A black curtain over the physical screens while a controller works.
class PrivacyScreenControllerService {
 public:
  virtual ~PrivacyScreenControllerService() = default;
  virtual void enable() = 0;
  virtual void disable() = 0;
  // A change the viewer `requester` (its ID) asked for: one that still waits behind another viewer's may
  // take its place, and its lines are that viewer's (`onLogLine`).
  virtual void request(bool enabled, const std::string& /*requester*/) {
    if (enabled) {
      enable();
    } else {
      disable();
    }
  }
  virtual bool isEnabled() const = 0;
  virtual std::set<std::uint32_t> curtainWindowIDs() const = 0;

  std::function<void(bool)> onStateChanged;
  // A short text for the controllers about a curtain just raised (its local key is another program's).
  std::function<void(const std::string&)> onNotice;
  // The lines a change writes, with the ID of the viewer that asked for it (empty: the host's own).
  std::function<void(LogRateLimiter::Writer write, const std::string& requester, std::string line)> onLogLine;
};

// Keeps the display and the system awake while viewers are connected.
class PowerAssertionManagerService {
 public:
  virtual ~PowerAssertionManagerService() = default;
  virtual void acquire(const std::string& reason) = 0;
  virtual void release() = 0;
};

// Starts the host at login.
class LaunchAgentManagerService {
 public:
  virtual ~LaunchAgentManagerService() = default;
  // Both throw when the change cannot be made.
  virtual void install(const std::vector<std::string>& arguments) = 0;
  virtual void uninstall() = 0;
  virtual bool isInstalled() const = 0;
  virtual std::string plistPath() const = 0;
};

// Starts the host before anyone logs in.
class LaunchDaemonManagerService {
 public:
  virtual ~LaunchDaemonManagerService() = default;
  // Both throw when the change cannot be made.
  virtual void installWithAdminPrompt(const std::vector<std::string>& arguments) = 0;
  virtual void uninstallWithAdminPrompt() = 0;
  virtual std::string plistPath() const = 0;
};

// Windows an earlier session moved and could not put back yet.
class LeftBehindLedgerService {
 public:
  virtual ~LeftBehindLedgerService() = default;
  virtual bool isEmpty() const = 0;
  virtual void sweep(std::optional<std::uint32_t> excludingDisplay) = 0;
};

// Moves windows and the pointer between displays.
class WindowPlacerService {
 public:
  virtual ~WindowPlacerService() = default;
  // When the pointer is on the first display, moves it to the centre of the second.
  virtual void bringPointerHome(std::uint32_t fromDisplay, std::uint32_t toDisplay) = 0;

  // What the phone screen's app actions look at; a desktop without windows has none of them.
  struct AskingWindow {
    std::uint32_t windowID = 0;
    bool isDialog = false;
  };
  // The app's ordinary document windows.
  virtual std::set<std::uint32_t> standardWindowIDs(std::int32_t) { return {}; }
  virtual bool hasPrimaryWindow(std::int32_t) { return false; }
  // The app's dialogs and windows that ask something.
  virtual std::vector<AskingWindow> askingWindows(std::int32_t) { return {}; }
  // Centres the app's window on the display.
  virtual void center(std::int32_t, std::uint32_t, std::uint32_t) {}
};

// The running (and installed) apps with their windows, and actions on them.
class RemoteAppCatalogService {
 public:
  virtual ~RemoteAppCatalogService() = default;
  virtual AppListPayload snapshot(const DisplayBounds& displayBounds) = 0;
  virtual std::vector<RemoteAppInfo> installedApps(const std::set<std::string>& excluding) = 0;
  virtual std::optional<Bytes> iconPNG(const std::string& appID, std::int64_t size) = 0;
  // Nil on success, else a text for the viewer.
  virtual std::optional<std::string> perform(const AppActionRequest& request) = 0;
  // The running apps, and with `includeInstalled` the installed ones that do not run: made now, or lately
  // for requests that come close together.
  virtual AppListPayload appList(const DisplayBounds& displayBounds, bool includeInstalled) {
    AppListPayload list = snapshot(displayBounds);
    if (includeInstalled) {
      std::set<std::string> running;
      for (const auto& app : list.apps) running.insert(app.appID.str());
      list.installed = installedApps(running);
    }
    return list;
  }
  // What runs may have changed (an app action): the next list is made afresh.
  virtual void appsChanged() {}

  struct RunningApp {
    std::int32_t pid = 0;
    // Empty when the app has no name.
    std::string name;
  };
  // The running app with this app ID.
  virtual std::optional<RunningApp> runningApp(const std::string&) { return std::nullopt; }
  struct FrontWindow {
    std::int32_t pid = 0;
    std::uint32_t windowID = 0;
    std::string appID;
  };
  // The frontmost sizeable, visible window of a regular app of another process, centred outside
  // `excluded` and not one of `skipping`.
  virtual std::optional<FrontWindow> frontmostWindow(const DisplayBounds&, const std::set<std::uint32_t>&) {
    return std::nullopt;
  }
};

// The focused text field and its caret.
class TextFocusWatcherService {
 public:
  virtual ~TextFocusWatcherService() = default;
  virtual TextFocusPayload current(const DisplayBounds& displayBounds) = 0;
};

class ScreenLockService {
 public:
  virtual ~ScreenLockService() = default;
  virtual void lockNow() = 0;
};

// Lock, sleep, reboot and the other system actions a controller may ask for.
class SystemCommandService {
 public:
  virtual ~SystemCommandService() = default;
  virtual void execute(const SystemCommand& command) = 0;
};

// MARK: Session services

class ClipboardSyncService {
 public:
  virtual ~ClipboardSyncService() = default;
  virtual void start() = 0;
  virtual void stop() = 0;
  virtual void applyRemote(const ClipboardPayload& payload) = 0;
  virtual bool isEnabled() const = 0;
  virtual void setEnabled(bool enabled) = 0;

  std::function<void(const ClipboardPayload&)> onLocalClipboardChange;
};

// Files and folders a controller sends to this machine.
class FileTransferManagerService {
 public:
  virtual ~FileTransferManagerService() = default;
  virtual void handleOffer(const FileTransferOffer& offer) = 0;
  // The same from one controller among several: `peer` is whom the offer counts against (its share of
  // the downloads, a relay session's within its relay's; its source's share of the unfinished files
  // kept), and where it comes from (a partial file resumes only for offers from its source).
  virtual void handleOfferFrom(const FileTransferOffer& offer, const PeerIdentity& /*peer*/) { handleOffer(offer); }
  virtual void handleAccept(const FileTransferAccept& accept) = 0;
  virtual void handleChunk(const FileTransferChunk& chunk) = 0;
  virtual void handleComplete(const FileTransferComplete& complete) = 0;
  virtual void handleCancel(const FileTransferCancel& cancel) = 0;
  virtual void cancel(const std::string& transferID, bool preservePartialForResume) = 0;
  virtual std::string downloadDirectory() const = 0;

  // A file-transfer message for the peer whose transfer it belongs to.
  std::function<void(const ControlMessage&)> onSendMessage;
  // Every transfer, newest first, whenever one of them changes.
  std::function<void(const std::vector<TransferItem>&)> onTransfersChanged;
};

class RemotePrintManagerService {
 public:
  virtual ~RemotePrintManagerService() = default;
  virtual PrintJobResult executePrintJob(const PrintJobRequest& request) = 0;
  // The host is stopping: a job in progress ends at once, later ones are refused.
  virtual void stopAll() {}
};

// USB devices forwarded over the control channel to the local USB/IP service.
class USBIPBridgeService {
 public:
  virtual ~USBIPBridgeService() = default;
  virtual void attach(const std::string& busID, std::uint16_t localDaemonPort) = 0;
  virtual void detach(const std::string& busID) = 0;
  virtual void ingestTunnelPacket(const USBTunnelPacket& packet) = 0;
  virtual void stopAll() = 0;

  std::function<void(const USBTunnelPacket&)> onOutboundTunnelPacket;
};

// MARK: Relay and user interface

// The host's connection to the relay server, as a viewer that joined through it is reached.
class RelayTransport {
 public:
  virtual ~RelayTransport() = default;
  // One control payload (plain JSON or sealed), unframed, to the relay peer with this session token.
  virtual void sendControlRaw(ByteView payload, const std::string& sessionToken) = 0;
  // One media packet to that peer over the relay's media path.
  virtual void sendMediaRaw(ByteView packet, const std::string& sessionToken) = 0;
  // The relay endpoint as a URL text ("relay://host:port").
  virtual std::string urlString() const = 0;
  // The device code the relay assigned, once it has.
  virtual std::optional<std::string> assignedDeviceID() const = 0;
};

// Asks the person at this machine whether a controller that proved the access code may connect.
class HostMenuBarControllerService {
 public:
  virtual ~HostMenuBarControllerService() = default;
  // Called on the main thread; the completion (on the main thread) gets the access chosen, or nothing
  // when refused.
  virtual void promptApproval(const std::string& peerName, const std::string& platform, const std::string& remote,
                              AccessMode requestedAccess, std::size_t activeCount,
                              std::function<void(std::optional<AccessMode>)> completion) = 0;
};

// The system's privacy settings, where a missing permission is granted.
class PrivacyPaneService {
 public:
  virtual ~PrivacyPaneService() = default;
  virtual void openPrivacyPane(const std::string& anchor) = 0;
};

// Every service the agent is given. All members are set (NullHostServices fills the gaps).
struct HostServices {
  std::shared_ptr<AudioEncoderService> audioEncoder;
  std::shared_ptr<CursorMonitorService> cursorMonitor;
  std::shared_ptr<ReverseMicReceiverService> reverseMic;
  std::shared_ptr<WindowScreenshotService> windowScreenshot;
  std::shared_ptr<WindowSharingService> windowSharing;  // set by the agent, from its own capturer
  std::shared_ptr<DisplayModeControllerService> displayModeController;
  std::shared_ptr<DisplayModeHelperService> displayModeHelper;
  std::shared_ptr<DeviceScreenControllerService> deviceScreen;
  std::shared_ptr<VirtualDisplayManagerService> virtualDisplay;
  std::shared_ptr<PrivacyScreenControllerService> privacyScreen;
  std::shared_ptr<PowerAssertionManagerService> powerAssertion;
  std::shared_ptr<LaunchAgentManagerService> launchAgent;
  std::shared_ptr<LaunchDaemonManagerService> launchDaemon;
  std::shared_ptr<LeftBehindLedgerService> leftBehindLedger;
  std::shared_ptr<WindowPlacerService> windowPlacer;
  std::shared_ptr<RemoteAppCatalogService> appCatalog;
  std::shared_ptr<TextFocusWatcherService> textFocusWatcher;
  std::shared_ptr<ScreenLockService> screenLock;
  std::shared_ptr<SystemCommandService> systemCommands;
  std::shared_ptr<ClipboardSyncService> clipboard;
  std::shared_ptr<FileTransferManagerService> fileTransfer;
  std::shared_ptr<RemotePrintManagerService> remotePrint;
  std::shared_ptr<USBIPBridgeService> usbBridge;
  std::shared_ptr<PrivacyPaneService> privacyPane;
};

}  // namespace kelvarin
