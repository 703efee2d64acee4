#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "KelvarinCore/AdaptiveBitrateController.h"
#include "KelvarinCore/ControlConnection.h"
#include "KelvarinCore/ControlServer.h"
#include "KelvarinCore/FrameTrace.h"
#include "KelvarinCore/LogRateLimiter.h"
#include "KelvarinCore/PeerLog.h"
#include "KelvarinCore/MediaServer.h"
#include "KelvarinCore/PacketPacer.h"
#include "KelvarinCore/StageLatencyTracker.h"
#include "KelvarinCore/ThrottledSend.h"
#include "KelvarinCore/RelayClient.h"
#include "KelvarinHost/HostOptions.h"
#include "KelvarinHost/HostPersistentSettings.h"
#include "KelvarinHost/IncomingTransferLog.h"
#include "KelvarinHost/HostServices.h"
#include "KelvarinHost/ViewerSession.h"
#include "KelvarinHost/WaitingLogins.h"
#include "KelvarinHostKit/AuthThrottle.h"
#include "KelvarinHostKit/InputInjector.h"
#include "KelvarinHostKit/InputQueue.h"
#include "KelvarinHostKit/PeerRequestQueue.h"
#include "KelvarinHostKit/ScreenCapturer.h"
#include "KelvarinHostKit/VideoEncoder.h"
#include "KelvarinPlatform/Clock.h"
#include "KelvarinPlatform/DispatchQueue.h"
#include "KelvarinPlatform/InputSink.h"
#include "KelvarinPlatform/ScreenSource.h"
#include "KelvarinPlatform/SystemAudioSource.h"
#include "KelvarinPlatform/VideoEncoderBackend.h"
#include "KelvarinProtocol/AuthResponse.h"
#include "KelvarinProtocol/ControlMessage.h"
#include "KelvarinProtocol/DeviceCapabilities.h"
#include "KelvarinProtocol/QoSReport.h"
#include "KelvarinProtocol/StreamInfo.h"
#include "KelvarinProtocol/StreamRequest.h"
#include "KelvarinProtocol/VideoAssembler.h"
#include "KelvarinProtocol/VideoPacketizer.h"

namespace kelvarin {

class HostUIState;
class RelayClientLink;
class TerminationSignals;

// The host program's central object: it owns capture, input injection, the servers, the pacer, the
// bitrate controller and the services, keeps the table of viewers, greets and authenticates them,
// dispatches their control messages and restores the machine when it stops.
//
// Threads: construction, run(), shutdown(), the reaper, the network watch, the app-list push and every
// delayed step run on the main queue; a direct viewer's messages arrive on the control server's queue,
// which all its connections share; microphone datagrams on the media server's queue; window listing,
// screenshots, app icons, display refreshes and the left-behind sweep on the agent's work queue
// ("com.kelvarin.host.work"); print jobs on "com.kelvarin.host.print"; the text-focus look on
// "com.kelvarin.host.text-focus". The stream: starts and capture stops one at a time on
// "com.kelvarin.host.stream", the encoder built beside the capture on "com.kelvarin.host.encoder", frames
// on the capture's queue, encoded frames on the encoder's output thread, paced video on the pacer's
// queue, audio on the capture's audio queue, the still-frame check on "com.kelvarin.host.refine".
//
// Locks, never nested with each other and never held while sending or calling a service:
// `sessionLock_` guards the viewer table and what hangs off it (the primary UDP viewer, the resolution
// owners, the file-transfer owners, the relay tokens); `streamLock_` the stream state; `packetizeLock_`
// the frame IDs and the packet sequence (media nonces depend on them never repeating); `statsLock_` the
// encode-time tracker; `refineLock_` the still frame; `stateLock_` the access code; `micLock_` the
// microphone reassembly. `inputGateLock_` orders changes of the input gate and is held across the
// injector calls that make them (the injector never calls back under it).
class HostAgent : public std::enable_shared_from_this<HostAgent> {
 public:
  // Logins waiting for their answer to the challenge (WaitingLogins): direct ones as many as the open-files
  // limit leaves room for, at most 4 from one address (an IPv6 /64); relay ones, which hold no descriptor and
  // some 4 KiB each, 4,096, each relay session on its own: the joins of some 2,000 sessions renewed within the
  // answer window find room beside the owner's. At the address's bound one of its own gives way; at the room's
  // bound one of the network (an IPv4 /24, an IPv6 /48) and in it of the address holding the most; a stalled
  // one first, else one at random.
  static constexpr std::size_t maxWaitingLoginsPerAddress = 4;
  static constexpr std::size_t maxWaitingRelayLogins = 4'096;
  // A login not answered this long after its greeting has stalled, and gives way before one that has not. A
  // client answers within a round trip of its greeting. Peers renewing their logins to keep them from stalling
  // must renew each within this time, and a room of thousands fills only as fast as the host takes connections
  // in: beside a flood that fills it, some of the flood's logins have stalled while the owner's is answering.
  static constexpr std::uint64_t loginAnswerWindowMicros = 1'000'000;
  // What a relay login that gave way is told (a direct one sees its connection closed); its client tries again.
  static constexpr const char* tooManyWaitingLoginsNotice = "被控端等待登录的连接太多，请稍后重试";
  static constexpr auto refusalRemovalDelay = std::chrono::milliseconds(300);
  static constexpr std::uint16_t usbIPDaemonPort = 3240;
  static constexpr std::size_t maxAppIconsPerRequest = 64;
  static constexpr std::int64_t defaultAppIconSize = 128;
  static constexpr std::int64_t minBitrateBps = 1'200'000;
  static constexpr std::int64_t maxBitrateFloorBps = 35'000'000;
  static constexpr int lanAddressAttempts = 45;
  static constexpr int defaultAccessCodeDigits = 6;
  static constexpr const char* defaultDeviceName = "Kelvarin Host";
  static constexpr const char* defaultVirtualDisplayName = "Kelvarin Virtual Display";
  static constexpr const char* platformName = "Linux";
  // The exit status that makes the login service start the host again.
  static constexpr int relaunchExitStatus = 75;
  // The control or the media port could not be had (another program holds it).
  static constexpr int listenerUnavailableExitStatus = 3;

  // The stream.
  static constexpr std::int64_t minStreamFrameRate = 15;
  static constexpr std::int64_t maxStreamFrameRate = 120;
  static constexpr std::int64_t maxFrameRateWithout120Hz = 60;
  static constexpr std::int64_t maxH264Width = 4096;
  static constexpr std::int64_t maxH264Height = 2304;
  static constexpr double keyframeIntervalSeconds = 10.0;
  static constexpr std::int64_t minMatchedDisplayWidth = 640;
  static constexpr std::int64_t minMatchedDisplayHeight = 480;
  static constexpr int mediaPayloadSize = 1160;
  static constexpr std::size_t encodeTrackerCapacity = 180;
  static constexpr std::int64_t statisticsEveryFrames = 120;
  // At most one key frame a viewer causes per this interval, for the whole host.
  static constexpr std::uint64_t keyframeRequestThrottleMicros = 600'000;
  // A change of the number of viewers reaches the streaming viewers at most once per this interval.
  static constexpr std::uint64_t viewerCountUpdateIntervalMicros = 1'000'000;
  // Whether the capture draws the pointer changes at most once per this interval, and a viewer's wish
  // counts once it has watched this long.
  static constexpr std::uint64_t cursorSettingIntervalMicros = 1'000'000;
  // What a viewer is told when the stream goes without sound.
  static constexpr const char* noSoundNotice = "被控端电脑无法采集声音，本次只传输画面";
  static constexpr auto displayModeRestartDelay = std::chrono::milliseconds(350);
  static constexpr auto appActionListDelay = std::chrono::milliseconds(250);
  // Quality adaptation.
  static constexpr double severeLossForParity = 0.08;
  static constexpr double moderateLossForParity = 0.03;
  static constexpr double lossEndingKeyframeBurst = 0.005;
  static constexpr double calmKeyframeBurstMultiplier = 3.0;
  static constexpr double lossyKeyframeBurstMultiplier = 1.0;
  static constexpr double minResolutionScaleStep = 0.08;
  static constexpr std::uint64_t resolutionScaleHoldMicros = 4'000'000;
  // Still-frame refinement.
  static constexpr auto refinementInterval = std::chrono::milliseconds(100);
  static constexpr std::uint64_t refinementQuietMicros = 400'000;
  static constexpr int refinementMaxQP = 18;
  static constexpr int refinementMaxQPWithXorParity = 24;
  static constexpr double fullResolutionScale = 0.999;
  // Viewer removal.
  static constexpr auto deviceScreenShortGrace = std::chrono::seconds(2);
  static constexpr auto deviceScreenLongGrace = std::chrono::seconds(15);
  static constexpr auto lockAfterDisconnectDelay = std::chrono::seconds(4);
  static constexpr auto lockAfterSilenceDelay = std::chrono::seconds(17);
  // Periodic duties.
  static constexpr auto heartbeatInterval = std::chrono::seconds(2);
  static constexpr std::uint64_t heartbeatTimeoutMicros = 15'000'000;
  static constexpr int heartbeatTimeoutSeconds = 15;
  static constexpr auto networkWatchInterval = std::chrono::seconds(10);
  static constexpr auto leftBehindSweepInterval = std::chrono::seconds(3);
  static constexpr auto appListInterval = std::chrono::seconds(1);
  static constexpr auto textFocusInterval = std::chrono::milliseconds(300);
  static constexpr double caretToleranceX = 0.01;
  static constexpr double caretToleranceY = 0.008;

  // What the agent asks of the network: the address to listen on without "--bind", this machine's
  // hardware address and its name.
  struct NetworkProbe {
    std::function<std::string()> defaultSafeBindAddress;
    std::function<std::optional<std::string>()> primaryMACAddress;
    std::function<std::string()> hostName;
    // The system's answers (NetworkInterfaceInspector, gethostname).
    static NetworkProbe system();
  };

  // What the agent is built on: the main queue, the clock, the desktop's ports and the services.
  struct Environment {
    SerialQueue* mainQueue = nullptr;
    const Clock* clock = nullptr;
    platform::ScreenSource* screenSource = nullptr;
    platform::SystemAudioSource* audioSource = nullptr;  // absent: no system audio
    platform::InputSink* inputSink = nullptr;
    platform::VideoEncoderFactory* encoderFactory = nullptr;
    HostServices services;
    // The approval prompt; absent without a menu-bar interface.
    std::shared_ptr<HostMenuBarControllerService> menuBarController;
    // What the host's windows show; absent when headless. Written on the main queue only.
    std::shared_ptr<HostUIState> uiState;
    std::filesystem::path settingsPath;
    NetworkProbe network;
    // Read SIGTERM, SIGINT and SIGHUP on the main queue (the program does; tests do not).
    bool watchSignals = false;
    // Called as shutdown() begins, before anything is put back: from here on the process is ending, and
    // the program bounds how long its desktop may keep it waiting.
    std::function<void()> onShutdownBegins;
    // Whether the login service started this process; absent: read from the environment
    // (KELVARIN_UNIT naming the login agent's unit).
    std::optional<bool> runsAsLoginAgent;
    // What the agent's injector carries out system commands through; when set, the agent's injector
    // serves `services.systemCommands`.
    std::optional<InputInjector::SystemControls> systemControls;
    // The relay client's clocks (tests shorten them).
    RelayClientTiming relayTiming;
    // Runs work on the main queue after a delay (the relay's reconnect back-off). Absent: the main
    // queue's own timer. Tests put theirs here to see the waits and end them at will.
    std::function<void(std::chrono::milliseconds delay, std::function<void()> work)> scheduleOnMain;
    // How many direct logins may wait at once; absent: as many as the open-files soft limit leaves room for
    // (WaitingLogins::roomForOpenFiles). And how many relay logins; absent: maxWaitingRelayLogins.
    std::optional<std::size_t> waitingLogins;
    std::optional<std::size_t> waitingRelayLogins;
  };

  // Builds every component, loads the settings and chooses the access code; starts nothing.
  static std::shared_ptr<HostAgent> create(HostOptions options, Environment environment);
  ~HostAgent();
  HostAgent(const HostAgent&) = delete;
  HostAgent& operator=(const HostAgent&) = delete;

  // On the main thread, once: checks the permissions, settles the address, starts the servers and
  // prints the access code. Throws KelvarinError::permissionDenied("screen recording") without screen
  // access, and what the servers throw when they cannot be made.
  void run();
  // Tells every admitted viewer that the host is going away and puts the machine back. Main thread.
  void shutdown(const std::string& reason);
  // Shuts down and asks to end the process so the login service starts it again (status 75 under the
  // login agent, else 0). Main thread.
  void relaunch(const std::string& reason);
  // The exit status relaunch() asks for, from the process environment.
  static int relaunchStatus();
  // Stops the servers, closes every connection and the pacer, so the process can end. Main thread.
  void stop();

  // Asked to end the process with this status (signals, the control listener failing, relaunch).
  std::function<void(int status)> onExitRequested;

  // MARK: Viewers

  // An accepted control connection becomes an unauthenticated viewer; greeted once it is ready.
  void adoptDirect(const std::shared_ptr<ControlConnection>& connection);
  // Puts a new viewer in the table and in its waiting room, where a waiting login gives way first when the
  // room or its address is full.
  void adoptSession(const std::shared_ptr<ViewerSession>& session);
  // Hello and the challenge, in clear.
  void beginAuthHandshake(const std::shared_ptr<ViewerSession>& session);
  // The one answer a viewer gets to give: throttle, proof, approval, key agreement, admission.
  void handleAuthResponse(const AuthResponse& response, const std::shared_ptr<ViewerSession>& session);
  // Every control message of a viewer, on its delivery queue.
  void handle(const ControlMessage& message, const std::shared_ptr<ViewerSession>& session);
  // A microphone packet from the media port (`session` absent) or from inside a viewer's control
  // channel (`tunnelled`). Only sealed packets are taken from the network; the control channel seals
  // the tunnelled ones itself.
  void handleIncomingMicDatagram(ByteView datagram, const std::shared_ptr<ViewerSession>& session, bool tunnelled);
  // Takes one viewer out of the table, closes its connection and recomputes the input gate and the
  // pointer. Any queue; an id not in the table is ignored.
  void removeSession(const std::string& id, const std::string& reason);
  // MARK: Relay

  // Registers at the relay server (endpoint text, default port) with a new host-role relay client in
  // multi-peer mode; remembered for the reconnects after a loss. Main queue.
  void connectRelay(const std::string& endpoint, std::uint16_t defaultPort);
  // How the control window names a relay's transport ("TCP", "TLS", "WS", "WSS-443").
  static std::string relayModeLabel(RelayTransportMode mode);
  // The relay connection ended: its viewers go, and a new registration follows after a back-off of
  // 2, 4, 8, 16 and then 30 s per consecutive loss. A report from a replaced client changes nothing.
  // Main queue.
  void relayLost(const std::shared_ptr<RelayClient>& client, const std::string& reason);
  // A controller joined the host's room: a relay viewer, greeted at once. Relay client's queue.
  void adoptRelayViewer(const std::shared_ptr<RelayClient>& client, const std::string& sessionToken,
                        const std::string& peerName);
  // One control payload from a relay viewer: clear JSON before its keys are agreed, sealed after.
  void handleRelayControlData(const std::string& sessionToken, ByteView payload);
  // One media packet from a relay viewer: its microphone, taken only once it is admitted with control.
  void handleRelayMediaData(const std::string& sessionToken, ByteView payload);
  // The current relay client, if any.
  std::shared_ptr<RelayClient> relayClient() const;
  // How long the back-off waits before the next registration after `retry` consecutive losses.
  static std::chrono::seconds relayRetryDelay(int retry);

  std::vector<std::shared_ptr<ViewerSession>> allAuthenticatedSessions() const;
  std::vector<std::shared_ptr<ViewerSession>> allSessions() const;
  std::shared_ptr<ViewerSession> session(const std::string& id) const;
  std::optional<std::string> primaryUDPSessionID() const;

  // The stream as one viewer sees it: the active codec, chroma and range, its access, the curtain, and
  // how many viewers are admitted.
  StreamInfo enrichedStreamInfo(StreamInfo info, const ViewerSession& viewer) const;
  // The capture draws the pointer unless every streaming viewer draws its own. Only the viewers that have
  // watched for cursorSettingIntervalMicros count, or all of them while none has (a stream just started), and
  // while a stream runs the setting changes at most once per that interval: a viewer that comes and goes
  // sooner makes no frame of the pointer coming and going in everyone's picture.
  void updateHostCursorVisibility();
  // Runs the cursor-shape monitor while a streaming viewer draws its own pointer.
  void updateCursorShapeFeed();

  // MARK: Stream

  // What a stream is started with; absent values fall back to the options.
  struct StreamParameters {
    std::optional<std::uint32_t> displayID;
    std::optional<std::int64_t> maxWidth;
    std::optional<std::int64_t> maxHeight;
    std::optional<std::int64_t> frameRate;
    VideoCodec codec = VideoCodec::h264;
    VideoColorMode colorMode = VideoColorMode::yuv420;
    VideoDynamicRange dynamicRange = VideoDynamicRange::sdr8;
    bool enableAudio = false;
  };

  // A viewer's stream request that does not join a running stream: settles the parameters and starts.
  void beginStream(const StreamRequest& request, const std::shared_ptr<ViewerSession>& viewer,
                   std::optional<std::uint32_t> displayID);
  VideoCodec negotiateCodec(std::optional<VideoCodec> requested, const DeviceCapabilities& clientCaps,
                            VideoDynamicRange dynamicRange) const;
  // Returns at once; capture and encoder come up on the stream queue. A newer start or a stop makes an
  // older start that is still coming up give way. `requester`: the source of the viewer whose request
  // starts it (`ViewerSession::sourceAddress`), whose burst the start's lines count against; none when
  // the host starts over by itself.
  void startStreaming(const StreamParameters& parameters, std::optional<std::string> requester = std::nullopt);
  // The running stream's settings on `displayID`, with the host's own size limits.
  StreamParameters currentStreamParameters(std::optional<std::uint32_t> displayID) const;
  void stopStreaming();
  // A new encoder for the running capture after the shared window changed; throws what its start throws.
  void rebuildEncoderForCurrentStream(const StreamInfo& info);
  // A key frame now: the encoder makes its next frame a key frame and the capture delivers a frame even
  // from a still screen; one put off until later is no longer needed. It opens no throttle interval by
  // itself: the key frames the host causes (a stream start, a new encoder, a viewer's new UDP flow) count
  // against no one, and a viewer's goes through `requestKeyframeForViewer`.
  void requestKeyframe();

  // MARK: Quality, fan-out and refinement

  void handleQualityReport(const QoSReport& report, const std::shared_ptr<ViewerSession>& viewer);
  void applyDynamicResolutionScaleIfNeeded(double scale, std::int64_t targetFPS, std::int64_t targetBitrate);
  // Encoded video of the stream start `generation`, on the encoder's output thread.
  void transmitVideo(const VideoEncoder::EncodedFrame& frame, std::uint64_t generation);
  // One error line for a frame too large to cut into packets; it is dropped.
  static void logRefusedFrame(const char* kind, std::size_t bytes);
  void transmitAudio(const AudioEncoderService::EncodedAudioFrame& frame);
  // Media packets to every streaming viewer (or only the one `onlyTo` points at): by UDP to the primary
  // direct viewer, inside the control channel to the other direct viewers, through the relay to relay
  // viewers.
  void emitMediaPacketsToAllViewers(std::span<const ByteView> packets, const void* onlyTo = nullptr);
  // The least Reed-Solomon parity a key frame of this many bytes gets.
  static int keyframeParityMinimum(std::size_t frameBytes);
  void startRefinementTimer();
  void refineStillFrameIfDue();
  void stopRefinementTimer();

  // MARK: Leaving and periodic duties

  // Arms (or re-arms) the delayed removal of the phone screen.
  void scheduleDeviceScreenTeardown(const std::string& reason);
  // Locks the screen a little later unless a viewer is admitted meanwhile.
  void scheduleLock(const std::string& reason);
  // How long a leaving reason lets the phone screen linger, and waits before locking.
  static std::chrono::seconds deviceScreenTeardownDelay(const std::string& reason);
  static std::chrono::seconds lockDelay(const std::string& reason);
  void startHeartbeatReaper();
  // The reaper's work: drops every viewer silent for more than 15 s, except one whose approval is pending.
  void reapSilentViewers();
  void startNetworkWatch();
  void checkNetworkAddress();
  void startLeftBehindSweep();
  void sweepLeftBehind();
  void updateAppListTimer();
  void pushAppListIfChanged();
  void updateTextFocusTimer();
  void pushTextFocusIfChanged();

  // MARK: The person at this machine (main thread)

  // A new six-digit code, saved and shown; admitted viewers stay.
  void rotateAccessCode();
  // Tells the viewer why it is dropped and removes it a moment later (also when it is already gone).
  void disconnectByHost(const std::string& id);
  void disconnectAllViewers();
  // Full control only while input can be posted; sends the viewer its stream description again.
  void setViewerAccess(const std::string& id, AccessMode mode);
  void setRequireConfirmation(bool value);
  // Turned on, every admitted viewer becomes view-only.
  void setDefaultViewOnly(bool value);
  void setAudioEnabled(bool value);
  // Saved; raised or lowered at once only while a viewer is admitted.
  void setPrivacyWhileControlled(bool value);
  // The admitted viewers, written to the UI state on the main queue.
  void syncViewersToUI();
  const std::shared_ptr<HostUIState>& uiState() const { return uiState_; }

  // MARK: State

  const HostOptions& options() const { return options_; }
  std::string accessCode() const;
  std::string boundAddress() const;
  std::optional<std::uint16_t> controlPort() const;
  std::optional<std::uint16_t> mediaPort() const;
  bool defaultViewOnly() const { return defaultViewOnly_.load(); }
  bool isStreaming() const;
  // Main thread.
  const HostPersistentSettings& persisted() const { return persisted_; }
  std::string deviceName() const;
  DeviceCapabilities hostCapabilities() const;
  static DeviceCapabilities rejectionCapabilities();

  InputInjector& injector() { return *injector_; }
  ScreenCapturer& capturer() { return *capturer_; }
  const HostServices& services() const { return services_; }
  PacketPacer& pacer() { return *pacer_; }
  std::shared_ptr<VideoEncoder> encoder() const;
  VideoCodec activeCodec() const;
  std::int64_t activeFrameRate() const;
  std::optional<std::int64_t> optionsBitrateOverride() const;
  bool audioEnabled() const { return audioEnabled_.load(); }
  int rsParityCount() const { return rsParityCount_.load(); }
  bool fecEnabled() const { return fecEnabled_.load(); }
  double currentResolutionScale() const { return currentResolutionScale_.load(); }
  // The start the stream's frames belong to (a newer start or a stop changes it).
  std::uint64_t streamGeneration() const;
  // Where the next video and audio frame IDs and the next packet sequence number continue from.
  void setNextMediaCounters(std::uint32_t videoFrameID, std::uint32_t audioFrameID, std::uint32_t packetSequence);
  bool isLockPending();
  // Input dropped because the desktop fell behind.
  std::uint64_t droppedInputEvents() const { return inputQueue_.droppedCount(); }
  // Waits until the input queued so far has been carried out (tests).
  void waitForInput() { inputQueue_.waitUntilIdle(); }
  // Waits until what viewers asked of the requests' thread so far has been done (tests).
  void waitForViewerRequests() { peerRequests_.waitUntilIdle(); }
  // Whether the app list is pushed to subscribers now and then (tests).
  bool isAppListTimerArmed() {
    std::lock_guard guard(timerLock_);
    return static_cast<bool>(appListTimer_);
  }
  // Waits until a stream start under way has finished, its lines written (tests).
  void waitForStreamStart() { streamQueue_.sync([] {}); }
  std::uint64_t nackRetransmits() const { return nackRetransmits_.load(); }

 private:
  HostAgent(HostOptions options, Environment environment);
  void wireCallbacks();

  std::uint64_t now() const { return clock_.nowMicros(); }
  std::string waitForLANAddress();
  void installSignalHandlers();
  enum class Listener { control, media };
  // Logs which port could not be had and why, puts the machine back and asks to exit with status 3.
  void listenerFailed(Listener listener, const std::string& reason);
  void requestExit(int status);

  // Authentication and admission.
  void refuse(const std::shared_ptr<ViewerSession>& session, const std::string& reason,
              const std::string& removalReason);
  void admit(const std::shared_ptr<ViewerSession>& session, const Bytes& clientPublicKey, AccessMode access,
             ViewerAuthState from);
  void askForApproval(const std::shared_ptr<ViewerSession>& session, const AuthResponse& response,
                      std::size_t activeCount);
  // Out of descriptors: the connection of one waiting direct login, chosen as at the room's bound, for the
  // control server to end; null when none may give way. On the control server's queue.
  std::shared_ptr<ControlConnection> waitingConnectionToEnd();
  // The waiting room a viewer's login waits in; under `sessionLock_`.
  WaitingLogins& waitingRoomOf(const ViewerSession& viewer) { return viewer.isDirect() ? waitingLogins_ : waitingRelayLogins_; }
  // Under `sessionLock_`: the viewer of the login `id` of `room`, claimed to give way (refused from now on, so
  // an answer arriving meanwhile is not checked) and out of the room; null when it cannot be (gone).
  std::shared_ptr<ViewerSession> claimToGiveWay(WaitingLogins& room, const std::string& id);
  // A claimed login goes: a relay one is told first, a direct one's connection closes at once.
  void giveWay(const std::shared_ptr<ViewerSession>& viewer);
  // Its first answer came: it is checked from now on and leaves the waiting room, both under `sessionLock_` so
  // that it is never chosen to give way once answered. False for any later answer.
  bool leaveWaitingRoom(ViewerSession& viewer);
  // Ends a login before it is in, for what a peer does not do (a second hello, more than its allowance): a
  // direct one's connection closes at once, a relay one is removed.
  void endBeforeLogin(const std::shared_ptr<ViewerSession>& viewer, const std::string& reason);
  // A frame before the login beyond the handshake: counted against the viewer's allowance, and past it the
  // viewer's login ends. False once it has.
  bool spendPreLoginAllowance(const std::shared_ptr<ViewerSession>& viewer);
  // The agent's lines a peer causes go to the host's log through `peerLog_` (PeerLog, where the limits are),
  // and these pick which peer a line counts against.
  //
  // A line a viewer caused, of one kind ("refused", "path", ...). Before login it counts against its source
  // (the address, or the relay: `PeerIdentity::source`), shared with every connection from there; once
  // admitted, against the peer (`PeerIdentity::key`, a relay session within the relay), so one viewer
  // repeating itself neither fills the log nor silences a viewer elsewhere, and one that leaves and logs in
  // again from the same address brings no fresh allowance.
  void logFromPeer(LogRateLimiter::Writer write, std::string_view kind, const ViewerSession& viewer, std::string line);
  // A refusal of a viewer that gave `shownName` (as the log shows it), counted as `logFromPeer` counts it:
  // one the limits hold back is gathered by where it came from, so every refusal is on record.
  void logRefusal(std::string_view kind, const ViewerSession& viewer, std::string_view shownName, std::string line);
  // A line each login or connection writes once (its arrival, admission, failure and removal, and the
  // start of a stream it asked for): counted against where logins come from, the address or the relay as
  // a whole. Through a relay every login is a new relay session, so logging in again and again, under
  // any name, draws on one burst either way.
  void logFromLogin(LogRateLimiter::Writer write, std::string_view kind, const ViewerSession& viewer, std::string line);
  // The same for a line about a source before any viewer exists (a relay's joins).
  void logFromSource(LogRateLimiter::Writer write, std::string_view kind, std::string_view source, std::string line);
  // Opens or closes remote input to match the admitted viewers; lets go of held keys on closing.
  void updateInputGate();
  // The viewer left or lost control: its waiting input goes, and after its last turn the desktop lets go of
  // the keys, modifiers and buttons it held (what another controller holds stays down).
  void endInputFrom(const std::string& id);
  // True, after telling `viewer`, when the display it asked for is not there.
  bool refuseUnknownDisplay(std::uint32_t displayID, const std::shared_ptr<ViewerSession>& viewer);
  // Re-reads the displays and sends the list to `viewer`, or to every admitted viewer when null.
  void publishDisplayList(const std::shared_ptr<ViewerSession>& viewer);
  // The desktop ended the capture by itself: the stream moves to the main display when the streamed one
  // went away, and otherwise ends with the reason told to every viewer. Main queue.
  void captureStoppedByItself(const std::string& reason);
  // The relay's code for this machine, once assigned: told to every controller in its challenge.
  std::optional<Text> hostDeviceID() const;
  std::shared_ptr<ViewerSession> relayViewer(const std::string& sessionToken) const;

 public:
  // Moves the stream onto another display with its current parameters; nothing without an admitted
  // viewer. A viewer's pick (`requester`) is logged within its burst; the host's own switches always.
  void switchDisplay(std::uint32_t displayID, const ViewerSession* requester = nullptr);
  // Creates or removes the one plain virtual display for `requester` (null: the host user), tells every
  // viewer, and a moment later re-sends the display list and moves the stream onto the new display, or
  // back to the main one when the streamed display went away.
  void handleVirtualDisplayRequest(const VirtualDisplayRequest& request, const std::shared_ptr<ViewerSession>& requester);
  bool virtualDisplayFromViewer() const { return virtualDisplayFromViewer_.load(); }

  // MARK: Shared window

  // Points pointer input at the shared window (or back at the display), lifts a suspension and starts or
  // ends the window tracker. Runs on the main queue (posted there from any other).
  void syncInjectorWithSharedWindow();
  // A viewer with control asked to share one window, or the whole display again.
  void handleSelectShareWindow(std::optional<std::uint32_t> windowID, const std::shared_ptr<ViewerSession>& viewer);
  // Four times a second while a window is shared.
  static constexpr auto sharedWindowTrackerInterval = std::chrono::milliseconds(250);
  static constexpr double sharedWindowTolerance = 1.0;
  // One look at the shared window: follow it, suspend input while it is hidden or closed, re-size the
  // capture once a new size held for a tick. Main queue.
  void tickSharedWindowTracker();
  bool sharedWindowSuspended() const { return sharedWindowSuspended_.load(); }
  bool sharedWindowTrackerRunning() const;

 private:

  // Dispatch of an admitted viewer's messages.
  void dispatch(const ControlMessage& message, const std::shared_ptr<ViewerSession>& viewer);
  void handleFileMessage(const ControlMessage& message, const std::shared_ptr<ViewerSession>& viewer);
  // A viewer's USB/IP tunnel message; a bus another viewer still tunnels stays that viewer's.
  void handleUSBMessage(const ControlMessage& message, const std::shared_ptr<ViewerSession>& viewer);
  // What the local USB/IP service sends back goes to the viewer whose tunnel it is, and no one else.
  void routeUSBTunnelPacket(const USBTunnelPacket& packet);
  void routeFileTransferReply(const ControlMessage& message);
  // The viewer that offered this transfer, while it is connected and the transfer under way.
  std::shared_ptr<ViewerSession> transferOwner(const std::string& transferID) const;
  // The transfer has ended for the viewer that sent it.
  void forgetTransferOwner(const std::string& transfer, const std::string& viewerID);
  void handleResolutionChange(const ResolutionChangeRequest& request, const std::shared_ptr<ViewerSession>& viewer);
  // One piece of a request's work for the viewers still waiting for it (at least one); true when more
  // pieces follow.
  using PeerRequestWork = std::function<bool(const std::vector<std::shared_ptr<ViewerSession>>& askers)>;
  // Answers the viewers still here that asked for a request that will not be done, saying why where the
  // answer can.
  using PeerRequestRefusal =
      std::function<void(const std::vector<std::shared_ptr<ViewerSession>>& askers, PeerRequestQueue::Outcome why)>;
  // Queues what a viewer's request of `kind` costs on the requests' queue, in its peer's turn, where `work`
  // runs only while a viewer that asked is still here; `sameAs` as `PeerRequestQueue::submit` takes it. A
  // refusal, at once or when the request gives way to a controller's, is logged with its cause, within the
  // viewer's burst, and answered through `refuse`.
  PeerRequestQueue::Outcome queuePeerRequest(const std::shared_ptr<ViewerSession>& viewer, PeerRequestQueue::Kind kind,
                                             std::optional<std::string> sameAs, PeerRequestWork work,
                                             PeerRequestRefusal refuse);
  void handleWindowListRequest(const std::shared_ptr<ViewerSession>& viewer);
  void handleAppList(const AppListRequest& request, const std::shared_ptr<ViewerSession>& viewer);
  void handleAppIcons(const AppIconRequest& request, const std::shared_ptr<ViewerSession>& viewer);
  void handleScreenshot(const ScreenshotRequest& request, const std::shared_ptr<ViewerSession>& viewer);
  void handleStartStream(StreamRequest request, const std::shared_ptr<ViewerSession>& viewer);
  // `repeat`: the viewer was streaming already; it alone is answered.
  void joinStream(const std::shared_ptr<ViewerSession>& viewer, const StreamInfo& info, bool repeat);
  void deviceScreenReady(const StreamRequest& request, const std::shared_ptr<ViewerSession>& viewer,
                         std::optional<std::uint32_t> displayID,
                         std::optional<DeviceScreenControllerService::Failure> failure);
  void handleStopStream(const std::shared_ptr<ViewerSession>& viewer);

  // The phone screen's app actions: the app's window goes onto the screen, window actions keep it usable.
  void placeOnDeviceScreen(const AppActionRequest& request, const std::shared_ptr<ViewerSession>& viewer);
  void phoneScreenWindowAction(const AppActionRequest& request, const std::shared_ptr<ViewerSession>& viewer);
  // Brings the app's questions (save sheets, dialogs) onto the phone screen while `until` is false;
  // `onTimeout` (on the main queue) when nothing was asked within `timeout` seconds. Blocks its queue.
  // Holds the agent only while it looks, so it ends with the agent.
  static void followAskingWindows(const std::weak_ptr<HostAgent>& agent, std::int32_t pid, const std::string& appID,
                                  const std::function<bool()>& until, double timeout, std::function<void()> onTimeout);
  std::optional<RemoteAppCatalogService::FrontWindow> frontmostWindow(std::uint32_t excludingDisplay);
  // True when the event was a tap on the placed window's close button (or the mouse-up after one).
  bool interceptCloseButton(const InputEvent& event, const std::shared_ptr<ViewerSession>& viewer);
  void pushAppListAfter(std::initializer_list<double> seconds);
  // A key frame a viewer causes (it asked for one, a repair found nothing left to resend, it joined, its
  // media path changed): at once when the throttle allows, else one at the end of the interval, shared by
  // every viewer that asked meanwhile. At most one per keyframeRequestThrottleMicros for the whole host,
  // whoever asks and however often, since one key frame serves every viewer; and nobody waits longer than
  // that interval for the key frame it asked for.
  ThrottledSend::Outcome requestKeyframeForViewer();
  // The key frame of the throttle: at once or at the interval's end, on the main queue then.
  void sendViewersKeyframe();
  void handleKeyframeRequest(const KeyframeRequest& request, const std::shared_ptr<ViewerSession>& viewer);
  void handleNack(const NackRequest& request, const std::shared_ptr<ViewerSession>& viewer);
  // The start task of generation `generation` on the stream queue.
  void runStreamStart(std::uint64_t generation, StreamParameters parameters, bool showsCursor,
                      std::uint64_t startMicros, const std::optional<std::string>& requester);
  // Ends a start that failed, if it is still the current one: one log line, the text to every viewer.
  void failStreamStart(std::uint64_t generation, const std::string& text, const std::optional<std::string>& requester);
  // A line about a start: one a viewer asked for counts against its source, the host's own are written.
  void logStreamStart(LogRateLimiter::Writer write, std::string_view kind, const std::optional<std::string>& requester,
                      std::string line);
  std::shared_ptr<VideoEncoder> makeEncoder(const VideoEncoder::Configuration& configuration, std::uint64_t generation);
  bool isCurrentStream(std::uint64_t generation) const;
  void handleCapturedFrame(const CapturedFrame& frame);
  void announceStream(const StreamInfo& info);
  // When the running stream could not have its sound: one log line per failure, and each of `viewers`
  // told once.
  void reportMissingSound(const std::vector<std::shared_ptr<ViewerSession>>& viewers);
  void sendStreamInfoToStreamingViewers();
  // The number of viewers changed (one joined the stream, or one left): every streaming viewer hears of it
  // at most once per viewerCountUpdateIntervalMicros for the whole host, so viewers coming and going fast
  // cost the others one stream description a second. The first change after a quiet interval goes at once;
  // later ones are gathered into one at the interval's end, with the count of that moment.
  void viewerCountChanged();
  // Sets whether the capture draws the pointer, from the viewers' wishes of this moment.
  void applyHostCursorVisibility();
  // The stream description to every streaming viewer that has not been told the current number of viewers.
  void tellViewerCount();
  std::vector<std::shared_ptr<ViewerSession>> streamingViewers() const;
  bool everyViewerDecodesReedSolomon() const;
  void restoreAfterLastViewer(const std::shared_ptr<ViewerSession>& removed, const std::string& reason);
  // Starts the running stream again on its display with the options' sizes, if it still runs then.
  void restartStreamAfter(std::chrono::milliseconds delay);
  bool runsAsLoginAgent() const;
  static std::string describeError(const std::exception& error);
  static std::vector<DisplayDescriptor> descriptorsOf(const std::vector<platform::DisplayInfo>& displays);
  std::vector<std::shared_ptr<ViewerSession>> textFocusViewers() const;
  void startSharedWindowTracker();
  void stopSharedWindowTracker();
  void applySharedWindowResize(const WindowFrame& frame);
  // Every admitted viewer gets the shareable windows (empty when they cannot be listed) and `active`.
  void sendWindowListToAuthenticated(std::optional<std::uint32_t> active);

  // Whether input `sender` queued is still carried out when its turn comes: not once the controller has
  // left or lost control.
  bool mayStillControl(const std::weak_ptr<ViewerSession>& sender);
  // Input of `viewer` the queue had no room for: counted there, logged now and then.
  void noteDroppedInput(const ViewerSession& viewer);

  // Kinds this host does not serve yet: logged once each.
  void notServedYet(const ControlMessage& message);

  void sendToAuthenticated(const ControlMessage& message);
  // A notice for every admitted viewer, shown over its picture (ViewerSession::sendNotice): a viewer
  // without one yet hears it once its stream is described.
  void noticeToAuthenticated(const std::string& text);
  // The same for the curtain's notice, which each viewer hears once while the curtain stays up, however
  // often the curtain is raised again meanwhile (another viewer admitted).
  void curtainNoticeToAuthenticated(const std::string& text);
  // The curtain came down: its next raising is news to everyone again.
  void forgetCurtainNotices();
  std::uint32_t mainDisplayID();
  std::optional<std::uint32_t> streamDisplayID() const;
  DisplayBounds referenceDisplayBounds();

  const HostOptions options_;
  SerialQueue& mainQueue_;
  const Clock& clock_;
  platform::InputSink& inputSink_;
  platform::VideoEncoderFactory& encoderFactory_;
  HostServices services_;
  const std::shared_ptr<HostMenuBarControllerService> menuBarController_;
  const std::shared_ptr<HostUIState> uiState_;
  // The control window's line about the relay, written on the main queue (nothing without a UI).
  void writeRelayStatus(std::string status);
  // Changes what the control window shows, on the main queue (nothing without a UI).
  void writeUI(std::function<void(HostUIState&)> write);
  const std::filesystem::path settingsPath_;
  const NetworkProbe network_;
  const bool watchSignals_;
  const std::function<void()> onShutdownBegins_;
  const std::optional<bool> runsAsLoginAgent_;

  std::shared_ptr<ScreenCapturer> capturer_;
  std::unique_ptr<InputInjector> injector_;
  std::shared_ptr<PacketPacer> pacer_;
  std::unique_ptr<AdaptiveBitrateController> bwe_;
  const VideoPacketizer packetizer_{mediaPayloadSize};
  // Per-frame timings when KELVARIN_FRAME_TRACE names a file; null otherwise.
  const std::shared_ptr<HostFrameTrace> frameTrace_ = [] {
    auto trace = FrameTrace::fromEnvironment();
    return trace ? std::make_shared<HostFrameTrace>(std::move(trace)) : nullptr;
  }();
  AuthThrottle authThrottle_;
  // Every line a peer causes goes through the process's PeerLog, with the lines other components write for
  // peers, or through one of the agent's own when a test drives the clock.
  std::unique_ptr<PeerLog> ownPeerLog_;
  PeerLog& peerLog_ = PeerLog::on(clock_, ownPeerLog_);
  // Of a peer's name as the log shows it, what the line of its login keeps: lines in full with the longest
  // names then leave the gathered line room for the addresses.
  static constexpr std::size_t loginNameLogBytes = 128;
  std::vector<VideoCodec> encoderCodecs_;
  bool encoderSupportsHDR10_ = false;
  std::string deviceName_;

  // Main thread.
  HostPersistentSettings persisted_;
  std::shared_ptr<ControlServer> controlServer_;
  std::shared_ptr<MediaServer> mediaServer_;
  std::unique_ptr<TerminationSignals> signalSources_;
  bool exitRequested_ = false;
  std::atomic<bool> viewersLeft_{false};  // since the reaper last gave memory back
  ScheduledTask heartbeatReaper_;
  ScheduledTask networkWatchTimer_;
  ScheduledTask leftBehindTimer_;
  bool warnedAddressChange_ = false;

  // Timers that are armed from viewers' queues as well as the main queue.
  std::mutex timerLock_;  // guards the eight below
  // Set by stop(): the timers below, once cancelled, are never armed again.
  bool timersStopped_ = false;
  ScheduledTask appListTimer_;
  ScheduledTask textFocusTimer_;
  std::optional<TextFocusPayload> lastTextFocus_;
  ScheduledTask deviceScreenTeardown_;
  ScheduledTask lockWork_;
  // Bumped by every scheduleLock; a lock scheduled through `scheduleOnMain_` runs only if still current.
  std::uint64_t lockGeneration_ = 0;
  bool lockPendingOnScheduler_ = false;

  std::atomic<bool> defaultViewOnly_;
  std::atomic<bool> audioEnabled_;
  std::atomic<bool> requireConfirmation_;
  std::atomic<bool> privacyWhileControlled_;
  // The virtual display was made at a viewer's request, not by the host user.
  std::atomic<bool> virtualDisplayFromViewer_{false};

  // The relay: the client is written on the main queue and read from any queue under `relayLock_`;
  // the rest is the main queue's.
  const RelayClientTiming relayTiming_;
  const std::function<void(std::chrono::milliseconds, std::function<void()>)> scheduleOnMain_;
  // What the capability record asks of the desktop (a round trip to the X server each) and of the network
  // interfaces, looked up at most once a `capabilitiesLookupInterval`: every peer that connects is greeted with
  // the record, and a peer can connect as often as it likes.
  struct LookedUpCapabilities {
    std::uint64_t atMicros = 0;
    bool virtualDisplay = false;
    bool deviceScreen = false;
    std::optional<std::string> macAddress;
  };
  static constexpr std::chrono::seconds capabilitiesLookupInterval{1};
  LookedUpCapabilities lookedUpCapabilities() const;
  mutable std::mutex capabilitiesLock_;
  mutable std::optional<LookedUpCapabilities> lookedUpCapabilities_;  // under `capabilitiesLock_`
  mutable std::mutex relayLock_;
  std::shared_ptr<RelayClient> relayClient_;
  std::shared_ptr<RelayClientLink> relayLink_;
  std::optional<std::pair<std::string, std::uint16_t>> relayEndpoint_;
  int relayRetry_ = 0;
  std::optional<std::string> relayOwnerToken_;

  mutable std::mutex stateLock_;  // guards the two below
  std::string accessCode_;
  std::string boundAddress_;

  mutable std::mutex sessionLock_;
  std::unordered_map<std::string, std::shared_ptr<ViewerSession>> sessions_;
  // Of them, those admitted: what the host does for its viewers never walks the logins still waiting.
  std::unordered_map<std::string, std::shared_ptr<ViewerSession>> admittedSessions_;
  std::map<std::string, std::string> relayTokenToSessionID_;
  // The logins waiting for their answer, direct and through the relay.
  WaitingLogins waitingLogins_;
  WaitingLogins waitingRelayLogins_;
  std::optional<std::string> primaryUDPSessionID_;
  std::set<std::string> resolutionOwnerIDs_;
  std::map<std::string, std::string> transferOwners_;  // transfer ID, as the manager keys it → viewer id
  // The start and end of each received file, for the log; the file-transfer queue's own.
  IncomingTransferLog incomingTransfers_;
  std::map<std::string, std::string> usbOwners_;       // USB bus ID → the viewer whose tunnel it is
  std::optional<AppListPayload> lastAppList_;

  // The stream: which one runs and how; a start is tagged with a generation so a newer start or a stop
  // outdates an older one still coming up.
  mutable std::mutex streamLock_;
  bool streaming_ = false;
  std::uint64_t streamGeneration_ = 0;
  std::shared_ptr<VideoEncoder> encoder_;
  VideoCodec activeCodec_ = VideoCodec::h264;
  VideoColorMode activeColorMode_;
  VideoDynamicRange activeDynamicRange_;
  std::int64_t activeFrameRate_;
  std::optional<std::int64_t> optionsBitrateOverride_;
  std::optional<std::vector<Bytes>> lastParameterSets_;
  std::optional<AudioConfig> lastAudioConfig_;

  // Media counters: a sequence range is reserved for a frame before it is cut, under this lock, so video
  // and audio never share a sequence number.
  std::mutex packetizeLock_;
  std::uint32_t videoFrameID_ = 0;
  std::uint32_t audioFrameID_ = 0;
  std::uint32_t packetSequence_ = 0;

  std::mutex statsLock_;
  StageLatencyTracker encodeTracker_{encodeTrackerCapacity};

  // The still frame waiting for refinement.
  std::mutex refineLock_;
  std::optional<platform::PixelBuffer> lastCapturedPixelBuffer_;
  std::uint64_t lastCaptureMicros_ = 0;
  bool stillFrameRefined_ = true;
  std::mutex refinementTimerLock_;
  ScheduledTask refinementTimer_;

  // Quality state, written by the reports of any viewer and read by the fan-out.
  std::atomic<int> rsParityCount_{0};
  std::atomic<bool> fecEnabled_{false};
  std::atomic<double> currentResolutionScale_{1.0};
  std::atomic<std::uint64_t> lastResolutionScaleChangeMicros_{0};
  std::atomic<std::uint64_t> nackRetransmits_{0};
  std::atomic<std::uint64_t> resendsOverBudgetLogged_{0};  // the pacer's count when last logged
  std::atomic<bool> soundFailureLogged_{false};  // until a stream starts without a sound failure
  std::atomic<std::int64_t> framesSent_{0};
  std::atomic<std::int64_t> bytesSent_{0};
  std::atomic<std::uint64_t> relaySealFailures_{0};

  std::mutex inputGateLock_;
  bool inputGateOpen_ = true;  // the injector starts accepting input until the first recompute

  std::mutex micLock_;
  VideoAssembler micAssembler_{4, 45'000};

  // The shared-window tracker: the timer is guarded by its lock; the rest is the main queue's.
  mutable std::mutex sharedWindowTrackerLock_;
  ScheduledTask sharedWindowTracker_;
  bool sharedWindowTrackerArmed_ = false;
  std::atomic<bool> sharedWindowSuspended_{false};
  std::optional<WindowFrame> pendingSharedWindowResize_;

  std::mutex noticeLock_;  // guards the two below
  std::set<ControlKind> unservedKindsLogged_;
  // What the curtain told the viewers while it is up: each viewer hears it once until it comes down.
  std::set<std::string> curtainNotices_;

  // The sends that viewers coming and going, or asking again and again, would otherwise cause each time: a
  // key frame, the news of the viewer count, a change of whether the capture draws the pointer. Each goes at
  // once or at the end of its interval on the main queue; made once the agent exists, before anything runs.
  std::unique_ptr<ThrottledSend> viewersKeyframe_;
  std::unique_ptr<ThrottledSend> viewerCountNews_;
  std::unique_ptr<ThrottledSend> cursorSetting_;

  // A close-button tap was consumed: the next mouse-up is dropped.
  std::atomic<bool> swallowNextMouseUp_{false};

  // Declared last: their queued work may still touch the fields above, and they stop first.
  DispatchQueue workQueue_{"com.kelvarin.host.work"};
  DispatchQueue printQueue_{"com.kelvarin.host.print"};
  DispatchQueue textFocusQueue_{"com.kelvarin.host.text-focus"};
  DispatchQueue refinementQueue_{"com.kelvarin.host.refine"};
  DispatchQueue encoderQueue_{"com.kelvarin.host.encoder"};
  DispatchQueue streamQueue_{"com.kelvarin.host.stream"};
  // The phone screen's waits for apps and windows, each on a thread of its own: one that waits for the
  // user to answer an app's question may last minutes and must not hold up the next.
  void startPhoneScreenWait(std::function<void()> wait);
  std::mutex phoneScreenWaitsLock_;
  std::vector<std::pair<std::unique_ptr<DispatchQueue>, std::shared_ptr<std::atomic<bool>>>> phoneScreenWaits_;
  // Controllers' input, carried out in order away from the connections' queue. A controller whose input
  // is dropped is told once per interval (counted per peer here), and the line saying so goes to `peerLog_`.
  LogRateLimiter inputDropLog_{1};
  InputQueue inputQueue_;
  // What viewers' requests cost, a few per peer and kind waiting, peers taking turns, behind the stream and
  // input.
  PeerRequestQueue peerRequests_;
};

}  // namespace kelvarin
