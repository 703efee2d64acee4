// HostAgent: the stream — starting and joining it, the encoder pipeline, key frames, the media fan-out,
// quality adaptation and the still-frame refinement.

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <future>

#include "KelvarinCore/Log.h"
#include "KelvarinCore/PeerNumber.h"
#include "KelvarinCore/PeerText.h"
#include "KelvarinHost/HostAgent.h"
#include "KelvarinHost/HostUIState.h"

namespace kelvarin {

namespace {

// The buffer holds 256 bytes: snprintf cuts a longer line to 255 characters and its terminator
// instead of writing past the end. The values travel as C varargs, so each has to match its
// conversion exactly, which is why callers cast their integers and pass c_str() for strings.
std::string formatted(const char* format, auto... values) {
  char line[256];
  std::snprintf(line, sizeof line, format, values...);
  return line;
}

// toupper is undefined for negative values, which a plain char may hold, so the lambda takes each
// character as unsigned char.
std::string upperCaseName(VideoCodec codec) {
  std::string name(toString(codec));
  std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return name;
}

// The shape a controller gave, in whole points: its numbers are the peer's, any double at all.
std::string pointSize(const DeviceScreenRequest& shape) {
  // A plain cast of NaN, or of a double beyond the integer's range, is undefined in C++, so the
  // numbers are clamped on their way to text.
  return std::to_string(clampedInteger<long long>(shape.widthPoints)) + "x" +
         std::to_string(clampedInteger<long long>(shape.heightPoints));
}

// Reed-Solomon parity comes before XOR, as in transmitVideo: a count of 2 reads "RS+2" whatever
// fecEnabled says, and the flag decides between "XOR" and "OFF" when the count is 0.
std::string parityLabel(int rsParityCount, bool fecEnabled) {
  if (rsParityCount >= 1) return "RS+" + std::to_string(rsParityCount);
  return fecEnabled ? "XOR" : "OFF";
}

}  // namespace

// MARK: Starting, joining and stopping

void HostAgent::handleStartStream(StreamRequest request, const std::shared_ptr<ViewerSession>& viewer) {
  // A request for a display that is refused ends here, before anything about the viewer or the
  // stream has changed.
  if (request.displayID && refuseUnknownDisplay(*request.displayID, viewer)) return;
  if (viewer->grantedAccess != AccessMode::fullControl) {
    // Watching is open to every viewer; changing this machine is not.
    const bool asked = request.matchClientResolution.value_or(false) || request.privacyOnConnect.value_or(false) ||
                       request.lockOnDisconnect.value_or(false) || request.deviceScreen.has_value();
    // The log line is written when at least one of these wishes was there to drop; a plain request
    // to watch passes without it.
    if (asked) {
      logFromPeer(Log::info, "watches only", *viewer,
                  "view-only viewer '" + peerText(viewer->peerName()) +
                      "' watches only: display-mode match, privacy curtain, lock on leave and phone screen not applied");
    }
    // The request is this method's own copy, so clearing the wishes here is enough: the code
    // below, beginStream and the phone-screen callback see a request that did not ask for them.
    request.matchClientResolution.reset();
    request.privacyOnConnect.reset();
    request.lockOnDisconnect.reset();
    request.deviceScreen.reset();
    // A view-only viewer may ask for less than the bitrate controller's maximum but not for more.
    // Zero or less passes through unchanged, and beginStream takes it as no wish.
    request.maxBitrate = std::min(request.maxBitrate, bwe_->maxBitrate());
  }

  // Set before it counts as watching: its wish about the pointer waits from here.
  if (!viewer->isStreaming.load()) viewer->streamingSinceMicros = now();
  // The former value tells a new watcher from one asking again, which joinStream needs. The flag
  // has to be up before the stream starts, because startStreaming and announceStream look for
  // their viewers through it.
  const bool wasStreaming = viewer->isStreaming.exchange(true);
  // Both the wish and the capability are needed for the viewer to draw the pointer itself. It is
  // settled before the stream starts, as startStreaming reads it to decide whether the capture
  // draws the pointer.
  viewer->clientRendersCursor =
      request.clientRendersCursor.value_or(false) && viewer->capabilities().supportsCursorSync.value_or(false);
  updateHostCursorVisibility();
  viewer->lockOnDisconnect = request.lockOnDisconnect.value_or(false);
  // The curtain is switched on here but not off: a request without the wish leaves a curtain that
  // is already up in place.
  if (request.privacyOnConnect.value_or(false) && !services_.privacyScreen->isEnabled()) {
    services_.privacyScreen->enable();
  }
  const std::optional<std::uint32_t> requestedDisplay = request.displayID ? request.displayID : options_.displayID;

  auto& phoneScreen = *services_.deviceScreen;
  if (!request.deviceScreen) {
    // The exchange lets the switch back to the desktop happen once. This viewer then gets a stream
    // begun anew instead of joining the running one, which may still show the phone screen. A
    // viewer that had no phone screen goes on to the join check below.
    if (viewer->wantsDeviceScreen.exchange(false)) {
      viewer->send(ControlMessage::deviceScreenStatus({.active = false}));
      const auto viewers = allAuthenticatedSessions();
      // This viewer's own flag is already down, so the phone screen is scheduled to go when no
      // other authenticated viewer wants it.
      if (std::none_of(viewers.begin(), viewers.end(), [](const auto& v) { return v->wantsDeviceScreen.load(); })) {
        scheduleDeviceScreenTeardown("disconnect (switched to desktop)");
      }
      beginStream(request, viewer, requestedDisplay);
      return;
    }
  } else if (options_.deviceScreenEnabled && phoneScreen.isSupported()) {
    // Reached when the phone screen is both enabled and supported. Otherwise a request for one
    // goes on below like a request for the desktop.
    viewer->wantsDeviceScreen = true;
    {
      std::lock_guard guard(timerLock_);
      // A teardown scheduled when an earlier viewer left would otherwise remove the screen this
      // viewer is about to use.
      deviceScreenTeardown_.cancel();
      deviceScreenTeardown_ = {};
    }
    const auto current = phoneScreen.request();
    const auto phoneDisplay = phoneScreen.displayID();
    // When the phone screen already has this shape and is the display being streamed, the viewer
    // goes on to the join check. A different shape, or a stream of another display, goes through
    // ensure.
    const bool sameShape = current && phoneDisplay && *current == *request.deviceScreen;
    if (!(sameShape && isStreaming() && streamDisplayID() == phoneDisplay)) {
      const auto& shape = *request.deviceScreen;
      logFromPeer(Log::info, "phone screen", *viewer,
                  "phone screen requested by " + peerText(viewer->peerName()) + ": " + pointSize(shape) + " pt (" +
                      std::string(toString(shape.kind)) + ")");
      const std::weak_ptr<HostAgent> weakSelf = weak_from_this();
      const std::weak_ptr<ViewerSession> weakViewer = viewer;
      // The stream is begun from deviceScreenReady once ensure reports back, so this method
      // returns without starting one. The callback carries a copy of the request and weak
      // pointers: if the viewer or the agent has gone by then, nothing happens.
      phoneScreen.ensure(*request.deviceScreen, [weakSelf, weakViewer, request](
                                                    std::optional<std::uint32_t> displayID,
                                                    std::optional<DeviceScreenControllerService::Failure> failure) {
        auto self = weakSelf.lock();
        auto viewer = weakViewer.lock();
        if (self && viewer) self->deviceScreenReady(request, viewer, displayID, failure);
      });
      return;
    }
  }

  // A stream that already runs, with its parameter sets known, is joined as it is.
  const auto info = capturer_->streamInfo();
  bool joinable = false;
  {
    std::lock_guard guard(streamLock_);
    // The parameter sets are cleared by a start, a stop and a change of resolution, and return
    // with the first encoded frame that carries them. Without them a joining viewer could not
    // decode, so a request that falls in that gap goes to beginStream instead.
    joinable = streaming_ && info && lastParameterSets_;
  }
  if (joinable) {
    joinStream(viewer, *info, wasStreaming);
    return;
  }
  beginStream(request, viewer, requestedDisplay);
}

// Runs when ensure has finished. It ends in beginStream on both paths, with the phone display if
// there is one and with the desktop if not, so a failed phone screen does not leave the viewer
// without a stream.
void HostAgent::deviceScreenReady(const StreamRequest& request, const std::shared_ptr<ViewerSession>& viewer,
                                  std::optional<std::uint32_t> displayID,
                                  std::optional<DeviceScreenControllerService::Failure> failure) {
  if (displayID && !failure) {
    const auto shape = services_.deviceScreen->request();
    logFromPeer(Log::info, "phone screen up", *viewer,
                "streaming phone screen #" + std::to_string(*displayID) + " (" + (shape ? pointSize(*shape) : "?") +
                    " pt)");
    // The display that came up is passed beside the request, since the request's own displayID, if
    // set, names what the viewer asked for and not the phone screen.
    beginStream(request, viewer, displayID);
    viewer->send(ControlMessage::deviceScreenStatus(services_.deviceScreen->status()));
    // A window that is already placed stays where it is. Otherwise the front window, if one is
    // found, is brought over.
    if (!services_.deviceScreen->placedWindow()) {
      if (const auto front = frontmostWindow(*displayID)) {
        logFromPeer(Log::info, "phone screen window", *viewer,
                    "phone screen: bringing over the front window of " + front->appID);
        services_.deviceScreen->place(front->pid, front->appID, front->windowID, 0,
                                      [weak = weak_from_this()](std::optional<std::string>) {
                                        // The result handed to this callback is ignored: the app
                                        // list is pushed whether or not the window could be
                                        // placed.
                                        if (auto self = weak.lock()) self->pushAppListAfter({0.1, 0.6});
                                      });
      }
    }
    return;
  }
  // The general text stands for failures without a text of their own, and for the case where
  // neither a display nor a failure was reported.
  std::string text = "创建手机屏失败";
  if (failure == DeviceScreenControllerService::Failure::unsupported) text = "这台电脑不支持虚拟显示器";
  if (failure == DeviceScreenControllerService::Failure::neverCameOnline) text = "手机屏没有上线";
  logFromPeer(Log::warn, "phone screen down", *viewer,
              "phone screen unavailable (" + text + "); streaming the desktop instead");
  viewer->send(ControlMessage::deviceScreenStatus({.active = false, .message = Text(text)}));
  beginStream(request, viewer, request.displayID);
}

// Brings one viewer into the running stream without restarting it for the others: it is sent what
// announceStream and transmitVideo told the viewers already there, and then a key frame is asked
// for. `repeat` is true for a viewer that was streaming before it asked.
void HostAgent::joinStream(const std::shared_ptr<ViewerSession>& viewer, const StreamInfo& info, bool repeat) {
  viewer->send(ControlMessage::displayList(
      {.displays = descriptorsOf(capturer_->availableDisplays()), .activeDisplayID = info.displayID}));
  viewer->sendStreamInfo(enrichedStreamInfo(info, *viewer));
  VideoConfig config;
  std::optional<AudioConfig> audio;
  {
    // The encoder's side of the configuration is copied under the lock and sent after it. The
    // parameter sets may have been cleared since the caller saw them, in which case the list goes
    // out empty.
    std::lock_guard guard(streamLock_);
    config = {.codec = activeCodec_,
              .width = info.width,
              .height = info.height,
              .nalUnitHeaderLength = 4,
              .parameterSets = lastParameterSets_.value_or(std::vector<Bytes>{}),
              .frameRate = info.frameRate,
              .colorMode = activeColorMode_,
              .dynamicRange = activeDynamicRange_};
    audio = lastAudioConfig_;
  }
  // Sent ahead of the key frame request below, since a decoder needs the parameter sets before it
  // can read the picture.
  viewer->send(ControlMessage::videoConfig(config));
  if (audio) viewer->send(ControlMessage::audioConfig(*audio));
  if (viewer->clientRendersCursor) {
    services_.cursorMonitor->emitCurrentShape(
        [viewer](const CursorShape& shape) { viewer->send(ControlMessage::cursorShape(shape)); });
  }
  // A decoder cannot begin with a picture that refers to earlier ones. The request goes through
  // the viewers' throttle, so several viewers joining close together can share one key frame.
  requestKeyframeForViewer();
  reportMissingSound({viewer});
  // The others hear of a viewer the first time it joins (their count of viewers changed); a viewer asking
  // again changes nothing for them.
  const bool firstJoin = !viewer->hasJoinedStream.exchange(true);
  // A viewer that stopped and now comes back is not a repeat, but it has joined before: the UI is
  // refreshed for it, while the other viewers are not told the count again.
  if (repeat) return;
  if (firstJoin) viewerCountChanged();
  syncViewersToUI();
}

// The viewer stays connected and merely stops watching. Its flag goes down first because
// streamingViewers filters on it; when that list comes back empty, the stream itself is stopped.
void HostAgent::handleStopStream(const std::shared_ptr<ViewerSession>& viewer) {
  viewer->isStreaming = false;
  updateHostCursorVisibility();
  if (streamingViewers().empty()) stopStreaming();
  syncViewersToUI();
}

// Turns a viewer's wishes into stream parameters, within what the viewer can decode and the host
// allows, records them as active and starts the stream. startStreaming ends a running stream
// first, so the other viewers move to these parameters too.
void HostAgent::beginStream(const StreamRequest& request, const std::shared_ptr<ViewerSession>& viewer,
                            std::optional<std::uint32_t> displayID) {
  const DeviceCapabilities caps = viewer->capabilities();
  const VideoDynamicRange wanted = request.dynamicRange.value_or(options_.dynamicRange);
  // HDR needs the wish, an encoder that can do it and a viewer that can show it. If one is
  // lacking, the stream is SDR and no error is raised.
  const bool hdr = wanted == VideoDynamicRange::hdr10 && encoderSupportsHDR10_ && caps.supportsHDR10.value_or(false);
  const VideoDynamicRange range = hdr ? VideoDynamicRange::hdr10 : VideoDynamicRange::sdr8;
  const VideoCodec codec = negotiateCodec(request.preferredCodec, caps, range);
  // A viewer can decline sound, but cannot turn it on when the host has it off.
  const bool enableAudio = request.enableAudio.value_or(true) ? audioEnabled_.load() : false;
  const std::int64_t ceiling = caps.supports120Hz.value_or(false) ? maxStreamFrameRate : maxFrameRateWithout120Hz;
  // The rate is raised to the minimum first and cut to the ceiling afterwards, so the ceiling has
  // the last word.
  const std::int64_t fps = std::min(std::max(request.maxFrameRate, minStreamFrameRate), ceiling);
  VideoColorMode chroma;
  {
    std::lock_guard guard(streamLock_);
    // A request without a bitrate leaves the override of an earlier request in force;
    // runStreamStart and rebuildEncoderForCurrentStream read it.
    if (request.maxBitrate > 0) optionsBitrateOverride_ = request.maxBitrate;
    // HDR fixes the colour mode at 4:2:0 whatever was asked. For SDR, a request that names no mode
    // keeps the one in use.
    chroma = hdr ? VideoColorMode::yuv420 : request.colorMode.value_or(activeColorMode_);
    activeCodec_ = codec;
    activeColorMode_ = chroma;
    activeDynamicRange_ = range;
    // A provisional value: runStreamStart replaces it with the rate the capture reports.
    activeFrameRate_ = std::min(std::max(fps, options_.frameRate), maxStreamFrameRate);
  }

  // The display's mode follows the controller's screen when it asks and the screen is big enough.
  if (request.matchClientResolution.value_or(false) && request.clientDisplayWidth && request.clientDisplayHeight &&
      *request.clientDisplayWidth >= minMatchedDisplayWidth && *request.clientDisplayHeight >= minMatchedDisplayHeight) {
    const std::uint32_t display = request.displayID ? *request.displayID : options_.displayID.value_or(mainDisplayID());
    const ResolutionStatusPayload status = services_.displayModeController->matchClientResolution(
        display, *request.clientDisplayWidth, *request.clientDisplayHeight, request.clientDisplayScale);
    // The viewer hears the outcome either way, but it is recorded as an owner of the display's
    // mode only when the mode was really applied.
    if (status.applied) {
      std::lock_guard guard(sessionLock_);
      resolutionOwnerIDs_.insert(viewer->id);
    }
    viewer->send(ControlMessage::resolutionStatus(status));
  }

  // A size of zero or less means no wish and is passed on as empty, so runStreamStart uses the
  // host's own limits. The source address goes along for the log lines of the start.
  startStreaming({.displayID = displayID,
                  .maxWidth = request.maxWidth > 0 ? std::optional<std::int64_t>(request.maxWidth) : std::nullopt,
                  .maxHeight = request.maxHeight > 0 ? std::optional<std::int64_t>(request.maxHeight) : std::nullopt,
                  .frameRate = fps,
                  .codec = codec,
                  .colorMode = chroma,
                  .dynamicRange = range,
                  .enableAudio = enableAudio},
                 viewer->sourceAddress);
  syncViewersToUI();
}

// Picks the codec from those both sides list. For HDR, AV1 is taken when it was asked for, and
// H.265 otherwise. After that come the viewer's wish, the host's preference, AV1 and H.265. For
// example, an SDR viewer asks for AV1, the host encodes H.264 and H.265, and no preference is set:
// the result is H.265 if the viewer decodes it.
VideoCodec HostAgent::negotiateCodec(std::optional<VideoCodec> requested, const DeviceCapabilities& clientCaps,
                                     VideoDynamicRange dynamicRange) const {
  const auto inBoth = [&](VideoCodec codec) {
    return std::find(encoderCodecs_.begin(), encoderCodecs_.end(), codec) != encoderCodecs_.end() &&
           std::find(clientCaps.codecs.begin(), clientCaps.codecs.end(), codec) != clientCaps.codecs.end();
  };
  const bool hdr = dynamicRange == VideoDynamicRange::hdr10;
  if (hdr && requested == VideoCodec::av1 && inBoth(VideoCodec::av1)) return VideoCodec::av1;
  if (hdr && inBoth(VideoCodec::h265)) return VideoCodec::h265;
  if (requested && inBoth(*requested)) return *requested;
  if (options_.preferredCodec && inBoth(*options_.preferredCodec)) return *options_.preferredCodec;
  if (inBoth(VideoCodec::av1)) return VideoCodec::av1;
  if (inBoth(VideoCodec::h265)) return VideoCodec::h265;
  // The last resort, returned without consulting either list.
  return VideoCodec::h264;
}

// Marks the stream as running at once and leaves the slow part to runStreamStart on streamQueue_.
// When this is a restart, stopStreaming has already queued the old capture's teardown there, ahead
// of the new start.
void HostAgent::startStreaming(const StreamParameters& parameters, std::optional<std::string> requester) {
  if (isStreaming()) {
    stopStreaming();
    // A restart: the viewers that draw their own pointer go on wanting its shapes.
    updateCursorShapeFeed();
  }
  std::uint64_t generation = 0;
  {
    std::lock_guard guard(streamLock_);
    streaming_ = true;
    // The number by which late work recognises that its stream is over. If a start took 5, a
    // restart makes it 6 in stopStreaming and 7 here, so a queued start or an encoded frame still
    // carrying 5 is dropped.
    generation = ++streamGeneration_;
    // With no sets remembered, transmitVideo announces the first ones of the new encoder even if
    // they equal the old ones.
    lastParameterSets_.reset();
  }
  currentResolutionScale_ = 1.0;
  framesSent_ = 0;
  bytesSent_ = 0;
  services_.audioEncoder->reset();
  // The capture draws the pointer unless every streaming viewer draws its own.
  const auto viewers = streamingViewers();
  // The empty list is tested on its own because all_of is true for an empty range, which would
  // leave the pointer out of the picture.
  const bool showsCursor = viewers.empty() || !std::all_of(viewers.begin(), viewers.end(), [](const auto& viewer) {
    return viewer->clientRendersCursor.load();
  });
  const std::uint64_t startMicros = now();
  streamQueue_.async([weak = weak_from_this(), generation, parameters, showsCursor, startMicros,
                      requester = std::move(requester)] {
    if (auto self = weak.lock()) self->runStreamStart(generation, parameters, showsCursor, startMicros, requester);
  });
}

// Both tests are needed: stopStreaming raises the generation, but failStreamStart only lowers the
// flag and leaves the number as it was.
bool HostAgent::isCurrentStream(std::uint64_t generation) const {
  std::lock_guard guard(streamLock_);
  return streaming_ && streamGeneration_ == generation;
}

// Builds an encoder without starting it. Its callback carries the generation it was built for, so
// transmitVideo can drop what an older encoder still delivers, and a weak pointer, so the encoder
// does not keep the agent alive.
std::shared_ptr<VideoEncoder> HostAgent::makeEncoder(const VideoEncoder::Configuration& configuration,
                                                     std::uint64_t generation) {
  auto encoder = std::make_shared<VideoEncoder>(configuration, encoderFactory_, clock_);
  encoder->onEncodedFrame = [weak = weak_from_this(), generation](const VideoEncoder::EncodedFrame& frame) {
    if (auto self = weak.lock()) self->transmitVideo(frame, generation);
  };
  return encoder;
}

// Does the slow part of a start: it builds an encoder beside the capture where it can, checks it
// against the size the capture really has, publishes it in encoder_ and tells viewers, injector,
// UI and log. A stop or a newer start can come at any moment, so the generation is checked at the
// beginning and again when the encoder is published. An exit before that has to stop whatever was
// started.
void HostAgent::runStreamStart(std::uint64_t generation, StreamParameters parameters, bool showsCursor,
                               std::uint64_t startMicros, const std::optional<std::string>& requester) {
  if (!isCurrentStream(generation)) return;
  // Set before the capture starts, so the privacy curtain's own windows are left out from the
  // first frame.
  capturer_->setExcludedWindowIDs(services_.privacyScreen->curtainWindowIDs());

  const std::int64_t fps =
      std::clamp(parameters.frameRate.value_or(options_.frameRate), minStreamFrameRate, maxStreamFrameRate);
  const std::int64_t bitrate = optionsBitrateOverride().value_or(options_.bitrate);
  // A viewer's limit can lower the host's but not raise it: with a host limit of 2560, a wish for
  // 3840 gives 2560 and a wish for 1280 gives 1280.
  std::int64_t width = std::min(parameters.maxWidth.value_or(options_.maxWidth), options_.maxWidth);
  std::int64_t height = std::min(parameters.maxHeight.value_or(options_.maxHeight), options_.maxHeight);
  // H.264 has narrower limits of its own, applied on top of the others.
  if (parameters.codec == VideoCodec::h264) {
    width = std::min(width, maxH264Width);
    height = std::min(height, maxH264Height);
  }
  const std::optional<std::uint32_t> display = parameters.displayID ? parameters.displayID : options_.displayID;
  // Shared by the encoder built in advance and the one built after the capture, so the two can
  // differ in size and frame rate alone.
  const auto configurationOf = [&](std::int64_t w, std::int64_t h, std::int64_t rate) {
    return VideoEncoder::Configuration{.codec = parameters.codec,
                                       .colorMode = parameters.colorMode,
                                       .dynamicRange = parameters.dynamicRange,
                                       .width = w,
                                       .height = h,
                                       .frameRate = rate,
                                       .bitrate = bitrate,
                                       .keyframeIntervalSeconds = keyframeIntervalSeconds,
                                       .preferLowLatencyRateControl = true,
                                       .requireHardware = true};
  };

  // The encoder comes up beside the capture when the capture's size can be known beforehand.
  std::future<std::shared_ptr<VideoEncoder>> prebuilt;
  // While a window is shared, no size is predicted: the future stays invalid and the encoder is
  // built after the capture.
  if (!services_.windowSharing->activeSharedWindowID()) {
    const CaptureSize predicted = capturer_->predictedDisplayCaptureSize(display, width, height);
    auto promise = std::make_shared<std::promise<std::shared_ptr<VideoEncoder>>>();
    prebuilt = promise->get_future();
    encoderQueue_.async([weak = weak_from_this(), promise, configuration = configurationOf(predicted.width,
                                                                                             predicted.height, fps),
                         generation] {
      std::shared_ptr<VideoEncoder> encoder;
      if (auto self = weak.lock()) {
        try {
          encoder = self->makeEncoder(configuration, generation);
          encoder->start();
        } catch (const std::exception&) {
          encoder.reset();  // built again after the capture
        }
      }
      // Fulfilled with null as well, when the agent has gone or the encoder did not start;
      // otherwise the get() below would wait for good.
      promise->set_value(std::move(encoder));
    });
  }
  // Used where the start fails. It waits for the parallel build to end and stops the encoder,
  // which would otherwise be left running with nobody to use it. A future can be read once, hence
  // the check of valid().
  const auto discardPrebuilt = [&] {
    if (!prebuilt.valid()) return;
    if (auto encoder = prebuilt.get()) encoder->stop();
  };

  try {
    capturer_->start({.displayID = display,
                      .maxWidth = width,
                      .maxHeight = height,
                      .frameRate = fps,
                      .colorMode = parameters.colorMode,
                      .dynamicRange = parameters.dynamicRange,
                      .showsCursor = showsCursor,
                      .capturesAudio = parameters.enableAudio});
  } catch (const std::exception& error) {
    discardPrebuilt();
    failStreamStart(generation, describeError(error), requester);
    return;
  }
  const auto info = capturer_->streamInfo();
  // A capture that started but describes no stream counts as a failure too; unlike the case above,
  // the capture has to be stopped here.
  if (!info) {
    discardPrebuilt();
    capturer_->stop();
    failStreamStart(generation, "the capture reported no stream", requester);
    return;
  }
  const std::uint64_t captureDone = now();
  pacer_->updateTargetBitrate(bitrate);

  std::shared_ptr<VideoEncoder> encoder;
  std::string label = "prebuilt in parallel";
  if (prebuilt.valid()) encoder = prebuilt.get();
  if (encoder) {
    const auto built = encoder->configuration();
    // The encoder was built for a prediction. If it expected 1920x1080 and the capture came up at
    // 1920x1200, it is stopped and a new one is built below for the real size; a different frame
    // rate has the same effect.
    if (built.width != info->width || built.height != info->height || built.frameRate != info->frameRate) {
      encoder->stop();
      encoder.reset();
    }
  }
  if (!encoder) {
    label = "built after capture";
    try {
      encoder = makeEncoder(configurationOf(info->width, info->height, info->frameRate), generation);
      encoder->start();
    } catch (const std::exception& error) {
      // Nothing would take the capture's frames: it stops with the failed start.
      capturer_->stop();
      failStreamStart(generation, describeError(error), requester);
      return;
    }
  }

  bool current = false;
  VideoColorMode colorMode;
  VideoDynamicRange dynamicRange;
  {
    std::lock_guard guard(streamLock_);
    // The check and the assignment share one lock, so a stop cannot slip in between and leave an
    // encoder behind in encoder_.
    current = streaming_ && streamGeneration_ == generation;
    if (current) {
      encoder_ = encoder;
      activeCodec_ = encoder->configuration().codec;  // the encoder may have fallen back (AV1 to HEVC)
      activeFrameRate_ = info->frameRate;
    }
    colorMode = activeColorMode_;
    dynamicRange = activeDynamicRange_;
  }
  // A stopStreaming that came meanwhile found encoder_ empty and could not take this encoder
  // along, so it is stopped here.
  if (!current) {
    // A newer start or a stop came meanwhile; it owns the capture.
    encoder->stop();
    return;
  }
  // Until encoder_ was set, handleCapturedFrame dropped the frames that came in. This asks for a
  // new one, so the picture does not have to wait for the screen to change.
  requestKeyframe();
  // The count starts in startStreaming, so the capture's figure includes the time this start
  // waited in the queue, for instance behind the previous stream's teardown. The times are in
  // microseconds: 250000 is written as 250 ms.
  logStreamStart(Log::info, "stream startup", requester,
                 formatted("stream startup: capture %.0f ms, encoder +%.0f ms (%s)",
                           static_cast<double>(captureDone - startMicros) / 1000.0,
                           static_cast<double>(now() - captureDone) / 1000.0, label.c_str()));

  injector_->setDisplays(descriptorsOf(capturer_->availableDisplays()));
  injector_->setDisplay(info->displayID, static_cast<double>(info->width), static_cast<double>(info->height));
  syncInjectorWithSharedWindow();
  startRefinementTimer();
  announceStream(*info);
  if (!capturer_->audioFailure()) soundFailureLogged_ = false;  // a later failure is news again
  reportMissingSound(streamingViewers());

  const VideoCodec codec = encoder->configuration().codec;
  writeUI([codec, colorMode, dynamicRange, frameRate = info->frameRate](HostUIState& ui) {
    ui.write(&HostUIFields::activeCodec, codec);
    ui.write(&HostUIFields::activeColorMode, colorMode);
    ui.write(&HostUIFields::activeDynamicRange, dynamicRange);
    ui.write(&HostUIFields::activeFrameRate, frameRate);
  });
  // The codec is the one the encoder really runs, and the line says audio=true only if sound was
  // asked for and the capture reports no failure with it.
  logStreamStart(Log::info, "streaming", requester,
                 "streaming " + upperCaseName(codec) + " " + std::string(toString(colorMode)) + " " +
                     std::string(toString(dynamicRange)) + " " + std::to_string(info->width) + "x" +
                     std::to_string(info->height) + " @" + std::to_string(info->frameRate) + "fps audio=" +
                     (parameters.enableAudio && !capturer_->audioFailure() ? "true" : "false") + " from display " +
                     std::to_string(info->displayID));
  if (!encoder->supportsRefinement()) {
    logStreamStart(Log::info, "no refinement", requester,
                   "still pictures are not re-encoded sharper: this " + upperCaseName(codec) +
                       " encoder cannot cap one picture's quality");
  }
}

// Missing sound does not end the stream. It is logged once until a start without an audio failure
// clears the flag, and a viewer that has been told is not told again. Each flag is tested and set
// in one exchange, so two threads cannot both report.
void HostAgent::reportMissingSound(const std::vector<std::shared_ptr<ViewerSession>>& viewers) {
  const auto failure = capturer_->audioFailure();
  if (!failure) return;
  if (!soundFailureLogged_.exchange(true)) {
    Log::warn("system audio unavailable, streaming without sound: " + *failure);
  }
  for (const auto& viewer : viewers) {
    if (!viewer->toldNoSound.exchange(true)) viewer->sendNotice(noSoundNotice);
  }
}

// A start a viewer asked for is logged under that viewer's address, through the per-source log;
// one without a requester is written directly.
void HostAgent::logStreamStart(LogRateLimiter::Writer write, std::string_view kind,
                               const std::optional<std::string>& requester, std::string line) {
  if (requester) {
    logFromSource(write, kind, *requester, std::move(line));
  } else {
    write(line);
  }
}

// Ends a start that did not come up and tells all authenticated viewers, not just the one that
// asked. The caller has already stopped what it had started.
void HostAgent::failStreamStart(std::uint64_t generation, const std::string& text,
                                const std::optional<std::string>& requester) {
  {
    std::lock_guard guard(streamLock_);
    // If a newer start or a stop has taken over, this failure is no longer news, and lowering the
    // flag would end the newer stream.
    if (!streaming_ || streamGeneration_ != generation) return;
    streaming_ = false;
  }
  logStreamStart(Log::error, "start failed", requester, "failed to start capture/encode: " + text);
  sendToAuthenticated(ControlMessage::error(Text(text)));
}

// Tells the streaming viewers of a stream that has just started. The information is made anew for
// each of them, as it depends on the viewer. No video configuration is sent here: transmitVideo
// sends it with the first parameter sets.
void HostAgent::announceStream(const StreamInfo& info) {
  const auto displays = descriptorsOf(capturer_->availableDisplays());
  for (const auto& viewer : streamingViewers()) {
    viewer->send(ControlMessage::displayList({.displays = displays, .activeDisplayID = info.displayID}));
    viewer->sendStreamInfo(enrichedStreamInfo(info, *viewer));
    if (viewer->clientRendersCursor) {
      services_.cursorMonitor->emitCurrentShape(
          [viewer](const CursorShape& shape) { viewer->send(ControlMessage::cursorShape(shape)); });
    }
  }
}

// Returns before the capture and encoder have stopped: the state changes at once, so new frames
// are turned away, while the stopping itself is queued on streamQueue_.
void HostAgent::stopStreaming() {
  std::shared_ptr<VideoEncoder> encoder;
  {
    std::lock_guard guard(streamLock_);
    streaming_ = false;
    ++streamGeneration_;
    // With the encoder taken out under the lock, handleCapturedFrame finds none and hands over no
    // further frames.
    encoder = std::move(encoder_);
    encoder_.reset();
    lastParameterSets_.reset();
  }
  stopRefinementTimer();
  services_.cursorMonitor->stop();
  services_.audioEncoder->reset();
  pacer_->clear();
  // After any start still coming up, and before the next one.
  streamQueue_.async([encoder, capturer = capturer_] {
    // The task holds the encoder and the capturer themselves and not the agent, so both are
    // stopped even if the agent has gone by then.
    if (encoder) encoder->stop();
    capturer->stop();
  });
}

// Replaces the encoder while the capture and the stream's generation stay as they are. The new one
// is built outside the lock and published only if the stream is still the same.
void HostAgent::rebuildEncoderForCurrentStream(const StreamInfo& info) {
  VideoEncoder::Configuration configuration;
  std::uint64_t generation = 0;
  {
    std::lock_guard guard(streamLock_);
    generation = streamGeneration_;
    configuration = {.codec = activeCodec_,
                     .colorMode = activeColorMode_,
                     .dynamicRange = activeDynamicRange_,
                     .width = info.width,
                     .height = info.height,
                     .frameRate = info.frameRate,
                     .bitrate = optionsBitrateOverride_.value_or(options_.bitrate),
                     .keyframeIntervalSeconds = keyframeIntervalSeconds,
                     .preferLowLatencyRateControl = true,
                     .requireHardware = true};
  }
  auto encoder = makeEncoder(configuration, generation);
  // If it throws, the exception leaves this method before encoder_ is touched, so the caller has
  // to be ready for it.
  encoder->start();  // a failure changes nothing
  {
    std::lock_guard guard(streamLock_);
    // The stream was stopped or restarted while this encoder came up; publishing it would put an
    // encoder of the old stream into the new one.
    if (streamGeneration_ != generation) {
      encoder->stop();
      return;
    }
    encoder_ = encoder;
    activeFrameRate_ = info.frameRate;
  }
  // Called after the guard's scope has ended, since encoder() takes streamLock_ itself.
  requestKeyframe();
}

void HostAgent::requestKeyframe() {
  viewersKeyframe_->dropDeferred();  // this one serves whoever waited for it
  // The encoder is asked before the capture, so the frame that the capture then delivers can
  // already become the key frame.
  if (const auto encoder = this->encoder()) encoder->requestKeyframe();
  capturer_->requestFrame();
}

// Takes each captured frame to the encoder and keeps it as the candidate for the still-frame
// refinement. No lock is held during encode, since the encoder's callback, transmitVideo, needs
// streamLock_ too.
void HostAgent::handleCapturedFrame(const CapturedFrame& frame) {
  std::shared_ptr<VideoEncoder> encoder;
  {
    std::lock_guard guard(streamLock_);
    if (!streaming_) return;
    encoder = encoder_;
  }
  if (!encoder) return;  // the encoder of this start is not there yet
  {
    std::lock_guard guard(refineLock_);
    lastCapturedPixelBuffer_ = frame.pixelBuffer;
    lastCaptureMicros_ = frame.presentationTimeMicros;
    // The picture has changed, so refineStillFrameIfDue may sharpen again once it has been quiet
    // long enough.
    stillFrameRefined_ = false;
  }
  encoder->encode(frame.pixelBuffer, frame.presentationTimeMicros);
}

// Requests on behalf of viewers go through this throttle, which may defer them; requestKeyframe
// acts at once and drops a deferred one.
ThrottledSend::Outcome HostAgent::requestKeyframeForViewer() { return viewersKeyframe_->request(); }

void HostAgent::sendViewersKeyframe() {
  // The stream may have stopped since a viewer asked.
  if (isStreaming()) requestKeyframe();
}

void HostAgent::handleKeyframeRequest(const KeyframeRequest& request, const std::shared_ptr<ViewerSession>& viewer) {
  // Within the interval the key frame due at its end serves this viewer as well; the first request that
  // asks for it is written.
  if (requestKeyframeForViewer() == ThrottledSend::Outcome::alreadyDeferred) return;
  logFromPeer(Log::info, "keyframe", *viewer,
              "PLI keyframe requested by " + peerText(viewer->peerName()) + " (reason=" + peerText(request.reason.str()) + ")");
}

void HostAgent::handleNack(const NackRequest& request, const std::shared_ptr<ViewerSession>& viewer) {
  // The resent packets go to the viewer that missed them, not to everyone.
  const auto resent = pacer_->retransmitWithOutcome(request.frameID, request.missingChunks, viewer);
  // There are three outcomes. Packets that were queued again are counted. If none were queued but
  // some were refused, nothing more is done, so a refusal does not turn into a key frame, which
  // would cost more than the resend. If there were neither, the key frame below takes over.
  if (resent.queued >= 1) {
    nackRetransmits_ += static_cast<std::uint64_t>(resent.queued);
  } else if (resent.refused == 0) {
    requestKeyframeForViewer();  // nothing left to resend: a key frame repairs the picture instead
  }
}

// MARK: Fan-out

int HostAgent::keyframeParityMinimum(std::size_t frameBytes) {
  // The bounds where a share of six in a hundred gives way to fixed values. At 16 packets the
  // formula would give (96 + 99) / 100 = 1, so 2 is set instead; at 117 it reaches (702 + 99) /
  // 100 = 8, and larger frames stay there.
  constexpr std::size_t fewPackets = 16, manyPackets = 117;
  // Rounded up: one byte beyond a full payload takes another packet.
  const std::size_t n = (frameBytes + mediaPayloadSize - 1) / mediaPayloadSize;
  if (n <= fewPackets) return 2;
  if (n >= manyPackets) return 8;
  // Six percent, rounded up: 17 packets give 201 / 100 = 2, 50 give 399 / 100 = 3 and 116 give 795
  // / 100 = 7.
  return static_cast<int>((6 * n + 99) / 100);
}

// Packets are made once for all viewers, so one viewer without Reed-Solomon rules it out for
// everyone. Authenticated viewers that are not watching count as well, and with no viewers the
// answer is true.
bool HostAgent::everyViewerDecodesReedSolomon() const {
  const auto viewers = allAuthenticatedSessions();
  return std::all_of(viewers.begin(), viewers.end(),
                     [](const auto& viewer) { return viewer->capabilities().supportsRSFEC.value_or(false); });
}

void HostAgent::logRefusedFrame(const char* kind, std::size_t bytes) {
  // A frame's chunks are numbered in 16 bits: one that needs more cannot be sent, and takes no frame number.
  const std::size_t packets = (bytes + mediaPayloadSize - 1) / mediaPayloadSize;
  Log::error(std::string(kind) + " frame of " + std::to_string(bytes) + " bytes needs " + std::to_string(packets) +
             " packets, more than " + std::to_string(VideoPacketizer::maximumChunkCount) + "; not sent");
}

// Takes an encoded frame to the pacer: it drops frames of an older stream, announces new parameter
// sets, chooses the parity, reserves the frame and packet numbers and cuts the frame into packets.
void HostAgent::transmitVideo(const VideoEncoder::EncodedFrame& frame, std::uint64_t generation) {
  const std::uint64_t encodedAt = frameTrace_ ? monotonicMicros() : 0;
  std::optional<VideoConfig> announce;
  {
    std::lock_guard guard(streamLock_);
    if (!streaming_ || streamGeneration_ != generation) return;  // a frame of a stream that was stopped
    // The contents are compared, so an encoder that repeats the same sets does not cause another
    // announcement. After a restart or a change of resolution nothing is remembered, and the sets
    // are sent again.
    if (frame.parameterSets && (!lastParameterSets_ || *lastParameterSets_ != *frame.parameterSets)) {
      lastParameterSets_ = frame.parameterSets;
      announce = VideoConfig{.codec = frame.codec,
                             .width = frame.width,
                             .height = frame.height,
                             .nalUnitHeaderLength = 4,
                             .parameterSets = *frame.parameterSets,
                             .frameRate = activeFrameRate_,
                             .colorMode = frame.colorMode,
                             .dynamicRange = frame.dynamicRange};
    }
  }
  {
    std::lock_guard guard(statsLock_);
    encodeTracker_.record(frame.encodeDurationMillis);
  }
  // The configuration reaches the viewers before the first packet that needs it.
  if (announce) {
    for (const auto& viewer : streamingViewers()) viewer->send(ControlMessage::videoConfig(*announce));
  }

  // Read once, because a quality report may change it meanwhile. The statistics line below shows
  // this value, not the higher one a key frame may get.
  const int chosenParity = rsParityCount_.load();
  int parity = chosenParity;
  // A key frame gets at least the parity its size calls for: with 0 chosen, one of 50 packets gets
  // 3, and with 3 chosen, one of 20 packets keeps 3. XOR parity is used when the result is still
  // 0.
  if (frame.isKeyframe && everyViewerDecodesReedSolomon()) parity = std::max(parity, keyframeParityMinimum(frame.data.size()));
  const bool xorParity = parity == 0 && fecEnabled_.load();
  // Counted before the packets are made, so the whole range of sequence numbers can be reserved in
  // one short step under the lock.
  const std::size_t count = packetizer_.packetCount(frame.data.size(), xorParity, parity);
  if (count == 0) {
    logRefusedFrame("video", frame.data.size());
    return;
  }
  std::uint32_t frameID = 0, sequence = 0;
  {
    // Video and audio have their own frame numbers but share one packet sequence, so both reserve
    // their range under this lock. If the sequence stands at 100 and the frame takes 12 packets,
    // they get 100 to 111 and the next frame starts at 112.
    std::lock_guard guard(packetizeLock_);
    frameID = ++videoFrameID_;
    sequence = packetSequence_;
    packetSequence_ += static_cast<std::uint32_t>(count);
  }
  const MediaPacketBlock packets = packetizer_.packetizeBlock(frame.data, frameID, frame.isKeyframe,
                                                              frame.presentationTimeMicros, sequence, 0, xorParity, parity);
  if (frameTrace_) {
    // The start of the encoding is worked out backwards from its duration. The min below keeps the
    // unsigned subtraction from wrapping when the duration is larger than the clock's value.
    const auto encodeMicros = static_cast<std::uint64_t>(frame.encodeDurationMillis * 1000.0);
    frameTrace_->packetized(frameID, frame.presentationTimeMicros, encodedAt - std::min(encodeMicros, encodedAt),
                            encodedAt, monotonicMicros(), packets.size());
  }
  pacer_->enqueue(packets, frameID, false, frame.isKeyframe);

  const std::int64_t sent = ++framesSent_;
  // Counts the encoded bytes of the frame once, without packet headers, parity or the number of
  // viewers.
  bytesSent_ += static_cast<std::int64_t>(frame.data.size());
  if (sent % statisticsEveryFrames == 0) {
    const double megabits = static_cast<double>(bytesSent_.exchange(0)) * 8 / 2'000'000;
    Log::info(formatted("sent %d frames (%.1f Mbps, codec=%s, range=%s, viewers=%d, FEC=%s, NACK=%llu)",
                        static_cast<int>(sent), megabits, std::string(toString(frame.codec)).c_str(),
                        std::string(toString(frame.dynamicRange)).c_str(),
                        static_cast<int>(allAuthenticatedSessions().size()),
                        parityLabel(chosenParity, fecEnabled_.load()).c_str(),
                        static_cast<unsigned long long>(nackRetransmits_.load())));
    const std::uint64_t overBudget = pacer_->resendsOverBudget();
    // The pacer's figure is a running total and the exchange returns the one last seen, so the
    // line gives the increase: 40 before and 55 now is written as 15, and no increase writes
    // nothing.
    if (const std::uint64_t more = overBudget - resendsOverBudgetLogged_.exchange(overBudget); more > 0) {
      Log::info("resends beyond their viewers' budgets not sent: " + std::to_string(more) + " since the last report");
    }
  }
}

// Sound goes out without parity and without the pacer, straight to the viewers. It shares the
// packet sequence with the video but counts its own frames.
void HostAgent::transmitAudio(const AudioEncoderService::EncodedAudioFrame& frame) {
  const std::size_t count = packetizer_.packetCount(frame.data.size(), false, 0);
  if (count == 0) {
    logRefusedFrame("audio", frame.data.size());
    return;
  }
  std::uint32_t frameID = 0, sequence = 0;
  {
    std::lock_guard guard(packetizeLock_);
    frameID = ++audioFrameID_;
    sequence = packetSequence_;
    packetSequence_ += static_cast<std::uint32_t>(count);
  }
  const MediaPacketBlock packets =
      packetizer_.packetizeAudioBlock(frame.data, frameID, frame.presentationTimeMicros, sequence, 0);
  // The views refer to the bytes in packets, which has to live until the call below has returned.
  std::vector<ByteView> views;
  views.reserve(packets.size());
  for (std::size_t i = 0; i < packets.size(); ++i) views.push_back(packets[i]);
  emitMediaPacketsToAllViewers(views);  // audio is not paced
}

// Sends packets to the streaming viewers, each by its own route: through its relay, by the host's
// direct UDP sender, or wrapped in control messages where neither applies. `onlyTo` narrows this
// to one viewer; it is compared as an address and not dereferenced, and null means everyone.
void HostAgent::emitMediaPacketsToAllViewers(std::span<const ByteView> packets, const void* onlyTo) {
  for (const auto& viewer : allAuthenticatedSessions()) {
    if (!viewer->isStreaming || (onlyTo && viewer.get() != onlyTo)) continue;
    if (const auto* peer = viewer->relayPeer()) {
      const bool sealed = viewer->cryptoSession->isEstablished();
      for (const ByteView packet : packets) {
        if (!sealed) {
          peer->relay->sendMediaRaw(packet, peer->sessionToken);
          continue;
        }
        try {
          const Bytes encrypted = viewer->cryptoSession->encryptMedia(packet);
          peer->relay->sendMediaRaw(encrypted, peer->sessionToken);
        } catch (const std::exception& error) {
          // Never in clear: the packet is dropped.
          if (relaySealFailures_++ % 1000 == 0) {
            // Written for the first failure and then for each thousandth after it (the 1001st, the
            // 2001st), counted over all viewers, as a failing session would otherwise write a line
            // per packet.
            Log::error("relay media packet for viewer " + viewer->id + " dropped: sealing failed: " + describeError(error));
          }
        }
      }
    } else if (viewer->usesPrimaryDirectUDP && viewer->transportPath == TransportPath::directUDP) {
      // Without a media server, nothing is sent on this route.
      if (mediaServer_) mediaServer_->sender()->send(packets);
    } else {
      // Each packet travels in a message of its own, with its bytes copied out of the caller's
      // view.
      for (const ByteView packet : packets) viewer->send(ControlMessage::mediaTunnel(Bytes(packet.begin(), packet.end())));
    }
  }
}

// MARK: Quality

void HostAgent::handleQualityReport(const QoSReport& report, const std::shared_ptr<ViewerSession>& viewer) {
  // A report comes from one viewer, but there is one encoder, one pacer and one capture for all of
  // them, so what follows from it applies to everyone until the next report.
  const AdaptiveBitrateController::Recommendation recommendation = bwe_->evaluate(report);
  if (const auto encoder = this->encoder()) encoder->updateBitrate(recommendation.targetBitrate);
  pacer_->updateTargetBitrate(recommendation.targetBitrate);
  capturer_->updateFrameRate(recommendation.targetFrameRate);

  const bool allRS = everyViewerDecodesReedSolomon();
  const std::optional<double> loss = report.packetLossRate;
  // A report without a loss figure counts as calm.
  pacer_->setKeyframeBurstMultiplier(!loss || *loss < lossEndingKeyframeBurst ? calmKeyframeBurstMultiplier
                                                                               : lossyKeyframeBurstMultiplier);
  // Reed-Solomon parity needs a loss figure and viewers that can all decode it: 3 packets from the
  // severe threshold up, 2 from the moderate one. fecEnabled_ goes up with it, but transmitVideo
  // adds XOR parity only while the count is 0.
  if (loss && allRS && *loss >= severeLossForParity) {
    rsParityCount_ = 3;
    fecEnabled_ = true;
  } else if (loss && allRS && *loss >= moderateLossForParity) {
    rsParityCount_ = 2;
    fecEnabled_ = true;
  } else {
    rsParityCount_ = 0;
    // XOR parity depends on the recommendation and on the viewer that sent this report.
    fecEnabled_ = recommendation.enableFEC && viewer->capabilities().supportsFEC;
  }

  applyDynamicResolutionScaleIfNeeded(recommendation.resolutionScale, recommendation.targetFrameRate,
                                      recommendation.targetBitrate);

  double p50 = 0, p90 = 0, p99 = 0;
  {
    // transmitVideo records into the tracker from the encoder's side, so the figures are copied
    // under the lock and sent after it.
    std::lock_guard guard(statsLock_);
    p50 = encodeTracker_.percentile(0.5);
    p90 = encodeTracker_.percentile(0.9);
    p99 = encodeTracker_.percentile(0.99);
  }
  // The scale and parity reported are those in force, which may differ from the recommendation
  // when a change of resolution was held back.
  viewer->send(ControlMessage::hostTelemetry({.encodeP50Millis = p50,
                                              .encodeP90Millis = p90,
                                              .encodeP99Millis = p99,
                                              .targetBitrateBps = recommendation.targetBitrate,
                                              .targetFrameRate = recommendation.targetFrameRate,
                                              .resolutionScale = currentResolutionScale_.load(),
                                              .fecEnabled = fecEnabled_.load(),
                                              .nackRetransmits = nackRetransmits_.load()}));
  // Without a UI, the summary is not worth formatting.
  if (!uiState()) return;
  // For example, 12500000 bits per second shows as 12.5 Mbps and a scale of 0.75 as 75%.
  const std::string summary =
      formatted("%.1f Mbps \u00B7 %dfps \u00B7 %d%% \u00B7 FEC:%s",
                static_cast<double>(recommendation.targetBitrate) / 1'000'000,
                static_cast<int>(recommendation.targetFrameRate),
                static_cast<int>(currentResolutionScale_.load() * 100),
                parityLabel(rsParityCount_.load(), fecEnabled_.load()).c_str());
  writeUI([summary, frameRate = recommendation.targetFrameRate](HostUIState& ui) {
    ui.write(&HostUIFields::statsSummary, summary);
    ui.write(&HostUIFields::activeFrameRate, frameRate);
  });
}

// Changes the size of capture and encoder while the stream runs. Small steps are ignored, and a
// hold after each attempt keeps reports that swing back and forth from resizing the stream again
// and again.
void HostAgent::applyDynamicResolutionScaleIfNeeded(double scale, std::int64_t targetFPS, std::int64_t targetBitrate) {
  if (!isStreaming()) return;
  if (std::abs(scale - currentResolutionScale_.load()) < minResolutionScaleStep) return;
  const std::uint64_t current = now();
  const std::uint64_t last = lastResolutionScaleChangeMicros_.load();
  // The first comparison guards the unsigned subtraction: a clock reading before the last change
  // would wrap to a huge difference. Such a reading is let through without a hold.
  if (current >= last && current - last < resolutionScaleHoldMicros) return;
  lastResolutionScaleChangeMicros_ = current;  // a refused attempt starts the hold too

  const auto size = capturer_->updateResolution(scale);
  // The capture kept its size, so the encoder and the recorded scale stay as they are as well.
  if (!size) return;
  currentResolutionScale_ = scale;
  std::shared_ptr<VideoEncoder> encoder;
  {
    std::lock_guard guard(streamLock_);
    lastParameterSets_.reset();  // the next parameter sets are announced again
    encoder = encoder_;
  }
  if (encoder) {
    try {
      // The encoder takes the size the capture returned, not one worked out from the scale here,
      // so that the two agree.
      encoder->reconfigure(size->width, size->height, targetFPS, targetBitrate);
    } catch (const std::exception& error) {
      const std::string text = describeError(error);
      Log::error("encoder reconfigure for dynamic resolution failed: " + text);
      // Without a working encoder the stream is over: the viewers hear why, as after a failed start.
      stopStreaming();
      sendToAuthenticated(ControlMessage::error(Text(text)));
      return;
    }
  }
  if (capturer_->streamInfo()) sendStreamInfoToStreamingViewers();
}

// MARK: Still-frame refinement

void HostAgent::startRefinementTimer() {
  std::lock_guard guard(refinementTimerLock_);
  // A timer that already runs is kept, so calling this again does not start a second one.
  if (refinementTimer_) return;
  refinementTimer_ = refinementQueue_.scheduleRepeating(refinementInterval, [weak = weak_from_this()] {
    if (auto self = weak.lock()) self->refineStillFrameIfDue();
  });
}

// Stops the timer and forgets the last picture. The two locks are taken one after the other and
// not nested, so no lock order arises between them.
void HostAgent::stopRefinementTimer() {
  {
    std::lock_guard guard(refinementTimerLock_);
    refinementTimer_.cancel();
    refinementTimer_ = {};
  }
  std::lock_guard guard(refineLock_);
  lastCapturedPixelBuffer_.reset();
  // Marked as refined, so a tick that is already under way finds nothing to do after the stream
  // has stopped.
  stillFrameRefined_ = true;
}

// Runs at each tick of the timer. When the screen has not changed for the quiet time, the last
// frame is encoded once more with a cap on its QP, which makes the still picture sharper.
void HostAgent::refineStillFrameIfDue() {
  std::shared_ptr<VideoEncoder> encoder;
  {
    std::lock_guard guard(streamLock_);
    if (!streaming_) return;
    encoder = encoder_;
  }
  // A picture captured at reduced scale is not refined.
  if (!encoder || currentResolutionScale_.load() < fullResolutionScale) return;
  const int maxQP = fecEnabled_.load() ? refinementMaxQPWithXorParity : refinementMaxQP;
  const std::uint64_t current = now();
  platform::PixelBuffer still;
  {
    std::lock_guard guard(refineLock_);
    // The order matters: the capture time is compared before the subtraction, which is unsigned
    // and would turn a frame stamped later than now into a very long quiet time.
    if (stillFrameRefined_ || !lastCapturedPixelBuffer_ || current < lastCaptureMicros_ ||
        current - lastCaptureMicros_ < refinementQuietMicros) {
      return;
    }
    // Set under the same lock as the check, so the next tick does not encode the same picture
    // again; handleCapturedFrame clears it with the next frame.
    stillFrameRefined_ = true;
    still = *lastCapturedPixelBuffer_;
  }
  // Stamped with the present time and not the frame's own, so it comes after the frame already
  // sent. The encoding runs outside refineLock_, which leaves handleCapturedFrame free to store
  // new frames.
  encoder->encodeRefinement(still, current, maxQP);
}

// MARK: Helpers

std::vector<std::shared_ptr<ViewerSession>> HostAgent::streamingViewers() const {
  // A snapshot: a viewer in the list may stop watching while the caller goes through it, and the
  // shared pointers keep it alive until then.
  auto viewers = allAuthenticatedSessions();
  std::erase_if(viewers, [](const auto& viewer) { return !viewer->isStreaming; });
  return viewers;
}

void HostAgent::sendStreamInfoToStreamingViewers() {
  const auto info = capturer_->streamInfo();
  if (!info) return;
  for (const auto& viewer : streamingViewers()) viewer->sendStreamInfo(enrichedStreamInfo(*info, *viewer));
}

void HostAgent::viewerCountChanged() { viewerCountNews_->request(); }

void HostAgent::tellViewerCount() {
  const auto info = capturer_->streamInfo();
  if (!info) return;
  // Counts the authenticated viewers, including those that are not watching, although only the
  // streaming ones are told. If the count went from 2 to 3 and back, a viewer that last heard 2 is
  // sent nothing.
  const auto count = static_cast<std::int64_t>(allAuthenticatedSessions().size());
  for (const auto& viewer : streamingViewers()) {
    // A viewer that came and went meanwhile left the count where the others last heard it.
    if (viewer->toldViewerCount.load() == count) continue;
    viewer->sendStreamInfo(enrichedStreamInfo(*info, *viewer));
  }
}

std::uint64_t HostAgent::streamGeneration() const {
  std::lock_guard guard(streamLock_);
  return streamGeneration_;
}

void HostAgent::setNextMediaCounters(std::uint32_t videoFrameID, std::uint32_t audioFrameID,
                                     std::uint32_t packetSequence) {
  std::lock_guard guard(packetizeLock_);
  // The frame numbers are raised before use, so one less is stored: for 1 it holds 0 and the next
  // frame takes 1. For 0 it wraps to the largest 32-bit value, and the next frame wraps back to 0.
  // The packet sequence is read before it is raised and is stored as given.
  videoFrameID_ = videoFrameID - 1;  // each frame takes the next one
  audioFrameID_ = audioFrameID - 1;
  packetSequence_ = packetSequence;
}

// Hands out a shared pointer, so a caller can go on using the encoder after the lock is released,
// even if stopStreaming clears encoder_ meanwhile. It is null while no encoder is up.
std::shared_ptr<VideoEncoder> HostAgent::encoder() const {
  std::lock_guard guard(streamLock_);
  return encoder_;
}

VideoCodec HostAgent::activeCodec() const {
  std::lock_guard guard(streamLock_);
  return activeCodec_;
}

std::int64_t HostAgent::activeFrameRate() const {
  std::lock_guard guard(streamLock_);
  return activeFrameRate_;
}

// Empty until a request has named a bitrate; callers then use the one from the options.
std::optional<std::int64_t> HostAgent::optionsBitrateOverride() const {
  std::lock_guard guard(streamLock_);
  return optionsBitrateOverride_;
}

}  // namespace kelvarin
