#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "KelvarinClient/ClientHUDState.h"
#include "KelvarinClient/ClientOptions.h"
#include "KelvarinClient/ClientServices.h"
#include "KelvarinClient/RemoteInputView.h"
#include "KelvarinCore/ClockSyncTracker.h"
#include "KelvarinCore/ControlChannel.h"
#include "KelvarinCore/CryptoSession.h"
#include "KelvarinCore/FrameTrace.h"
#include "KelvarinCore/GLVideoRenderer.h"
#include "KelvarinCore/LogFlushTimer.h"
#include "KelvarinCore/MediaReceiver.h"
#include "KelvarinCore/Newest.h"
#include "KelvarinCore/StageLatencyTracker.h"
#include "KelvarinCore/VideoDecoder.h"
#include "KelvarinPlatform/DispatchQueue.h"
#include "KelvarinPlatform/SessionWindow.h"
#include "KelvarinPlatform/TaskScheduler.h"
#include "KelvarinPlatform/VideoDecoderBackend.h"
#include "KelvarinProtocol/ControlMessage.h"
#include "KelvarinProtocol/HostTelemetry.h"
#include "KelvarinProtocol/StreamInfo.h"
#include "KelvarinProtocol/VideoAssembler.h"
#include "KelvarinProtocol/VideoPacketizer.h"

namespace kelvarin {

// What a session is built from: the main thread's queue, the clock and timers, the window and
// decoders of this platform, the services, and how it reaches a host.
struct ClientSessionEnvironment {
  using WindowFactory =
      std::function<std::unique_ptr<platform::SessionWindow>(const std::string& title, int width, int height)>;
  using ControlChannelFactory =
      std::function<std::shared_ptr<ControlChannel>(const std::string& host, std::uint16_t port)>;

  std::shared_ptr<SerialQueue> mainQueue;
  TaskScheduler* scheduler = nullptr;
  platform::VideoDecoderFactory* decoderFactory = nullptr;
  // Makes the session window with its drawing device; throws (std::exception) when it cannot.
  WindowFactory makeWindow;
  ClientServices services;
  // The name this machine introduces itself by.
  std::string deviceName;
  // The direct control connection; the TCP one when not set.
  ControlChannelFactory makeControlChannel;
};

// One connection from this machine to one host, with everything it owns: the window, its input view
// and HUD state, the renderer and decoder, the media path and its statistics, the services, and the
// transport while connected. It survives its connections: after a loss it reconnects, unless the host
// refused it, told it not to come back, or the user closed the window.
//
// Where things run: the main thread (window, input view, HUD state, `connect()`, reconnects and
// drawing); the control channel's queue (every received message, the handshake, the disconnect, the
// decoding of the host's cursor pictures); the media queue "com.kelvarin.client.media" (datagrams, decoder
// set-up, timers, statistics, microphone); the print queue (documents read for printing); the decoder's
// threads (decoded frames handed to the renderer). The transport objects and timers sit
// under one mutex and are copied out before use; flags read across queues are atomics.
class ClientSession : public std::enable_shared_from_this<ClientSession> {
 public:
  static constexpr std::string_view mediaQueueLabel = "com.kelvarin.client.media";
  static constexpr std::string_view printQueueLabel = "com.kelvarin.client.print";
  static constexpr int initialWidth = 1280;
  static constexpr int initialHeight = 800;
  static constexpr int maxBufferedFrames = 4;
  // A second of video at 60 frames a second.
  static constexpr std::size_t maxFramesHeldBeforeConfig = 60;
  static constexpr std::uint64_t initialJitterWindowMicros = 45'000;
  static constexpr std::int64_t latencyTrackerCapacity = 180;
  static constexpr int micPayloadSize = 1160;
  static constexpr std::size_t bitrateHistoryLength = 60;
  static constexpr std::uint64_t keyframeRequestIntervalMicros = 400'000;
  static constexpr std::uint64_t nackMinAgeMicros = 12'000;
  static constexpr auto pingFirstDelay = std::chrono::milliseconds(250);
  static constexpr auto pingInterval = std::chrono::seconds(1);
  static constexpr auto lossFirstDelay = std::chrono::milliseconds(20);
  static constexpr auto lossInterval = std::chrono::milliseconds(15);
  static constexpr auto helloInterval = std::chrono::milliseconds(250);
  static constexpr int maxHelloIndex = 9;  // ten hellos: 0…9
  static constexpr auto udpFallbackDelay = std::chrono::milliseconds(2500);
  static constexpr auto hudRevealDuration = std::chrono::milliseconds(3500);
  static constexpr std::size_t maxPrintFileBytes = 6 * 1024 * 1024;
  static constexpr std::string_view helloPrefix = "KELVARIN-HELLO|";
  static constexpr std::string_view platformName = "Linux";
  static constexpr std::string_view defaultDeviceName = "Kelvarin Client";
  // How a host's refusal of the access code begins (a wrong code, and too many wrong codes).
  static constexpr std::string_view wrongAccessCodeReason = "访问码错误";
  // How a host's refusal begins once the address is locked out: the code itself may be right.
  static constexpr std::string_view lockedOutReason = "访问码错误次数过多";
  // Why a session whose host asks for an access code waits, when it has none to give.
  static constexpr std::string_view accessCodeNeededReason = "需要输入访问码";
  // The notices (error, sessionClosed) of one connection that are logged and shown before the host has
  // admitted us. A host says why it refuses in its authentication result; more than this before it is no
  // host telling its user something.
  static constexpr int maxNoticesBeforeLogin = 3;

  // Builds the session and its window (not shown, not connected). Main thread. Throws what the
  // window factory or the renderer throws when no picture can be drawn.
  static std::shared_ptr<ClientSession> create(ClientOptions options, ClientSessionEnvironment environment);
  ~ClientSession();
  ClientSession(const ClientSession&) = delete;
  ClientSession& operator=(const ClientSession&) = delete;

  // MARK: Connecting and the handshake
  // Starts (or restarts) the control path. Main thread.
  void connect();
  // Every received control message. On the control channel's queue.
  void handle(const ControlMessage& message);

  // MARK: Media path and timers
  // Opens the UDP media path once keys are agreed on a direct connection.
  void startDirectMedia(const std::shared_ptr<CryptoSession>& session);
  // One media packet however it came (UDP, relay, tunnel), already opened. On the media queue.
  void ingest(ByteView datagram);
  void takeVideoFrame(VideoAssembler::Frame& frame);
  void takeReleasedVideoFrames();
  void decodeFrame(const VideoAssembler::Frame& frame);
  void holdUntilConfigured(VideoAssembler::Frame frame);
  void startTimers();
  void stopTimers();

  // MARK: Statistics
  // On the media queue.
  void reportStatsIfDue();
  void requestKeyframeThrottled(const std::string& reason, bool force);
  // The reassembly jitter window for a smoothed round trip: 1.5 × RTT + 30 ms, kept within 45–300 ms.
  static std::uint64_t jitterWindowMicros(double smoothedRTTMillis);
  // Seconds to wait before reconnect attempt n (from 1): 2, 4, 8, then 15.
  static int reconnectDelaySeconds(int attempt);

  // MARK: Disconnect, reconnect and close
  void handleDisconnect(const std::string& reason);
  void teardownTransportOnly();
  // Closes for good. Main thread; a second call changes nothing.
  void shutdown();
  // The window is going: shut down and tell the owner. Main thread.
  void windowWillClose();
  // Closes the window (user, shortcut, HUD or signal). Main thread; once.
  void closeWindow();

  // MARK: Session actions (main thread)
  void sendURLs(const std::vector<std::filesystem::path>& paths);
  void sendStartStreamRequest();
  void presentRemotePrintPicker();
  // Sends one picked document to the host's printer: refused at once when over the limit, else read on the
  // print queue and sent from the main thread.
  void printDocument(const std::filesystem::path& path);
  void confirmAndSendSystemCommand(SystemCommandAction action);
  void presentFilePicker();
  void resizeWindowIfNeeded(const StreamInfo& info);
  void revealHUDTemporarily();
  // (Re)starts the time after which a live HUD hides, unless a panel is open or the bar is in use.
  void scheduleHUDHide();
  // Draws the newest decoded frame on the main thread as soon as possible (coalesced). Any thread.
  void requestDraw();

  // MARK: Parts for the owner and the HUD (main thread)
  platform::SessionWindow& window() { return *window_; }
  RemoteInputView& videoView() { return *videoView_; }
  ClientHUDState& hudState() { return *hudState_; }
  const std::shared_ptr<GLVideoRenderer>& renderer() const { return renderer_; }
  ClientOptions options() const;
  bool isWindowClosed() const { return windowClosed_; }

  // Observations for diagnostics and tests (any thread).
  bool isAccepted() const { return accepted_.load(); }
  bool isUsingTCPFallback() const { return usingTCPFallback_.load(); }
  bool wasToldNotToReconnect() const { return hostClosed_.load(); }
  bool isDecoderConfigured() const { return decoder_->isConfigured(); }
  int reconnectAttempt() const { return reconnectAttempt_.load(); }
  std::shared_ptr<ControlChannel> controlChannel() const;
  // Read on the media queue (waits for it).
  std::uint64_t currentJitterWindowMicros();
  std::uint64_t totalDecodedFrames();
  // Whole video frames waiting for an older one to be repaired or given up.
  std::size_t heldVideoFrames();

  // Runs when the window has closed and the session has shut down.
  std::function<void()> onClosed;
  // Runs on the main thread each time the host has accepted the access code and keys are agreed
  // (again after a reconnect).
  std::function<void()> onAccepted;
  // Runs on the main thread when the host refused as wrong the code this connection answered its challenge
  // with (not for a locked-out address), with that code. A verdict that answers no challenge is no word on
  // any code.
  std::function<void(const std::string& code)> onAccessCodeRefused;

  // Where the access code in use came from. Main thread.
  enum class AccessCodeOrigin { given, kept, typed };
  AccessCodeOrigin accessCodeOrigin() const { return accessCodeOrigin_; }
  // Connects with a code kept from an earlier session (before `connect()`). Main thread.
  void useKeptAccessCode(std::string code);
  // Whether a code typed into the session's sheet is kept once the host accepts it (asked each time the
  // sheet opens): the sheet says so only then. Set by the owner; main thread.
  std::function<bool()> keepsTypedAccessCode;

 private:
  struct Private {};

 public:
  ClientSession(Private, ClientOptions options, ClientSessionEnvironment environment);

 private:
  void build();
  void wireCallbacks();
  void wireHUDCallbacks();

  // Sending: through the current control channel; false when there is none.
  bool send(const ControlMessage& message);
  bool sendOn(const std::shared_ptr<ControlChannel>& channel, const ControlMessage& message);
  void onMain(std::function<void(ClientSession&)> work);
  void onMedia(std::function<void(ClientSession&)> work);

  DeviceCapabilities capabilityRecord() const;
  Hello helloMessage() const;
  void attachControlCallbacks(const std::shared_ptr<ControlChannel>& channel);
  void channelStateChanged(const std::shared_ptr<ControlChannel>& channel, const ControlChannel::State& state);
  bool isCurrentChannel(const ControlChannel* channel) const;
  void startRelayConnection(const RelayEndpointSpec& spec, const std::string& deviceID);
  void handleChallenge(const AuthChallenge& challenge);
  // The host asks for a code and the session has none: nothing is answered (a guess would count against
  // the address), the channel closes and the user is asked. On the control channel's queue.
  void askForAccessCode(const std::shared_ptr<ControlChannel>& channel);
  void handleResult(const AuthResult& result);
  void handleStreamInfo(const StreamInfo& info);
  void showCursorShape(CursorShape shape);
  // A document read for printing: the job, or whether it was over the limit; neither when unreadable or empty.
  struct PrintJobRead {
    bool tooLarge = false;
    std::optional<ControlMessage> job;
    std::string documentName;
  };
  // Any thread.
  static PrintJobRead readPrintJob(const std::filesystem::path& path);
  // Main thread.
  void sendPrintJob(const PrintJobRead& read);
  void configureDecoder(const VideoConfig& config);
  void failWithoutRetry(const std::string& reason);
  // Cancels a pending reconnect and connects again at once, counting from the first attempt. Main thread.
  void retryNow();
  // The access-code sheet for this session's host. Main thread.
  AccessCodeRequest accessCodeRequest() const;
  // Steps shared by a loss, a reconnect and the close: timers, microphone, services, cursor.
  void stopLiveServices();

  // A line the host can cause as often as it likes: per kind, the first lines of each interval are written
  // and the rest counted; a flood that ends says how much it held back once its interval is over. Any thread.
  void logFromHost(LogRateLimiter::Writer write, std::string_view kind, std::string line);
  // A toast from the host, its texts already cut: only the newest waits for the main thread. `failure`, when
  // given, fails an accepted session that has no picture yet with this reason. Control queues.
  void showHostToast(std::string text, std::optional<std::string> failure = std::nullopt);

  void sendHello(const std::shared_ptr<MediaReceiver>& receiver, int index);
  void udpFallbackCheck();
  void pingTick();
  void lossTick();
  void micPacket(ByteView packet, std::uint64_t captureMicros);
  void decodedFrame(const VideoDecoder::DecodedFrame& frame);

  // Fixed at construction.
  std::shared_ptr<SerialQueue> mainQueue_;
  TaskScheduler& scheduler_;
  ClientServices services_;
  std::string deviceName_;
  ClientSessionEnvironment::ControlChannelFactory makeControlChannel_;
  std::shared_ptr<DispatchQueue> mediaQueue_;
  std::shared_ptr<VideoDecoder> decoder_;
  std::vector<VideoCodec> decoderCodecs_;
  bool decoderSupportsHDR10_ = false;
  ClockSyncTracker clockSync_;
  VideoPacketizer micPacketizer_{micPayloadSize};

  // The window and what draws into it: main thread. The renderer goes before the window.
  ClientSessionEnvironment::WindowFactory makeWindow_;
  const std::thread::id mainThread_;  // the thread that built the session
  std::unique_ptr<platform::SessionWindow> window_;
  std::shared_ptr<platform::VideoSurface> videoSurface_;
  std::shared_ptr<GLVideoRenderer> renderer_;
  // Per-frame timings when KELVARIN_FRAME_TRACE names a file; null otherwise.
  const std::shared_ptr<ClientFrameTrace> frameTrace_ = [] {
    auto trace = FrameTrace::fromEnvironment();
    return trace ? std::make_shared<ClientFrameTrace>(std::move(trace)) : nullptr;
  }();
  std::unique_ptr<RemoteInputView> videoView_;
  std::shared_ptr<ClientHUDState> hudState_;
  SchedulerTask hudHideWorkItem_;
  bool windowClosed_ = false;
  // The HUD's live figures are measured: from the picture going live until the connection drops.
  bool figuresLive_ = false;
  // Reads documents to print; made with the first one.
  std::shared_ptr<DispatchQueue> printQueue_;
  std::atomic<bool> drawPending_{false};

  // Written on the main thread; other threads read copies.
  mutable std::mutex optionsLock_;
  ClientOptions options_;

  // The transport, its timers and the current connection's handshake.
  mutable std::mutex transportMutex_;
  std::shared_ptr<ControlChannel> control_;
  std::shared_ptr<MediaReceiver> directMedia_;
  std::shared_ptr<RelayClientService> relayClient_;
  std::shared_ptr<CryptoSession> cryptoSession_;
  std::optional<Bytes> pendingNonce_;
  std::optional<Bytes> hostPublicKey_;
  std::optional<std::string> answeredCode_;  // the code this connection's challenge was answered with
  std::optional<StreamInfo> streamInfo_;
  std::string refusalReason_;    // why the host refused, or the key agreement failed
  std::string hostCloseReason_;  // the host's reason for not wanting us back
  SchedulerTask pingTimer_;
  SchedulerTask nackTimer_;
  SchedulerTask udpFallbackTimer_;
  SchedulerTask helloTask_;
  SchedulerTask reconnectWorkItem_;

  // Flags read across queues.
  std::atomic<bool> receivedAnyUDP_{false};
  std::atomic<bool> usingTCPFallback_{false};
  std::atomic<bool> userClosed_{false};
  std::atomic<bool> authRejected_{false};
  // The host will not take this session without a code from the user: it refused the one given, or
  // asked for one when none was given.
  std::atomic<bool> needsAccessCode_{false};
  // The media port the current connection's host announced in its hello; 0 for none.
  std::atomic<std::uint16_t> hostMediaPort_{0};
  AccessCodeOrigin accessCodeOrigin_ = AccessCodeOrigin::given;  // main thread
  std::atomic<bool> hostClosed_{false};
  std::atomic<bool> accepted_{false};
  std::atomic<bool> streamShown_{false};  // a stream description came since this connection began
  std::atomic<bool> grantedViewOnly_{false};
  std::atomic<bool> isMicEnabled_{false};
  std::atomic<int> reconnectAttempt_{0};
  std::atomic<bool> roundTripTimed_{false};  // a pong came since this connection began
  std::atomic<std::uint64_t> lastKeyframeReqMicros_{0};

  // The media queue's own.
  VideoAssembler assembler_{maxBufferedFrames, initialJitterWindowMicros};
  // The frames since the last key frame that came before the first VideoConfig: media and control take
  // different ways (a punched UDP path against the relay, or the two queues of a direct connection), so
  // the stream's first key frame can overtake its configuration. Decoded once the decoder is set up.
  std::vector<VideoAssembler::Frame> framesBeforeConfig_;
  StageLatencyTracker decodeTracker_{latencyTrackerCapacity};
  StageLatencyTracker assemblyTracker_{latencyTrackerCapacity};
  StageLatencyTracker renderTracker_{latencyTrackerCapacity};
  StageLatencyTracker rttTracker_{latencyTrackerCapacity};
  StageLatencyTracker e2eTracker_{latencyTrackerCapacity};
  std::vector<double> bitrateHistory_;
  HostTelemetry lastHostTelemetry_{.targetFrameRate = 60, .resolutionScale = 1.0};
  std::uint64_t lastStatsMicros_ = 0;
  std::int64_t framesSinceStats_ = 0;
  double e2eSinceStats_ = 0;  // the sum of the delays of those frames
  std::int64_t bytesSinceStats_ = 0;
  std::uint64_t totalReceivedFrames_ = 0;
  std::uint64_t totalDecodedFrames_ = 0;
  std::uint64_t totalNacksSent_ = 0;
  std::uint64_t lastDroppedCount_ = 0;
  std::uint64_t pingSequence_ = 0;
  std::uint32_t micFrameID_ = 0;
  std::uint32_t micPacketSeq_ = 0;
  int decoderFrameRate_ = 60;  // the client's own frame rate, copied when the stream is asked for

  // Updates from the host go to the main thread or the media queue through a Newest slot each: only the newest
  // of a kind waits there.
  template <class T>
  using Apply = std::type_identity_t<void (*)(ClientSession&, T&)>;
  // Hands `value` through `slot` to the queue `post` reaches, to be applied there by `apply` unless a newer one
  // takes its place first (`fold` as for Newest::put).
  template <class T, class Fold>
  void handOver(void (ClientSession::*post)(std::function<void(ClientSession&)>), Newest<T> ClientSession::*slot,
                T value, Fold&& fold, Apply<T> apply) {
    if (!(this->*slot).put(std::move(value), std::forward<Fold>(fold))) return;
    (this->*post)([slot, apply](ClientSession& s) {
      if (auto next = (s.*slot).take()) apply(s, *next);
    });
  }
  template <class T, class Fold>
  void toMain(Newest<T> ClientSession::*slot, T value, Fold&& fold, Apply<T> apply) {
    handOver(&ClientSession::onMain, slot, std::move(value), std::forward<Fold>(fold), apply);
  }
  template <class T>
  void toMain(Newest<T> ClientSession::*slot, T value, Apply<T> apply) {
    toMain(slot, std::move(value), [](T&, T&) {}, apply);
  }
  template <class T>
  void toMedia(Newest<T> ClientSession::*slot, T value, Apply<T> apply) {
    handOver(&ClientSession::onMedia, slot, std::move(value), [](T&, T&) {}, apply);
  }

  // The host's newest cursor shape with its picture made (control queues → main).
  struct PendingCursor {
    CursorShape shape;
    std::optional<RemoteInputView::CursorPicture> picture;
  };
  Newest<PendingCursor> pendingCursor_;

  // Kinds already warned about as arriving before acceptance (control queues, one at a time).
  std::mutex gateWarningLock_;
  std::vector<ControlKind> gateWarnings_;

  // What the current connection has had before acceptance: its challenge answered, its notices counted.
  std::atomic<bool> challengeAnswered_{false};
  std::atomic<int> noticesBeforeLogin_{0};

  // The host's lines, held back past a few per kind and interval, for the session's whole life.
  LogRateLimiter hostLog_;
  LogFlushTimer hostLogFlush_{hostLog_, scheduler_.clock(),
                              [this](std::chrono::microseconds delay, std::function<void()> flush) {
                                scheduler_.after(mediaQueue_, delay, [weak = weak_from_this(), flush = std::move(flush)] {
                                  if (auto self = weak.lock()) flush();
                                });
                              }};

  // The host's newest toast (control queues → main).
  struct PendingToast {
    std::string text;
    std::optional<std::string> failure;
  };
  Newest<PendingToast> pendingToast_;
  // The newest stream description: what the HUD shows of it, with what the ones it replaced said and it does
  // not; the display's refresh rate and range are its own.
  struct PendingStream {
    StreamInfo info;
    int frameRate = 0;
    bool hdr = false;
  };
  Newest<PendingStream> pendingStream_;
  // The newest display list, with the first virtual display of it or of one it replaced.
  struct PendingDisplays {
    DisplayList list;
    std::optional<std::uint32_t> virtualDisplayID;
  };
  Newest<PendingDisplays> pendingDisplays_;
  Newest<WindowListPayload> pendingWindows_;
  // The host's newest decoder set-up (control queues → media queue): a flood of them costs one set-up at a time.
  Newest<VideoConfig> pendingVideoConfig_;
  // What the window and the HUD show of the decoder set-up last made (media queue → main).
  struct PendingDecoderView {
    VideoConfig config;
    int frameRate = 0;
  };
  Newest<PendingDecoderView> pendingDecoderView_;
  // The newest transfer list, with the toast of a file received in it or in a list it replaced (file queue →
  // main); and a host's offer opening the file drawer (control queues → main): each waits once at most.
  struct PendingTransfers {
    std::vector<ClientFileTransferManagerService::TransferItem> items;
    std::optional<std::string> received;
  };
  Newest<PendingTransfers> pendingTransfers_;
  Newest<bool> pendingFileDrawer_;
  // The host's newest word on the privacy curtain, its virtual display and the media path (control queues →
  // main).
  Newest<bool> pendingPrivacyScreen_;
  struct PendingVirtualDisplay {
    bool active = false;
    std::optional<std::uint32_t> displayID;
  };
  Newest<PendingVirtualDisplay> pendingVirtualDisplay_;
  Newest<TransportPath> pendingTransportPath_;
  // Round trips timed as their pongs came (control queues): all of them for the tracker, at most as many as it
  // keeps (→ media queue), and the newest for the HUD (→ main).
  Newest<std::vector<double>> pendingRoundTrips_;
  Newest<double> pendingRoundTrip_;
  // The host's newest telemetry (control queues → media queue).
  Newest<HostTelemetry> pendingHostTelemetry_;
};

}  // namespace kelvarin
