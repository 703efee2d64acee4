/*
 * Fills a `HostServices` with implementations that do no real work, so callers can call almost
 * every slot without checking for null. A call ends in one of a few ways: it does nothing, returns
 * an empty or negative answer, hands a refusal to a callback, or throws `ServiceUnavailable`. Many
 * classes own a `Notice`, which their calls share, so repeated use adds no further log lines.
 * Apart from those flags, the only state kept is the audio codec and the clipboard switch, both
 * guarded for use from several threads.
 */
#include "KelvarinHost/NullHostServices.h"

#include <atomic>
#include <mutex>
#include <string>

#include "KelvarinCore/Log.h"
#include "KelvarinHost/PermissionGuide.h"

namespace kelvarin {

namespace {

// One log line the first time a missing service is used.
class Notice {
 public:
  // Takes the text by value and moves it in, so a literal is turned into a string just once.
  explicit Notice(std::string text) : text_(std::move(text)) {}
  void once() {
    // `call_once` lets threads that arrive together log one line between them, and the late ones
    // wait until it is written. If logging throws, the flag stays unset and the next call tries
    // again.
    std::call_once(flag_, [this] { Log::info(text_); });
  }

 private:
  std::string text_;
  // Belongs to one object, so a second instance of the same service logs its own line. A
  // `once_flag` cannot be copied or moved, which makes the owning services non-copyable too.
  std::once_flag flag_;
};

// Remembers the chosen codec although nothing is encoded, so a caller that sets one reads the same
// one back. Before any set, the answer is `aacLC`.
class NullAudioEncoder final : public AudioEncoderService {
 public:
  AudioCodec preferredCodec() const override {
    std::lock_guard guard(mutex_);
    return codec_;
  }
  void setPreferredCodec(AudioCodec codec) override {
    std::lock_guard guard(mutex_);
    codec_ = codec;
  }
  void encode(const platform::AudioSampleBuffer&) override { notice_.once(); }
  void reset() override {}

 private:
  // Mutable because the const getter has to lock it as well.
  mutable std::mutex mutex_;
  AudioCodec codec_ = AudioCodec::aacLC;
  Notice notice_{"system audio: no encoder on this system yet; streams carry no sound"};
};

class NullCursorMonitor final : public CursorMonitorService {
 public:
  void start() override { notice_.once(); }
  void stop() override {}
  // The callback is dropped without being called, so a caller must not wait for a shape to arrive.
  // If `start` ran first, the line is already logged and this adds nothing.
  void emitCurrentShape(std::function<void(const CursorShape&)>) override { notice_.once(); }

 private:
  Notice notice_{"cursor shapes: not available on this system yet; the pointer stays in the picture"};
};

class NullReverseMic final : public ReverseMicReceiverService {
 public:
  void configure(const AudioConfig&) override { notice_.once(); }
  // Usually silent in practice once `configure` has run, since both go through the same notice;
  // audio that arrives without a `configure` still gets the line logged.
  void enqueue(ByteView) override { notice_.once(); }
  void stop() override {}

 private:
  Notice notice_{"controller microphone: no playback on this system yet; its audio is dropped"};
};

class NullWindowScreenshot final : public WindowScreenshotService {
 public:
  Result capture(std::optional<std::uint32_t>, std::optional<std::uint32_t>, double) override {
    notice_.once();
    // The empty first member says there is no picture; the text beside it tells the viewer why.
    return {std::nullopt, NullServiceText::screenshotFailure};
  }

 private:
  Notice notice_{"window screenshots: not available on this system yet"};
};

class NullDisplayModeController final : public DisplayModeControllerService {
 public:
  ResolutionStatusPayload matchClientResolution(std::uint32_t, std::int64_t targetWidth, std::int64_t targetHeight,
                                                std::optional<double>) override {
    notice_.once();
    // Echoes the requested size with `applied` false: a request for 1920 by 1080 comes back as
    // 1920 by 1080, not applied. Read `applied` before taking the size as the display's real mode.
    return {.applied = false, .width = targetWidth, .height = targetHeight, .restored = false,
            .message = NullServiceText::resolutionUnavailable};
  }
  ResolutionStatusPayload restoreOriginalMode(std::uint32_t) override {
    notice_.once();
    // Has no target to echo, so width and height keep the payload's own defaults.
    return {.applied = false, .restored = false, .message = NullServiceText::resolutionUnavailable};
  }
  void restoreAllOriginalModes() override {}
  // No mode is ever changed here, so there is nothing to restore and the count is zero.
  int recoverFromJournal() override { return 0; }

 private:
  Notice notice_{"display modes: not available on this system yet; a controller's resolution is not matched"};
};

class NullDisplayModeHelper final : public DisplayModeHelperService {
 public:
  // Gives no result whatever the arguments are, so the caller sees that no request was handled.
  std::optional<int> runIfRequested(const std::vector<std::string>&) override { return std::nullopt; }
};

// Reports no support, no display and no placed window, yet still runs every completion it is
// given. Completions run on the calling thread before the method returns, so a caller must not
// hold a lock that its own callback takes.
class NullDeviceScreen final : public DeviceScreenControllerService {
 public:
  bool isSupported() const override { return false; }
  std::optional<std::uint32_t> displayID() const override { return std::nullopt; }
  std::optional<DeviceScreenRequest> request() const override { return std::nullopt; }
  DeviceScreenStatus status() const override { return {}; }
  void ensure(const DeviceScreenRequest&,
              std::function<void(std::optional<std::uint32_t>, std::optional<Failure>)> completion) override {
    notice_.once();
    // The completion is tested first because calling an empty `std::function` throws. The caller
    // gets no display ID and `Failure::unsupported`, so it can go on without a phone screen.
    if (completion) completion(std::nullopt, Failure::unsupported);
  }
  void place(std::int32_t, const std::string&, std::optional<std::uint32_t>, double,
             std::function<void(std::optional<std::string>)> completion) override {
    // An engaged string is the failure text here. No notice is logged, as `ensure` already covers
    // this feature's log line.
    if (completion) completion(std::string(NullServiceText::unavailable));
  }
  std::optional<std::int32_t> placedPID() const override { return std::nullopt; }
  std::optional<Placed> placedWindow() const override { return std::nullopt; }
  std::optional<DisplayBounds> closeButtonRect() const override { return std::nullopt; }
  void noteUserZoom(int, std::int32_t) override {}
  void clearPlacement(std::function<void()> completion) override {
    // Nothing was placed, so clearing is finished at once; without this call a caller that chains
    // its next step on the completion would stall. `teardown` follows the same rule.
    if (completion) completion();
  }
  void teardown(std::function<void()> completion) override {
    if (completion) completion();
  }
  int recoverJournal() override { return 0; }

 private:
  Notice notice_{"phone screen: not available on this system; phone controllers see the desktop"};
};

// Creating throws, because the returned status has to describe a display that does not exist.
// Destroying just answers inactive, so cleanup code can call it without having created anything.
class NullVirtualDisplay final : public VirtualDisplayManagerService {
 public:
  bool isSupported() const override { return false; }
  std::optional<std::uint32_t> activeDisplayID() const override { return std::nullopt; }
  VirtualDisplayStatus createVirtualDisplay(std::int64_t, std::int64_t, std::int64_t, bool,
                                            const std::string&) override {
    throw ServiceUnavailable();
  }
  VirtualDisplayStatus destroyVirtualDisplay() override { return {.active = false}; }
};

// `isEnabled` stays false even after `enable`, so a caller that reads it back learns that the
// local screens are still visible. The empty window set fits that: there are no curtain windows to
// leave out of a capture.
class NullPrivacyScreen final : public PrivacyScreenControllerService {
 public:
  void enable() override { notice_.once(); }
  void disable() override {}
  bool isEnabled() const override { return false; }
  std::set<std::uint32_t> curtainWindowIDs() const override { return {}; }

 private:
  Notice notice_{"privacy curtain: not available on this system yet; the local screens stay visible"};
};

// Acquire and release need not be paired here, as neither holds anything.
class NullPowerAssertion final : public PowerAssertionManagerService {
 public:
  void acquire(const std::string&) override { notice_.once(); }
  void release() override {}

 private:
  Notice notice_{"sleep prevention: not available on this system yet; the machine may sleep during a session"};
};

// Install and uninstall return nothing, so throwing is how they report failure. `isInstalled`
// stays false, which keeps the wizard's start-at-login switch off when its probe asks this
// service.
class NullLaunchAgent final : public LaunchAgentManagerService {
 public:
  void install(const std::vector<std::string>&) override { throw ServiceUnavailable(); }
  void uninstall() override { throw ServiceUnavailable(); }
  bool isInstalled() const override { return false; }
  std::string plistPath() const override { return {}; }
};

// Throws before any prompt is shown, so the user is not asked for a password in vain.
class NullLaunchDaemon final : public LaunchDaemonManagerService {
 public:
  void installWithAdminPrompt(const std::vector<std::string>&) override { throw ServiceUnavailable(); }
  void uninstallWithAdminPrompt() override { throw ServiceUnavailable(); }
  std::string plistPath() const override { return {}; }
};

// Answers that nothing was left behind, which matches a sweep that has nothing to do.
class NullLeftBehindLedger final : public LeftBehindLedgerService {
 public:
  bool isEmpty() const override { return true; }
  void sweep(std::optional<std::uint32_t>) override {}
};

class NullWindowPlacer final : public WindowPlacerService {
 public:
  void bringPointerHome(std::uint32_t, std::uint32_t) override {}
};

// `snapshot` and `perform` log through one notice, while the app and icon queries just return
// empty results. A controller therefore gets an empty list, not an error.
class NullAppCatalog final : public RemoteAppCatalogService {
 public:
  AppListPayload snapshot(const DisplayBounds&) override {
    notice_.once();
    return {};
  }
  std::vector<RemoteAppInfo> installedApps(const std::set<std::string>&) override { return {}; }
  std::optional<Bytes> iconPNG(const std::string&, std::int64_t) override { return std::nullopt; }
  std::optional<std::string> perform(const AppActionRequest&) override {
    notice_.once();
    // The returned string is the refusal itself, sent on every call even though the log line
    // appears once.
    return std::string(NullServiceText::appActionUnavailable);
  }

 private:
  Notice notice_{"app list: not available on this system yet; controllers see no apps"};
};

class NullTextFocusWatcher final : public TextFocusWatcherService {
 public:
  TextFocusPayload current(const DisplayBounds&) override { return {.active = false}; }
};

// The call is void and reports nothing back, so the log line is where an operator learns that the
// screen stayed unlocked.
class NullScreenLock final : public ScreenLockService {
 public:
  void lockNow() override { notice_.once(); }

 private:
  Notice notice_{"screen lock: not available on this system yet; the screen was not locked"};
};

class NullSystemCommands final : public SystemCommandService {
 public:
  void execute(const SystemCommand&) override { notice_.once(); }

 private:
  Notice notice_{"system commands: not available on this system yet; lock, sleep, reboot and the like are ignored"};
};

// Keeps the on/off switch so that a setting reads back as it was set, but neither `start` nor
// `applyRemote` looks at it: both only log.
class NullClipboard final : public ClipboardSyncService {
 public:
  void start() override { notice_.once(); }
  void stop() override {}
  void applyRemote(const ClipboardPayload&) override { notice_.once(); }
  bool isEnabled() const override { return enabled_.load(); }
  void setEnabled(bool enabled) override { enabled_ = enabled; }

 private:
  // Atomic so the getter and setter can run on different threads without a lock; starts as on.
  std::atomic<bool> enabled_{true};
  Notice notice_{"clipboard sync: not available on this system yet"};
};

// Refuses every offered file, so the controller shows why instead of waiting.
class NullFileTransfer final : public FileTransferManagerService {
 public:
  void handleOffer(const FileTransferOffer& offer) override {
    notice_.once();
    // Unset until an owner assigns it, and calling an empty `std::function` would throw; an offer
    // that comes before then is logged but gets no answer.
    if (onSendMessage) {
      // Each offer gets its own refusal, while the log line is written once. The offer's
      // `transferID` is copied back so the controller can match the answer to the file, and the
      // offset is 0 because no byte was kept.
      onSendMessage(ControlMessage::fileAccept({.transferID = offer.transferID, .accepted = false, .resumeOffset = 0,
                                                .reason = Text(NullServiceText::fileTransferUnavailable)}));
    }
  }
  void handleAccept(const FileTransferAccept&) override {}
  void handleChunk(const FileTransferChunk&) override {}
  void handleComplete(const FileTransferComplete&) override {}
  void handleCancel(const FileTransferCancel&) override {}
  void cancel(const std::string&, bool) override {}
  std::string downloadDirectory() const override { return {}; }

 private:
  Notice notice_{"file transfer: not available on this system yet; offered files are refused"};
};

class NullRemotePrint final : public RemotePrintManagerService {
 public:
  PrintJobResult executePrintJob(const PrintJobRequest& request) override {
    notice_.once();
    // Carries the request's `jobID`, so the sender can tell which of its jobs was refused.
    return {.jobID = request.jobID, .accepted = false, .error = Text(NullServiceText::printUnavailable)};
  }

 private:
  Notice notice_{"remote printing: not available on this system yet; print jobs are refused"};
};

// Attaching and incoming tunnel packets share one notice, so a stream of packets cannot flood the
// log. Detaching is silent because no device is ever attached.
class NullUSBIPBridge final : public USBIPBridgeService {
 public:
  void attach(const std::string&, std::uint16_t) override { notice_.once(); }
  void detach(const std::string&) override {}
  void ingestTunnelPacket(const USBTunnelPacket&) override { notice_.once(); }
  void stopAll() override {}

 private:
  Notice notice_{"USB forwarding: not available on this system yet"};
};

// The anchors name panes of a settings app this desktop does not have: what to check is said instead.
class NullPrivacyPane final : public PrivacyPaneService {
 public:
  void openPrivacyPane(const std::string& anchor) override {
    using Permission = PermissionGuide::Permission;
    std::string line = "no settings pane to open on this system";
    // Compares with `paneAnchor`, the function `PermissionGuide::open` takes its anchor from, so
    // both sides change together. An anchor that matches neither permission logs the bare first
    // sentence.
    if (anchor == PermissionGuide::paneAnchor(Permission::screenRecording)) {
      line += ": the screen is read through the X server, which must let this user connect (DISPLAY, XAUTHORITY)";
    } else if (anchor == PermissionGuide::paneAnchor(Permission::accessibility)) {
      line += ": input is posted through the X server's XTEST extension, which must be enabled";
    }
    // Logged on every call instead of through a `Notice`, because the text depends on the anchor
    // and each press of the button deserves an answer.
    Log::info(line);
  }
};

}  // namespace

// Each call builds new objects, so two sets share neither settings nor notices. The initializers
// must follow the declaration order of `HostServices`, as C++ requires for designated ones.
// `windowSharing` is the one null slot: check it or fill it before use.
HostServices makeNullHostServices() {
  return HostServices{
      .audioEncoder = std::make_shared<NullAudioEncoder>(),
      .cursorMonitor = std::make_shared<NullCursorMonitor>(),
      .reverseMic = std::make_shared<NullReverseMic>(),
      .windowScreenshot = std::make_shared<NullWindowScreenshot>(),
      .windowSharing = nullptr,  // the agent serves it from its own capturer
      .displayModeController = std::make_shared<NullDisplayModeController>(),
      .displayModeHelper = std::make_shared<NullDisplayModeHelper>(),
      .deviceScreen = std::make_shared<NullDeviceScreen>(),
      .virtualDisplay = std::make_shared<NullVirtualDisplay>(),
      .privacyScreen = std::make_shared<NullPrivacyScreen>(),
      .powerAssertion = std::make_shared<NullPowerAssertion>(),
      .launchAgent = std::make_shared<NullLaunchAgent>(),
      .launchDaemon = std::make_shared<NullLaunchDaemon>(),
      .leftBehindLedger = std::make_shared<NullLeftBehindLedger>(),
      .windowPlacer = std::make_shared<NullWindowPlacer>(),
      .appCatalog = std::make_shared<NullAppCatalog>(),
      .textFocusWatcher = std::make_shared<NullTextFocusWatcher>(),
      .screenLock = std::make_shared<NullScreenLock>(),
      .systemCommands = std::make_shared<NullSystemCommands>(),
      .clipboard = std::make_shared<NullClipboard>(),
      .fileTransfer = std::make_shared<NullFileTransfer>(),
      .remotePrint = std::make_shared<NullRemotePrint>(),
      .usbBridge = std::make_shared<NullUSBIPBridge>(),
      .privacyPane = std::make_shared<NullPrivacyPane>(),
  };
}

}  // namespace kelvarin
