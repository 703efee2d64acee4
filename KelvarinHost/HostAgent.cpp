#include "KelvarinHost/HostAgent.h"
#include "KelvarinHost/HostWindowSharing.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <limits>
#include <thread>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "KelvarinCore/CryptoSession.h"
#include "KelvarinCore/Log.h"
#include "KelvarinCore/PeerIdentity.h"
#include "KelvarinCore/PeerText.h"
#include "KelvarinCore/NetworkInterfaces.h"
#include "KelvarinCore/RelayEndpointSpec.h"
#include "KelvarinHost/HostKitServices.h"
#include "KelvarinHost/HostUIState.h"
#include "KelvarinHost/RelayClientLink.h"
#include "KelvarinHostKit/LaunchAgentManager.h"
#include "KelvarinHostKit/VideoEncoder.h"
#include "KelvarinPlatform/TerminationSignals.h"
#include "KelvarinProtocol/KelvarinError.h"
#include "KelvarinProtocol/KelvarinProtocol.h"
#include "KelvarinProtocol/VideoPacketHeader.h"

namespace kelvarin {

namespace {

constexpr const char* shutdownNotice = "对方电脑上的 Kelvarin 正在重启";
constexpr const char* throttledReasonPrefix = "访问码错误次数过多，请 ";
constexpr const char* throttledReasonSuffix = " 分钟后再试";
constexpr const char* wrongCodeReason = "访问码错误，请核对 Host 端访问码";
constexpr const char* deniedReason = "被控端用户拒绝了本次连接请求";
constexpr const char* keyAgreementReason = "密钥协商失败";
constexpr const char* sharedTunnelReason = "多人共享并发隧道";
constexpr const char* viewOnlyFileReason = "只读模式禁止传输文件";
constexpr const char* viewOnlyPrintReason = "只读模式禁止远程打印";
// Shown to a controller whose input went beyond what the host holds for it while the desktop is behind.
constexpr const char* kInputDroppedNotice = "输入太快，被控端来不及处理，部分按键或文字没有送达";
constexpr const char* powerAssertionReason = "Kelvarin active session(s)";
constexpr auto virtualDisplayUpDelay = std::chrono::milliseconds(550);
constexpr auto virtualDisplayGoneDelay = std::chrono::milliseconds(350);
constexpr const char* screenCaptureAnchor = "Privacy_ScreenCapture";
constexpr const char* relayLostReason = "relay connection lost";
constexpr const char* relayRejoinedReason = "relay peer rejoined";
constexpr const char* relayDecryptFailedReason = "control decryption failed";
constexpr const char* gaveWayReason = "too many unauthenticated connections";
constexpr const char* repeatedHelloReason = "repeated hello before login";
constexpr const char* chattyBeforeLoginReason = "too many messages before login";
// Lets the notices of a shutdown leave before the connections go with the process.
constexpr auto exitGrace = std::chrono::milliseconds(200);

// Where a viewer's refusal says it came from: the address (an IPv6 one by its /64), or the relay and the
// start of the relay session's token.
std::string whereFrom(const ViewerSession& viewer) {
  return viewer.isDirect() ? viewer.peer.source : viewer.remoteDescription;
}

// The relay client a relay viewer came through; none for a direct one.
RelayClient* relayClientOf(const ViewerSession& viewer) {
  const auto* peer = viewer.relayPeer();
  const auto* link = peer ? dynamic_cast<const RelayClientLink*>(peer->relay.get()) : nullptr;
  return link ? link->client().get() : nullptr;
}

// What a line about a viewer ends with, after its own words: where the viewer is, its address and port or
// its relay session, so that whatever else floods the log the line says who it was about.
std::string fromWhere(const ViewerSession& viewer) { return "; from " + viewer.remoteDescription; }

// How many direct logins may wait at once with this process's open-files soft limit.
std::size_t waitingRoomForOpenFiles() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return WaitingLogins::smallestRoom;
  return WaitingLogins::roomForOpenFiles(limit.rlim_cur == RLIM_INFINITY ? std::numeric_limits<std::uint64_t>::max()
                                                                          : static_cast<std::uint64_t>(limit.rlim_cur));
}

std::string systemHostName() {
  char name[HOST_NAME_MAX + 1] = {};
  if (::gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return HostAgent::defaultDeviceName;
  return name;
}

DisplayDescriptor descriptorOf(const platform::DisplayInfo& d) {
  return {.displayID = d.displayID, .name = Text(d.name), .width = d.width, .height = d.height,
          .scaleFactor = d.scaleFactor, .originX = d.originX, .originY = d.originY, .isMain = d.isMain,
          .isVirtual = d.isVirtual};
}

std::string joinedCodecNames(const std::vector<VideoCodec>& codecs) {
  std::string text;
  for (const VideoCodec codec : codecs) {
    if (!text.empty()) text += ",";
    text += toString(codec);
  }
  return text;
}

// The transfer a file-transfer message belongs to, byte for byte as the file-transfer manager keys it.
std::optional<std::string> transferIDOf(const ControlMessage& message) {
  switch (message.kind()) {
    case ControlKind::fileOffer: return message.get<ControlKind::fileOffer>().transferID.str();
    case ControlKind::fileAccept: return message.get<ControlKind::fileAccept>().transferID.str();
    case ControlKind::fileChunk: return message.get<ControlKind::fileChunk>().transferID.str();
    case ControlKind::fileComplete: return message.get<ControlKind::fileComplete>().transferID.str();
    case ControlKind::fileCancel: return message.get<ControlKind::fileCancel>().transferID.str();
    default: return std::nullopt;
  }
}

}  // namespace

std::vector<DisplayDescriptor> HostAgent::descriptorsOf(const std::vector<platform::DisplayInfo>& displays) {
  std::vector<DisplayDescriptor> result;
  result.reserve(displays.size());
  for (const auto& display : displays) result.push_back(descriptorOf(display));
  return result;
}

std::string HostAgent::describeError(const std::exception& error) {
  if (const auto* kelvarin = dynamic_cast<const KelvarinError*>(&error)) return kelvarin->description();
  return error.what();
}

// MARK: Construction

HostAgent::NetworkProbe HostAgent::NetworkProbe::system() {
  return {.defaultSafeBindAddress = [] { return NetworkInterfaceInspector::defaultSafeBindAddress(); },
          .primaryMACAddress = [] { return NetworkInterfaceInspector::primaryMACAddress(); },
          .hostName = systemHostName};
}

std::shared_ptr<HostAgent> HostAgent::create(HostOptions options, Environment environment) {
  auto agent = std::shared_ptr<HostAgent>(new HostAgent(std::move(options), std::move(environment)));
  agent->wireCallbacks();
  return agent;
}

HostAgent::HostAgent(HostOptions options, Environment environment)
    : options_(std::move(options)),
      mainQueue_(*environment.mainQueue),
      clock_(*environment.clock),
      inputSink_(*environment.inputSink),
      encoderFactory_(*environment.encoderFactory),
      services_(std::move(environment.services)),
      menuBarController_(std::move(environment.menuBarController)),
      uiState_(std::move(environment.uiState)),
      settingsPath_(std::move(environment.settingsPath)),
      network_(std::move(environment.network)),
      watchSignals_(environment.watchSignals),
      onShutdownBegins_(std::move(environment.onShutdownBegins)),
      runsAsLoginAgent_(environment.runsAsLoginAgent),
      defaultViewOnly_(options_.viewOnly),
      audioEnabled_(options_.enableAudio),
      requireConfirmation_(false),
      privacyWhileControlled_(false),
      relayTiming_(environment.relayTiming),
      scheduleOnMain_(std::move(environment.scheduleOnMain)),
      waitingLogins_({.total = environment.waitingLogins.value_or(waitingRoomForOpenFiles()),
                      .perAddress = maxWaitingLoginsPerAddress,
                      .answerWindowMicros = loginAnswerWindowMicros},
                     clock_, WaitingLogins::unpredictable()),
      // Each relay session is a peer of its own there (the relay's address says nothing of who is behind it):
      // only the room's bound applies.
      waitingRelayLogins_({.total = environment.waitingRelayLogins.value_or(maxWaitingRelayLogins),
                           .perAddress = environment.waitingRelayLogins.value_or(maxWaitingRelayLogins),
                           .answerWindowMicros = loginAnswerWindowMicros},
                          clock_, WaitingLogins::unpredictable()),
      activeColorMode_(options_.colorMode),
      activeDynamicRange_(options_.dynamicRange),
      activeFrameRate_(options_.frameRate) {
  injector_ = std::make_unique<InputInjector>(inputSink_, clock_);
  injector_->setViewOnly(options_.viewOnly);
  inputQueue_.followHolds(*injector_);
  if (environment.systemControls) {
    injector_->setSystemControls(std::move(*environment.systemControls));
    services_.systemCommands = makeSystemCommandService(*injector_);
  }
  inputGateOpen_ = !options_.viewOnly;

  persisted_ = HostPersistentSettings::load(settingsPath_);
  requireConfirmation_ = persisted_.requireConfirmation;
  privacyWhileControlled_ = persisted_.privacyWhileControlled.value_or(false);

  // The access code: the option (even empty) as given, else the stored one, else a new one, saved.
  if (options_.accessCode) {
    accessCode_ = *options_.accessCode;
  } else if (persisted_.accessCode && !persisted_.accessCode->empty()) {
    accessCode_ = persisted_.accessCode->str();
  } else {
    accessCode_ = CryptoSession::generateAccessCode(defaultAccessCodeDigits);
    persisted_.accessCode = Text(accessCode_);
    persisted_.save(settingsPath_);
  }

  // Paced on real time: its ticks come from a real timer, so its rate arithmetic must read the same clock.
  pacer_ = PacketPacer::create(options_.bitrate);
  bwe_ = std::make_unique<AdaptiveBitrateController>(options_.bitrate, minBitrateBps,
                                                     std::max(options_.bitrate, maxBitrateFloorBps),
                                                     options_.frameRate);

  ScreenCapturer::Configuration capture;
  capture.displayID = options_.displayID;
  capture.maxWidth = options_.maxWidth;
  capture.maxHeight = options_.maxHeight;
  capture.frameRate = options_.frameRate;
  capture.colorMode = options_.colorMode;
  capture.dynamicRange = options_.dynamicRange;
  capture.showsCursor = true;
  capture.capturesAudio = options_.enableAudio;
  capture.excludesRemoteClientWindows = !options_.includeClientWindow;
  capturer_ = environment.audioSource
                  ? std::make_shared<ScreenCapturer>(capture, *environment.screenSource, *environment.audioSource, clock_)
                  : std::make_shared<ScreenCapturer>(capture, *environment.screenSource, clock_);
  // Window sharing is the capture's own business: listing and the shared window come from this capturer.
  services_.windowSharing = makeCapturerWindowSharing(capturer_);

  encoderCodecs_ = VideoEncoder::supportedCodecs(encoderFactory_);
  // HDR10 only when the capture really delivers it: a 10-bit container of an SDR picture would clip.
  encoderSupportsHDR10_ = VideoEncoder::supportsHDR10(encoderFactory_) && environment.screenSource->deliversHDR10();
  const std::string name = network_.hostName ? network_.hostName() : std::string();
  deviceName_ = name.empty() ? defaultDeviceName : name;
}

HostAgent::~HostAgent() = default;

void HostAgent::wireCallbacks() {
  const std::weak_ptr<HostAgent> weak = weak_from_this();

  // The main queue lives as long as the process, longer than the agent.
  const std::shared_ptr<SerialQueue> mainQueue(&mainQueue_, [](SerialQueue*) {});
  const auto throttled = [&](std::uint64_t intervalMicros, void (HostAgent::*send)()) {
    return std::make_unique<ThrottledSend>(clock_, QueueTaskScheduler::shared(), mainQueue,
                                           ThrottledSend::Duration(intervalMicros), [weak, send] {
                                             if (auto self = weak.lock()) ((*self).*send)();
                                           });
  };
  viewersKeyframe_ = throttled(keyframeRequestThrottleMicros, &HostAgent::sendViewersKeyframe);
  viewerCountNews_ = throttled(viewerCountUpdateIntervalMicros, &HostAgent::tellViewerCount);
  cursorSetting_ = throttled(cursorSettingIntervalMicros, &HostAgent::applyHostCursorVisibility);

  // The one frame handler: every captured frame goes to the encoder of the current stream start.
  capturer_->onFrame = [weak](const CapturedFrame& frame) {
    if (auto self = weak.lock()) self->handleCapturedFrame(frame);
  };
  capturer_->onAudioSampleBuffer = [weak](const platform::AudioSampleBuffer& buffer) {
    auto self = weak.lock();
    if (self && self->isStreaming()) self->services_.audioEncoder->encode(buffer);
  };
  capturer_->onStreamStopped = [weak](const std::string& reason) {
    auto self = weak.lock();
    if (!self) return;
    self->mainQueue_.async([weak, reason] {
      if (auto agent = weak.lock()) agent->captureStoppedByItself(reason);
    });
  };
  services_.audioEncoder->onEncodedAudio = [weak](const AudioEncoderService::EncodedAudioFrame& frame) {
    if (auto self = weak.lock()) self->transmitAudio(frame);
  };
  // Each tick's video packets leave together.
  pacer_->onEmitPackets = [weak](std::span<const ByteView> packets) {
    auto self = weak.lock();
    if (!self) return;
    self->emitMediaPacketsToAllViewers(packets);
    if (self->frameTrace_) self->frameTrace_->sent(packets, monotonicMicros());
  };
  pacer_->onEmitDirected = [weak](std::span<const ByteView> packets, const PacketPacer::Recipient& viewer) {
    if (auto self = weak.lock()) self->emitMediaPacketsToAllViewers(packets, viewer.get());
  };

  services_.cursorMonitor->onCursorShapeChanged = [weak](const CursorShape& shape) {
    auto self = weak.lock();
    if (!self) return;
    for (const auto& viewer : self->allAuthenticatedSessions()) {
      if (viewer->isStreaming && viewer->clientRendersCursor) viewer->send(ControlMessage::cursorShape(shape));
    }
  };
  services_.audioEncoder->onAudioConfig = [weak](const AudioConfig& config) {
    auto self = weak.lock();
    if (!self) return;
    {
      std::lock_guard guard(self->streamLock_);
      self->lastAudioConfig_ = config;
    }
    for (const auto& viewer : self->allAuthenticatedSessions()) {
      if (viewer->isStreaming) viewer->send(ControlMessage::audioConfig(config));
    }
  };
  // Only viewers with control get this machine's clipboard: a view-only one could read it but never write
  // back, and what one viewer wrote is never passed on to another (the sync drops what it last applied).
  services_.clipboard->onLocalClipboardChange = [weak](const ClipboardPayload& payload) {
    auto self = weak.lock();
    if (!self) return;
    const ControlMessage message = ControlMessage::clipboard(payload);
    for (const auto& viewer : self->allAuthenticatedSessions()) {
      if (viewer->grantedAccess == AccessMode::fullControl) viewer->send(message);
    }
  };
  services_.fileTransfer->onSendMessage = [weak](const ControlMessage& message) {
    if (auto self = weak.lock()) self->routeFileTransferReply(message);
  };
  services_.fileTransfer->onTransfersChanged = [weak](const std::vector<TransferItem>& items) {
    auto self = weak.lock();
    if (!self) return;
    // Without windows the log is where a received file is seen.
    for (auto& line : self->incomingTransfers_.update(items, self->services_.fileTransfer->downloadDirectory())) {
      // A controller offering file after file is held to its burst like any other repeated line; a transfer
      // that is nobody's any more (it ended, or its sender left) shares one burst with the others.
      const std::string_view kind = line.ended ? "file end" : "file start";
      if (const auto owner = self->transferOwner(line.transferID)) {
        self->logFromPeer(Log::info, kind, *owner, std::move(line.text));
      } else {
        self->logFromSource(Log::info, kind, "", std::move(line.text));
      }
    }
    self->writeUI([items](HostUIState& ui) { ui.write(&HostUIFields::transfers, items); });
  };
  // The pointer crossed to another display: the stream follows it, unless a phone screen is in use.
  injector_->onAutoSwitchDisplay = [weak](std::uint32_t displayID) {
    auto self = weak.lock();
    if (!self) return;
    if (self->services_.deviceScreen->displayID()) {
      const auto viewers = self->allAuthenticatedSessions();
      if (std::any_of(viewers.begin(), viewers.end(), [](const auto& v) { return v->wantsDeviceScreen.load(); })) return;
    }
    self->switchDisplay(displayID);
  };
  services_.privacyScreen->onStateChanged = [weak](bool enabled) {
    auto self = weak.lock();
    if (!self) return;
    // The curtain's own windows never appear in the picture.
    self->capturer_->updateExcludedWindowIDs(self->services_.privacyScreen->curtainWindowIDs());
    self->sendToAuthenticated(ControlMessage::privacyScreen({.enabled = enabled}));
    if (!enabled) self->forgetCurtainNotices();
  };
  services_.privacyScreen->onNotice = [weak](const std::string& text) {
    if (auto self = weak.lock()) self->curtainNoticeToAuthenticated(text);
  };
  // A change a viewer asked for is its line, held to its burst; once it has left, nothing more is written
  // for it (a change it asked for just before may still be carried out).
  services_.privacyScreen->onLogLine = [weak](LogRateLimiter::Writer write, const std::string& requester,
                                              std::string line) {
    if (requester.empty()) {
      write(line);
      return;
    }
    auto self = weak.lock();
    if (!self) return;
    if (const auto viewer = self->session(requester)) self->logFromPeer(write, "curtain", *viewer, std::move(line));
  };
}

// MARK: Start-up

void HostAgent::run() {
  Log::info("Kelvarin host v" + std::string(KelvarinProtocol::version) + " starting (codecs: " +
            joinedCodecNames(encoderCodecs_) + ", color: " + std::string(toString(options_.colorMode)) +
            ", range: " + std::string(toString(options_.dynamicRange)) + ", mac: " +
            (network_.primaryMACAddress ? network_.primaryMACAddress().value_or("n/a") : std::string("n/a")) + ")");

  // Screen access: on this system it is whether the X display can be read at all.
  if (!capturer_->hasPermission()) {
    Log::warn("X server permission to read the screen missing — requesting it now.");
    capturer_->requestPermission();
    services_.privacyPane->openPrivacyPane(screenCaptureAnchor);
    throw KelvarinError::permissionDenied("screen recording");
  }
  // Input posting: whether the desktop takes synthetic input (XTest).
  if (!injector_->isTrusted()) {
    Log::warn("XTEST extension missing — continuing in view-only mode.");
    injector_->requestTrust();
    defaultViewOnly_ = true;
    std::lock_guard guard(inputGateLock_);
    injector_->setViewOnly(true);
    inputGateOpen_ = false;
  }

  // Until a stream picks its display, a controller's pointer lands on the display that will be shared.
  injector_->setDisplay(options_.displayID.value_or(inputSink_.mainDisplayID()), 0, 0);

  installSignalHandlers();

  if (services_.displayModeController->recoverFromJournal() >= 1) {
    Log::info("restored the display resolution left switched by a previous run");
  }
  if (const int count = services_.deviceScreen->recoverJournal(); count >= 1) {
    Log::info("put back " + std::to_string(count) + " window(s) a previous run left on the phone screen");
  }

  const std::weak_ptr<HostAgent> weak = weak_from_this();
  services_.deviceScreen->onStatus = [weak](const DeviceScreenStatus& status) {
    auto self = weak.lock();
    if (!self) return;
    for (const auto& viewer : self->allAuthenticatedSessions()) {
      if (viewer->wantsDeviceScreen) viewer->send(ControlMessage::deviceScreenStatus(status));
    }
  };

  const std::string address = options_.bindAddress ? *options_.bindAddress : waitForLANAddress();
  {
    std::lock_guard guard(stateLock_);
    boundAddress_ = address;
  }

  capturer_->warmUp();

  // Another program holding either port ends the host as a control listener that fails once running
  // does (one exit status for both); any other failure to make a server is thrown.
  const auto portTaken = [this](Listener listener, const boost::system::system_error& error) {
    if (error.code() != boost::asio::error::address_in_use) return false;
    mainQueue_.async([self = shared_from_this(), listener, reason = std::string(error.what())] {
      self->listenerFailed(listener, reason);
    });
    return true;
  };
  std::shared_ptr<ControlServer> controlServer;
  std::shared_ptr<MediaServer> mediaServer;
  try {
    controlServer = ControlServer::create(options_.controlPort, address);
  } catch (const boost::system::system_error& error) {
    if (portTaken(Listener::control, error)) return;
    throw;
  }
  try {
    mediaServer = MediaServer::create(options_.mediaPort, address, clock_);
  } catch (const boost::system::system_error& error) {
    if (portTaken(Listener::media, error)) return;
    throw;
  }
  controlServer_ = controlServer;
  // Moved to the main queue: the restore and the exit belong to the main thread, not the server's.
  controlServer_->onFailed = [weak](const std::string& reason) {
    auto self = weak.lock();
    if (!self) return;
    self->mainQueue_.async([self, reason] { self->listenerFailed(Listener::control, reason); });
  };
  mediaServer_ = mediaServer;

  services_.audioEncoder->setPreferredCodec(options_.preferOpusAudio ? AudioCodec::opus : AudioCodec::aacLC);

  services_.usbBridge->onOutboundTunnelPacket = [weak](const USBTunnelPacket& packet) {
    if (auto self = weak.lock()) self->routeUSBTunnelPacket(packet);
  };
  controlServer_->onConnection = [weak](const std::shared_ptr<ControlConnection>& connection) {
    if (auto self = weak.lock()) self->adoptDirect(connection);
  };
  controlServer_->connectionToEnd = [weak]() -> std::shared_ptr<ControlConnection> {
    auto self = weak.lock();
    return self ? self->waitingConnectionToEnd() : nullptr;
  };
  mediaServer_->onDatagram = [weak](ByteView datagram) {
    if (auto self = weak.lock()) self->handleIncomingMicDatagram(datagram, nullptr, false);
  };
  // The first key frame may have left before the viewer's flow existed; a still screen sends no other.
  mediaServer_->onFlowAdopted = [weak] {
    auto self = weak.lock();
    if (self && self->isStreaming()) self->requestKeyframe();
  };

  startHeartbeatReaper();
  controlServer_->start();
  mediaServer_->start();
  pacer_->start();
  if (!options_.bindAddress) startNetworkWatch();
  startLeftBehindSweep();

  Log::info("listening on " + address + ": control tcp/" + std::to_string(controlServer_->port().value_or(0)) +
            "  media udp/" + std::to_string(mediaServer_->port().value_or(0)));
  const std::string code = accessCode();
  if (options_.requireAccessCode) {
    Log::info("ACCESS CODE: " + code + "  (share this with your controller)");
    if (code.empty()) {
      Log::warn("the access code is empty: anyone who proves the empty code is admitted");
    }
  } else {
    Log::warn("access-code verification disabled (--no-auth); X25519 + AES-GCM encryption remains active");
  }

  writeUI([address, control = controlPort().value_or(options_.controlPort),
           media = mediaPort().value_or(options_.mediaPort), viewOnly = defaultViewOnly_.load()](HostUIState& ui) {
    ui.write(&HostUIFields::isListening, true);
    ui.write(&HostUIFields::bindAddress, address);
    ui.write(&HostUIFields::controlPort, control);
    ui.write(&HostUIFields::mediaPort, media);
    ui.write(&HostUIFields::defaultViewOnly, viewOnly);
  });

  // An empty "--relay" switches a stored relay off.
  const std::optional<std::string> relay =
      options_.relayEndpoint ? options_.relayEndpoint
                             : (persisted_.relayURL ? std::optional<std::string>(persisted_.relayURL->str()) : std::nullopt);
  if (relay && !relay->empty()) connectRelay(*relay, options_.relayPort);
}

std::string HostAgent::waitForLANAddress() {
  std::string address = network_.defaultSafeBindAddress();
  if (address != NetworkInterfaceInspector::loopbackBindAddress) return address;
  Log::warn("no LAN address yet; waiting for the network");
  for (int attempt = 0; attempt < lanAddressAttempts; ++attempt) {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    address = network_.defaultSafeBindAddress();
    if (address != NetworkInterfaceInspector::loopbackBindAddress) return address;
  }
  return address;
}

void HostAgent::installSignalHandlers() {
  if (!watchSignals_ || signalSources_) return;
  const std::weak_ptr<HostAgent> weak = weak_from_this();
  signalSources_ = std::make_unique<TerminationSignals>(mainQueue_, [weak](int signalNumber) {
    if (auto self = weak.lock()) {
      self->shutdown("signal " + std::to_string(signalNumber));
      self->requestExit(0);
    }
  });
}

void HostAgent::listenerFailed(Listener listener, const std::string& reason) {
  const bool control = listener == Listener::control;
  const std::string name = control ? "control port" : "media port";
  Log::error(name + " " + std::to_string(control ? options_.controlPort : options_.mediaPort) + " unavailable (" +
             reason + "); is another kelvarin-host running? exiting");
  shutdown(name + " unavailable");
  requestExit(listenerUnavailableExitStatus);
}

void HostAgent::requestExit(int status) {
  if (exitRequested_) return;
  exitRequested_ = true;
  // The notices just sent leave before the connections go with the process.
  mainQueue_.asyncAfter(exitGrace, [weak = weak_from_this(), status] {
    auto self = weak.lock();
    if (self && self->onExitRequested) self->onExitRequested(status);
  });
}

// MARK: Shutdown

void HostAgent::shutdown(const std::string& reason) {
  if (onShutdownBegins_) onShutdownBegins_();
  Log::info("shutting down (" + reason + "); restoring display state");
  sendToAuthenticated(ControlMessage::sessionClosed({.reason = shutdownNotice, .reconnect = true}));
  services_.displayModeController->restoreAllOriginalModes();
  if (const auto phoneScreen = services_.deviceScreen->displayID()) {
    services_.deviceScreen->recoverJournal();
    services_.windowPlacer->bringPointerHome(*phoneScreen, mainDisplayID());
  }
  services_.virtualDisplay->destroyVirtualDisplay();
  services_.privacyScreen->disable();
  services_.powerAssertion->release();
}

int HostAgent::relaunchStatus() {
  const char* unit = std::getenv(LaunchAgentManager::unitEnvironment);
  if (unit && std::string_view(unit) == LaunchAgentManager::unitName) return relaunchExitStatus;
  // A unit written by an earlier version, still installed until --install-agent writes it again, named
  // itself in this variable with this value.
  const char* earlierUnit = std::getenv("XPC_SERVICE_NAME");
  return earlierUnit && std::string_view(earlierUnit) == "com.kelvarin.host" ? relaunchExitStatus : 0;
}

void HostAgent::relaunch(const std::string& reason) {
  shutdown(reason);
  // No application bundle to open again here: outside the login agent nothing restarts the host.
  requestExit(relaunchStatus());
}

void HostAgent::stop() {
  // What viewers asked for and still waits is nobody's any more.
  peerRequests_.close();
  // Each component's callbacks are quiet before this returns, so none of them can be the last to hold
  // the agent and tear it down on the very thread it would then have to join.
  services_.remotePrint->stopAll();
  heartbeatReaper_.cancel();
  networkWatchTimer_.cancel();
  leftBehindTimer_.cancel();
  {
    std::lock_guard guard(timerLock_);
    timersStopped_ = true;
    for (ScheduledTask* task : {&appListTimer_, &textFocusTimer_, &deviceScreenTeardown_, &lockWork_}) task->cancel();
    appListTimer_ = {};
    textFocusTimer_ = {};
    lockPendingOnScheduler_ = false;
  }
  for (const auto* throttled : {&viewersKeyframe_, &viewerCountNews_, &cursorSetting_}) (*throttled)->dropDeferred();
  if (controlServer_) {
    controlServer_->stop();
    controlServer_->queue()->sync([this] {
      controlServer_->onConnection = nullptr;
      controlServer_->onFailed = nullptr;
    });
  }
  // No registration follows: the endpoint is forgotten before the client is let go of.
  relayEndpoint_.reset();
  std::shared_ptr<RelayClient> relay;
  {
    std::lock_guard guard(relayLock_);
    relay = std::exchange(relayClient_, nullptr);
    relayLink_.reset();
  }
  if (relay) relay->close();
  for (const auto& viewer : allSessions()) {
    if (const auto connection = viewer->connection()) connection->close();
  }
  // The connections' cancellations, and the removals they report, have run once this returns.
  if (controlServer_) controlServer_->queue()->sync([] {});
  // Their last frames (the restart notice) go out before their sockets close.
  ControlConnection::finishOrderlyEnds(2 * ControlConnection::maxOrderlyEndWait);
  // The request in hand finds its viewer gone at its next look.
  peerRequests_.waitUntilIdle();
  if (mediaServer_) {
    mediaServer_->stop();
    (void)mediaServer_->flowCount();  // waits for the server's queue: no datagram is handed on after it
  }
  stopStreaming();
  streamQueue_.sync([] {});
  encoderQueue_.sync([] {});
  refinementQueue_.sync([] {});
  pacer_->stop();
  capturer_->stop();
  // Work still running on the capture's and the phone screen's own threads holds them: unless it has ended,
  // it keeps them past the agent, reading a screen source and a desktop that main destroys right after.
  capturer_->finishPendingWork();
  services_.deviceScreen->finishPendingWork();
  workQueue_.sync([] {});
  textFocusQueue_.sync([] {});
  signalSources_.reset();
  // Nothing more comes from peers: what the limits still hold back is written, with its count, before the
  // program ends.
  peerLog_.flushAll();
}

// MARK: Viewers

void HostAgent::adoptDirect(const std::shared_ptr<ControlConnection>& connection) {
  auto viewer = std::make_shared<ViewerSession>(connection, now());
  bool primaryFree = false;
  adoptSession(viewer);
  {
    std::lock_guard guard(sessionLock_);
    primaryFree = !primaryUDPSessionID_.has_value();
  }
  logFromLogin(Log::info, "connected", *viewer,
               "direct controller connected from " + connection->remoteDescription() +
                  " (primaryUDP=" + (primaryFree ? "true" : "false") + ")");

  const std::weak_ptr<HostAgent> weak = weak_from_this();
  connection->onStateChange = [weak, viewer](const ControlConnection::State& state) {
    auto self = weak.lock();
    if (!self) return;
    switch (state.kind) {
      case ControlConnection::State::Case::connecting: return;
      case ControlConnection::State::Case::ready: self->beginAuthHandshake(viewer); return;
      case ControlConnection::State::Case::cancelled:
        viewer->transportClosed = true;
        self->removeSession(viewer->id, "disconnected");
        return;
      case ControlConnection::State::Case::failed:
        viewer->transportClosed = true;
        self->logFromLogin(Log::error, "failed", *viewer,
                           "control channel failed for " + peerText(viewer->peerName()) + ": " +
                               peerText(state.failureText) + fromWhere(*viewer));
        self->removeSession(viewer->id, state.failureText);
        return;
    }
  };
  connection->onMessage = [weak, viewer](const ControlMessage& message) {
    if (auto self = weak.lock()) self->handle(message, viewer);
  };
  connection->start();
}

void HostAgent::logFromPeer(LogRateLimiter::Writer write, std::string_view kind, const ViewerSession& viewer,
                            std::string line) {
  logFromSource(write, kind, viewer.isAuthenticated() ? viewer.peer.key() : viewer.peer.source, std::move(line));
}

void HostAgent::logFromLogin(LogRateLimiter::Writer write, std::string_view kind, const ViewerSession& viewer,
                             std::string line) {
  logFromSource(write, kind, viewer.peer.source, std::move(line));
}

void HostAgent::logFromSource(LogRateLimiter::Writer write, std::string_view kind, std::string_view source,
                              std::string line) {
  peerLog_.write({PeerLog::Destination::hostLog, write}, kind, source, std::move(line));
}

void HostAgent::logRefusal(std::string_view kind, const ViewerSession& viewer, std::string_view shownName,
                           std::string line) {
  peerLog_.writeRefusal(PeerLog::hostWarn, kind, viewer.isAuthenticated() ? viewer.peer.key() : viewer.peer.source,
                        shownName, std::move(line));
}

void HostAgent::adoptSession(const std::shared_ptr<ViewerSession>& viewer) {
  // A relay session is a peer of its own; a direct one counts by its address and that address's network.
  const std::string address = viewer->isDirect() ? viewer->peer.source : viewer->peer.key();
  const std::string network = viewer->isDirect() ? PeerIdentity::networkKey(address) : address;
  for (;;) {
    std::shared_ptr<ViewerSession> givesWay;
    {
      std::lock_guard guard(sessionLock_);
      WaitingLogins& room = waitingRoomOf(*viewer);
      const auto chosen = room.makingRoomFor(address, network);
      if (!chosen) {
        sessions_[viewer->id] = viewer;
        if (const auto* peer = viewer->relayPeer()) relayTokenToSessionID_[peer->sessionToken] = viewer->id;
        room.add(viewer->id, address, network);
        return;
      }
      givesWay = claimToGiveWay(room, *chosen);
    }
    if (givesWay) giveWay(givesWay);
  }
}

std::shared_ptr<ViewerSession> HostAgent::claimToGiveWay(WaitingLogins& room, const std::string& id) {
  room.remove(id);
  const auto found = sessions_.find(id);
  if (found == sessions_.end()) return nullptr;
  // A login leaves the room under this lock as its answer moves it on (leaveWaitingRoom): one still here has
  // not answered.
  const bool claimed = found->second->advanceAuthState(ViewerAuthState::awaitingResponse, ViewerAuthState::refused);
  assert(claimed);
  return claimed ? found->second : nullptr;
}

void HostAgent::giveWay(const std::shared_ptr<ViewerSession>& viewer) {
  // Through the relay nothing else would tell it: its room at the relay stays open.
  if (!viewer->isDirect()) {
    viewer->send(ControlMessage::sessionClosed({.reason = Text(tooManyWaitingLoginsNotice), .reconnect = true}));
  }
  removeSession(viewer->id, gaveWayReason);
}

std::shared_ptr<ControlConnection> HostAgent::waitingConnectionToEnd() {
  for (;;) {
    std::lock_guard guard(sessionLock_);
    const auto chosen = waitingLogins_.anyToGiveWay();
    if (!chosen) return nullptr;
    if (const auto viewer = claimToGiveWay(waitingLogins_, *chosen)) return viewer->connection();
  }
}

bool HostAgent::leaveWaitingRoom(ViewerSession& viewer) {
  std::lock_guard guard(sessionLock_);
  if (!viewer.advanceAuthState(ViewerAuthState::awaitingResponse, ViewerAuthState::checking)) return false;
  waitingRoomOf(viewer).remove(viewer.id);
  return true;
}

void HostAgent::endBeforeLogin(const std::shared_ptr<ViewerSession>& viewer, const std::string& reason) {
  if (const auto connection = viewer->connection()) {
    connection->closeAtOnce(reason);  // on its queue: nothing more of it is read
  } else {
    removeSession(viewer->id, reason);
  }
}

// MARK: Relay

std::optional<Text> HostAgent::hostDeviceID() const {
  const auto client = relayClient();
  const auto id = client ? client->assignedDeviceID() : std::nullopt;
  return id ? std::optional<Text>(Text(*id)) : std::nullopt;
}

std::chrono::seconds HostAgent::relayRetryDelay(int retry) {
  const int exponent = std::clamp(retry, 0, 5);
  return std::chrono::seconds(std::min(1 << exponent, 30));
}

std::shared_ptr<RelayClient> HostAgent::relayClient() const {
  std::lock_guard guard(relayLock_);
  return relayClient_;
}

std::string HostAgent::relayModeLabel(RelayTransportMode mode) { return std::string(displayBadge(mode)); }

void HostAgent::writeUI(std::function<void(HostUIState&)> write) {
  if (!uiState_) return;
  mainQueue_.async([weak = weak_from_this(), write = std::move(write)] {
    if (auto self = weak.lock()) write(*self->uiState_);
  });
}

void HostAgent::writeRelayStatus(std::string status) {
  writeUI([status = std::move(status)](HostUIState& ui) {
    ui.write(&HostUIFields::relayStatus, std::optional<std::string>(status));
  });
}

void HostAgent::connectRelay(const std::string& endpoint, std::uint16_t defaultPort) {
  relayEndpoint_ = {endpoint, defaultPort};
  const RelayEndpointSpec spec = RelayEndpointSpec::parse(endpoint, defaultPort);
  std::optional<std::string> secret = options_.relaySecret;
  if (!secret && persisted_.relaySecret) secret = persisted_.relaySecret->str();
  auto client = RelayClient::create(spec, PeerRole::controlled, secret, options_.relayInsecureTLS, relayTiming_);
  auto link = std::make_shared<RelayClientLink>(client);
  {
    // An earlier client is only let go of; its late reports find it replaced.
    std::lock_guard guard(relayLock_);
    relayClient_ = client;
    relayLink_ = link;
  }

  std::optional<std::string> deviceID = options_.deviceID;
  if (!deviceID && persisted_.relayDeviceID) deviceID = persisted_.relayDeviceID->str();
  std::optional<std::string> ownerToken;
  if (options_.deviceID) {
    // The code the command line asks for is this machine's only with the token the relay handed out with
    // it: a restart that came without it would find the code taken, by this very machine.
    ownerToken = persisted_.ownerTokenFor(*options_.deviceID);
  } else if (relayOwnerToken_) {
    ownerToken = relayOwnerToken_;
  } else if (persisted_.relayOwnerToken) {
    ownerToken = persisted_.relayOwnerToken->str();
  }
  client->configureAsHost(deviceID, deviceName_, ownerToken);
  writeRelayStatus("连接中继 " + relayModeLabel(spec.mode) + " " + spec.host + ":" + std::to_string(spec.port) + "…");

  const std::weak_ptr<HostAgent> weak = weak_from_this();
  const std::weak_ptr<RelayClient> weakClient = client;
  client->onStateChange = [weak, weakClient](const ControlChannel::State& state) {
    std::string reason;
    if (state.kind == ControlChannel::State::Case::cancelled) {
      reason = "connection closed";
    } else if (state.isFailed()) {
      reason = state.failureText;
    } else {
      return;
    }
    auto self = weak.lock();
    if (!self) return;
    self->mainQueue_.async([weak, weakClient, reason] {
      if (auto agent = weak.lock()) agent->relayLost(weakClient.lock(), reason);
    });
  };
  client->onRegistered = [weak, url = spec.urlString()](const std::string& id) {
    Log::info("RELAY DEVICE ID: " + peerText(id) + "  (via " + url + ")");
    auto self = weak.lock();
    if (!self) return;
    self->mainQueue_.async([weak, id] {
      auto agent = weak.lock();
      if (!agent) return;
      agent->relayRetry_ = 0;
      const auto current = agent->relayClient();
      const std::string token = current ? current->hostOwnerToken() : std::string();
      if (!token.empty()) agent->relayOwnerToken_ = token;
      if (agent->uiState_) {
        agent->uiState_->write(&HostUIFields::deviceID, std::optional<std::string>(id));
        agent->uiState_->write(&HostUIFields::relayStatus, std::optional<std::string>());
      }
      auto& persisted = agent->persisted_;
      // A code given on the command line is the operator's: the file keeps the relay's own code apart from
      // it, and keeps only the token that lets the next run take the operator's code back.
      if (agent->options_.deviceID) {
        if (!token.empty() && persisted.keepOwnerToken(id, token)) persisted.save(agent->settingsPath_);
        return;
      }
      bool changed = !persisted.relayDeviceID || persisted.relayDeviceID->str() != id;
      persisted.relayDeviceID = Text(id);
      if (!token.empty() && (!persisted.relayOwnerToken || persisted.relayOwnerToken->str() != token)) {
        persisted.relayOwnerToken = Text(token);
        changed = true;
      }
      if (changed) persisted.save(agent->settingsPath_);
    });
  };
  client->onMultiPeerJoined = [weak, weakClient, url = spec.urlString()](const std::string& token,
                                                                         const std::string& peerName) {
    auto self = weak.lock();
    if (!self) return;
    // Whoever reaches the relay can join as often as it likes: the relay's joins share one burst.
    self->logFromSource(Log::info, "joined", url,
                        "relay controller '" + peerText(peerName) + "' joined room " +
                            relayTokenText(token));
    if (auto relay = weakClient.lock()) self->adoptRelayViewer(relay, token, peerName);
  };
  client->onMultiPeerControlData = [weak](const std::string& token, ByteView payload) {
    if (auto self = weak.lock()) self->handleRelayControlData(token, payload);
  };
  client->onMultiPeerMediaData = [weak](const std::string& token, ByteView packet) {
    if (auto self = weak.lock()) self->handleRelayMediaData(token, packet);
  };
  client->onMultiPeerDisconnected = [weak](const std::string& token, const std::string& reason) {
    auto self = weak.lock();
    if (!self) return;
    std::optional<std::string> id;
    {
      std::lock_guard guard(self->sessionLock_);
      if (const auto found = self->relayTokenToSessionID_.find(token); found != self->relayTokenToSessionID_.end()) {
        id = found->second;
        self->relayTokenToSessionID_.erase(found);
      }
    }
    if (id) self->removeSession(*id, reason);
  };
  client->onTransportPathChanged = [weak, weakClient](TransportPath path) {
    auto self = weak.lock();
    auto relay = weakClient.lock();
    if (!self || !relay) return;
    const auto token = relay->sessionToken();
    {
      std::lock_guard guard(self->sessionLock_);
      if (!token) return;
      const auto id = self->relayTokenToSessionID_.find(*token);
      if (id == self->relayTokenToSessionID_.end()) return;
      if (const auto viewer = self->sessions_.find(id->second); viewer != self->sessions_.end()) {
        viewer->second->transportPath = path;
      }
    }
    self->syncViewersToUI();
  };
  client->start();
}

void HostAgent::relayLost(const std::shared_ptr<RelayClient>& client, const std::string& reason) {
  {
    std::lock_guard guard(relayLock_);
    if (!client || client != relayClient_) return;
    relayClient_.reset();
    relayLink_.reset();
  }
  client->close();

  std::vector<std::string> lost;
  {
    std::lock_guard guard(sessionLock_);
    for (const auto& [id, viewer] : sessions_) {
      const auto* peer = viewer->relayPeer();
      const auto* link = peer ? dynamic_cast<const RelayClientLink*>(peer->relay.get()) : nullptr;
      if (link && link->client() == client) lost.push_back(id);
    }
  }
  for (const auto& id : lost) removeSession(id, relayLostReason);

  relayRetry_ += 1;
  const auto delay = relayRetryDelay(relayRetry_);
  // The reason may be what the relay server said.
  Log::warn("relay connection lost (" + peerText(reason) + "); reconnecting in " + std::to_string(delay.count()) +
            " s");
  writeRelayStatus("中继已断开，" + std::to_string(delay.count()) + " 秒后重连…");
  auto reconnect = [weak = weak_from_this()] {
    auto self = weak.lock();
    if (!self || self->relayClient() || !self->relayEndpoint_) return;
    const auto [endpoint, port] = *self->relayEndpoint_;
    self->connectRelay(endpoint, port);
  };
  if (scheduleOnMain_) {
    scheduleOnMain_(delay, std::move(reconnect));
  } else {
    mainQueue_.asyncAfter(delay, std::move(reconnect));
  }
}

void HostAgent::adoptRelayViewer(const std::shared_ptr<RelayClient>& client, const std::string& sessionToken,
                                 const std::string& peerName) {
  std::shared_ptr<RelayClientLink> link;
  {
    std::lock_guard guard(relayLock_);
    if (client != relayClient_) return;
    link = relayLink_;
  }
  // A second join under a live token is a new peer with new keys: the old viewer must not receive its
  // traffic, nor answer for it.
  std::optional<std::string> previous;
  {
    std::lock_guard guard(sessionLock_);
    if (const auto found = relayTokenToSessionID_.find(sessionToken); found != relayTokenToSessionID_.end()) {
      previous = found->second;
    }
  }
  if (previous) removeSession(*previous, relayRejoinedReason);

  auto viewer = std::make_shared<ViewerSession>(RelayPeer{link, sessionToken}, peerName, now());
  adoptSession(viewer);
  beginAuthHandshake(viewer);
}

std::shared_ptr<ViewerSession> HostAgent::relayViewer(const std::string& sessionToken) const {
  std::lock_guard guard(sessionLock_);
  const auto id = relayTokenToSessionID_.find(sessionToken);
  if (id == relayTokenToSessionID_.end()) return nullptr;
  const auto viewer = sessions_.find(id->second);
  return viewer == sessions_.end() ? nullptr : viewer->second;
}

void HostAgent::handleRelayControlData(const std::string& sessionToken, ByteView payload) {
  const auto viewer = relayViewer(sessionToken);
  if (!viewer) return;
  std::optional<ControlMessage> message;
  try {
    if (viewer->cryptoSession->isEstablished()) {
      const Bytes plain = viewer->cryptoSession->decryptControl(payload);
      message = ControlMessage::fromJson(ByteView(plain));
    } else {
      // Before the login only small handshake messages travel, as on a direct connection.
      if (payload.size() > ControlConnection::maxUnencryptedBodyBytes) {
        throw KelvarinError::malformedFrame("declared length " + std::to_string(payload.size()) + " exceeds limit");
      }
      message = ControlMessage::fromJson(payload);
    }
  } catch (const std::exception& error) {
    logFromLogin(Log::error, "failed", *viewer,
                 "relay control decrypt/decode failed for " + peerText(viewer->peerName()) + ": " +
                     peerText(error.what()) + fromWhere(*viewer));
    removeSession(viewer->id, relayDecryptFailedReason);
    return;
  }
  handle(*message, viewer);
}

void HostAgent::handleRelayMediaData(const std::string& sessionToken, ByteView payload) {
  const auto viewer = relayViewer(sessionToken);
  if (!viewer || !viewer->isAuthenticated() || viewer->grantedAccess != AccessMode::fullControl) return;
  handleIncomingMicDatagram(payload, viewer, false);
}

std::vector<std::shared_ptr<ViewerSession>> HostAgent::allAuthenticatedSessions() const {
  std::vector<std::shared_ptr<ViewerSession>> result;
  std::lock_guard guard(sessionLock_);
  result.reserve(admittedSessions_.size());
  for (const auto& [id, viewer] : admittedSessions_) result.push_back(viewer);
  return result;
}

std::vector<std::shared_ptr<ViewerSession>> HostAgent::allSessions() const {
  std::vector<std::shared_ptr<ViewerSession>> result;
  std::lock_guard guard(sessionLock_);
  for (const auto& [id, viewer] : sessions_) result.push_back(viewer);
  return result;
}

std::shared_ptr<ViewerSession> HostAgent::session(const std::string& id) const {
  std::lock_guard guard(sessionLock_);
  const auto found = sessions_.find(id);
  return found == sessions_.end() ? nullptr : found->second;
}

std::optional<std::string> HostAgent::primaryUDPSessionID() const {
  std::lock_guard guard(sessionLock_);
  return primaryUDPSessionID_;
}

void HostAgent::sendToAuthenticated(const ControlMessage& message) {
  for (const auto& viewer : allAuthenticatedSessions()) viewer->send(message);
}

void HostAgent::noticeToAuthenticated(const std::string& text) {
  for (const auto& viewer : allAuthenticatedSessions()) viewer->sendNotice(text);
}

void HostAgent::curtainNoticeToAuthenticated(const std::string& text) {
  {
    std::lock_guard guard(noticeLock_);
    curtainNotices_.insert(text);
  }
  for (const auto& viewer : allAuthenticatedSessions()) viewer->sendNoticeOnce(text);
}

void HostAgent::forgetCurtainNotices() {
  std::set<std::string> told;
  {
    std::lock_guard guard(noticeLock_);
    told.swap(curtainNotices_);
  }
  for (const auto& viewer : allSessions()) {
    for (const auto& text : told) viewer->forgetNotice(text);
  }
}

void HostAgent::removeSession(const std::string& id, const std::string& reason) {
  std::shared_ptr<ViewerSession> removed;
  bool wasAdmitted = false;
  std::size_t remaining = 0;
  bool lastOwnerLeft = false;
  std::vector<std::string> leftTransfers;
  std::vector<std::string> leftBuses;
  {
    std::lock_guard guard(sessionLock_);
    const auto found = sessions_.find(id);
    if (found == sessions_.end()) return;
    removed = found->second;
    sessions_.erase(found);
    if (const auto* peer = removed->relayPeer()) relayTokenToSessionID_.erase(peer->sessionToken);
    waitingRoomOf(*removed).remove(id);
    wasAdmitted = admittedSessions_.erase(id) > 0;
    remaining = admittedSessions_.size();
    // What only a viewer that got in can hold: the direct path, a display mode, files, tunnels. A stranger's
    // leaving, however often, walks none of it.
    if (wasAdmitted) {
      if (primaryUDPSessionID_ == id) {
        primaryUDPSessionID_.reset();
        if (mediaServer_) mediaServer_->setCryptoSession(nullptr);
        // The direct path passes to another admitted direct viewer, if any.
        for (const auto& [otherID, other] : admittedSessions_) {
          const auto connection = other->connection();
          if (!connection) continue;
          primaryUDPSessionID_ = otherID;
          other->usesPrimaryDirectUDP = true;
          if (mediaServer_) mediaServer_->setCryptoSession(other->cryptoSession, connection->remoteHost());
          break;
        }
      }
      lastOwnerLeft = resolutionOwnerIDs_.erase(id) > 0 && resolutionOwnerIDs_.empty();
      for (const auto& [transfer, owner] : transferOwners_) {
        if (owner == id) leftTransfers.push_back(transfer);
      }
      std::erase_if(transferOwners_, [&](const auto& entry) { return entry.second == id; });
      for (const auto& [bus, owner] : usbOwners_) {
        if (owner == id) leftBuses.push_back(bus);
      }
      std::erase_if(usbOwners_, [&](const auto& entry) { return entry.second == id; });
    }
  }
  if (const auto connection = removed->connection()) connection->close();
  // What the relay kept for it goes, and the direct path it held is free for the next admitted viewer.
  if (auto* relay = relayClientOf(*removed)) relay->peerRemoved(removed->relayPeer()->sessionToken);
  viewersLeft_ = true;
  logFromLogin(Log::info, "removed", *removed,
               "viewer '" + peerText(removed->peerName()) + "' removed (" + peerText(reason) +
                   "); remaining=" + std::to_string(remaining) + fromWhere(*removed));
  // One that never got in asked for nothing, typed nothing and changed nothing here, so a stream of strangers
  // costs no restoring.
  if (!wasAdmitted) return;
  // Nothing it asked for is done any more.
  peerRequests_.forget(id);
  // Nothing more is typed or clicked for it; what it sent and the desktop has not taken yet goes, and what it
  // held down is let go of.
  endInputFrom(id);
  // Its files stop being written, and keep what arrived so a new offer of the same file resumes.
  for (const auto& transfer : leftTransfers) services_.fileTransfer->cancel(transfer, true);
  // Its tunnels close: nobody else may read what its devices answer.
  for (const auto& bus : leftBuses) services_.usbBridge->detach(bus);
  syncViewersToUI();
  updateInputGate();
  updateHostCursorVisibility();
  if (remaining == 0) {
    restoreAfterLastViewer(removed, reason);
    return;
  }
  viewerCountChanged();
  if (lastOwnerLeft) {
    services_.displayModeController->restoreAllOriginalModes();
    Log::info("last auto-resolution requester left; original display mode restored");
    if (isStreaming()) restartStreamAfter(displayModeRestartDelay);
  }
}

void HostAgent::restartStreamAfter(std::chrono::milliseconds delay) {
  mainQueue_.asyncAfter(delay, [weak = weak_from_this()] {
    auto self = weak.lock();
    if (!self || !self->isStreaming()) return;
    self->startStreaming(self->currentStreamParameters(self->streamDisplayID()));
  });
}

void HostAgent::endInputFrom(const std::string& id) {
  // On the input thread, after the viewer's last turn there: a press of its own cannot come after.
  inputQueue_.drop(id, [this, id] { injector_->release(id); });
}

void HostAgent::updateInputGate() {
  bool anyFullControl = false;
  for (const auto& viewer : allAuthenticatedSessions()) {
    if (viewer->grantedAccess == AccessMode::fullControl) anyFullControl = true;
  }
  const bool open = anyFullControl && injector_->isTrusted();
  std::lock_guard guard(inputGateLock_);
  injector_->setViewOnly(!open);
  // Keys or buttons a controller still held must not stay down once nobody may control.
  if (inputGateOpen_ && !open) {
    injector_->releaseAll();
  }
  inputGateOpen_ = open;
}

namespace {

// Whether the capture draws the pointer for these viewers: unless every one of them draws its own.
bool captureDrawsPointerFor(const std::vector<std::shared_ptr<ViewerSession>>& viewers) {
  return viewers.empty() ||
         !std::all_of(viewers.begin(), viewers.end(), [](const auto& viewer) { return viewer->clientRendersCursor.load(); });
}

}  // namespace

void HostAgent::updateCursorShapeFeed() {
  const auto streaming = streamingViewers();
  // The pointer's shapes go to whoever draws its own at once: they cost no one's picture anything.
  if (std::any_of(streaming.begin(), streaming.end(), [](const auto& viewer) { return viewer->clientRendersCursor.load(); })) {
    services_.cursorMonitor->start();
  } else {
    services_.cursorMonitor->stop();
  }
}

void HostAgent::updateHostCursorVisibility() {
  updateCursorShapeFeed();
  // Before a stream runs the setting makes no frame, and the stream starts with it.
  if (!isStreaming()) {
    applyHostCursorVisibility();
    return;
  }
  cursorSetting_->request();
}

void HostAgent::applyHostCursorVisibility() {
  const auto streaming = streamingViewers();
  const std::uint64_t current = now();
  std::vector<std::shared_ptr<ViewerSession>> settled;
  std::copy_if(streaming.begin(), streaming.end(), std::back_inserter(settled), [&](const auto& viewer) {
    const std::uint64_t since = viewer->streamingSinceMicros.load();
    return current >= since && current - since >= cursorSettingIntervalMicros;
  });
  const bool draws = captureDrawsPointerFor(settled.empty() ? streaming : settled);
  capturer_->updateShowsCursor(draws);
  // A newcomer that would change it is looked at again once it has watched long enough (at the end of the
  // interval this look opened).
  if (draws != captureDrawsPointerFor(streaming)) cursorSetting_->request();
}

StreamInfo HostAgent::enrichedStreamInfo(StreamInfo info, const ViewerSession& viewer) const {
  {
    std::lock_guard guard(streamLock_);
    info.codec = activeCodec_;
    info.colorMode = activeColorMode_;
    info.dynamicRange = activeDynamicRange_;
  }
  info.accessMode = viewer.grantedAccess.load();
  info.privacyScreenEnabled = services_.privacyScreen->isEnabled();
  info.activeViewerCount = static_cast<std::int64_t>(allAuthenticatedSessions().size());
  return info;
}

// MARK: State

std::string HostAgent::accessCode() const {
  std::lock_guard guard(stateLock_);
  return accessCode_;
}

std::string HostAgent::boundAddress() const {
  std::lock_guard guard(stateLock_);
  return boundAddress_;
}

std::optional<std::uint16_t> HostAgent::controlPort() const {
  return controlServer_ ? controlServer_->port() : std::nullopt;
}

std::optional<std::uint16_t> HostAgent::mediaPort() const { return mediaServer_ ? mediaServer_->port() : std::nullopt; }

bool HostAgent::isStreaming() const {
  std::lock_guard guard(streamLock_);
  return streaming_;
}

std::string HostAgent::deviceName() const { return deviceName_; }

HostAgent::LookedUpCapabilities HostAgent::lookedUpCapabilities() const {
  const std::uint64_t at = now();
  const auto interval = static_cast<std::uint64_t>(std::chrono::microseconds(capabilitiesLookupInterval).count());
  {
    std::lock_guard guard(capabilitiesLock_);
    if (lookedUpCapabilities_ && at - lookedUpCapabilities_->atMicros < interval) return *lookedUpCapabilities_;
  }
  LookedUpCapabilities fresh{.atMicros = at,
                             .virtualDisplay = services_.virtualDisplay->isSupported(),
                             .deviceScreen = options_.deviceScreenEnabled && services_.deviceScreen->isSupported(),
                             .macAddress = network_.primaryMACAddress ? network_.primaryMACAddress() : std::nullopt};
  std::lock_guard guard(capabilitiesLock_);
  lookedUpCapabilities_ = fresh;
  return fresh;
}

DeviceCapabilities HostAgent::hostCapabilities() const {
  const LookedUpCapabilities lookedUp = lookedUpCapabilities();
  DeviceCapabilities c;
  c.codecs = encoderCodecs_;
  c.supportsAudio = audioEnabled_.load();
  c.supportsFEC = c.supportsNACK = c.supportsTCPFallback = c.supportsClipboard = true;
  c.supportsRichClipboard = c.supportsFileTransfer = true;
  c.supportsVirtualDisplay = lookedUp.virtualDisplay;
  c.supportsPrivacyScreen = c.supports444 = c.supportsGamepad = true;
  c.supportsHDR10 = encoderSupportsHDR10_;
  c.supports120Hz = c.supportsRSFEC = c.supportsCursorSync = c.supportsWoL = c.supportsMicReturn = true;
  c.supportsOpus = c.supportsPenInput = c.supportsUSBRedirect = c.supportsRemotePrint = true;
  c.supportsAutoResolution = c.supportsWindowShare = c.supportsAppSwitcher = c.supportsTextFocus = true;
  c.supportsDeviceScreen = lookedUp.deviceScreen;
  if (lookedUp.macAddress) c.primaryMACAddress = Text(*lookedUp.macAddress);
  return c;
}

DeviceCapabilities HostAgent::rejectionCapabilities() { return ViewerSession::placeholderCapabilities(); }

std::uint32_t HostAgent::mainDisplayID() {
  for (const auto& display : capturer_->availableDisplays()) {
    if (display.isMain) return display.displayID;
  }
  return inputSink_.mainDisplayID();
}

std::optional<std::uint32_t> HostAgent::streamDisplayID() const {
  if (const auto info = capturer_->streamInfo()) return info->displayID;
  return std::nullopt;
}

DisplayBounds HostAgent::referenceDisplayBounds() {
  const std::uint32_t display = streamDisplayID().value_or(mainDisplayID());
  for (const auto& d : capturer_->availableDisplays()) {
    if (d.displayID == display) {
      return {d.originX, d.originY, static_cast<double>(d.width), static_cast<double>(d.height)};
    }
  }
  return inputSink_.displayBounds(display).value_or(DisplayBounds{});
}

// MARK: Authentication and admission

void HostAgent::beginAuthHandshake(const std::shared_ptr<ViewerSession>& viewer) {
  // The port actually bound: with "--media-port 0" the option says nothing a controller could use.
  const std::uint16_t port = mediaPort().value_or(options_.mediaPort);
  viewer->send(ControlMessage::hello({.role = PeerRole::controlled,
                                      .deviceName = Text(deviceName_),
                                      .platform = Text(platformName),
                                      .appVersion = Text(KelvarinProtocol::version),
                                      .mediaPort = port,
                                      .capabilities = hostCapabilities()}));
  viewer->send(ControlMessage::authChallenge({.nonce = viewer->nonce,
                                              .hostPublicKey = viewer->cryptoSession->publicKeyData(),
                                              .requiresAccessCode = options_.requireAccessCode,
                                              .hostDeviceName = Text(deviceName_),
                                              .hostDeviceID = hostDeviceID()}));
}

void HostAgent::handleAuthResponse(const AuthResponse& response, const std::shared_ptr<ViewerSession>& viewer) {
  const std::string name = response.deviceName.str();
  viewer->setPeerName(name);
  viewer->setPlatform(response.platform.str());
  viewer->setCapabilities(response.capabilities);
  const std::string key = viewer->peer.key();

  if (options_.requireAccessCode) {
    // The name as the log shows it, cut as a login's line cuts it.
    const std::string shown = cutPeerText(peerText(name), loginNameLogBytes);
    if (const auto wait = authThrottle_.retryAfter(key, now())) {
      logRefusal("refused", *viewer, shown,
                 "rejected controller '" + shown + "' from " + whereFrom(*viewer) + ": too many wrong access codes (" +
                     std::to_string(*wait) + " s left)");
      const std::int64_t minutes = *wait < 60 ? 1 : *wait / 60;
      refuse(viewer, std::string(throttledReasonPrefix) + std::to_string(minutes) + throttledReasonSuffix,
             "auth throttled");
      return;
    }
    const bool proven =
        CryptoSession::verifyAccessCodeProof(response.accessCodeProof, accessCode(), viewer->nonce,
                                             response.clientPublicKey, viewer->cryptoSession->publicKeyData());
    if (!proven) {
      authThrottle_.recordFailure(key, now());
      logRefusal("refused", *viewer, shown,
                 "rejected controller '" + shown + "' from " + whereFrom(*viewer) + ": invalid access code");
      refuse(viewer, wrongCodeReason, "invalid access code");
      return;
    }
    authThrottle_.recordSuccess(key);
  }

  const std::size_t activeCount = allAuthenticatedSessions().size();
  const AccessMode access = defaultViewOnly_ || response.requestedAccess == AccessMode::viewOnly
                                ? AccessMode::viewOnly
                                : AccessMode::fullControl;
  if (options_.autoAccept || options_.headless || !requireConfirmation_ || !menuBarController_) {
    admit(viewer, response.clientPublicKey, access, ViewerAuthState::checking);
    return;
  }
  askForApproval(viewer, response, activeCount);
}

void HostAgent::askForApproval(const std::shared_ptr<ViewerSession>& viewer, const AuthResponse& response,
                               std::size_t activeCount) {
  // The person at this machine chooses the access.
  if (!viewer->advanceAuthState(ViewerAuthState::checking, ViewerAuthState::awaitingApproval)) return;
  mainQueue_.async([weak = weak_from_this(), viewer, response, activeCount] {
    auto self = weak.lock();
    if (!self) return;
    self->menuBarController_->promptApproval(
        response.deviceName.str(), response.platform.str(), viewer->remoteDescription, response.requestedAccess,
        activeCount, [weak, viewer, key = response.clientPublicKey](std::optional<AccessMode> answer) {
          auto self = weak.lock();
          if (!self) return;
          if (!answer) {
            if (!viewer->advanceAuthState(ViewerAuthState::awaitingApproval, ViewerAuthState::checking)) return;
            const std::string shown = cutPeerText(peerText(viewer->peerName()), loginNameLogBytes);
            self->logRefusal("denied", *viewer, shown,
                             "host user denied incoming connection from '" + shown + "' at " + whereFrom(*viewer));
            self->refuse(viewer, deniedReason, "denied by host");
            return;
          }
          self->admit(viewer, key, *answer, ViewerAuthState::awaitingApproval);
        });
  });
}

void HostAgent::refuse(const std::shared_ptr<ViewerSession>& viewer, const std::string& reason,
                       const std::string& removalReason) {
  viewer->setAuthState(ViewerAuthState::refused);
  viewer->send(ControlMessage::authResult({.accepted = false,
                                           .grantedAccess = AccessMode::viewOnly,
                                           .reason = Text(reason),
                                           .sessionID = 0,
                                           .hostCapabilities = rejectionCapabilities()}));
  // The refusal leaves before the connection is torn down.
  mainQueue_.asyncAfter(refusalRemovalDelay, [weak = weak_from_this(), id = viewer->id, removalReason] {
    if (auto self = weak.lock()) self->removeSession(id, removalReason);
  });
}

void HostAgent::admit(const std::shared_ptr<ViewerSession>& viewer, const Bytes& clientPublicKey, AccessMode access,
                      ViewerAuthState from) {
  const auto stillHere = [&] {
    std::lock_guard guard(sessionLock_);
    return sessions_.contains(viewer->id) && !viewer->transportClosed;
  };
  // An answer that comes after the viewer left (a slow prompt) turns nothing on.
  if (!stillHere()) {
    logFromLogin(Log::info, "admission dropped", *viewer,
                 "admission of '" + cutPeerText(peerText(viewer->peerName()), loginNameLogBytes) + "' from " +
                     viewer->remoteDescription + " dropped: the controller has gone");
    return;
  }
  const AccessMode granted = injector_->isTrusted() ? access : AccessMode::viewOnly;
  const std::uint32_t sessionID = CryptoSession::generateSessionID();
  try {
    viewer->cryptoSession->establish(clientPublicKey, viewer->nonce, sessionID);
  } catch (const std::exception& error) {
    // Not yet admitted: with access codes off, anyone can bring a key that fails as often as it likes.
    logFromPeer(Log::error, "key agreement", *viewer, "key agreement failed: " + describeError(error));
    refuse(viewer, keyAgreementReason, "key agreement failed");
    return;
  }
  viewer->grantedAccess = granted;
  viewer->lastSeenMicros = now();  // a prompt may have taken a while

  bool primary = false;
  {
    std::lock_guard guard(sessionLock_);
    if (!sessions_.contains(viewer->id) || !viewer->advanceAuthState(from, ViewerAuthState::admitted)) return;
    admittedSessions_[viewer->id] = viewer;
    if (const auto connection = viewer->connection()) {
      // The direct media path goes to the first viewer admitted while it is free, not to whichever
      // connection came first: an idle stranger must not push the real controller into the tunnel.
      if (!primaryUDPSessionID_) {
        primaryUDPSessionID_ = viewer->id;
        primary = true;
        viewer->usesPrimaryDirectUDP = true;
        viewer->transportPath = TransportPath::directUDP;
        // Installed before the result goes out, so the controller's first hello finds its key.
        if (mediaServer_) mediaServer_->setCryptoSession(viewer->cryptoSession, connection->remoteHost());
      } else {
        viewer->transportPath = TransportPath::tcpFallback;
      }
    }
  }
  // The relay's direct path goes to a peer that logged in, never to one that only joined.
  if (auto* relay = relayClientOf(*viewer)) relay->admitPeer(viewer->relayPeer()->sessionToken);

  viewer->sendPlaintextThenEnableEncryption(ControlMessage::authResult({.accepted = true,
                                                                        .grantedAccess = granted,
                                                                        .reason = std::nullopt,
                                                                        .sessionID = sessionID,
                                                                        .hostCapabilities = hostCapabilities()}));
  if (viewer->isDirect() && !primary) {
    viewer->send(ControlMessage::mediaFallback({.path = TransportPath::tcpFallback, .reason = sharedTunnelReason}));
  }
  updateInputGate();
  const std::string name = cutPeerText(peerText(viewer->peerName()), loginNameLogBytes);
  // Where the login came from, with its port: the line that records who took control says from where.
  std::string admitted = "E2EE established with '" + name + "' (access=" + std::string(toString(granted)) +
                         ", viewers=" + std::to_string(allAuthenticatedSessions().size()) + ") from " +
                         viewer->remoteDescription;
  // Whoever takes control is on record, however many other logins flood the log meanwhile: in full, or
  // counted with where it came from.
  if (granted == AccessMode::fullControl) {
    peerLog_.writeControlLogin(viewer->peer.source, name, std::move(admitted));
  } else {
    logFromLogin(Log::info, "admitted", *viewer, std::move(admitted));
  }

  updateTextFocusTimer();
  syncViewersToUI();
  services_.powerAssertion->acquire(powerAssertionReason);
  services_.clipboard->start();
  if (options_.privacyScreen || privacyWhileControlled_) services_.privacyScreen->enable();
  mainQueue_.async([weak = weak_from_this(), viewer] {
    if (auto self = weak.lock()) self->publishDisplayList(viewer);
  });
}

void HostAgent::publishDisplayList(const std::shared_ptr<ViewerSession>& viewer) {
  workQueue_.async([weak = weak_from_this(), viewer] {
    auto self = weak.lock();
    if (!self) return;
    std::vector<platform::DisplayInfo> displays;
    try {
      displays = self->capturer_->refreshDisplays();
    } catch (const std::exception&) {
      return;
    }
    if (displays.empty()) return;
    auto descriptors = descriptorsOf(displays);
    self->injector_->setDisplays(descriptors);
    std::uint32_t active = displays.front().displayID;
    if (const auto streamed = self->streamDisplayID()) {
      active = *streamed;
    } else if (const auto main = std::find_if(displays.begin(), displays.end(), [](const auto& d) { return d.isMain; });
               main != displays.end()) {
      active = main->displayID;
    }
    const auto message = ControlMessage::displayList({.displays = std::move(descriptors), .activeDisplayID = active});
    if (viewer) {
      viewer->send(message);
    } else {
      self->sendToAuthenticated(message);
    }
  });
}

// MARK: Displays

void HostAgent::captureStoppedByItself(const std::string& reason) {
  // A shared window that went away is the window tracker's to tell; the desktop is never shown instead.
  if (!isStreaming() || services_.windowSharing->activeSharedWindowID()) return;
  const auto streamed = streamDisplayID();
  std::vector<platform::DisplayInfo> displays;
  try {
    displays = capturer_->refreshDisplays();
  } catch (const std::exception&) {
    displays.clear();
  }
  const auto main = std::find_if(displays.begin(), displays.end(), [](const auto& d) { return d.isMain; });
  const bool gone = streamed && std::none_of(displays.begin(), displays.end(),
                                             [&](const auto& d) { return d.displayID == *streamed; });
  if (gone && main != displays.end()) {
    publishDisplayList(nullptr);
    switchDisplay(main->displayID);
    return;
  }
  stopStreaming();
  Log::error("the stream ended: " + reason);
  sendToAuthenticated(ControlMessage::error(Text(reason)));
}

bool HostAgent::refuseUnknownDisplay(std::uint32_t displayID, const std::shared_ptr<ViewerSession>& viewer) {
  std::vector<platform::DisplayInfo> displays;
  try {
    displays = capturer_->refreshDisplays();
  } catch (const std::exception&) {
    return false;  // the start itself reports what is wrong
  }
  if (std::any_of(displays.begin(), displays.end(), [&](const auto& d) { return d.displayID == displayID; })) {
    return false;
  }
  // Only this request fails: whatever streams goes on, and the next start does not inherit it.
  const std::string text = ScreenCapturerError::displayNotFound(displayID).description();
  logFromPeer(Log::warn, "display", *viewer, "request from '" + peerText(viewer->peerName()) + "' refused: " + text);
  viewer->send(ControlMessage::error(Text(text)));
  return true;
}

void HostAgent::switchDisplay(std::uint32_t displayID, const ViewerSession* requester) {
  if (allAuthenticatedSessions().empty()) return;
  std::string line = "switching capture to display " + std::to_string(displayID);
  if (requester) {
    logFromPeer(Log::info, "switch", *requester, std::move(line));
  } else {
    Log::info(line);
  }
  // A display switch leaves single-window sharing.
  capturer_->clearSharedWindow();
  syncInjectorWithSharedWindow();
  // Without a stream only the input follows; a running stream starts over on the new display with the
  // host's size limits and the stream's current settings (a viewer's earlier wish for no audio is not kept).
  if (!isStreaming()) {
    injector_->setDisplay(displayID, 0, 0);
    return;
  }
  startStreaming(currentStreamParameters(displayID),
                 requester ? std::optional<std::string>(requester->sourceAddress) : std::nullopt);
}

HostAgent::StreamParameters HostAgent::currentStreamParameters(std::optional<std::uint32_t> displayID) const {
  StreamParameters parameters;
  parameters.displayID = displayID;
  {
    std::lock_guard guard(streamLock_);
    parameters.frameRate = activeFrameRate_;
    parameters.codec = activeCodec_;
    parameters.colorMode = activeColorMode_;
    parameters.dynamicRange = activeDynamicRange_;
  }
  parameters.enableAudio = audioEnabled_.load();
  return parameters;
}

void HostAgent::handleVirtualDisplayRequest(const VirtualDisplayRequest& request,
                                            const std::shared_ptr<ViewerSession>& requester) {
  if (request.action == VirtualDisplayRequest::Action::destroy) {
    const auto previous = services_.virtualDisplay->activeDisplayID();
    const auto status = services_.virtualDisplay->destroyVirtualDisplay();
    capturer_->setVirtualDisplayID(std::nullopt);
    sendToAuthenticated(ControlMessage::virtualDisplayStatus(status));
    writeUI([](HostUIState& ui) { ui.write(&HostUIFields::virtualDisplayActive, false); });
    // The desktop takes a moment to let the display go before the list is read again.
    mainQueue_.asyncAfter(virtualDisplayGoneDelay, [weak = weak_from_this(), previous] {
      auto self = weak.lock();
      if (!self) return;
      self->publishDisplayList(nullptr);
      if (previous && self->streamDisplayID() == previous) self->switchDisplay(self->mainDisplayID());
    });
    return;
  }

  const std::string name = request.name ? request.name->str() : std::string(HostAgent::defaultVirtualDisplayName);
  VirtualDisplayStatus status;
  try {
    status = services_.virtualDisplay->createVirtualDisplay(request.width, request.height, request.refreshRate,
                                                            request.hiDPI, name);
  } catch (const std::exception& error) {
    const std::string line = "virtual display creation failed: " + describeError(error);
    if (!requester) {
      Log::error(line);
      return;
    }
    logFromPeer(Log::error, "virtual display", *requester, line);
    requester->send(ControlMessage::virtualDisplayStatus({.active = false, .error = Text(describeError(error))}));
    return;
  }
  capturer_->setVirtualDisplayID(status.displayID);
  virtualDisplayFromViewer_ = requester != nullptr;
  sendToAuthenticated(ControlMessage::virtualDisplayStatus(status));
  writeUI([](HostUIState& ui) { ui.write(&HostUIFields::virtualDisplayActive, true); });
  if (!status.displayID) return;
  // The desktop takes a moment to bring the display up before the list is read again.
  mainQueue_.asyncAfter(virtualDisplayUpDelay, [weak = weak_from_this(), displayID = *status.displayID] {
    auto self = weak.lock();
    if (!self) return;
    self->publishDisplayList(nullptr);
    self->switchDisplay(displayID);
  });
}

// MARK: Dispatch

void HostAgent::handle(const ControlMessage& message, const std::shared_ptr<ViewerSession>& viewer) {
  const ViewerAuthState state = viewer->authState();
  if (state == ViewerAuthState::admitted) {
    // Only a viewer that logged in keeps itself alive by talking: before that, pings or not, it has
    // the silence time from its arrival to answer the challenge.
    viewer->lastSeenMicros = now();
    dispatch(message, viewer);
    return;
  }
  // Before its login a peer greets once, answers once and pings now and then; whatever else it sends (pings
  // beyond the pace they are answered at, answers after the first, other kinds, anything once refused) counts
  // against a small allowance, past which its login ends: every frame is read and parsed on the queue all
  // direct connections share, and a stranger may connect again and again.
  switch (message.kind()) {
    case ControlKind::ping:
      if (state == ViewerAuthState::refused || state == ViewerAuthState::checking) break;
      if (viewer->mayAnswerPreLoginPing(now())) {
        const auto& probe = message.get<ControlKind::ping>();
        viewer->send(ControlMessage::pong(
            {.sequence = probe.sequence, .sentAtMicros = probe.sentAtMicros, .echoedAtMicros = now()}));
        return;
      }
      spendPreLoginAllowance(viewer);  // dropped without a word
      return;
    case ControlKind::hello:
      if (state != ViewerAuthState::awaitingResponse) break;
      // A peer greets once: greeting again and again would only make the host read.
      if (viewer->greetedBeforeLogin.exchange(true)) {
        endBeforeLogin(viewer, repeatedHelloReason);
        return;
      }
      if (const auto& capabilities = message.get<ControlKind::hello>().capabilities) {
        viewer->setCapabilities(*capabilities);
      }
      return;
    case ControlKind::authResponse:
      // One attempt per viewer: only the first answer is checked. Admitted, refused or before the person at
      // this machine, it waits in the room no more.
      if (leaveWaitingRoom(*viewer)) {
        handleAuthResponse(message.get<ControlKind::authResponse>(), viewer);
      } else if (spendPreLoginAllowance(viewer) && state != ViewerAuthState::refused) {
        logFromPeer(Log::warn, "ignored", *viewer, "ignoring a repeated authentication answer from " + viewer->remoteDescription);
      }
      return;
    default: break;
  }
  if (!spendPreLoginAllowance(viewer) || state == ViewerAuthState::refused) return;
  logFromPeer(Log::warn, "ignored", *viewer, "ignoring unauthenticated control message from " + viewer->remoteDescription);
}

bool HostAgent::spendPreLoginAllowance(const std::shared_ptr<ViewerSession>& viewer) {
  if (viewer->spendPreLoginAllowance()) return true;
  endBeforeLogin(viewer, chattyBeforeLoginReason);
  return false;
}

void HostAgent::dispatch(const ControlMessage& message, const std::shared_ptr<ViewerSession>& viewer) {
  const bool fullControl = viewer->grantedAccess == AccessMode::fullControl;
  switch (message.kind()) {
    case ControlKind::hello:
      if (const auto& capabilities = message.get<ControlKind::hello>().capabilities) {
        viewer->setCapabilities(*capabilities);
      }
      if (const auto info = capturer_->streamInfo()) {
        viewer->sendStreamInfo(enrichedStreamInfo(*info, *viewer));
      }
      return;

    case ControlKind::authChallenge:
    case ControlKind::authResponse:
    case ControlKind::authResult:
    case ControlKind::displayList:
    case ControlKind::virtualDisplayStatus:
    case ControlKind::streamInfo:
    case ControlKind::videoConfig:
    case ControlKind::audioConfig:
    case ControlKind::cursorShape:
    case ControlKind::pong:
    case ControlKind::hostTelemetry:
    case ControlKind::usbDeviceList:
    case ControlKind::printJobResult:
    case ControlKind::resolutionStatus:
    case ControlKind::windowList:
    case ControlKind::appList:
    case ControlKind::appIcon:
    case ControlKind::textFocus:
    case ControlKind::deviceScreenStatus:
    case ControlKind::sessionClosed:
    case ControlKind::screenshot:
    case ControlKind::error:
      return;  // the host's own kinds: nothing to do when a controller sends them

    case ControlKind::switchDisplay:
      // A view-only viewer may pick the display only while nobody else watches.
      if (fullControl || allAuthenticatedSessions().size() == 1) {
        const std::uint32_t display = message.get<ControlKind::switchDisplay>().displayID;
        if (!refuseUnknownDisplay(display, viewer)) switchDisplay(display, viewer.get());
      }
      return;
    case ControlKind::virtualDisplayRequest:
      if (!fullControl) {
        viewer->send(ControlMessage::virtualDisplayStatus({.active = false, .error = Text("只读模式无法创建虚拟显示器")}));
        return;
      }
      handleVirtualDisplayRequest(message.get<ControlKind::virtualDisplayRequest>(), viewer);
      return;
    case ControlKind::selectShareWindow:
      if (fullControl) handleSelectShareWindow(message.get<ControlKind::selectShareWindow>().windowID, viewer);
      return;

    case ControlKind::startStream:
      handleStartStream(message.get<ControlKind::startStream>(), viewer);
      return;
    case ControlKind::stopStream:
      handleStopStream(viewer);
      return;
    case ControlKind::qos:
      handleQualityReport(message.get<ControlKind::qos>(), viewer);
      return;
    case ControlKind::requestKeyframe:
      handleKeyframeRequest(message.get<ControlKind::requestKeyframe>(), viewer);
      return;
    case ControlKind::nack:
      handleNack(message.get<ControlKind::nack>(), viewer);
      return;

    case ControlKind::privacyScreen:
      // Switched again and again, only the newest change waits.
      if (fullControl) services_.privacyScreen->request(message.get<ControlKind::privacyScreen>().enabled, viewer->id);
      return;
    case ControlKind::micAudioConfig:
      if (fullControl) services_.reverseMic->configure(message.get<ControlKind::micAudioConfig>());
      return;
    case ControlKind::input: {
      if (!fullControl) return;
      const auto& event = message.get<ControlKind::input>();
      if (interceptCloseButton(event, viewer)) return;
      // Carried out in turns with the event as it stands when its turn comes (a later move may have taken its
      // place), each turn only while the sender may still control: the rest of a long text goes with it.
      auto perform = [this, sender = std::weak_ptr(viewer),
                      progress = InputInjector::Progress(viewer->id)](const InputEvent& due,
                                                                      const InputQueue::Ahead& ahead) mutable {
        if (!mayStillControl(sender)) return InputInjector::Turn::finished();
        const InputInjector::Turn turn = injector_->handle(due, progress, ahead);
        if (turn.left != InputInjector::Turn::Left::nothing) return turn;
        // ⌘= and ⌘- on the phone screen's app remember a zoom step for it.
        constexpr std::uint32_t keyEquals = 24, keyMinus = 27;
        if (due.kind == InputEvent::Kind::keyDown && due.keyCode &&
            (*due.keyCode == keyEquals || *due.keyCode == keyMinus) && due.flags &&
            (*due.flags & InputInjector::kFlagCommand) != 0 && services_.deviceScreen->displayID()) {
          const auto placedPID = services_.deviceScreen->placedPID();
          if (services_.deviceScreen->placedWindow() && placedPID && inputSink_.frontmostProcessID() == placedPID) {
            services_.deviceScreen->noteUserZoom(*due.keyCode == keyEquals ? 1 : -1, *placedPID);
          }
        }
        return turn;
      };
      if (!inputQueue_.submit(viewer->id, event, std::move(perform))) noteDroppedInput(*viewer);
      return;
    }
    case ControlKind::gamepad:
      if (fullControl) {
        auto perform = [this, sender = std::weak_ptr(viewer), id = viewer->id](const GamepadState& state) {
          if (mayStillControl(sender)) injector_->handleGamepad(state, id);
        };
        if (!inputQueue_.submit(viewer->id, message.get<ControlKind::gamepad>(), std::move(perform))) {
          noteDroppedInput(*viewer);
        }
      }
      return;
    case ControlKind::ping: {
      const auto& probe = message.get<ControlKind::ping>();
      viewer->send(ControlMessage::pong(
          {.sequence = probe.sequence, .sentAtMicros = probe.sentAtMicros, .echoedAtMicros = now()}));
      return;
    }
    case ControlKind::clipboard:
      if (fullControl) services_.clipboard->applyRemote(message.get<ControlKind::clipboard>());
      return;
    case ControlKind::systemCommand:
      if (fullControl) services_.systemCommands->execute(message.get<ControlKind::systemCommand>());
      return;

    case ControlKind::fileOffer:
    case ControlKind::fileAccept:
    case ControlKind::fileChunk:
    case ControlKind::fileComplete:
    case ControlKind::fileCancel:
      handleFileMessage(message, viewer);
      return;

    case ControlKind::usbAttach:
    case ControlKind::usbDetach:
    case ControlKind::usbTunnel:
      if (fullControl) handleUSBMessage(message, viewer);
      return;

    case ControlKind::printJob: {
      const auto& job = message.get<ControlKind::printJob>();
      if (!fullControl) {
        viewer->send(ControlMessage::printJobResult(
            {.jobID = job.jobID, .accepted = false, .printerName = std::nullopt, .error = Text(viewOnlyPrintReason)}));
        return;
      }
      // Off the queue that lists windows and takes screenshots: the spooler may take its time.
      printQueue_.async([weak = weak_from_this(), viewer, job] {
        auto self = weak.lock();
        if (!self) return;
        viewer->send(ControlMessage::printJobResult(self->services_.remotePrint->executePrintJob(job)));
      });
      return;
    }

    case ControlKind::resolutionChange:
      if (fullControl) handleResolutionChange(message.get<ControlKind::resolutionChange>(), viewer);
      return;

    case ControlKind::requestWindowList:
      handleWindowListRequest(viewer);
      return;

    case ControlKind::requestAppList:
      handleAppList(message.get<ControlKind::requestAppList>(), viewer);
      return;
    case ControlKind::requestAppIcons:
      handleAppIcons(message.get<ControlKind::requestAppIcons>(), viewer);
      return;
    case ControlKind::appAction: {
      if (!fullControl) return;
      const auto& request = message.get<ControlKind::appAction>();
      logFromPeer(Log::info, "app action", *viewer,
                  "app action " + std::string(toString(request.action)) + " " + peerText(request.appID.str()) +
                      (request.windowID ? " window " + std::to_string(*request.windowID) : std::string()) + " from " +
                      peerText(viewer->peerName()));
      // What the action changed is in the next list anyone asks for.
      services_.appCatalog->appsChanged();
      const bool onPhoneScreen = viewer->wantsDeviceScreen && services_.deviceScreen->displayID();
      if (onPhoneScreen && (request.action == AppAction::activate || request.action == AppAction::activateWindow ||
                            request.action == AppAction::launch)) {
        placeOnDeviceScreen(request, viewer);
      } else if (onPhoneScreen && (request.action == AppAction::newWindow || request.action == AppAction::closeWindow ||
                                   request.action == AppAction::quit)) {
        phoneScreenWindowAction(request, viewer);
      } else if (const auto failure = services_.appCatalog->perform(request)) {
        viewer->send(ControlMessage::error(Text(*failure)));
      }
      mainQueue_.asyncAfter(appActionListDelay, [weak = weak_from_this()] {
        if (auto self = weak.lock()) self->pushAppListIfChanged();
      });
      return;
    }
    case ControlKind::requestScreenshot:
      if (fullControl) handleScreenshot(message.get<ControlKind::requestScreenshot>(), viewer);
      return;

    case ControlKind::mediaFallback: {
      const auto& notice = message.get<ControlKind::mediaFallback>();
      logFromPeer(Log::warn, "path", *viewer,
                  "viewer " + peerText(viewer->peerName()) + " switching media plane to " +
                      std::string(toString(notice.path)) + ": " + peerText(notice.reason.str()));
      // What went out on the old path may never have arrived; a notice that changes nothing asks for nothing.
      if (viewer->transportPath.exchange(notice.path) != notice.path) {
        if (isStreaming()) requestKeyframeForViewer();
        syncViewersToUI();
      }
      return;
    }
    case ControlKind::mediaTunnel:
      if (fullControl) handleIncomingMicDatagram(message.get<ControlKind::mediaTunnel>(), viewer, true);
      return;
  }
}

bool HostAgent::mayStillControl(const std::weak_ptr<ViewerSession>& sender) {
  const auto viewer = sender.lock();
  return viewer && !viewer->transportClosed && viewer->grantedAccess == AccessMode::fullControl && session(viewer->id);
}

void HostAgent::noteDroppedInput(const ViewerSession& viewer) {
  const std::uint64_t current = now();
  if (const auto heldBack = inputDropLog_.admit(viewer.peerKey, current)) {
    // The person typing is told, once an interval: what they typed did not all arrive. The line is held to
    // the limits of all peers' lines, however many controllers overflow at once.
    viewer.send(ControlMessage::error(Text(kInputDroppedNotice)));
    logFromPeer(Log::warn, "input dropped", viewer,
                LogRateLimiter::withHeldBack("input from '" + peerText(viewer.peerName()) +
                                                 "' dropped: the desktop is behind (" +
                                                 std::to_string(inputQueue_.droppedCount()) + " events dropped so far)",
                                             *heldBack));
  }
}

void HostAgent::notServedYet(const ControlMessage& message) {
  {
    std::lock_guard guard(noticeLock_);
    if (!unservedKindsLogged_.insert(message.kind()).second) return;
  }
  Log::warn("'" + std::string(message.typeName()) + "' from a controller ignored: not available on this host yet");
}

void HostAgent::handleResolutionChange(const ResolutionChangeRequest& request,
                                       const std::shared_ptr<ViewerSession>& viewer) {
  const std::uint32_t display = request.displayID ? *request.displayID : streamDisplayID().value_or(mainDisplayID());
  ResolutionStatusPayload status;
  if (request.restoreOriginal) {
    status = services_.displayModeController->restoreOriginalMode(display);
    std::lock_guard guard(sessionLock_);
    resolutionOwnerIDs_.erase(viewer->id);
  } else {
    status = services_.displayModeController->matchClientResolution(display, request.targetWidth,
                                                                      request.targetHeight, request.targetScale);
    if (status.applied) {
      std::lock_guard guard(sessionLock_);
      resolutionOwnerIDs_.insert(viewer->id);
    }
  }
  viewer->send(ControlMessage::resolutionStatus(status));
  if (!status.applied) return;
  // The capture keeps its old size until it starts again on the switched display.
  mainQueue_.asyncAfter(displayModeRestartDelay, [weak = weak_from_this(), display, width = status.width,
                                                  height = status.height, requester = viewer->sourceAddress] {
    auto self = weak.lock();
    if (!self || !self->isStreaming()) return;
    StreamParameters parameters = self->currentStreamParameters(display);
    parameters.maxWidth = std::max(self->options_.maxWidth, 2 * width);
    parameters.maxHeight = std::max(self->options_.maxHeight, 2 * height);
    self->startStreaming(parameters, requester);
  });
}

// MARK: File transfers

void HostAgent::handleFileMessage(const ControlMessage& message, const std::shared_ptr<ViewerSession>& viewer) {
  const std::string transfer = *transferIDOf(message);
  auto& files = *services_.fileTransfer;
  if (message.kind() == ControlKind::fileOffer) {
    const auto& offer = message.get<ControlKind::fileOffer>();
    if (viewer->grantedAccess != AccessMode::fullControl) {
      viewer->send(ControlMessage::fileAccept(
          {.transferID = offer.transferID, .accepted = false, .resumeOffset = 0, .reason = Text(viewOnlyFileReason)}));
      return;
    }
    bool othersID = false;
    {
      std::lock_guard guard(sessionLock_);
      const auto owner = transferOwners_.find(transfer);
      // A transfer ID another viewer is still using stays that viewer's.
      othersID = owner != transferOwners_.end() && owner->second != viewer->id && sessions_.contains(owner->second);
      if (!othersID) transferOwners_[transfer] = viewer->id;
    }
    if (othersID) {
      logFromPeer(Log::warn, "file offer", *viewer,
                  "file offer from " + peerText(viewer->peerName()) +
                      " ignored: its transfer ID belongs to another viewer" + fromWhere(*viewer));
      return;
    }
    // The offer counts against who the peer is, never against a name it gives itself: its address, or
    // its relay session within what the relay as a whole may have, since every relay login is a fresh
    // relay session and would otherwise bring a fresh share of the download slots and unfinished files.
    // Its partial files are where it comes from: it resumes them after a reconnect (through a relay, in a
    // new relay session), and a controller elsewhere that knows a file's name and digest cannot take one
    // over.
    files.handleOfferFrom(offer, viewer->peer);
    return;
  }
  if (message.kind() == ControlKind::fileAccept) {
    files.handleAccept(message.get<ControlKind::fileAccept>());
    return;
  }
  // Data, completion and cancellation only from the viewer that offered the file.
  {
    std::lock_guard guard(sessionLock_);
    const auto owner = transferOwners_.find(transfer);
    if (owner == transferOwners_.end() || owner->second != viewer->id) return;
  }
  switch (message.kind()) {
    case ControlKind::fileChunk: files.handleChunk(message.get<ControlKind::fileChunk>()); break;
    case ControlKind::fileComplete: files.handleComplete(message.get<ControlKind::fileComplete>()); break;
    case ControlKind::fileCancel:
      files.handleCancel(message.get<ControlKind::fileCancel>());
      forgetTransferOwner(transfer, viewer->id);
      break;
    default: break;
  }
}

std::shared_ptr<ViewerSession> HostAgent::transferOwner(const std::string& transferID) const {
  std::lock_guard guard(sessionLock_);
  const auto found = transferOwners_.find(transferID);
  if (found == transferOwners_.end()) return nullptr;
  const auto viewer = sessions_.find(found->second);
  return viewer == sessions_.end() ? nullptr : viewer->second;
}

void HostAgent::forgetTransferOwner(const std::string& transfer, const std::string& viewerID) {
  std::lock_guard guard(sessionLock_);
  if (const auto found = transferOwners_.find(transfer); found != transferOwners_.end() && found->second == viewerID) {
    transferOwners_.erase(found);
  }
}

void HostAgent::routeFileTransferReply(const ControlMessage& message) {
  const auto transfer = transferIDOf(message);
  std::shared_ptr<ViewerSession> owner;
  if (transfer) {
    std::lock_guard guard(sessionLock_);
    if (const auto found = transferOwners_.find(*transfer); found != transferOwners_.end()) {
      if (const auto viewer = sessions_.find(found->second); viewer != sessions_.end()) owner = viewer->second;
      // A refused or finished transfer is its sender's no longer: when the sender leaves, only what is
      // still under way is paused, and a finished row keeps its outcome.
      const bool ended = message.kind() == ControlKind::fileComplete ||
                         (message.kind() == ControlKind::fileAccept && !message.get<ControlKind::fileAccept>().accepted);
      if (ended) transferOwners_.erase(found);
    }
  }
  // A reply whose viewer has gone is dropped: it is nobody else's business.
  if (owner && owner->isAuthenticated()) owner->send(message);
}

// MARK: USB/IP

void HostAgent::handleUSBMessage(const ControlMessage& message, const std::shared_ptr<ViewerSession>& viewer) {
  std::string bus;
  switch (message.kind()) {
    case ControlKind::usbAttach: bus = message.get<ControlKind::usbAttach>().str(); break;
    case ControlKind::usbDetach: bus = message.get<ControlKind::usbDetach>().str(); break;
    case ControlKind::usbTunnel: bus = message.get<ControlKind::usbTunnel>().busID.str(); break;
    default: return;
  }
  bool othersBus = false;
  {
    std::lock_guard guard(sessionLock_);
    const auto owner = usbOwners_.find(bus);
    othersBus = owner != usbOwners_.end() && owner->second != viewer->id && sessions_.contains(owner->second);
    if (!othersBus && message.kind() == ControlKind::usbDetach) {
      usbOwners_.erase(bus);
    } else if (!othersBus) {
      usbOwners_[bus] = viewer->id;
    }
  }
  if (othersBus) {
    logFromPeer(Log::warn, "usb", *viewer,
                "USB message from " + peerText(viewer->peerName()) + " ignored: bus " + peerText(bus) +
                    " is tunnelled by another viewer" + fromWhere(*viewer));
    return;
  }
  switch (message.kind()) {
    case ControlKind::usbAttach: services_.usbBridge->attach(bus, usbIPDaemonPort); break;
    case ControlKind::usbDetach: services_.usbBridge->detach(bus); break;
    default: services_.usbBridge->ingestTunnelPacket(message.get<ControlKind::usbTunnel>()); break;
  }
}

void HostAgent::routeUSBTunnelPacket(const USBTunnelPacket& packet) {
  std::shared_ptr<ViewerSession> owner;
  {
    std::lock_guard guard(sessionLock_);
    if (const auto found = usbOwners_.find(packet.busID.str()); found != usbOwners_.end()) {
      if (const auto viewer = sessions_.find(found->second); viewer != sessions_.end()) owner = viewer->second;
    }
  }
  if (owner && owner->isAuthenticated()) owner->send(ControlMessage::usbTunnel(packet));
}

// MARK: Microphone

void HostAgent::handleIncomingMicDatagram(ByteView datagram, const std::shared_ptr<ViewerSession>& via,
                                          bool tunnelled) {
  const auto header = VideoPacketHeader::decode(datagram);
  Bytes opened;
  ByteView packet = datagram;
  if (header && header->flags.contains(VideoPacketHeader::Flags::encrypted)) {
    std::shared_ptr<ViewerSession> sender = via;
    if (!sender) {
      std::lock_guard guard(sessionLock_);
      if (primaryUDPSessionID_) {
        if (const auto found = sessions_.find(*primaryUDPSessionID_); found != sessions_.end()) sender = found->second;
      }
    }
    // Only an admitted viewer with control may play its microphone here.
    if (!sender || !sender->isAuthenticated() || sender->grantedAccess != AccessMode::fullControl) return;
    try {
      opened = sender->cryptoSession->decryptMedia(datagram);
    } catch (const std::exception&) {
      return;
    }
    packet = opened;
  } else if (!tunnelled) {
    // Unsealed audio from the network could come from anyone.
    return;
  }
  const auto inner = VideoPacketHeader::decode(packet);
  if (!inner || !inner->isMicAudio()) return;
  std::optional<VideoAssembler::MediaOutput> output;
  {
    std::lock_guard guard(micLock_);
    output = micAssembler_.ingestMedia(packet, now());
  }
  if (output && !output->isVideo() && output->frame.isMicAudio) services_.reverseMic->enqueue(output->frame.payload);
}

}  // namespace kelvarin
