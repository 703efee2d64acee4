/*
 * Runs one remote-desktop session from the controller's side. connect opens a direct or relayed
 * control channel, whose hello, challenge and verdict lead to accepted_; after that the session
 * asks for a stream and runs its timers. Media datagrams are assembled on the media queue, decoded
 * pictures go to the renderer, and HUD changes are queued for the main queue. Transports, keys and
 * timer handles are shared under transportMutex_, the options under optionsLock_. A lost channel
 * leads through handleDisconnect to a timed connect, until shutdown or a final refusal ends that.
 */
#include "KelvarinClient/ClientSession.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <system_error>
#include <thread>

#include "KelvarinClient/FilePicker.h"
#include "KelvarinClient/HUDModel.h"
#include "KelvarinCore/ControlConnection.h"
#include "KelvarinCore/Log.h"
#include "KelvarinCore/PeerNumber.h"
#include "KelvarinCore/PeerText.h"
#include "KelvarinCore/MacBrand.h"
#include "KelvarinPlatform/TerminationSignals.h"
#include "KelvarinProtocol/ControlCodec.h"
#include "KelvarinProtocol/KelvarinProtocol.h"

namespace kelvarin {

namespace {

// Drops the reference a decoder callback took from its weak one. When it is the last, the session goes
// on a short-lived thread of its own: its destruction joins its queues and closes its window, which
// must not happen on a codec's thread or under one of its callbacks.
void releaseOffThread(std::shared_ptr<ClientSession>&& strong) {
  if (strong && strong.use_count() == 1) {
    std::thread([last = std::move(strong)]() mutable { last.reset(); }).detach();
  }
  // Empty already when the thread took the reference; otherwise this gives up one share while the
  // other owners go on.
  strong.reset();
}

using Phase = ClientSessionPhase;

// Formats into a fixed buffer of 512 bytes. snprintf returns the length the whole text would have
// had, so a longer text is cut: 600 characters wanted give the first 511. A negative return, an
// encoding error, gives an empty string. The values go through C varargs, so a std::string has to
// be passed as c_str().
std::string format(const char* pattern, auto... values) {
  char buffer[512];
  const int written = std::snprintf(buffer, sizeof buffer, pattern, values...);
  if (written < 0) return {};
  return std::string(buffer, std::min<std::size_t>(static_cast<std::size_t>(written), sizeof buffer - 1));
}

// The lambda takes an unsigned char because toupper is undefined for negative values, which a
// plain char above 0x7F can be.
std::string upper(std::string_view text) {
  std::string result(text);
  std::transform(result.begin(), result.end(), result.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return result;
}

// A random version-4 UUID in its standard upper-case form.
std::string newUUID() {
  Bytes bytes = CryptoSession::randomNonce(16);
  // The high half of byte 6 becomes the version and the top two bits of byte 8 the variant, as the
  // UUID standard lays them out: 0xAB in byte 6 turns into 0x4B, 0xFF in byte 8 into 0xBF. The
  // other 122 bits stay random.
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);
  std::string text;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // A dash before bytes 4, 6, 8 and 10 gives groups of 8, 4, 4, 4 and 12 digits, 36 characters
    // in all.
    if (i == 4 || i == 6 || i == 8 || i == 10) text += '-';
    text += format("%02X", bytes[i]);
  }
  return text;
}

// The extension without its dot and in lower case: "Report.PDF" gives "pdf", a name without an
// extension gives an empty string. readPrintJob picks the MIME type by it.
std::string lowercasedExtension(const std::filesystem::path& path) {
  std::string extension = path.extension().string();
  if (!extension.empty() && extension.front() == '.') extension.erase(0, 1);
  std::transform(extension.begin(), extension.end(), extension.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return extension;
}

}  // namespace

// MARK: - Construction and wiring

std::shared_ptr<ClientSession> ClientSession::create(ClientOptions options, ClientSessionEnvironment environment) {
  // Two steps, because build hands out weak references through weak_from_this, and these are empty
  // until a shared_ptr owns the object. Wired in the constructor, the callbacks would find no
  // session. An exception from either step reaches the caller, who then gets no session.
  auto session = std::make_shared<ClientSession>(Private{}, std::move(options), std::move(environment));
  session->build();
  return session;
}

// Takes its parts from the environment and falls back to shared or default ones where the queue,
// the scheduler or the name is left out. The thread that runs this is remembered as the main
// thread and the destructor compares against it, so a session has to be created on the thread its
// window belongs to. Throws when no decoder factory is given.
ClientSession::ClientSession(Private, ClientOptions options, ClientSessionEnvironment environment)
    : mainQueue_(environment.mainQueue ? environment.mainQueue : sharedMainQueue()),
      scheduler_(environment.scheduler ? *environment.scheduler : QueueTaskScheduler::shared()),
      services_(std::move(environment.services)),
      deviceName_(environment.deviceName.empty() ? std::string(defaultDeviceName) : environment.deviceName),
      makeControlChannel_(std::move(environment.makeControlChannel)),
      mediaQueue_(std::make_shared<DispatchQueue>(std::string(mediaQueueLabel))),
      makeWindow_(std::move(environment.makeWindow)),
      mainThread_(std::this_thread::get_id()),
      options_(std::move(options)) {
  // Without a factory from the environment, each direct attempt makes a new ControlConnection.
  if (!makeControlChannel_) {
    makeControlChannel_ = [](const std::string& host, std::uint16_t port) -> std::shared_ptr<ControlChannel> {
      return ControlConnection::outgoing(host, port);
    };
  }
  if (environment.decoderFactory == nullptr) throw std::invalid_argument("a client session needs a decoder factory");
  decoder_ = std::make_shared<VideoDecoder>(*environment.decoderFactory);
  decoderCodecs_ = VideoDecoder::supportedCodecs(*environment.decoderFactory);
  decoderSupportsHDR10_ = VideoDecoder::supportsHDR10(*environment.decoderFactory);
  // The first statistics interval starts now; started at zero, the first report would spread its
  // figures over the whole time the clock has run.
  lastStatsMicros_ = scheduler_.nowMicros();
  decoderFrameRate_ = options_.frameRate;
}

// Makes the HUD state, the window, the renderer and the input view, in the order in which they
// need each other, and wires them last, when all of them exist. Nothing is sent to the host here;
// that begins with connect. A missing window throws, so create never returns a half-built session.
void ClientSession::build() {
  const ClientOptions options = this->options();
  hudState_ = ClientHUDState::create(mainQueue_, scheduler_);

  // The window carries the drawing device here, so the two fail together.
  const std::string title = "Kelvarin — " + (options.deviceID ? *options.deviceID : options.host);
  if (!makeWindow_) throw std::runtime_error("no window system");
  window_ = makeWindow_(title, initialWidth, initialHeight);
  if (!window_) throw std::runtime_error("the session window could not be made");
  videoSurface_ = window_->videoSurface();
  renderer_ = GLVideoRenderer::create(window_->renderDevice(), *mainQueue_);

  videoView_ = std::make_unique<RemoteInputView>(*window_);
  videoView_->localCursorRenderingEnabled = options.localCursorEnabled;
  window_->setTitle(title);
  if (options.fullscreen) window_->toggleFullscreen();

  // The display is set up from the options for now. Stream info and the decoder's set-up configure
  // it again with what the host really sends.
  renderer_->attach(videoSurface_, options.frameRate, options.dynamicRange == VideoDynamicRange::hdr10);
  // The draw handler the surface has by now is captured and called from inside the new one, so
  // this has to stay after attach. The renderer is held weakly: the surface keeps this handler,
  // and a strong reference in it would prolong the renderer's life.
  if (frameTrace_) {
    // Every draw, whoever asks for it, goes through here: a draw that showed a new frame is traced.
    videoSurface_->onDraw = [draw = videoSurface_->onDraw, trace = frameTrace_, renderer = std::weak_ptr(renderer_)] {
      const auto shown = renderer.lock();
      const std::uint64_t before = shown ? shown->displayedFrames() : 0;
      // The draw takes the newest frame at its start; one decoded while it draws waits for the next.
      const std::uint64_t frame = trace->lastEnqueued();
      const std::uint64_t start = monotonicMicros();
      if (draw) draw();
      // A repaint of the old picture leaves the displayed count as it was and is not traced.
      if (shown && shown->displayedFrames() != before) trace->drawn(frame, start, monotonicMicros());
    };
  }
  services_.audioPlayer->setMuted(!options.enableAudio);

  // The options are captured by value, so a setting changed before this runs does not mix into the
  // HUD's first state. A device code goes before the host name as the title, just as in the window
  // title.
  onMain([options, folder = FilePicker::shortened(services_.fileTransfer->downloadDirectory())](ClientSession& self) {
    ClientHUDState& hud = *self.hudState_;
    hud.downloadFolder = folder;
    hud.hostTitle = options.deviceID ? *options.deviceID : options.host;
    hud.isAudioMuted = !options.enableAudio;
    hud.colorMode = options.colorMode;
    hud.dynamicRange = options.dynamicRange;
    hud.targetFPS = options.frameRate;
    hud.localCursorEnabled = options.localCursorEnabled;
  });
  wireCallbacks();
}

// By the time this runs the weak references in the callbacks can no longer be locked, so the
// closing channels reach no session code. What remains is to cancel the timers, close the
// transports and let the window parts go on the thread that owns them.
ClientSession::~ClientSession() {
  userClosed_ = true;
  for (const SchedulerTask* task : {&pingTimer_, &nackTimer_, &udpFallbackTimer_, &helloTask_, &reconnectWorkItem_}) {
    task->cancel();
  }
  hudHideWorkItem_.cancel();
  if (control_) control_->close();
  if (directMedia_) directMedia_->stop();
  if (relayClient_) relayClient_->close();
  // The window and what draws into it belong to the main thread (the GL context is current there).
  if (std::this_thread::get_id() != mainThread_ && window_) {
    struct MainThreadParts {
      std::unique_ptr<RemoteInputView> view;
      std::shared_ptr<GLVideoRenderer> renderer;
      std::shared_ptr<platform::VideoSurface> surface;
      std::unique_ptr<platform::SessionWindow> window;
    };
    // The shared record keeps the closure copyable although two of its parts are unique_ptrs. The
    // members are empty after the moves, so the resets at the end of the destructor do nothing on
    // this thread.
    auto parts = std::make_shared<MainThreadParts>(
        MainThreadParts{std::move(videoView_), std::move(renderer_), std::move(videoSurface_), std::move(window_)});
    mainQueue_->async([parts] {
      // The view, the renderer and the surface were all made from the window, so the window goes
      // last.
      parts->view.reset();
      parts->renderer.reset();
      parts->surface.reset();
      parts->window.reset();
    });
  }
  videoView_.reset();
  renderer_.reset();
}

// Queues work for the main queue with a weak reference: if the session is gone by then the work is
// dropped, otherwise a strong reference holds it while the work runs. Callers must not count on
// the effect being there when this returns.
void ClientSession::onMain(std::function<void(ClientSession&)> work) {
  std::weak_ptr<ClientSession> weakSelf = weak_from_this();
  mainQueue_->async([weakSelf, work = std::move(work)] {
    if (auto self = weakSelf.lock()) work(*self);
  });
}

// The counterpart of onMain for the media queue. The assembler, the trackers, the interval
// counters and the frames held for a configuration are used on this queue, which is why the code
// takes no lock for them.
void ClientSession::onMedia(std::function<void(ClientSession&)> work) {
  std::weak_ptr<ClientSession> weakSelf = weak_from_this();
  mediaQueue_->async([weakSelf, work = std::move(work)] {
    if (auto self = weakSelf.lock()) work(*self);
  });
}

// Hands out a copy, so a caller works with one consistent set of values while a HUD action changes
// the originals. Take it once for an operation rather than once for each field.
ClientOptions ClientSession::options() const {
  std::lock_guard guard(optionsLock_);
  return options_;
}

std::shared_ptr<ControlChannel> ClientSession::controlChannel() const {
  std::lock_guard guard(transportMutex_);
  return control_;
}

// True means that the message was handed to a channel, not that it arrived; false means that it
// was held back or that there is no channel. sendPrintJob relies on this and claims success only
// for a job that went out.
bool ClientSession::send(const ControlMessage& message) {
  // Until the host has accepted us the channel carries nothing sealed: only the handshake goes out,
  // never keystrokes, clipboard text or a file typed or dropped while the host's user decides.
  if (!accepted_ && message.kind() != ControlKind::authResponse) return false;
  return sendOn(controlChannel(), message);
}

bool ClientSession::sendOn(const std::shared_ptr<ControlChannel>& channel, const ControlMessage& message) {
  if (!channel) return false;
  channel->send(message);
  return true;
}

// Connects the session's parts to it. The handlers hold the session weakly, because it owns these
// parts and a strong reference would keep it alive in a circle. They are called from different
// threads: what changes the HUD or a tracker is queued for the main or the media queue, while
// messages for the host go directly through send.
void ClientSession::wireCallbacks() {
  std::weak_ptr<ClientSession> weakSelf = weak_from_this();

  renderer_->onRenderDurationMillis = [weakSelf](double millis) {
    if (auto self = weakSelf.lock()) self->onMedia([millis](ClientSession& s) { s.renderTracker_.record(millis); });
  };
  decoder_->onDecodedFrame = [weakSelf](const VideoDecoder::DecodedFrame& frame) {
    auto self = weakSelf.lock();
    if (!self) return;
    self->decodedFrame(frame);
    releaseOffThread(std::move(self));  // never destroy the decoder from its own thread
  };
  decoder_->onDecodeError = [weakSelf](std::int32_t) {
    auto self = weakSelf.lock();
    if (!self) return;
    // The throttle keeps a run of decode errors from becoming a run of requests.
    self->onMedia([](ClientSession& s) { s.requestKeyframeThrottled("decodeError", false); });
    releaseOffThread(std::move(self));
  };
  decoder_->onFallbackStateChanged = [weakSelf](bool usingSoftware) {
    auto self = weakSelf.lock();
    if (!self) return;
    // Where the first decoder ran on the processor as well, no hardware decoder gave up.
    const bool fromHardware = self->decoder_->primaryDecodesOnHardware();
    self->onMain([usingSoftware, fromHardware](ClientSession& s) {
      // The label is also true where the decoder works in software without a fallback. The toast
      // is kept for a change that really left the hardware.
      s.hudState_->usingSoftwareDecoder = usingSoftware || s.decoder_->isDecodingInSoftware();
      if (usingSoftware && fromHardware) s.hudState_->showToast("硬件解码异常，已自动切换至软件解码兜底");
    });
    releaseOffThread(std::move(self));
  };

  RemoteInputView& view = *videoView_;
  view.onEvent = [weakSelf](const InputEvent& event) {
    if (auto self = weakSelf.lock()) self->send(ControlMessage::input(event));
  };
  view.onSystemCommand = [weakSelf](SystemCommandAction action) {
    if (auto self = weakSelf.lock()) self->send(ControlMessage::systemCommand(SystemCommand{action}));
  };
  view.onRelativeModeChanged = [weakSelf](bool on) {
    if (auto self = weakSelf.lock()) self->onMain([on](ClientSession& s) { s.hudState_->relativePointerMode = on; });
  };
  view.onTopEdgeHover = [weakSelf](bool atTop) {
    if (!atTop) return;
    if (auto self = weakSelf.lock()) self->revealHUDTemporarily();
  };
  view.onDragHoverChanged = [weakSelf](bool hovering) {
    if (auto self = weakSelf.lock()) {
      self->onMain([hovering](ClientSession& s) { s.hudState_->isDragHoveringFile = hovering; });
    }
  };
  view.onFilesDropped = [weakSelf](const std::vector<std::filesystem::path>& paths) {
    if (auto self = weakSelf.lock()) self->sendURLs(paths);
  };
  view.onCloseShortcut = [weakSelf] {
    if (auto self = weakSelf.lock()) self->closeWindow();
  };

  window_->onInput = [weakSelf](const platform::LocalInputEvent& event) {
    if (auto self = weakSelf.lock()) self->videoView_->handle(event);
  };
  window_->onFileDragEntered = [weakSelf](const std::vector<std::string>& paths) {
    auto self = weakSelf.lock();
    return self && self->videoView_->draggingEntered(paths);
  };
  window_->onFileDragExited = [weakSelf] {
    if (auto self = weakSelf.lock()) self->videoView_->draggingExited();
  };
  window_->onCloseRequested = [weakSelf] {
    if (auto self = weakSelf.lock()) self->closeWindow();
  };
  window_->onExposed = [weakSelf] {
    auto self = weakSelf.lock();
    if (!self) return;
    // The surface is marked stale before the draw is queued, so an uncovered window is painted
    // again even while no new frame arrives.
    self->renderer_->invalidate(self->videoSurface_);
    self->requestDraw();
  };

  services_.clipboard->onLocalClipboardChange = [weakSelf](const ClipboardPayload& payload) {
    if (auto self = weakSelf.lock()) self->send(ControlMessage::clipboard(payload));
  };
  services_.fileTransfer->onSendMessage = [weakSelf](const ControlMessage& message) {
    if (auto self = weakSelf.lock()) self->send(message);
  };
  services_.micCapturer->onAudioConfig = [weakSelf](const AudioConfig& config) {
    if (auto self = weakSelf.lock()) self->send(ControlMessage::micAudioConfig(config));
  };
  services_.micCapturer->onEncodedPacket = [weakSelf](ByteView packet, std::uint64_t captureMicros) {
    auto self = weakSelf.lock();
    if (!self) return;
    // The packet is only a view, so its bytes are copied before the work moves to the media queue.
    self->onMedia([bytes = Bytes(packet.begin(), packet.end()), captureMicros](ClientSession& s) {
      s.micPacket(bytes, captureMicros);
    });
  };
  services_.fileTransfer->onTransfersChanged =
      [weakSelf](const std::vector<ClientFileTransferManagerService::TransferItem>& items) {
        auto self = weakSelf.lock();
        if (!self) return;
        PendingTransfers pending{items, std::nullopt};
        if (!items.empty() && items.front().direction == TransferDirection::download &&
            items.front().status == TransferStatus::completed) {
          pending.received = "已接收: " + items.front().shownName();
        }
        // Only the newest list is shown, but a toast that belongs to a skipped list is carried
        // over. If list A told of a received file and list B replaces it before the main queue
        // runs, the HUD gets B's items together with A's toast.
        self->toMain(
            &ClientSession::pendingTransfers_, std::move(pending),
            [](PendingTransfers& newer, PendingTransfers& waiting) {
              if (!newer.received) newer.received = std::move(waiting.received);
            },
            [](ClientSession& s, PendingTransfers& next) {
              s.hudState_->transfers = std::move(next.items);
              if (next.received) s.hudState_->showToast(*next.received);
            });
      };
  services_.gamepadBridge->onGamepadState = [weakSelf](const GamepadState& state) {
    auto self = weakSelf.lock();
    // Asked for every state and not once at the start, because stream info can change the granted
    // access in the middle of a session.
    if (!self || self->grantedViewOnly_) return;
    self->send(ControlMessage::gamepad(state));
  };
  services_.gamepadBridge->onControllersChanged = [weakSelf](const std::vector<std::string>& names) {
    auto self = weakSelf.lock();
    if (!self) return;
    self->onMain([names](ClientSession& s) {
      s.hudState_->connectedGamepads = names;
      if (!names.empty()) s.hudState_->showToast("已连接手柄: " + names.front());
    });
  };

  onMain([](ClientSession& s) { s.wireHUDCallbacks(); });
}

// Gives the HUD's actions their effect. The picture settings follow one pattern: change the
// options under their lock, mirror the value in the HUD, set up the renderer and ask for the
// stream again, since the new values travel to the host in a StreamRequest.
void ClientSession::wireHUDCallbacks() {
  std::weak_ptr<ClientSession> weakSelf = weak_from_this();
  ClientHUDState& hud = *hudState_;
  // Each action holds the session weakly and runs on the main thread, where the views call it.
  const auto action = [weakSelf](auto body) {
    // The generic body lets one helper serve actions with different arguments; once the session is
    // gone, calling the action does nothing.
    return [weakSelf, body](auto... arguments) {
      if (auto self = weakSelf.lock()) body(*self, arguments...);
    };
  };
  const auto virtualDisplayRequest = [](VirtualDisplayAction kind, std::int64_t width, std::int64_t height,
                                        bool hiDPI) {
    return ControlMessage::virtualDisplayRequest(VirtualDisplayRequest{
        .action = kind, .width = width, .height = height, .refreshRate = 60, .hiDPI = hiDPI,
        .name = Text("Kelvarin Virtual Display")});
  };

  hud.onSwitchDisplay = action([](ClientSession& s, std::uint32_t displayID) {
    s.send(ControlMessage::switchDisplay(SwitchDisplayRequest{displayID}));
  });
  hud.onCreateVirtualDisplay = action([virtualDisplayRequest](ClientSession& s, int width, int height, bool hiDPI) {
    s.send(virtualDisplayRequest(VirtualDisplayAction::create, width, height, hiDPI));
  });
  hud.onDestroyVirtualDisplay = action([virtualDisplayRequest](ClientSession& s) {
    s.send(virtualDisplayRequest(VirtualDisplayAction::destroy, 1920, 1080, true));
  });
  hud.onMatchClientResolution = action([](ClientSession& s) {
    const auto screen = s.window_->screenBounds();
    // Without a known screen there is nothing to match, so no request goes out.
    if (!screen) return;
    s.send(ControlMessage::resolutionChange(ResolutionChangeRequest{
        .targetWidth = std::llround(screen->width),
        .targetHeight = std::llround(screen->height),
        .targetScale = s.window_->backingScaleFactor(),
        .restoreOriginal = false}));
  });
  hud.onRestoreHostResolution = action([](ClientSession& s) {
    s.send(ControlMessage::resolutionChange(ResolutionChangeRequest{.restoreOriginal = true}));
  });
  hud.onRequestWindowList = action([](ClientSession& s) { s.send(ControlMessage::requestWindowList()); });
  hud.onSelectShareWindow = action([](ClientSession& s, std::optional<std::uint32_t> windowID) {
    s.send(ControlMessage::selectShareWindow(SelectShareWindowRequest{windowID}));
  });
  hud.onTogglePrivacyScreen = action([](ClientSession& s) {
    // The HUD follows the host's report, not this request.
    s.send(ControlMessage::privacyScreen(PrivacyScreenState{.enabled = !s.hudState_->privacyScreenEnabled()}));
  });
  hud.onToggleColorMode = action([](ClientSession& s) {
    const VideoColorMode mode =
        s.hudState_->colorMode() == VideoColorMode::yuv444 ? VideoColorMode::yuv420 : VideoColorMode::yuv444;
    // Read under the same lock as the writes below, so the renderer is set up with values that
    // belong together.
    int frameRate = 0;
    {
      std::lock_guard guard(s.optionsLock_);
      s.options_.colorMode = mode;
      // A change of colour mode in either direction goes back to SDR, and switching HDR10 on goes
      // back to 4:2:0. Neither of these two actions therefore leaves HDR10 and 4:4:4 on together.
      s.options_.dynamicRange = VideoDynamicRange::sdr8;
      frameRate = s.options_.frameRate;
    }
    s.hudState_->colorMode = mode;
    s.hudState_->dynamicRange = VideoDynamicRange::sdr8;
    s.renderer_->configureDisplay(frameRate, false, s.videoSurface_);
    s.sendStartStreamRequest();
    s.hudState_->showToast(mode == VideoColorMode::yuv444 ? "已请求 4:4:4 极清文字模式" : "已切换至 NV12 4:2:0 极速模式");
  });
  hud.onToggleHDR10 = action([](ClientSession& s) {
    const VideoDynamicRange range =
        s.hudState_->dynamicRange() == VideoDynamicRange::hdr10 ? VideoDynamicRange::sdr8 : VideoDynamicRange::hdr10;
    VideoColorMode mode{};
    int frameRate = 0;
    {
      std::lock_guard guard(s.optionsLock_);
      s.options_.dynamicRange = range;
      // Switching HDR10 off leaves the colour mode alone, so a 4:4:4 choice made before HDR10 does
      // not come back by itself.
      if (range == VideoDynamicRange::hdr10) s.options_.colorMode = VideoColorMode::yuv420;
      mode = s.options_.colorMode;
      frameRate = s.options_.frameRate;
    }
    s.hudState_->dynamicRange = range;
    s.hudState_->colorMode = mode;
    s.renderer_->configureDisplay(frameRate, range == VideoDynamicRange::hdr10, s.videoSurface_);
    s.sendStartStreamRequest();
    s.hudState_->showToast(range == VideoDynamicRange::hdr10 ? "已请求 10-bit HDR10 画面" : "已切换回 8-bit SDR");
  });
  hud.onToggle120Hz = action([](ClientSession& s) {
    // A rate of up to 60 becomes 120 and a higher one becomes 60: 30 goes to 120, 90 goes to 60.
    // The start is the HUD's rate, which stream info keeps in line with what the host reports.
    const int rate = s.hudState_->targetFPS() <= 60 ? 120 : 60;
    bool hdr = false;
    {
      std::lock_guard guard(s.optionsLock_);
      s.options_.frameRate = rate;
      hdr = s.options_.dynamicRange == VideoDynamicRange::hdr10;
    }
    s.hudState_->targetFPS = rate;
    s.renderer_->configureDisplay(rate, hdr, s.videoSurface_);
    s.sendStartStreamRequest();
    s.hudState_->showToast(rate == 120 ? "已开启 120Hz 高刷" : "已切换至 60Hz 刷新率");
  });
  // The change has three places to reach: the options, the view, which also resets the remote
  // cursor when the local one is switched off, and the host, which learns of it as
  // clientRendersCursor in the stream request.
  hud.onToggleLocalCursor = action([](ClientSession& s) {
    const bool enabled = !s.hudState_->localCursorEnabled();
    {
      std::lock_guard guard(s.optionsLock_);
      s.options_.localCursorEnabled = enabled;
    }
    s.hudState_->localCursorEnabled = enabled;
    s.videoView_->localCursorRenderingEnabled = enabled;
    if (!enabled) s.videoView_->resetRemoteCursor();
    s.sendStartStreamRequest();
    s.hudState_->showToast(enabled ? "已开启本地 0ms 硬件光标" : "已切换回远端画面光标");
  });
  // The HUD's flag is not set here. It follows onRelativeModeChanged, so it shows the mode the
  // view reports and not the one asked for.
  hud.onToggleRelativePointer = action([](ClientSession& s) {
    s.videoView_->setRelativePointerMode(!s.videoView_->relativePointerMode());
  });
  hud.onToggleSystemHotkeys = action([](ClientSession& s) {
    const bool on = !s.videoView_->captureSystemHotkeys();
    s.videoView_->setCaptureSystemHotkeys(on);
    s.hudState_->captureSystemHotkeys = on;
    s.hudState_->showToast(on ? "已开启系统热键透传 (Super+Tab / Super+Space)" : "已关闭系统热键透传");
  });
  hud.onToggleAudioMute = action([](ClientSession& s) {
    const bool muted = !s.services_.audioPlayer->isMuted();
    s.services_.audioPlayer->setMuted(muted);
    s.hudState_->isAudioMuted = muted;
  });
  hud.onToggleMic = action([](ClientSession& s) {
    if (s.grantedViewOnly_) {
      s.hudState_->showToast("只读模式无法发送语音麦克风");
      return;
    }
    // The flag changes before the capturer is started or stopped. micPacket drops packets while it
    // is false, so audio still on its way after switching off is not sent, and the first packet
    // after switching on is not lost.
    const bool on = !s.isMicEnabled_.load();
    s.isMicEnabled_ = on;
    s.hudState_->isMicEnabled = on;
    if (on) {
      s.services_.micCapturer->start();
      s.hudState_->showToast("已开启双向语音麦克风（Opus/AEC）");
    } else {
      s.services_.micCapturer->stop();
      s.hudState_->showToast("已关闭麦克风");
    }
  });
  hud.onRemotePrintPDF = action([](ClientSession& s) { s.presentRemotePrintPicker(); });
  hud.onToggleClipboardAuto = action([](ClientSession& s, bool enabled) { s.services_.clipboard->setEnabled(enabled); });
  hud.onPushClipboardNow = action([](ClientSession& s) { s.services_.clipboard->pushCurrentClipboard(); });
  hud.onSendSystemCommand = action([](ClientSession& s, SystemCommandAction a) { s.confirmAndSendSystemCommand(a); });
  hud.onForceKeyframe = action([](ClientSession& s) {
    // A request made by hand skips the throttle but restarts its interval, so an automatic request
    // right after it is held back.
    s.lastKeyframeReqMicros_ = s.scheduler_.nowMicros();
    s.send(ControlMessage::requestKeyframe(KeyframeRequest{.reason = Text("manual")}));
  });
  hud.onPickFilesToSend = action([](ClientSession& s) { s.presentFilePicker(); });
  hud.onCancelTransfer = action([](ClientSession& s, const std::string& transferID) {
    // false: the partial file is not kept for a later resume, unlike the pause before a reconnect.
    s.services_.fileTransfer->cancel(transferID, false);
  });
  hud.onClearCompletedTransfers = action([](ClientSession& s) { s.services_.fileTransfer->clearCompleted(); });
  hud.onOpenDownloadsFolder = action([](ClientSession& s) {
    const std::filesystem::path folder = s.services_.fileTransfer->downloadDirectory();
    std::error_code ignored;
    std::filesystem::create_directories(folder, ignored);
    s.window_->openFolder(folder.string());
  });
  hud.onToggleFullscreen = action([](ClientSession& s) { s.window_->toggleFullscreen(); });
  hud.onRetryNow = action([](ClientSession& s) {
    // Sending a code the host has just refused again, or none, only counts towards its lockout: ask for it.
    if (s.needsAccessCode_) {
      s.hudState_->accessCodeRequest = s.accessCodeRequest();
      return;
    }
    s.retryNow();
  });
  // The code is stored before the attempt starts, so the next challenge is answered with it.
  // needsAccessCode_ has to be cleared as well, or the retry button would go on asking instead of
  // connecting.
  hud.onRetryWithAccessCode = action([](ClientSession& s, const std::string& code) {
    {
      std::lock_guard guard(s.optionsLock_);
      s.options_.accessCode = code;
    }
    s.accessCodeOrigin_ = AccessCodeOrigin::typed;
    s.needsAccessCode_ = false;
    s.hudState_->accessCodeRequest = std::nullopt;
    s.retryNow();
  });
  hud.onDisconnect = action([](ClientSession& s) {
    // The transports go down first, as a wanted end. closeWindow comes to shutdown a second time
    // through windowWillClose, where userClosed_ makes it return at once.
    s.shutdown();
    s.closeWindow();
  });
  hud.onTopBarIdle = action([](ClientSession& s) {
    if (s.hudState_->hudVisible()) s.scheduleHUDHide();
  });
}

// Starts an attempt at once in place of the one that is waiting. The waiting one must be
// cancelled, or it would tear down the new connection when its delay ran out. With the count back
// at zero the waits start from the shortest again.
void ClientSession::retryNow() {
  {
    std::lock_guard guard(transportMutex_);
    reconnectWorkItem_.cancel();
  }
  reconnectAttempt_ = 0;
  connect();
}

// Gathers what the code sheet shows. For host pc1 and port 5000 the subtitle is pc1:5000, with a
// device code it is the dotted code, and it also serves as the title while the HUD has none. The
// last value is true only when a keepsTypedAccessCode hook is set and answers yes.
AccessCodeRequest ClientSession::accessCodeRequest() const {
  const ClientOptions options = this->options();
  const std::string& title = hudState_->hostTitle();
  const std::string subtitle = options.deviceID ? MacBrand::dotted(*options.deviceID)
                                                : options.host + ":" + std::to_string(options.controlPort);
  return {title.empty() ? subtitle : title, subtitle, keepsTypedAccessCode && keepsTypedAccessCode()};
}

// For a code that was stored earlier and not typed now. It has to be set before the host's
// challenge arrives, since handleChallenge reads the options at that moment.
void ClientSession::useKeptAccessCode(std::string code) {
  {
    std::lock_guard guard(optionsLock_);
    options_.accessCode = std::move(code);
  }
  accessCodeOrigin_ = AccessCodeOrigin::kept;
}

// MARK: - Connecting and the handshake

DeviceCapabilities ClientSession::capabilityRecord() const {
  // The hello and the authResponse are both built from this record. Codecs and HDR10 were asked of
  // the decoder in the constructor and audio follows the options; the other capabilities set here
  // are fixed to true, so a feature that is taken out of the client has to be taken out here too.
  DeviceCapabilities c;
  c.codecs = decoderCodecs_;
  c.supportsAudio = options().enableAudio;
  c.supportsFEC = c.supportsNACK = c.supportsTCPFallback = c.supportsClipboard = true;
  for (auto* flag : {&c.supportsRichClipboard, &c.supportsFileTransfer, &c.supportsVirtualDisplay,
                     &c.supportsPrivacyScreen, &c.supports444, &c.supportsGamepad, &c.supports120Hz, &c.supportsRSFEC,
                     &c.supportsCursorSync, &c.supportsWoL, &c.supportsMicReturn, &c.supportsOpus,
                     &c.supportsPenInput, &c.supportsUSBRedirect, &c.supportsRemotePrint, &c.supportsAutoResolution,
                     &c.supportsWindowShare}) {
    *flag = true;
  }
  c.supportsHDR10 = decoderSupportsHDR10_;
  return c;
}

Hello ClientSession::helloMessage() const {
  return Hello{.role = PeerRole::controller,
               .deviceName = deviceName_,
               .platform = Text(platformName),
               .appVersion = Text(KelvarinProtocol::version),
               .capabilities = capabilityRecord()};
}

// Begins an attempt, the first or a later one. The old transport goes before the flags are reset:
// its channel is then no longer the current one, and its late reports cannot change the state of
// the new attempt. reconnectAttempt_ is left alone, as it has to grow over several attempts; a
// host's hello or a retry by the user sets it back.
void ClientSession::connect() {
  teardownTransportOnly();
  stopLiveServices();
  authRejected_ = false;
  receivedAnyUDP_ = false;
  usingTCPFallback_ = false;
  accepted_ = false;
  hostClosed_ = false;
  streamShown_ = false;
  challengeAnswered_ = false;
  hostMediaPort_ = 0;
  noticesBeforeLogin_ = 0;
  {
    // A verdict on this connection answers only a challenge this connection answered.
    std::lock_guard guard(transportMutex_);
    cryptoSession_.reset();
    pendingNonce_.reset();
    hostPublicKey_.reset();
    answeredCode_.reset();
  }
  clockSync_.reset();
  roundTripTimed_ = false;
  // A restarted host numbers its frames from the start again: forget the old stream's position.
  onMedia([](ClientSession& s) {
    s.assembler_.reset();
    s.framesBeforeConfig_.clear();
    // The new stream's pictures build on its own first key frame, whatever set-up it announces.
    s.decoder_->resynchronize();
  });
  onMain([](ClientSession& s) {
    s.hudState_->phase = Phase::connecting();
    s.hudState_->isEncrypted = false;
  });

  const ClientOptions options = this->options();
  // The relay path needs both a relay text and a device code. With either of them absent or empty
  // the session connects to the host directly.
  if (options.relayHost && !options.relayHost->empty() && options.deviceID && !options.deviceID->empty()) {
    const std::vector<std::string> nodes = services_.relayNodeSelector->parseNodeList(*options.relayHost);
    // A single node is used without a probe. With two or more, connect returns before a channel
    // exists and the completion starts the connection from another thread; until then
    // controlChannel gives null and send returns false.
    if (nodes.size() < 2) {
      startRelayConnection(RelayEndpointSpec::parse(*options.relayHost, options.relayPort), *options.deviceID);
      return;
    }
    std::weak_ptr<ClientSession> weakSelf = weak_from_this();
    services_.relayNodeSelector->selectFastestNode(
        nodes, 2.0,
        [weakSelf, options](std::optional<std::string> selected, std::vector<RelayNodeSelectorService::ProbeResult> results) {
          auto self = weakSelf.lock();
          if (!self || self->userClosed_) return;
          // When the probe selects no node, the relay text is parsed as it was typed. An attempt
          // is then still made, and a failure comes back through the channel like any other.
          const RelayEndpointSpec spec =
              RelayEndpointSpec::parse(selected ? *selected : *options.relayHost, options.relayPort);
          if (selected) {
            // The toast needs the measured time, so it is shown only when a reachable result
            // carries the chosen URL.
            const auto chosen = std::find_if(results.begin(), results.end(), [&](const auto& result) {
              return result.reachable && result.url == *selected;
            });
            if (chosen != results.end()) {
              const std::string toast = format("优选最近中继 %s (%.0fms)", chosen->url.c_str(), chosen->rttMillis);
              self->onMain([toast](ClientSession& s) { s.hudState_->showToast(toast); });
            }
          }
          self->startRelayConnection(spec, *options.deviceID);
        });
    return;
  }

  const std::shared_ptr<ControlChannel> channel = makeControlChannel_(options.host, options.controlPort);
  {
    std::lock_guard guard(transportMutex_);
    // Stored before start, because channelStateChanged drops reports from a channel other than
    // control_. A ready that came earlier would be lost and no hello would follow.
    control_ = channel;
  }
  attachControlCallbacks(channel);
  channel->start();
}

// Makes the relay client, gives it its callbacks and starts it. One object becomes both
// relayClient_ and control_, since it carries the media as well as the messages. The callbacks
// have to be set before start: ClientRelayClient copies them to the core client at that moment,
// and a later change would not reach it.
void ClientSession::startRelayConnection(const RelayEndpointSpec& spec, const std::string& deviceID) {
  const ClientOptions options = this->options();
  std::shared_ptr<RelayClientService> client =
      services_.makeRelayClient ? services_.makeRelayClient(spec, PeerRole::controller, options.relaySecret,
                                                             options.relayInsecureTLS)
                                : nullptr;
  if (!client) {
    Log::error("relay connection to " + spec.urlString() + " failed: relay connections are not in this build");
    failWithoutRetry("此版本暂不支持中继连接");
    return;
  }
  client->configureAsController(deviceID, deviceName_);
  {
    std::lock_guard guard(transportMutex_);
    relayClient_ = client;
    control_ = client;
  }
  std::weak_ptr<ClientSession> weakSelf = weak_from_this();
  client->onMediaDatagram = [weakSelf](ByteView datagram) {
    if (auto self = weakSelf.lock()) {
      // Copied, as the view need not outlast the callback. receivedAnyUDP_ stays untouched: it
      // steers the hellos and the fallback check of the direct path, and a relay connection starts
      // neither.
      self->onMedia([bytes = Bytes(datagram.begin(), datagram.end())](ClientSession& s) { s.ingest(bytes); });
    }
  };
  client->onTransportPathChanged = [weakSelf](TransportPath path) {
    if (auto self = weakSelf.lock()) self->onMain([path](ClientSession& s) { s.hudState_->transportPath = path; });
  };
  attachControlCallbacks(client);
  client->start();
}

// Ends the attempt without a further one. authRejected_ makes the handleDisconnect that may follow
// show the stored reason and schedule nothing, so call this before closing the channel. The user
// can still start again through retryNow.
void ClientSession::failWithoutRetry(const std::string& reason) {
  authRejected_ = true;
  {
    std::lock_guard guard(transportMutex_);
    refusalReason_ = reason;
  }
  onMain([reason](ClientSession& s) { s.hudState_->phase = Phase::failed(reason); });
}

// Tells whether a report comes from the channel in use. The pointer is compared and not followed,
// so the address of a channel that has been let go may be passed.
bool ClientSession::isCurrentChannel(const ControlChannel* channel) const {
  std::lock_guard guard(transportMutex_);
  return control_.get() == channel;
}

void ClientSession::attachControlCallbacks(const std::shared_ptr<ControlChannel>& channel) {
  // Everything after the host's verdict comes sealed: nothing more is read until the keys are in.
  channel->pauseReadingAfter(ControlKind::authResult);
  std::weak_ptr<ClientSession> weakSelf = weak_from_this();
  std::weak_ptr<ControlChannel> weakChannel = channel;
  // The message handler needs this only for a comparison. A strong reference inside the channel's
  // own callback would keep the channel alive through itself.
  const ControlChannel* raw = channel.get();
  // A channel ends once. A relay connection that could not reach its relay reports the failure and then
  // its cancellation; the second report is neither a new reason nor another attempt.
  auto ended = std::make_shared<std::atomic<bool>>(false);
  channel->onStateChange = [weakSelf, weakChannel, ended](const ControlChannel::State& state) {
    using Case = ControlChannel::State::Case;
    // exchange returns the old value, so the first end passes and sets the flag, and a later one
    // stops here. The kind is tested first, so connecting and ready leave the flag alone.
    if ((state.kind == Case::cancelled || state.kind == Case::failed) && ended->exchange(true)) return;
    auto self = weakSelf.lock();
    auto current = weakChannel.lock();
    if (self && current) self->channelStateChanged(current, state);
  };
  channel->onMessage = [weakSelf, raw](const ControlMessage& message) {
    auto self = weakSelf.lock();
    // A channel this session has let go of speaks for nobody.
    if (self && self->isCurrentChannel(raw)) self->handle(message);
  };
}

void ClientSession::channelStateChanged(const std::shared_ptr<ControlChannel>& channel,
                                        const ControlChannel::State& state) {
  // Reports from a channel already torn down (a reconnect or the close replaced it) change nothing.
  if (!isCurrentChannel(channel.get())) return;
  switch (state.kind) {
    case ControlChannel::State::Case::connecting: break;
    case ControlChannel::State::Case::ready:
      Log::info("control channel ready (" + channel->remoteDescription() + ")");
      onMain([](ClientSession& s) { s.hudState_->phase = Phase::authenticating(); });
      // Goes through sendOn, because send holds back everything but the authResponse until the
      // host has accepted us.
      sendOn(channel, ControlMessage::hello(helloMessage()));
      break;
    case ControlChannel::State::Case::cancelled:
      Log::warn("control channel closed");
      handleDisconnect("连接已关闭");
      break;
    case ControlChannel::State::Case::failed:
      Log::error("control channel failed: " + peerText(state.failureText));
      handleDisconnect(state.failureText);
      break;
  }
}

// Answers the challenge with a public key and a proof computed from the access code, the nonce and
// both public keys; the code itself is not among the fields sent. What was answered is stored
// under the lock before the response goes out, so handleResult finds it however soon the verdict
// comes.
void ClientSession::handleChallenge(const AuthChallenge& challenge) {
  const ClientOptions options = this->options();
  // Only an absent code leads to the question. A code that was given as empty text counts as given
  // and is used for the proof.
  if (challenge.requiresAccessCode && !options.accessCode) {
    onMain([name = shortPeerText(challenge.hostDeviceName.str())](ClientSession& s) { s.hudState_->hostTitle = name; });
    askForAccessCode(controlChannel());
    return;
  }
  // Made anew for each answered challenge. It can give its public key at once, but it has no
  // agreed keys until handleResult calls establish.
  auto session = std::make_shared<CryptoSession>(PeerRole::controller);
  // Without a code the proof is of the empty one, which a host that asks for none does not check.
  const Bytes proof = CryptoSession::computeAccessCodeProof(options.accessCode.value_or(""), challenge.nonce,
                                                            session->publicKeyData(), challenge.hostPublicKey);
  {
    std::lock_guard guard(transportMutex_);
    cryptoSession_ = session;
    pendingNonce_ = challenge.nonce;
    hostPublicKey_ = challenge.hostPublicKey;
    answeredCode_ = options.accessCode.value_or("");
  }
  onMain([name = shortPeerText(challenge.hostDeviceName.str())](ClientSession& s) {
    s.hudState_->phase = Phase::awaitingApproval();
    s.hudState_->hostTitle = name;
  });
  send(ControlMessage::authResponse(AuthResponse{
      .clientPublicKey = session->publicKeyData(),
      .accessCodeProof = proof,
      .requestedAccess = options.requestViewOnly ? AccessMode::viewOnly : AccessMode::fullControl,
      .deviceName = deviceName_,
      .platform = Text(platformName),
      .capabilities = capabilityRecord()}));
}

// Gives up the attempt and has the code sheet opened. failWithoutRetry comes before the close, so
// the end of the channel is not taken for a dropped connection that deserves another attempt.
void ClientSession::askForAccessCode(const std::shared_ptr<ControlChannel>& channel) {
  Log::warn("the host asks for an access code and none was given: type it into the session window's code sheet, "
            "or start again with --access-code <code>");
  needsAccessCode_ = true;
  failWithoutRetry(std::string(accessCodeNeededReason));
  onMain([](ClientSession& s) {
    // Tested again on the main queue: a code given in the meantime has cleared the flag, and the
    // sheet must not come back over the new attempt.
    if (s.needsAccessCode_) s.hudState_->accessCodeRequest = s.accessCodeRequest();
  });
  // Left open, the host would only drop it when its wait for an answer runs out.
  if (channel) channel->close();
}

// Takes the host's verdict in three steps: one that answers no challenge of ours is set aside, a
// refusal ends the attempt, and an acceptance installs the keys and starts the session. Everything
// it needs is copied under the lock at the start, so a connect on another thread cannot exchange
// half of it midway.
void ClientSession::handleResult(const AuthResult& result) {
  std::shared_ptr<CryptoSession> session;
  std::optional<Bytes> nonce;
  std::optional<Bytes> hostKey;
  std::optional<std::string> answered;
  std::shared_ptr<ControlChannel> channel;
  bool viaRelay = false;
  {
    std::lock_guard guard(transportMutex_);
    session = cryptoSession_;
    nonce = pendingNonce_;
    hostKey = hostPublicKey_;
    answered = answeredCode_;
    channel = control_;
    viaRelay = relayClient_ != nullptr;
  }

  if (!session || !nonce || !hostKey || !answered) {
    // No challenge of this connection was answered: the verdict judges nothing we said. Neither a refusal
    // (which would forget a kept code and ask the user for another) nor keys to agree; the channel goes on in
    // clear, and a challenge that follows is answered.
    logFromHost(Log::warn, "handshake", "ignoring an authResult that answers no challenge");
    if (channel) channel->resumeReading();
    return;
  }

  if (!result.accepted) {
    // The reason may be absent. Both arms make one temporary string, and binding it to the const
    // reference keeps it alive to the end of the block.
    const std::string& given = result.reason ? result.reason->str() : std::string("认证被拒绝");
    // The beginning of the reason decides what a retry does: after the wrong-code text the user is
    // asked for a code first. If the reason also begins with the lockout text, the retry still
    // asks, but the code just answered is not reported as refused.
    needsAccessCode_ = given.starts_with(wrongAccessCodeReason);
    if (needsAccessCode_ && !given.starts_with(lockedOutReason)) {
      // Passes on the code this connection answered with, not the one in the options, which may
      // have been replaced since.
      onMain([code = *answered](ClientSession& s) {
        if (s.onAccessCodeRefused) s.onAccessCodeRefused(code);
      });
    }
    authRejected_ = true;
    const std::string reason = shortPeerText(given);
    {
      std::lock_guard guard(transportMutex_);
      refusalReason_ = reason;
    }
    Log::error("authentication rejected: " + peerText(given));
    onMain([reason](ClientSession& s) { s.hudState_->phase = Phase::failed(reason); });
    if (channel) channel->close();
    return;
  }

  try {
    // Derives the keys from the host's public key, the nonce of its challenge and the session ID
    // in the verdict. It throws when no agreement is possible, and then accepted_ stays false, so
    // nothing but the handshake can go out.
    session->establish(*hostKey, *nonce, result.sessionID);
  } catch (const std::exception& error) {
    // The channel stays as it is: paused, since what the host sends now is sealed with keys we lack.
    failWithoutRetry(std::string("密钥协商失败: ") + error.what());
    return;
  }
  const ClientOptions options = this->options();
  // An absent or empty address leaves what is stored for this host as it is.
  if (result.hostCapabilities.primaryMACAddress && !result.hostCapabilities.primaryMACAddress->empty()) {
    services_.recentHosts->updateMACAddress(options.host, options.deviceID,
                                            result.hostCapabilities.primaryMACAddress->str());
  }
  // Reading resumes with the keys installed: the very next frame from the host is sealed.
  if (channel) channel->enableEncryption(session);
  // Set only after the keys are installed: from here on send lets input, clipboard text and files
  // through, and they have to go out sealed.
  accepted_ = true;
  const bool hostOffersHDR10 = result.hostCapabilities.supportsHDR10.value_or(false);
  onMain([hostOffersHDR10](ClientSession& s) {
    s.hudState_->hostOffersHDR10 = hostOffersHDR10;
    if (s.onAccepted) s.onAccepted();
  });
  // Over a relay the media comes through the relay client. The UDP receiver, its hellos and the
  // fallback check belong to direct connections.
  if (!viaRelay) startDirectMedia(session);

  const bool viewOnly = result.grantedAccess == AccessMode::viewOnly;
  // The flag serves the checks made on other threads, for gamepad input or dropped files; the view
  // and the HUD get the same answer through the main queue.
  grantedViewOnly_ = viewOnly;
  const AccessMode granted = result.grantedAccess;
  onMain([viewOnly, granted, viaRelay](ClientSession& s) {
    s.videoView_->isViewOnly = viewOnly;
    s.hudState_->isEncrypted = true;
    s.hudState_->accessMode = granted;
    s.hudState_->transportPath = viaRelay ? TransportPath::relayUDP : TransportPath::directUDP;
  });
  // Started before the line is logged: whoever waits for it may copy at once, and that copy is sent.
  services_.clipboard->start();
  services_.gamepadBridge->start();
  Log::info(std::string("E2EE active (access=") + (viewOnly ? "viewOnly" : "fullControl") +
            ", session=" + std::to_string(result.sessionID) + ")");
  startTimers();
  sendStartStreamRequest();
}

// MARK: - Control message handling

void ClientSession::handle(const ControlMessage& message) {
  // Takes the host's messages in two stages. Before acceptance a gate lets through the handshake
  // and a limited number of notices; after that each kind goes to its handler. HUD reports that
  // can repeat go through toMain with a pending slot, so a host that sends faster than the main
  // queue works replaces the waiting value instead of piling up work.
  const ControlKind kind = message.kind();
  if (!accepted_) {
    switch (kind) {
      case ControlKind::hello:
      case ControlKind::authChallenge:
      case ControlKind::authResult: break;
      case ControlKind::sessionClosed:
      case ControlKind::error: {
        // With a limit of n, the notices 1 to n pass, number n + 1 is dropped with one log line,
        // and those after it are dropped silently. connect sets the count back to zero.
        const int seen = ++noticesBeforeLogin_;
        if (seen <= maxNoticesBeforeLogin) break;
        if (seen == maxNoticesBeforeLogin + 1) {
          logFromHost(Log::warn, "notices before authentication",
                      "ignoring further notices from the host before authentication");
        }
        return;
      }
      default: {
        // Before the host has accepted us nothing but the handshake may act: whatever answered the
        // port could otherwise write the clipboard or push files.
        std::lock_guard guard(gateWarningLock_);
        // A kind is logged once and then remembered, so a host that keeps repeating an early
        // message cannot fill the log. connect does not empty this list, so a new attempt stays
        // quiet about the kinds already named.
        if (std::find(gateWarnings_.begin(), gateWarnings_.end(), kind) == gateWarnings_.end()) {
          gateWarnings_.push_back(kind);
          Log::warn("ignoring " + std::string(message.typeName()) + " from the host before authentication");
        }
        return;
      }
    }
  }

  switch (kind) {
    case ControlKind::hello: {
      const Hello& hello = message.get<ControlKind::hello>();
      if (!accepted_) {
        // Where the host takes media: what a direct connection sends to unless told a port.
        hostMediaPort_ = hello.mediaPort.value_or(0);
        // A host has spoken: whatever ends this connection now, the next attempt waits the shortest time again.
        // A port that takes the connection and closes it without a word counts on, as one that refuses it does.
        reconnectAttempt_ = 0;
      }
      logFromHost(Log::info, "hello",
                  "host: " + peerText(hello.deviceName.str()) + " (" + peerText(hello.platform.str()) + ") v" +
                      peerText(hello.appVersion.str()));
      break;
    }
    case ControlKind::authChallenge:
      // A host challenges a connection once; answering again would only churn keys and the panel.
      if (accepted_ || challengeAnswered_.exchange(true)) {
        logFromHost(Log::warn, "handshake", "ignoring another authChallenge from the host");
        break;
      }
      handleChallenge(message.get<ControlKind::authChallenge>());
      break;
    case ControlKind::authResult:
      if (accepted_) {
        logFromHost(Log::warn, "handshake", "ignoring another authResult from the host");
        break;
      }
      handleResult(message.get<ControlKind::authResult>());
      break;
    case ControlKind::displayList: {
      PendingDisplays pending{message.get<ControlKind::displayList>()};
      // Names are shortened here, before the list is kept for the HUD. The first virtual display
      // supplies the ID, and further ones in the same list do not change it.
      for (DisplayDescriptor& display : pending.list.displays) {
        display.name = shortPeerText(display.name.str());
        if (display.isVirtual.value_or(false) && !pending.virtualDisplayID) pending.virtualDisplayID = display.displayID;
      }
      toMain(
          &ClientSession::pendingDisplays_, std::move(pending),
          // A virtual display listed by a list that never reached the HUD is still marked active.
          [](PendingDisplays& newer, PendingDisplays& waiting) {
            if (!newer.virtualDisplayID) newer.virtualDisplayID = waiting.virtualDisplayID;
          },
          [](ClientSession& s, PendingDisplays& next) {
            s.videoView_->activeScreenID = next.list.activeDisplayID;
            s.hudState_->displays = std::move(next.list.displays);
            s.hudState_->activeDisplayID = next.list.activeDisplayID;
            // A list without a virtual display does not clear the flag. That is left to
            // virtualDisplayStatus, which states outright whether one is active.
            if (next.virtualDisplayID) {
              s.hudState_->virtualDisplayActive = true;
              s.hudState_->virtualDisplayID = next.virtualDisplayID;
            }
          });
      break;
    }
    case ControlKind::virtualDisplayStatus: {
      const VirtualDisplayStatus& status = message.get<ControlKind::virtualDisplayStatus>();
      toMain(&ClientSession::pendingVirtualDisplay_, PendingVirtualDisplay{status.active, status.displayID},
             [](ClientSession& s, PendingVirtualDisplay& next) {
               s.hudState_->virtualDisplayActive = next.active;
               s.hudState_->virtualDisplayID = next.displayID;
             });
      // An error is told first, whatever active says; the state itself is already on its way to
      // the HUD.
      if (status.error) {
        showHostToast("虚拟屏失败: " + shortPeerText(status.error->str()));
      } else if (status.active) {
        showHostToast("已创建虚拟显示器 (" + std::to_string(status.width.value_or(0)) + "×" +
                      std::to_string(status.height.value_or(0)) + ")");
      } else {
        showHostToast("已销毁虚拟显示器");
      }
      break;
    }
    case ControlKind::privacyScreen: {
      const bool enabled = message.get<ControlKind::privacyScreen>().enabled;
      toMain(&ClientSession::pendingPrivacyScreen_, enabled,
             [](ClientSession& s, bool& next) { s.hudState_->privacyScreenEnabled = next; });
      showHostToast(enabled ? "远端防窥黑屏已开启" : "远端防窥黑屏已关闭");
      break;
    }
    case ControlKind::streamInfo: handleStreamInfo(message.get<ControlKind::streamInfo>()); break;
    case ControlKind::videoConfig:
      toMedia(&ClientSession::pendingVideoConfig_, message.get<ControlKind::videoConfig>(),
              [](ClientSession& s, VideoConfig& config) { s.configureDecoder(config); });
      break;
    case ControlKind::audioConfig: services_.audioPlayer->configure(message.get<ControlKind::audioConfig>()); break;
    case ControlKind::cursorShape: showCursorShape(message.get<ControlKind::cursorShape>()); break;
    case ControlKind::pong: {
      const TimingProbe& probe = message.get<ControlKind::pong>();
      // Timed here, as it arrives: the queues it goes on to may be busy.
      const double rtt = clockSync_.ingestPong(probe.sentAtMicros, probe.echoedAtMicros, scheduler_.nowMicros());
      // reportStatsIfDue passes no round trip to the HUD until this is set, so the estimator's
      // starting value is not shown as a measurement.
      roundTripTimed_ = true;
      // The tracker takes every round trip (as many as it keeps); the HUD shows the newest.
      handOver(&ClientSession::onMedia, &ClientSession::pendingRoundTrips_, std::vector<double>{rtt},
               [](std::vector<double>& newer, std::vector<double>& waiting) {
                 // Older samples stay in front, new ones go behind them, and the surplus is cut
                 // from the front. {10, 12} waiting and {11} new become {10, 12, 11}; with room
                 // for only two, {12, 11} would remain.
                 waiting.insert(waiting.end(), newer.begin(), newer.end());
                 const auto keep = static_cast<std::size_t>(latencyTrackerCapacity);
                 if (waiting.size() > keep) {
                   waiting.erase(waiting.begin(), waiting.end() - static_cast<std::ptrdiff_t>(keep));
                 }
                 newer = std::move(waiting);
               },
               [](ClientSession& s, std::vector<double>& samples) {
                 for (const double sample : samples) s.rttTracker_.record(sample);
               });
      toMain(&ClientSession::pendingRoundTrip_, rtt, [](ClientSession& s, double& next) {
        // A pong still queued when the connection drops must not bring back a figure that
        // stopLiveServices has just blanked.
        if (s.figuresLive_) s.hudState_->rttMillis = next;
      });
      break;
    }
    case ControlKind::hostTelemetry:
      toMedia(&ClientSession::pendingHostTelemetry_, message.get<ControlKind::hostTelemetry>(),
              [](ClientSession& s, HostTelemetry& telemetry) { s.lastHostTelemetry_ = telemetry; });
      break;
    case ControlKind::clipboard: services_.clipboard->applyRemote(message.get<ControlKind::clipboard>()); break;
    case ControlKind::fileOffer:
      services_.fileTransfer->handleOffer(message.get<ControlKind::fileOffer>());
      // One flag is enough for several offers: the drawer needs to be opened only once, however
      // many arrive before the main queue runs.
      toMain(&ClientSession::pendingFileDrawer_, true, [](ClientSession& s, bool&) { s.hudState_->showFileDrawer = true; });
      break;
    case ControlKind::fileAccept: services_.fileTransfer->handleAccept(message.get<ControlKind::fileAccept>()); break;
    case ControlKind::fileChunk: services_.fileTransfer->handleChunk(message.get<ControlKind::fileChunk>()); break;
    case ControlKind::fileComplete:
      services_.fileTransfer->handleComplete(message.get<ControlKind::fileComplete>());
      break;
    case ControlKind::fileCancel: services_.fileTransfer->handleCancel(message.get<ControlKind::fileCancel>()); break;
    case ControlKind::printJobResult: {
      const PrintJobResult& result = message.get<ControlKind::printJobResult>();
      showHostToast(result.accepted ? "远端打印已提交: " + shortPeerText(result.jobID.str())
                                    : "远端打印失败: " + (result.error ? shortPeerText(result.error->str())
                                                                      : std::string("未知错误")));
      break;
    }
    case ControlKind::resolutionStatus: {
      const ResolutionStatusPayload& status = message.get<ControlKind::resolutionStatus>();
      showHostToast(!status.message.empty()
                        ? shortPeerText(status.message.str())
                        : "分辨率: " + std::to_string(status.width) + "×" + std::to_string(status.height));
      break;
    }
    case ControlKind::windowList: {
      WindowListPayload list = message.get<ControlKind::windowList>();
      // Titles and application names are text the host supplies, so they are shortened before the
      // HUD keeps them.
      for (ShareableWindowInfo& window : list.windows) {
        window.title = shortPeerText(window.title.str());
        window.appName = shortPeerText(window.appName.str());
      }
      // The list reaches the HUD before the toast that tells of it, as every other state the host reports.
      std::string toast = list.activeWindowID
                              ? std::string("已进入单窗口隐私共享模式")
                              : "已刷新远端窗口列表（共 " + std::to_string(list.windows.size()) + " 个）";
      toMain(&ClientSession::pendingWindows_, std::move(list), [](ClientSession& s, WindowListPayload& next) {
        s.hudState_->shareableWindows = std::move(next.windows);
        s.hudState_->activeSharedWindowID = next.activeWindowID;
      });
      showHostToast(std::move(toast));
      break;
    }
    case ControlKind::deviceScreenStatus: {
      const DeviceScreenStatus& status = message.get<ControlKind::deviceScreenStatus>();
      std::string line = std::string("device screen: active=") + (status.active ? "true" : "false") + " " +
                         std::to_string(status.widthPoints.value_or(0)) + "x" +
                         std::to_string(status.heightPoints.value_or(0)) + " pt";
      if (status.message) line += " (" + peerText(status.message->str()) + ")";
      logFromHost(Log::info, "device screen", std::move(line));
      break;
    }
    case ControlKind::sessionClosed: {
      const SessionClosedNotice& notice = message.get<ControlKind::sessionClosed>();
      logFromHost(Log::info, "session closed", "host closed the session: " + peerText(notice.reason.str()));
      // When the host allows a return and had already accepted us, nothing more is done here: the
      // end of the channel leads to handleDisconnect and its usual wait.
      if (!notice.reconnect) {
        // The host does not want us back: when the channel goes, the session ends with its reason.
        {
          std::lock_guard guard(transportMutex_);
          hostCloseReason_ = shortPeerText(notice.reason.str());
        }
        hostClosed_ = true;
      } else if (!accepted_) {
        // Turned away before it let us in (through a relay, where the channel itself stays open): this attempt
        // ends as a closed channel ends it, and the next one follows after the usual wait.
        teardownTransportOnly();
        handleDisconnect(shortPeerText(notice.reason.str()));
      }
      break;
    }
    case ControlKind::mediaFallback: {
      const TransportPath path = message.get<ControlKind::mediaFallback>().path;
      // A path other than tcpFallback clears the flag again, and microphone packets go back to UDP
      // where a receiver exists.
      usingTCPFallback_ = path == TransportPath::tcpFallback;
      toMain(&ClientSession::pendingTransportPath_, path,
             [](ClientSession& s, TransportPath& next) { s.hudState_->transportPath = next; });
      break;
    }
    case ControlKind::mediaTunnel: {
      // Media from the control channel takes the same way as a UDP datagram. It does not set
      // receivedAnyUDP_, since it says nothing about whether UDP gets through.
      onMedia([packet = message.get<ControlKind::mediaTunnel>()](ClientSession& s) { s.ingest(packet); });
      break;
    }
    case ControlKind::error: {
      const std::string& text = message.get<ControlKind::error>().str();
      logFromHost(Log::error, "error", "host reported: " + peerText(text));
      // Accepted but with no picture yet: the host could not start the stream, and the panel says so
      // instead of waiting on.
      std::string shown = shortPeerText(text);
      std::optional<std::string> failure;
      if (accepted_ && !streamShown_) failure = shown;
      showHostToast("宿主机提示: " + shown, std::move(failure));
      break;
    }
    default: break;  // only sent by controllers, or meant for another kind of controller
  }
}

void ClientSession::showCursorShape(CursorShape shape) {
  // The picture is decoded and sized here, off the main thread, which only makes the cursor from it. Only the
  // newest shape waits for the main thread: one the host has replaced since then is never built.
  std::optional<RemoteInputView::CursorPicture> picture;
  if (RemoteInputView::showsPicture(shape)) picture = RemoteInputView::cursorPicture(shape);
  // The encoded picture is not needed once it is decoded, so it does not wait for the main queue
  // along with the result.
  shape.pngData.reset();
  toMain(&ClientSession::pendingCursor_, PendingCursor{std::move(shape), std::move(picture)},
         [](ClientSession& s, PendingCursor& next) { s.videoView_->applyRemoteCursor(next.shape, next.picture); });
}

void ClientSession::showHostToast(std::string text, std::optional<std::string> failure) {
  toMain(
      &ClientSession::pendingToast_, PendingToast{std::move(text), std::move(failure)},
      // A failure still waiting goes with the toast that replaces its own.
      [](PendingToast& newer, PendingToast& waiting) {
        if (!newer.failure) newer.failure = std::move(waiting.failure);
      },
      [](ClientSession& s, PendingToast& next) {
        s.hudState_->showToast(next.text);
        // Tested when the toast is shown and not when the error came: a stream that has started
        // since has moved the phase on to live, and the old failure must not undo that.
        if (next.failure && s.hudState_->phase().kind == Phase::Case::awaitingApproval) {
          s.hudState_->phase = Phase::failed(*next.failure);
        }
      });
}

void ClientSession::logFromHost(LogRateLimiter::Writer write, std::string_view kind, std::string line) {
  // Lines the host can provoke go through the limiter under their kind instead of straight to Log,
  // so it does not decide how fast the log grows. One clock reading serves both calls, which ties
  // the flush to the line it belongs to.
  const std::uint64_t now = scheduler_.nowMicros();
  hostLog_.write(kind, now, write, std::move(line));
  hostLogFlush_.lineWritten(now);
}

void ClientSession::handleStreamInfo(const StreamInfo& info) {
  {
    std::lock_guard guard(transportMutex_);
    streamInfo_ = info;
  }
  streamShown_ = true;
  const bool hdr = info.dynamicRange == VideoDynamicRange::hdr10;
  // The host's numbers are any 64-bit values: held to an int's range, not wrapped into it.
  const int frameRate = clampedInteger<int>(info.frameRate);
  logFromHost(Log::info, "stream info",
              "host sharing " + peerText(info.displayName.str()) + " — " + std::to_string(info.width) + "x" +
                  std::to_string(info.height) + " @" + std::to_string(info.frameRate) + "fps range=" +
                  (hdr ? "hdr10" : "sdr8"));
  // A description without an access mode leaves the granted access as the verdict or an earlier
  // description set it.
  if (info.accessMode) grantedViewOnly_ = *info.accessMode == AccessMode::viewOnly;
  PendingStream pending{info, frameRate, hdr};
  pending.info.displayName = Text();  // only the log names the display
  toMain(
      &ClientSession::pendingStream_, std::move(pending),
      // What a description leaves out stays as the one before it said, also when that one never reached the HUD.
      [](PendingStream& newer, PendingStream& waiting) {
        // If a waiting description names a codec and 2 viewers and the newer one only 3 viewers,
        // the newer keeps its 3 and takes over the codec. Without this the HUD would miss a codec
        // the host has already stated.
        StreamInfo& info = newer.info;
        const StreamInfo& before = waiting.info;
        if (!info.codec) info.codec = before.codec;
        if (!info.colorMode) info.colorMode = before.colorMode;
        if (!info.dynamicRange) info.dynamicRange = before.dynamicRange;
        if (!info.accessMode) info.accessMode = before.accessMode;
        if (!info.activeViewerCount) info.activeViewerCount = before.activeViewerCount;
        if (!info.privacyScreenEnabled) info.privacyScreenEnabled = before.privacyScreenEnabled;
      },
      [](ClientSession& s, PendingStream& next) {
        const StreamInfo& info = next.info;
        s.renderer_->configureDisplay(next.frameRate, next.hdr, s.videoSurface_);
        s.videoView_->activeScreenID = info.displayID;
        s.resizeWindowIfNeeded(info);
        ClientHUDState& hud = *s.hudState_;
        // The session counts as live from the first stream description, even before a picture is
        // decoded. figuresLive_ is set along with it and lets pongs and statistics fill the HUD's
        // figures again.
        hud.phase = Phase::live();
        s.figuresLive_ = true;
        hud.activeDisplayID = info.displayID;
        hud.targetFPS = next.frameRate;
        if (info.codec) hud.activeCodec = *info.codec;
        if (info.colorMode) hud.colorMode = *info.colorMode;
        if (info.dynamicRange) hud.dynamicRange = *info.dynamicRange;
        if (info.accessMode) {
          hud.accessMode = *info.accessMode;
          s.videoView_->isViewOnly = *info.accessMode == AccessMode::viewOnly;
        }
        if (info.activeViewerCount) hud.activeViewerCount = clampedInteger<int>(*info.activeViewerCount);
        if (info.privacyScreenEnabled) hud.privacyScreenEnabled = *info.privacyScreenEnabled;
        s.hudState_->hudVisible = true;
        s.scheduleHUDHide();
      });
}

void ClientSession::configureDecoder(const VideoConfig& config) {
  // The set-up in force again (a stream asked for anew, or a host that repeats itself) leaves the decoder as it
  // is: its pictures on the way and the frames it builds on go on.
  if (!decoder_->isConfiguredFor(config)) {
    try {
      decoder_->configure(config, false);
    } catch (const std::exception& error) {
      logFromHost(Log::error, "video config", std::string("decoder configuration failed: ") + error.what());
      // The held frames stay where they are, for a later configuration that works.
      return;
    }
  }
  const bool hdr = config.dynamicRange == VideoDynamicRange::hdr10;
  // The set-up and the frame rate are bundled here, on the media queue. sendStartStreamRequest
  // sets decoderFrameRate_ on this same queue, so the pair matches without a lock.
  toMain(&ClientSession::pendingDecoderView_, PendingDecoderView{config, decoderFrameRate_},
         [](ClientSession& s, PendingDecoderView& next) {
           const VideoConfig& shown = next.config;
           s.renderer_->configureDisplay(next.frameRate, shown.dynamicRange == VideoDynamicRange::hdr10,
                                         s.videoSurface_);
           // What the labels say of the decoder: libavcodec without a hardware device decodes in software.
           s.hudState_->usingSoftwareDecoder = s.decoder_->isDecodingInSoftware();
           s.hudState_->activeCodec = shown.codec;
           if (shown.colorMode) s.hudState_->colorMode = *shown.colorMode;
           if (shown.dynamicRange) s.hudState_->dynamicRange = *shown.dynamicRange;
         });
  logFromHost(Log::info, "video config",
              "decoder ready: " + upper(toString(config.codec)) + " " + std::to_string(config.width) + "x" +
                  std::to_string(config.height) + " mode=" +
                  (config.colorMode == VideoColorMode::yuv444 ? "yuv444" : "yuv420") + " range=" +
                  (hdr ? "hdr10" : "sdr8"));
  // exchange empties the list before the first frame is decoded. holdUntilConfigured keeps the key
  // frame in front and the others in order behind it, so the picture can start from them without
  // waiting for another key frame.
  for (const VideoAssembler::Frame& frame : std::exchange(framesBeforeConfig_, {})) decodeFrame(frame);
}

// MARK: - Media path and timers

void ClientSession::startDirectMedia(const std::shared_ptr<CryptoSession>& session) {
  // Opens the UDP path to the port directMediaPort picks: the one given, else the one announced,
  // else the control port + 1, so 5001 for a control port of 5000 when nothing else is known. The
  // receiver gets its crypto session and its handlers before start, so the first datagram already
  // finds them.
  const ClientOptions options = this->options();
  auto receiver = MediaReceiver::create(options.host, options.directMediaPort(hostMediaPort_));
  receiver->setCryptoSession(session);
  std::weak_ptr<ClientSession> weakSelf = weak_from_this();
  std::weak_ptr<MediaReceiver> weakReceiver = receiver;
  receiver->onDatagram = [weakSelf](ByteView datagram) {
    if (auto self = weakSelf.lock()) {
      self->onMedia([bytes = Bytes(datagram.begin(), datagram.end())](ClientSession& s) {
        // Set on the media queue, where the hellos and the fallback check run too. A single
        // datagram is enough to stop both, whatever the assembler makes of it.
        s.receivedAnyUDP_ = true;
        s.ingest(bytes);
      });
    }
  };
  receiver->onReady = [weakSelf, weakReceiver] {
    Log::info("direct encrypted media channel ready");
    if (auto self = weakSelf.lock()) {
      self->onMedia([weakReceiver](ClientSession& s) {
        // Index 0 begins the series once the receiver is ready; each further hello is timed by the
        // one before it.
        if (auto r = weakReceiver.lock()) s.sendHello(r, 0);
      });
    }
  };
  {
    std::lock_guard guard(transportMutex_);
    directMedia_ = receiver;
  }
  receiver->start();

  SchedulerTask fallback = scheduler_.after(mediaQueue_, udpFallbackDelay, [weakSelf] {
    if (auto self = weakSelf.lock()) self->udpFallbackCheck();
  });
  std::lock_guard guard(transportMutex_);
  // A check left from an earlier connection is cancelled, so the new connection is judged only
  // after its own full delay.
  udpFallbackTimer_.cancel();
  udpFallbackTimer_ = fallback;
}

// Knocks on the host's media port until a datagram comes back, TCP takes over or the index passes
// maxHelloIndex. Counted from 0, that makes at most maxHelloIndex + 1 hellos. A receiver that is
// no longer directMedia_ ends its series here, so a reconnect does not leave two of them running.
void ClientSession::sendHello(const std::shared_ptr<MediaReceiver>& receiver, int index) {
  {
    std::lock_guard guard(transportMutex_);
    if (directMedia_ != receiver) return;
  }
  if (receivedAnyUDP_ || usingTCPFallback_ || index > maxHelloIndex) return;
  std::uint32_t sessionID = 0;
  {
    std::lock_guard guard(transportMutex_);
    if (cryptoSession_) sessionID = cryptoSession_->sessionID();
  }
  // The next knock is timed from this one, before this one goes out.
  std::weak_ptr<ClientSession> weakSelf = weak_from_this();
  std::weak_ptr<MediaReceiver> weakReceiver = receiver;
  SchedulerTask next = scheduler_.after(mediaQueue_, helloInterval, [weakSelf, weakReceiver, index] {
    auto self = weakSelf.lock();
    auto r = weakReceiver.lock();
    if (self && r) self->sendHello(r, index + 1);
  });
  {
    std::lock_guard guard(transportMutex_);
    helloTask_ = next;
  }
  // The session ID follows the prefix in decimal digits, so session 42 ends in "42". It is 0 while
  // no crypto session is set.
  const std::string hello = std::string(helloPrefix) + std::to_string(sessionID);
  receiver->send(ByteView(reinterpret_cast<const std::uint8_t*>(hello.data()), hello.size()));
}

// Runs once, udpFallbackDelay after the direct receiver was started. If no datagram has come by
// then, the host is told of the change to TCP, and microphone packets go through the control
// channel too. Setting usingTCPFallback_ also ends the series of hellos.
void ClientSession::udpFallbackCheck() {
  if (receivedAnyUDP_ || usingTCPFallback_ || userClosed_) return;
  usingTCPFallback_ = true;
  Log::warn("no UDP media received within 2.5s — switching to encrypted TCP media fallback");
  send(ControlMessage::mediaFallback(MediaFallbackNotice{.path = TransportPath::tcpFallback,
                                                         .reason = Text("UDP unreachable")}));
  onMain([](ClientSession& s) { s.hudState_->transportPath = TransportPath::tcpFallback; });
}

void ClientSession::ingest(ByteView datagram) {
  // Each media datagram enters here, whether it came by UDP, through the relay or in the control
  // channel. Its size is counted before the assembler judges it, so the bitrate shows what arrived
  // and not what was usable. An empty output means that this datagram completed nothing.
  bytesSinceStats_ += static_cast<std::int64_t>(datagram.size());
  const std::uint64_t now = scheduler_.nowMicros();
  auto output = assembler_.ingestMedia(datagram, now);
  if (output && !output->isVideo()) {
    services_.audioPlayer->enqueue(output->frame.payload);
  } else if (output) {
    takeVideoFrame(output->frame);
  }
  // Asked after every datagram, since one may release frames that were held back behind it even
  // when it completes none itself.
  takeReleasedVideoFrames();
}

void ClientSession::takeReleasedVideoFrames() {
  // Frames that waited for an older one come out after it, in order.
  while (auto frame = assembler_.takeReleasedVideoFrame()) takeVideoFrame(*frame);
}

// Decides what an assembled frame means for the decoder. A key frame settles earlier losses, a
// frame after a loss makes the decoder start over and asks for a key frame, and any other goes on
// as it is. The first two cases also bring lastDroppedCount_ up to date, or lossTick would answer
// the same loss a second time.
void ClientSession::takeVideoFrame(VideoAssembler::Frame& frame) {
  if (frame.keyframe) {
    // Frames lost before a key frame are mended by it: the loss tick must not start waiting for another.
    lastDroppedCount_ = assembler_.droppedFrames();
  } else if (frame.afterLoss) {
    // What this frame builds on was given up: decoding it would show a broken picture.
    lastDroppedCount_ = assembler_.droppedFrames();
    decoder_->resynchronize();
    requestKeyframeThrottled("frameDropped", false);
  }
  ++totalReceivedFrames_;
  assemblyTracker_.record(static_cast<double>(frame.assemblyDelayMicros) / 1000.0);
  if (frameTrace_) {
    // The start is reckoned back from now by the assembly delay: 1,000,000 less 4,000 gives
    // 996,000. min holds it at zero, since an unsigned subtraction below zero would wrap to a huge
    // time.
    const std::uint64_t complete = monotonicMicros();
    frameTrace_->received(frame.frameID, frame.timestampMicros, complete - std::min(frame.assemblyDelayMicros, complete),
                          complete);
  }
  if (!decoder_->isConfigured()) {
    holdUntilConfigured(std::move(frame));
    return;
  }
  decodeFrame(frame);
}

// An exception ends here and turns into a request for a key frame: the frames that follow build on
// the one that failed, so only a key frame brings a sound picture back.
void ClientSession::decodeFrame(const VideoAssembler::Frame& frame) {
  try {
    decoder_->decode(frame.payload, frame.timestampMicros, frame.keyframe);
  } catch (const std::exception&) {
    requestKeyframeThrottled("decodeThrow", false);
  }
}

void ClientSession::holdUntilConfigured(VideoAssembler::Frame frame) {
  // A delta frame is only of use after the key frame it builds on; a new key frame makes the older ones
  // useless. A configuration that never comes must not hold memory without bound.
  if (frame.keyframe) {
    framesBeforeConfig_.clear();
  } else if (framesBeforeConfig_.empty() || framesBeforeConfig_.size() >= maxFramesHeldBeforeConfig) {
    // When the list is full the newest frame is dropped and not the oldest, so what is held stays
    // an unbroken run from its key frame. The frames after it wait for the next key frame, which
    // starts the list anew.
    return;
  }
  framesBeforeConfig_.push_back(std::move(frame));
}

void ClientSession::startTimers() {
  // The periodic timers only: the UDP fallback check, armed just before by the media path, stays.
  SchedulerTask oldPing, oldLoss;
  {
    // The old handles are swapped for empty ones under the lock and cancelled before new timers
    // are made, so a second acceptance does not leave two series of pings running.
    std::lock_guard guard(transportMutex_);
    oldPing = std::exchange(pingTimer_, {});
    oldLoss = std::exchange(nackTimer_, {});
  }
  oldPing.cancel();
  oldLoss.cancel();
  std::weak_ptr<ClientSession> weakSelf = weak_from_this();
  SchedulerTask ping = scheduler_.repeating(mediaQueue_, pingFirstDelay, pingInterval, [weakSelf] {
    if (auto self = weakSelf.lock()) self->pingTick();
  });
  SchedulerTask loss = scheduler_.repeating(mediaQueue_, lossFirstDelay, lossInterval, [weakSelf] {
    if (auto self = weakSelf.lock()) self->lossTick();
  });
  std::lock_guard guard(transportMutex_);
  pingTimer_ = ping;
  nackTimer_ = loss;
}

void ClientSession::stopTimers() {
  // Takes the handles out under the lock, which leaves empty ones behind, so a second call finds
  // only these to cancel. helloTask_ is not among them; teardownTransportOnly sees to it.
  SchedulerTask ping, loss, fallback;
  {
    std::lock_guard guard(transportMutex_);
    ping = std::exchange(pingTimer_, {});
    loss = std::exchange(nackTimer_, {});
    fallback = std::exchange(udpFallbackTimer_, {});
  }
  ping.cancel();
  loss.cancel();
  fallback.cancel();
}

void ClientSession::pingTick() {
  // The ping carries its send time, which the pong brings back and from which the round trip is
  // computed. The tick also drives the statistics, so they go on while no frame is being decoded.
  send(ControlMessage::ping(TimingProbe{.sequence = pingSequence_, .sentAtMicros = scheduler_.nowMicros()}));
  ++pingSequence_;
  reportStatsIfDue();
}

std::uint64_t ClientSession::jitterWindowMicros(double smoothedRTTMillis) {
  // One and a half round trips plus 30 ms, held between 45 and 300 ms: a round trip of 100 ms
  // gives 180,000 µs, and 200 ms gives 330 and so 300,000.
  const double window = smoothedRTTMillis * 1.5 + 30;
  // Written as a negation so that NaN also ends up here. A round trip of 8 ms gives 42, which is
  // below 45, and the initial window is used.
  if (!(window >= 45)) return initialJitterWindowMicros;
  return static_cast<std::uint64_t>(std::min(window, 300.0) * 1000);
}

void ClientSession::lossTick() {
  // The regular look at what is missing. The window is fitted to the present round trip first,
  // then the frames that have waited too long are given up, then missing packets are asked for
  // again.
  const std::uint64_t now = scheduler_.nowMicros();
  assembler_.setJitterWindowMicros(jitterWindowMicros(clockSync_.smoothedRTTMillis()));
  const int expired = assembler_.flushExpired(now);
  // The comparison of counts catches frames the assembler gave up between two ticks. Once the
  // count is noted, the same loss is not answered at the next tick.
  if (expired > 0 || lastDroppedCount_ < assembler_.droppedFrames()) {
    lastDroppedCount_ = assembler_.droppedFrames();
    decoder_->resynchronize();
    requestKeyframeThrottled("frameDropped", false);
  }
  // The minimum age leaves packets that are only late or out of order some time to arrive before
  // they are asked for again.
  for (const NackRequest& nack : assembler_.pollNacks(now, nackMinAgeMicros)) {
    ++totalNacksSent_;
    send(ControlMessage::nack(nack));
  }
  takeReleasedVideoFrames();  // the frames that waited for what expired
}

// Sends one encoded microphone packet by the way the media takes: the relay, the control channel
// or sealed UDP. The switch is read again here, because packets may still be queued when the
// microphone is turned off.
void ClientSession::micPacket(ByteView packet, std::uint64_t captureMicros) {
  if (!isMicEnabled_) return;
  ++micFrameID_;
  std::shared_ptr<CryptoSession> session;
  std::shared_ptr<RelayClientService> relay;
  std::shared_ptr<MediaReceiver> direct;
  {
    std::lock_guard guard(transportMutex_);
    session = cryptoSession_;
    relay = relayClient_;
    direct = directMedia_;
  }
  const std::uint32_t sessionID = session ? session->sessionID() : 0;
  const auto packets =
      micPacketizer_.packetizeMicAudio(packet, micFrameID_, captureMicros, micPacketSeq_, sessionID);
  // Sequence numbers run on from frame to frame: from 10, a frame cut into 3 packets lets the next
  // one start at 13.
  micPacketSeq_ += static_cast<std::uint32_t>(packets.size());
  for (const Bytes& p : packets) {
    // The relay is asked first. A relay connection has no direct receiver, so the next test would
    // otherwise push its audio through the control channel.
    if (relay) {
      relay->sendMedia(p);
    } else if (!direct || usingTCPFallback_) {
      send(ControlMessage::mediaTunnel(p));  // the control channel seals it
    } else if (session && session->isEstablished()) {
      try {
        direct->send(session->encryptMedia(p));
      } catch (const std::exception& error) {
        // Never in clear: a packet that cannot be sealed is dropped.
        Log::warn(std::string("microphone packet dropped: ") + error.what());
      }
    }
    // Without agreed keys the UDP path carries no microphone audio.
  }
}

void ClientSession::decodedFrame(const VideoDecoder::DecodedFrame& frame) {
  // Called by the decoder, outside the session's queues. The picture goes straight to the renderer
  // and a draw is asked for, while the counters and trackers are left to the media queue.
  if (frameTrace_) {
    const std::uint64_t end = monotonicMicros();
    const auto decodeMicros = static_cast<std::uint64_t>(frame.decodeDurationMillis * 1000.0);
    frameTrace_->decoded(frame.presentationTimeMicros, end - std::min(decodeMicros, end), end);
    frameTrace_->enqueued(frame.presentationTimeMicros);
  }
  renderer_->enqueue(frame.pixelBuffer);
  // Taken here and not in the queued work, so time spent waiting in the media queue is not counted
  // as delay of the picture.
  const std::uint64_t now = scheduler_.nowMicros();
  requestDraw();
  const double decodeMillis = frame.decodeDurationMillis;
  const std::uint64_t presentation = frame.presentationTimeMicros;
  onMedia([decodeMillis, presentation, now](ClientSession& s) {
    ++s.totalDecodedFrames_;
    ++s.framesSinceStats_;
    s.decodeTracker_.record(decodeMillis);
    const double e2e = s.clockSync_.calibratedEndToEndMillis(presentation, now);
    s.e2eTracker_.record(e2e);
    s.e2eSinceStats_ += e2e;
    s.reportStatsIfDue();
  });
}

void ClientSession::requestDraw() {
  // Several frames may be decoded before the main queue gets to draw. The first one sets the flag
  // and queues the draw, the others return here, and that one draw shows the newest picture.
  if (drawPending_.exchange(true)) return;
  onMain([](ClientSession& s) {
    // Cleared before the draw and not after it, so a frame that arrives during the draw queues
    // another one instead of staying unseen.
    s.drawPending_ = false;
    if (s.windowClosed_ || !s.videoSurface_ || !s.videoSurface_->onDraw) return;
    // A termination signal waiting to be read closes the window next: a draw now (the first ones build the
    // renderer's shaders, which takes long on a software renderer) would only hold that up.
    if (TerminationSignals::arePending()) return;
    s.videoSurface_->onDraw();
  });
}

// MARK: - Statistics

void ClientSession::reportStatsIfDue() {
  // Closes an interval once at least a second has passed. pingTick and each decoded frame call
  // this, so the length varies and the rates are divided by the real dt: over 1.25 s, 75 frames
  // give 60 fps and 1,875,000 bytes give 12 Mbps.
  const std::uint64_t now = scheduler_.nowMicros();
  const double dt = static_cast<double>(now - lastStatsMicros_) / 1'000'000.0;
  // A reading earlier than the last one makes the unsigned difference wrap; the first test throws
  // that dt away.
  if (now < lastStatsMicros_ || dt < 1.0) return;
  // exchange reads and zeroes the counters of the interval in one step. The totals are not
  // touched, and go into the QoS report as running sums.
  const std::int64_t frames = std::exchange(framesSinceStats_, 0);
  const std::int64_t bytes = std::exchange(bytesSinceStats_, 0);
  // The delay the HUD shows is that of this interval's frames only: none came, none is shown.
  const double e2eSum = std::exchange(e2eSinceStats_, 0.0);
  const std::optional<double> recentE2E =
      frames > 0 ? std::optional(e2eSum / static_cast<double>(frames)) : std::nullopt;
  lastStatsMicros_ = now;

  const double bytesPerSecond = static_cast<double>(bytes) / dt;
  const double mbps = bytesPerSecond * 8 / 1'000'000;
  bitrateHistory_.push_back(mbps);
  // The oldest values go first, so the graph keeps its length and ends with this interval.
  if (bitrateHistory_.size() > bitrateHistoryLength) {
    bitrateHistory_.erase(bitrateHistory_.begin(),
                          bitrateHistory_.begin() + static_cast<std::ptrdiff_t>(bitrateHistory_.size() - bitrateHistoryLength));
  }
  const double fps = static_cast<double>(frames) / dt;

  const std::uint64_t expected = assembler_.expectedPacketsInWindow();
  const std::uint64_t received = assembler_.receivedPacketsInWindow();
  // The comparison guards both the unsigned subtraction and the division. Expected 1,000 and
  // received 980 give 0.02; nothing expected, or more received than expected, gives 0.
  const double loss = expected > received ? static_cast<double>(expected - received) / static_cast<double>(expected) : 0;
  // Reset only after both counts have been read, so the next report covers its own interval.
  assembler_.resetLossWindow();

  QoSReport report;
  // The report sets running totals, tracker averages and rates of this interval side by side, so
  // its fields do not all cover the same span of time.
  report.receivedFrames = totalReceivedFrames_;
  report.decodedFrames = totalDecodedFrames_;
  report.droppedFrames = assembler_.droppedFrames();
  report.averageDecodeMillis = decodeTracker_.average();
  report.averageEndToEndMillis = e2eTracker_.average();
  report.roundTripMillis = clockSync_.smoothedRTTMillis();
  report.bytesPerSecond = bytesPerSecond;
  report.requestedBitrate = 0;
  report.packetLossRate = loss;
  report.jitterMillis = clockSync_.jitterMillis();
  report.clockOffsetMicros = clockSync_.estimatedClockOffsetMicros();
  report.nackCount = totalNacksSent_;
  report.fecRecoveredCount = assembler_.fecRecoveredFrames();
  report.assemblyMillis = assemblyTracker_.average();
  report.renderMillis = renderTracker_.average();
  send(ControlMessage::qos(report));

  Log::stat(format("%.1f fps, %.2f Mbps, rtt %.1f ms, e2e %.1f ms (p90 %.1f / p99 %.1f), dec %.1f ms, ren %.1f ms, "
                   "loss %.1f%%, fec %llu",
                   fps, mbps, clockSync_.smoothedRTTMillis(), e2eTracker_.average(), e2eTracker_.p90(),
                   e2eTracker_.p99(), decodeTracker_.average(), renderTracker_.average(), loss * 100,
                   static_cast<unsigned long long>(assembler_.fecRecoveredFrames())));

  // The encoder's times, the scale, the FEC state and the retransmits come from the host's last
  // telemetry; the other figures are measured here. The HUD gets a copy, so the main queue has no
  // need to read the trackers of the media queue.
  PipelineDiagnosticsSnapshot snapshot;
  snapshot.encodeP50 = lastHostTelemetry_.encodeP50Millis;
  snapshot.encodeP90 = lastHostTelemetry_.encodeP90Millis;
  snapshot.encodeP99 = lastHostTelemetry_.encodeP99Millis;
  snapshot.assemblyP50 = assemblyTracker_.p50();
  snapshot.assemblyP90 = assemblyTracker_.p90();
  snapshot.assemblyP99 = assemblyTracker_.p99();
  snapshot.decodeP50 = decodeTracker_.p50();
  snapshot.decodeP90 = decodeTracker_.p90();
  snapshot.decodeP99 = decodeTracker_.p99();
  snapshot.renderP50 = renderTracker_.p50();
  snapshot.renderP90 = renderTracker_.p90();
  snapshot.renderP99 = renderTracker_.p99();
  snapshot.rttP50 = rttTracker_.p50();
  snapshot.rttP90 = rttTracker_.p90();
  snapshot.rttP99 = rttTracker_.p99();
  snapshot.e2eP50 = e2eTracker_.p50();
  snapshot.e2eP90 = e2eTracker_.p90();
  snapshot.e2eP99 = e2eTracker_.p99();
  snapshot.e2eHistory = e2eTracker_.recentSamples();
  snapshot.bitrateHistoryMbps = bitrateHistory_;
  snapshot.resolutionScale = lastHostTelemetry_.resolutionScale;
  snapshot.hostFECEnabled = lastHostTelemetry_.fecEnabled;
  snapshot.nackRetransmits = lastHostTelemetry_.nackRetransmits;

  // The round trip only once one was timed on this connection.
  const std::optional<double> rtt = roundTripTimed_ ? std::optional(clockSync_.smoothedRTTMillis()) : std::nullopt;
  const double decode = decodeTracker_.average();
  const std::uint64_t fec = assembler_.fecRecoveredFrames();
  onMain([fps, rtt, recentE2E, decode, mbps, loss, fec, snapshot](ClientSession& s) {
    ClientHUDState& hud = *s.hudState_;
    hud.decodeMillis = decode;
    hud.fecRecovered = fec;
    hud.diagnostics = snapshot;
    // Figures only while live: a second counted as the connection dropped shows none.
    if (!s.figuresLive_ || hud.phase() != Phase::live()) return;
    hud.fps = fps;
    hud.rttMillis = rtt;
    hud.e2eMillis = recentE2E;
    hud.bitrateMbps = mbps;
    hud.lossPercent = loss * 100;
    // The window may have been closed while this waited in the queue, and then no title is set.
    if (!s.windowClosed_) {
      s.window_->setTitle("Kelvarin — " + hud.hostTitle() + "  (" + hud::hudFigure("%.0f fps", fps) + " · " +
                          hud::hudFigure("%.0f ms", recentE2E) + ")");
    }
  });
}

void ClientSession::requestKeyframeThrottled(const std::string& reason, bool force) {
  // All automatic causes share one time stamp, so a dropped frame and a decode error within
  // keyframeRequestIntervalMicros make a single request. force skips the test but still restarts
  // the interval.
  const std::uint64_t now = scheduler_.nowMicros();
  if (!force && now - lastKeyframeReqMicros_.load() < keyframeRequestIntervalMicros) return;
  lastKeyframeReqMicros_ = now;
  send(ControlMessage::requestKeyframe(KeyframeRequest{.reason = reason}));
}

// MARK: - Disconnect, reconnect and close

int ClientSession::reconnectDelaySeconds(int attempt) {
  // The wait doubles with each attempt and ends at 15 seconds: attempts 1, 2 and 3 wait 2, 4 and
  // 8, later ones 15. The early return also keeps the shift small, since shifting by the width of
  // an int is undefined. A negative attempt counts as 0 and waits 1.
  if (attempt > 3) return 15;
  return std::min(1 << std::max(attempt, 0), 15);
}

// Ends what makes sense only with a live connection. connect, handleDisconnect and shutdown all
// come here, often one after the other, so whatever is added has to stand being stopped twice. The
// transports are left alone, and the audio player goes on until shutdown stops it. Incoming files
// keep their partial data for a resume.
void ClientSession::stopLiveServices() {
  stopTimers();
  services_.micCapturer->stop();
  isMicEnabled_ = false;
  services_.clipboard->stop();
  services_.gamepadBridge->stop();
  services_.fileTransfer->pauseAllForReconnect();
  onMain([](ClientSession& s) {
    s.hudState_->isMicEnabled = false;
    s.videoView_->resetRemoteCursor();
    // The last live figures would read as if they were still current; nothing measures them until the next
    // connection is live.
    s.figuresLive_ = false;
    ClientHUDState& hud = *s.hudState_;
    hud.fps = std::nullopt;
    hud.rttMillis = std::nullopt;
    hud.e2eMillis = std::nullopt;
    hud.bitrateMbps = std::nullopt;
    hud.lossPercent = std::nullopt;
    if (!s.windowClosed_) s.window_->setTitle("Kelvarin — " + hud.hostTitle());
  });
}

// Decides what follows the end of a channel: nothing when the user has closed the session, a final
// panel after a refusal or when the host wants no return, and otherwise a timed connect. The dead
// channel stays in control_ until connect takes it down.
void ClientSession::handleDisconnect(const std::string& reason) {
  stopLiveServices();
  // An attempt the host never accepted did not drop: the panel says why it failed.
  const std::string failure = accepted_.exchange(false) ? std::string() : reason;
  if (userClosed_) return;
  if (authRejected_ || hostClosed_) {
    std::string shown;
    {
      std::lock_guard guard(transportMutex_);
      // The host's own reason stays on screen; the channel's closing text adds nothing.
      shown = authRejected_ ? refusalReason_ : hostCloseReason_;
    }
    // Without a stored reason the channel's own text is shown, so the panel is not left without an
    // explanation.
    if (shown.empty()) shown = reason;
    onMain([shown](ClientSession& s) { s.hudState_->phase = Phase::failed(shown); });
    return;
  }
  // Counted before the delay is chosen, so the first retry is attempt 1 and waits 2 seconds. A
  // host's hello sets the count back to zero, so the wait grows only while no host says a word.
  const int attempt = ++reconnectAttempt_;
  const int delay = reconnectDelaySeconds(attempt);
  // The wait starts now; the HUD shows it afterwards.
  std::weak_ptr<ClientSession> weakSelf = weak_from_this();
  SchedulerTask reconnect = scheduler_.after(mainQueue_, std::chrono::seconds(delay), [weakSelf] {
    if (auto self = weakSelf.lock()) self->connect();
  });
  SchedulerTask previous;
  {
    std::lock_guard guard(transportMutex_);
    // Takes the place of a reconnect that is still waiting. Two of them would each call connect,
    // and the later call would tear down the connection of the earlier.
    previous = std::exchange(reconnectWorkItem_, reconnect);
  }
  previous.cancel();
  onMain([attempt, delay, failure](ClientSession& s) {
    s.hudState_->phase = Phase::reconnecting(attempt, delay, failure);
    s.hudState_->hudVisible = true;
  });
}

// Takes the transports out of the members first and closes them afterwards. Closing makes a
// channel report its end, but by then control_ is empty, so channelStateChanged ignores the report
// and our own closing does not set off a reconnect.
void ClientSession::teardownTransportOnly() {
  stopTimers();
  std::shared_ptr<MediaReceiver> direct;
  std::shared_ptr<RelayClientService> relay;
  std::shared_ptr<ControlChannel> channel;
  SchedulerTask hello;
  {
    std::lock_guard guard(transportMutex_);
    direct = std::exchange(directMedia_, nullptr);
    relay = std::exchange(relayClient_, nullptr);
    channel = std::exchange(control_, nullptr);
    hello = std::exchange(helloTask_, {});
  }
  hello.cancel();
  if (direct) direct->stop();
  if (relay) relay->close();
  // Over a relay both pointers name the same object, and this test keeps it from being closed
  // twice.
  if (channel && channel != relay) channel->close();
}

void ClientSession::shutdown() {
  // The user's end of the session; a second call returns here. userClosed_ is set before anything
  // is taken down, so a relay choice still being probed or a channel reporting its end starts
  // nothing new.
  if (userClosed_.exchange(true)) return;
  SchedulerTask reconnect;
  {
    std::lock_guard guard(transportMutex_);
    reconnect = std::exchange(reconnectWorkItem_, {});
  }
  reconnect.cancel();
  teardownTransportOnly();
  stopLiveServices();
  services_.audioPlayer->stop();
  // Undoes on the main thread what the session has changed for the user locally: the relative
  // pointer, the capture of hotkeys and the remote cursor. The timer that hides the bar is
  // cancelled there too, since scheduleHUDHide also sets it there.
  onMain([](ClientSession& s) {
    s.hudHideWorkItem_.cancel();
    s.videoView_->setRelativePointerMode(false);
    s.videoView_->setCaptureSystemHotkeys(false);
    s.videoView_->resetRemoteCursor();
  });
}

// onClosed comes after shutdown, so its receiver finds the transports down, though work queued for
// the main queue may still be waiting.
void ClientSession::windowWillClose() {
  shutdown();
  if (onClosed) onClosed();
}

void ClientSession::closeWindow() {
  if (windowClosed_) return;
  // Set before close, so a close request the window raises on its way down returns at the test
  // above. Draws and title changes that are still queued look at this flag as well.
  windowClosed_ = true;
  window_->close();
  windowWillClose();
}

// MARK: - Session actions

void ClientSession::sendURLs(const std::vector<std::filesystem::path>& paths) {
  if (paths.empty()) return;
  if (grantedViewOnly_) {
    onMain([](ClientSession& s) { s.hudState_->showToast("只读模式禁止发送文件"); });
    return;
  }
  // The toast counts what was chosen and not the files inside: a folder with ten files counts as
  // 1.
  for (const auto& path : paths) services_.fileTransfer->sendURL(path);
  onMain([count = paths.size()](ClientSession& s) {
    s.hudState_->showFileDrawer = true;
    s.hudState_->showToast("已加入加密传输队列（" + std::to_string(count) + " 项，支持断点续传）");
  });
}

// Asks for a stream by the options as they stand, after acceptance and again after each picture
// setting changed in the HUD. A request that brings the same set-up back does not disturb the
// picture, since configureDecoder leaves the decoder alone when it is already configured for it.
void ClientSession::sendStartStreamRequest() {
  const std::shared_ptr<ControlChannel> channel = controlChannel();
  // A toggle before acceptance only changes the options: the request after acceptance carries them.
  if (!channel || !accepted_) return;
  const ClientOptions options = this->options();
  StreamRequest request;
  request.maxWidth = options.maxWidth;
  request.maxHeight = options.maxHeight;
  request.maxFrameRate = options.frameRate;
  request.maxBitrate = options.bitrate;
  request.preferredCodec = options.preferredCodec;
  request.colorMode = options.colorMode;
  request.dynamicRange = options.dynamicRange;
  request.enableAudio = options.enableAudio;
  request.clientRendersCursor = options.localCursorEnabled;
  request.restoreResolutionOnDisconnect = true;
  request.deviceScreen = options.deviceScreen;
  // The media queue configures the renderer with the frame rate in force for this request.
  onMedia([frameRate = options.frameRate](ClientSession& s) { s.decoderFrameRate_ = frameRate; });
  sendOn(channel, ControlMessage::startStream(request));
}

void ClientSession::presentRemotePrintPicker() {
  // Refused before the chooser opens, so nobody picks a document in vain.
  if (grantedViewOnly_) {
    onMain([](ClientSession& s) { s.hudState_->showToast("只读模式禁止远程打印"); });
    return;
  }
  std::weak_ptr<ClientSession> weakSelf = weak_from_this();
  services_.filePicker->pickDocumentToPrint([weakSelf](std::optional<std::filesystem::path> path) {
    if (!path) return;
    // The answer is taken to the main queue, where printDocument may use the HUD and make its
    // print queue.
    if (auto self = weakSelf.lock()) self->onMain([path](ClientSession& s) { s.printDocument(*path); });
  });
}

void ClientSession::printDocument(const std::filesystem::path& path) {
  // The size is asked first, so a file over the limit (a disk image chosen by mistake) is refused before a byte
  // of it is read; the reading and encoding are done off the main thread, which only sends the job.
  std::error_code error;
  const std::uintmax_t size = std::filesystem::file_size(path, error);
  // file_size reports through error here instead of throwing. A file that is missing or empty has
  // nothing to print and is passed over.
  if (error || size == 0) return;
  if (size > maxPrintFileBytes) {
    hudState_->showToast("打印文件超过 6MB 限制");
    return;
  }
  // Made on the first print, so a session that prints nothing has no queue for it. Only the main
  // thread comes here, which is why no lock is taken.
  if (!printQueue_) printQueue_ = std::make_shared<DispatchQueue>(std::string(printQueueLabel));
  // The work holds no session: the session may go while a document is read, and must not end on this queue.
  printQueue_->async([weakSelf = weak_from_this(), mainQueue = mainQueue_, path] {
    // Shared and not copied: a job can hold megabytes, and the closure may be copied on its way to
    // the main queue.
    auto job = std::make_shared<PrintJobRead>(readPrintJob(path));
    mainQueue->async([weakSelf, job] {
      if (auto self = weakSelf.lock()) self->sendPrintJob(*job);
    });
  });
}

ClientSession::PrintJobRead ClientSession::readPrintJob(const std::filesystem::path& path) {
  // Turns the file into a finished print message. The result is an empty record when the file
  // cannot be read or has no bytes, and tooLarge when the file or its encoded message is over a
  // limit. It uses no session state, so it can go on after the session has ended.
  std::ifstream file(path, std::ios::binary);
  if (!file) return {};
  // Never more than one byte over the limit, whatever the file has become since its size was asked.
  Bytes data;
  std::vector<char> buffer(64 * 1024);
  while (data.size() <= maxPrintFileBytes) {
    // At exactly the limit this asks for one more byte, and getting it proves the file too long;
    // the loop then ends with limit + 1 bytes. A read that meets the end of the file sets the
    // stream's fail state, and the loop stops after gcount has saved the bytes that did come.
    const std::size_t wanted = std::min(buffer.size(), maxPrintFileBytes + 1 - data.size());
    file.read(buffer.data(), static_cast<std::streamsize>(wanted));
    data.insert(data.end(), buffer.begin(), buffer.begin() + file.gcount());
    if (!file) break;
  }
  if (file.bad() || data.empty()) return {};
  if (data.size() > maxPrintFileBytes) return {.tooLarge = true};
  const std::string name = path.filename().string();
  ControlMessage job = ControlMessage::printJob(PrintJobRequest{
      .jobID = newUUID(),
      .documentName = name,
      .mimeType = Text(lowercasedExtension(path) == "pdf" ? "application/pdf" : "text/plain"),
      .copies = 1,
      .duplex = false,
      .data = std::move(data)});
  // The job travels as one control frame, base64 inside JSON and sealed: a file near the limit can
  // be too big for the frame, and the channel would drop it after we claimed it was sent.
  if (job.toJson().size() + CryptoSession::controlOverheadByteCount > ControlCodec::maxPayloadBytes) {
    // Base64 writes 4 characters for every 3 bytes: 6,000,000 bytes become 8,000,000 characters,
    // to which the rest of the JSON and the seal are added.
    return {.tooLarge = true};
  }
  return {.job = std::move(job), .documentName = name};
}

// Back on the main thread with what the print queue has read. Success is claimed only when send
// took the job, so a connection lost during the reading brings no false toast. An empty record is
// passed over.
void ClientSession::sendPrintJob(const PrintJobRead& read) {
  if (read.tooLarge) {
    hudState_->showToast("打印文件超过 6MB 限制");
    return;
  }
  if (read.job && send(*read.job)) hudState_->showToast("已发送打印任务: " + read.documentName);
}

// Restart and shutdown end the connection and are confirmed first; the other actions go out at
// once. send is called after the dialog, so if the connection was lost while it stood open, no
// command goes out and no toast appears.
void ClientSession::confirmAndSendSystemCommand(SystemCommandAction action) {
  if (action == SystemCommandAction::reboot || action == SystemCommandAction::shutdown) {
    const bool reboot = action == SystemCommandAction::reboot;
    const bool confirmed = window_->confirm(platform::ConfirmationRequest{
        .message = reboot ? "确认重启远端电脑？" : "确认关闭远端电脑？",
        .informativeText = std::string("远端系统将立即执行") + (reboot ? "重启" : "关机") + "，当前远程连接会中断。",
        .confirmButton = reboot ? "立即重启" : "立即关机",
        .cancelButton = "取消"});
    if (!confirmed) return;
  }
  const bool sent = send(ControlMessage::systemCommand(SystemCommand{action}));
  if (!sent) return;
  if (action == SystemCommandAction::wakeDisplay) hudState_->showToast("已发送唤醒远端屏幕指令");
  if (action == SystemCommandAction::sleep) hudState_->showToast("已发送远端睡眠指令");
}

void ClientSession::presentFilePicker() {
  std::weak_ptr<ClientSession> weakSelf = weak_from_this();
  // A cancelled choice arrives as an empty list, which sendURLs passes over.
  services_.filePicker->pickFilesToSend([weakSelf](std::vector<std::filesystem::path> paths) {
    if (auto self = weakSelf.lock()) self->onMain([paths](ClientSession& s) { s.sendURLs(paths); });
  });
}

// Fits the window to the picture: 78 % of the usable width, or 85 % of the usable height where the
// first would be too tall. On 1280×800, a 1920×1080 picture gives 998×562. One of 1200×1600 would
// be 1331 high, so it gets 680 and a width of 510. The same 1280×800 is assumed where the window
// reports no usable area, and a height below 1 counts as 1, so nothing is divided by zero.
void ClientSession::resizeWindowIfNeeded(const StreamInfo& info) {
  const double aspect = static_cast<double>(info.width) / static_cast<double>(std::max<std::int64_t>(info.height, 1));
  const platform::ScreenRect visible = window_->usableBounds().value_or(platform::ScreenRect{0, 0, 1280, 800});
  double width = 0.78 * visible.width;
  double height = width / aspect;
  if (height > 0.85 * visible.height) {
    height = 0.85 * visible.height;
    width = aspect * height;
  }
  window_->setContentSize(static_cast<int>(std::lround(width)), static_cast<int>(std::lround(height)));
  window_->center();
}

void ClientSession::revealHUDTemporarily() {
  // Queued for the main queue, because the view's top-edge handler calls this directly and both
  // the HUD and its hide timer are handled there. Each touch of the edge starts the time again.
  onMain([](ClientSession& s) {
    s.hudState_->hudVisible = true;
    s.scheduleHUDHide();
  });
}

void ClientSession::scheduleHUDHide() {
  // Cancelling the earlier task makes the bar hide hudRevealDuration after the last call, not
  // after the first. Whether it may hide is judged when the time is up, so a drawer opened in
  // between keeps it on screen.
  hudHideWorkItem_.cancel();
  std::weak_ptr<ClientSession> weakSelf = weak_from_this();
  hudHideWorkItem_ = scheduler_.after(mainQueue_, hudRevealDuration, [weakSelf] {
    auto self = weakSelf.lock();
    if (!self) return;
    ClientHUDState& hud = *self->hudState_;
    // A bar in use stays: its menu would vanish under the pointer and the next click land on the picture.
    // Its time starts again once it is left alone (onTopBarIdle).
    if (hud.phase() == Phase::live() && !hud.showDiagnostics() && !hud.showFileDrawer() && !hud.topBarInUse()) {
      hud.hudVisible = false;
    }
  });
}

// MARK: - Observations

std::uint64_t ClientSession::currentJitterWindowMicros() {
  // Read on the media queue, where the assembler is used, while the caller waits. The local value
  // can be captured by reference because sync returns only after the work has run.
  std::uint64_t value = 0;
  mediaQueue_->sync([&] { value = assembler_.jitterWindowMicros(); });
  return value;
}

std::uint64_t ClientSession::totalDecodedFrames() {
  // Counts over the whole session: connect does not set it back, so frames of earlier connections
  // are included.
  std::uint64_t value = 0;
  mediaQueue_->sync([&] { value = totalDecodedFrames_; });
  return value;
}

std::size_t ClientSession::heldVideoFrames() {
  // These are the frames the assembler holds back for an older one. Those waiting for a decoder
  // set-up are kept in framesBeforeConfig_ and are not included.
  std::size_t value = 0;
  mediaQueue_->sync([&] { value = assembler_.heldVideoFrameCount(); });
  return value;
}

}  // namespace kelvarin
