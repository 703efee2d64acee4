// Starting, joining and stopping the one stream, on the fake desktop with scripted controllers over
// loopback: what the viewers are told, which capture and encoder come up, and how key frames are asked for.

#include <gtest/gtest.h>

#include <functional>

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Host/HostStreamTestSupport.h"
#include "KelvarinPlatform/Fake/FakeSystemAudioSource.h"

namespace kelvarin::test {
namespace {

using Kind = ControlKind;
using platform::PixelFormat;
using platform::VideoCodecKind;

class HostStreamTest : public HostStreamFixture {};

// A round trip on the viewer's connection: everything it sent before has been handled.
void sync(ScriptedController& controller) {
  static std::atomic<std::uint32_t> sequence{1000};
  const std::uint32_t n = ++sequence;
  controller.send(ControlMessage::ping({.sequence = n}));
  EXPECT_TRUE(eventually(
      [&] {
        for (const auto& m : controller.messages.values()) {
          if (m.kind() == Kind::pong && m.get<Kind::pong>().sequence == n) return true;
        }
        return false;
      },
      hostWait));
}

// Keeps the agent's main queue busy while it lives: work the agent put off until later cannot run meanwhile,
// however long the test takes.
class MainQueueHold {
 public:
  explicit MainQueueHold(SerialQueue& queue) {
    queue.async([state = state_] {
      std::unique_lock lock(state->mutex);
      state->entered = true;
      state->changed.notify_all();
      state->changed.wait(lock, [&] { return state->released; });
    });
    std::unique_lock lock(state_->mutex);
    state_->changed.wait(lock, [&] { return state_->entered; });
  }
  ~MainQueueHold() {
    {
      std::lock_guard guard(state_->mutex);
      state_->released = true;
    }
    state_->changed.notify_all();
  }
  MainQueueHold(const MainQueueHold&) = delete;
  MainQueueHold& operator=(const MainQueueHold&) = delete;

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable changed;
    bool entered = false, released = false;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// Reads datagrams until one completes a video frame.
std::optional<VideoAssembler::Frame> nextVideoFrame(UdpMediaFlow& flow, MediaCollector& media) {
  for (int i = 0; i < 200; ++i) {
    const auto datagram = flow.receive(5000);
    if (!datagram) return std::nullopt;
    const auto header = VideoPacketHeader::decode(*datagram);
    EXPECT_TRUE(header && header->isEncrypted()) << "every datagram after the handshake is sealed";
    if (auto frame = media.take(*datagram)) return frame;
  }
  return std::nullopt;
}

TEST_F(HostStreamTest, ThePrimaryViewerGetsTheStreamSealedOverUdpAndAJoinerInsideItsConnection) {
  start(loopbackOptions());
  auto first = viewer(AccessMode::fullControl, "First");
  UdpMediaFlow flow(mediaPort(), first->crypto->sessionID());
  first->send(ControlMessage::startStream(desktopRequest()));

  const auto displays = first->waitFor(Kind::displayList);
  ASSERT_TRUE(displays);
  EXPECT_EQ(displays->get<Kind::displayList>().activeDisplayID, 1u);
  const auto info = first->waitFor(Kind::streamInfo);
  ASSERT_TRUE(info);
  const StreamInfo& stream = info->get<Kind::streamInfo>();
  EXPECT_EQ(stream.width, 1280);
  EXPECT_EQ(stream.height, 720);
  EXPECT_EQ(stream.frameRate, 30);
  EXPECT_EQ(stream.codec, VideoCodec::h264);
  EXPECT_EQ(stream.accessMode, AccessMode::fullControl);
  EXPECT_EQ(stream.activeViewerCount, 1);

  // The still desktop still yields the first key frame: its configuration first, then its packets.
  const auto config = first->waitFor(Kind::videoConfig);
  ASSERT_TRUE(config);
  const VideoConfig& video = config->get<Kind::videoConfig>();
  EXPECT_EQ(video.codec, VideoCodec::h264);
  EXPECT_EQ(video.nalUnitHeaderLength, 4);
  EXPECT_EQ(video.width, 1280);
  EXPECT_EQ(video.frameRate, 30);
  EXPECT_EQ(video.parameterSets, (std::vector<Bytes>{{0x67, 0x4D, 0x00, 0x1F, 0xAB}, {0x68, 0xEE, 0x3C, 0x80}}));
  MediaCollector media(first->crypto);
  const auto frame = nextVideoFrame(flow, media);
  ASSERT_TRUE(frame);
  EXPECT_TRUE(frame->keyframe);
  ASSERT_GE(frame->payload.size(), 8u);
  EXPECT_EQ(frame->payload[4], 0x65) << "an IDR slice";
  EXPECT_EQ(media.headers.front().sessionID, first->crypto->sessionID());

  // A second viewer joins the running stream: everything it needs at once, then a key frame of its own
  // through its connection, though nothing on the screen changed.
  auto second = viewer(AccessMode::fullControl, "Second");
  ASSERT_TRUE(second->waitFor(Kind::mediaFallback));
  const auto opened = openEncoders();
  second->send(ControlMessage::startStream(desktopRequest(60)));
  ASSERT_TRUE(second->waitFor(Kind::displayList));
  const auto joined = second->waitFor(Kind::streamInfo);
  ASSERT_TRUE(joined);
  EXPECT_EQ(joined->get<Kind::streamInfo>().activeViewerCount, 2);
  EXPECT_EQ(joined->get<Kind::streamInfo>().frameRate, 30) << "a join does not apply its own request";
  const auto joinedConfig = second->waitFor(Kind::videoConfig);
  ASSERT_TRUE(joinedConfig);
  EXPECT_EQ(joinedConfig->get<Kind::videoConfig>().parameterSets, video.parameterSets);
  const auto recount = first->waitFor(Kind::streamInfo, 1);
  ASSERT_TRUE(recount);
  EXPECT_EQ(recount->get<Kind::streamInfo>().activeViewerCount, 2);

  MediaCollector tunnelled(second->crypto);
  std::optional<VideoAssembler::Frame> keyframe;
  ASSERT_TRUE(eventually(
      [&] {
        std::size_t seen = 0;
        for (const auto& message : second->messages.values()) {
          if (message.kind() != Kind::mediaTunnel) continue;
          if (seen++ < tunnelled.headers.size()) continue;
          const Bytes& packet = message.get<Kind::mediaTunnel>();
          EXPECT_FALSE(VideoPacketHeader::decode(packet)->isEncrypted()) << "the connection seals it, not the packet";
          if (auto frame = tunnelled.take(packet); frame && frame->keyframe) keyframe = frame;
        }
        return keyframe.has_value();
      },
      hostWait));
  EXPECT_EQ(openEncoders().size(), opened.size()) << "joining restarts nothing";
  EXPECT_EQ(screen.streams().size(), 1u);
}

TEST_F(HostStreamTest, BeginStreamSettlesFrameRateSizeRangeAndChroma) {
  screen.setDisplays({{.id = 1, .name = std::string("Big"), .width = 5120, .height = 2880, .isMain = true}});
  encoders.setRealTimeCodecs({VideoCodecKind::h264, VideoCodecKind::hevc});
  start(loopbackOptions());
  auto controller = viewer();

  struct Case {
    const char* label;
    std::int64_t maxFrameRate;
    bool supports120Hz;
    std::vector<VideoCodec> codecs;
    std::int64_t maxSide;
    std::optional<VideoDynamicRange> range;
    std::optional<VideoColorMode> chroma;
    bool supportsHDR10;
    // Expected.
    std::int64_t frameRate, width, height;
    VideoCodec codec;
    VideoDynamicRange streamRange;
    PixelFormat format;
  };
  const Case cases[] = {
      {"5 fps asked", 5, false, {VideoCodec::h264}, 1280, {}, {}, false, 15, 1280, 720, VideoCodec::h264,
       VideoDynamicRange::sdr8, PixelFormat::NV12},
      {"144 with 120 Hz", 144, true, {VideoCodec::h264}, 1280, {}, {}, false, 120, 1280, 720, VideoCodec::h264,
       VideoDynamicRange::sdr8, PixelFormat::NV12},
      {"144 without", 144, false, {VideoCodec::h264}, 1280, {}, {}, false, 60, 1280, 720, VideoCodec::h264,
       VideoDynamicRange::sdr8, PixelFormat::NV12},
      {"h264 5K", 30, false, {VideoCodec::h264}, 5120, {}, {}, false, 30, 4096, 2304, VideoCodec::h264,
       VideoDynamicRange::sdr8, PixelFormat::NV12},
      {"h265 5K", 30, false, {VideoCodec::h265, VideoCodec::h264}, 5120, {}, {}, false, 30, 5120, 2880,
       VideoCodec::h265, VideoDynamicRange::sdr8, PixelFormat::NV12},
      {"HDR not offered", 30, false, {VideoCodec::h265, VideoCodec::h264}, 1280, VideoDynamicRange::hdr10,
       VideoColorMode::yuv444, false, 30, 1280, 720, VideoCodec::h265, VideoDynamicRange::sdr8, PixelFormat::BGRA},
      {"HDR granted", 30, false, {VideoCodec::h265, VideoCodec::h264}, 1280, VideoDynamicRange::hdr10,
       VideoColorMode::yuv444, true, 30, 1280, 720, VideoCodec::h265, VideoDynamicRange::hdr10, PixelFormat::P010},
  };
  std::size_t streams = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    DeviceCapabilities caps = fullCapabilities();
    caps.codecs = c.codecs;
    caps.supports120Hz = c.supports120Hz;
    caps.supportsHDR10 = c.supportsHDR10 ? std::optional<bool>(true) : std::nullopt;
    controller->send(ControlMessage::hello({.role = PeerRole::controller, .deviceName = Text("Viewer"),
                                            .platform = Text("Linux"), .appVersion = Text("7.1.0"), .mediaPort = 0,
                                            .capabilities = caps}));
    controller->send(ControlMessage::stopStream());
    sync(*controller);
    ASSERT_TRUE(eventually([&] { return openEncoders().empty(); }, hostWait));
    StreamRequest request{.maxWidth = c.maxSide, .maxHeight = c.maxSide, .maxFrameRate = c.maxFrameRate, .maxBitrate = 0};
    request.dynamicRange = c.range;
    request.colorMode = c.chroma;
    controller->send(ControlMessage::startStream(request));
    ASSERT_TRUE(eventually([&] { return screen.streams().size() > streams && openEncoders().size() == 1; }, hostWait));
    streams = screen.streams().size();
    const auto stream = newestStream();
    EXPECT_EQ(stream->spec.frameRate, c.frameRate);
    EXPECT_EQ(stream->spec.width, c.width);
    EXPECT_EQ(stream->spec.height, c.height);
    EXPECT_EQ(stream->spec.format, c.format);
    const auto encoder = openEncoders().front().settings;
    EXPECT_EQ(encoder.codec, c.codec == VideoCodec::h265 ? VideoCodecKind::hevc : VideoCodecKind::h264);
    EXPECT_EQ(encoder.width, c.width);
    EXPECT_EQ(encoder.frameRate, c.frameRate);
    EXPECT_EQ(encoder.hdr10ColorTags, c.streamRange == VideoDynamicRange::hdr10);
    EXPECT_EQ(agent->activeCodec(), c.codec);
  }
}

TEST_F(HostStreamTest, HDR10IsOfferedOnlyWhenTheCaptureDeliversIt) {
  // An HEVC encoder that could carry HDR10, over a desktop whose pictures are SDR.
  screen.setDeliversHDR10(false);
  encoders.setRealTimeCodecs({VideoCodecKind::hevc});
  start(loopbackOptions());
  DeviceCapabilities caps = fullCapabilities();
  caps.codecs = {VideoCodec::h265, VideoCodec::h264};
  caps.supportsHDR10 = true;
  auto controller = viewer(AccessMode::fullControl, "Viewer", caps);
  const auto hello = controller->waitFor(Kind::hello);
  ASSERT_TRUE(hello && hello->get<Kind::hello>().capabilities);
  EXPECT_NE(hello->get<Kind::hello>().capabilities->supportsHDR10, true);

  StreamRequest request = desktopRequest();
  request.dynamicRange = VideoDynamicRange::hdr10;
  controller->send(ControlMessage::startStream(request));
  ASSERT_TRUE(waitForRunningStream());
  EXPECT_EQ(newestStream()->spec.format, PixelFormat::NV12) << "an 8-bit stream, not SDR in a PQ container";
  EXPECT_FALSE(openEncoders().front().settings.hdr10ColorTags);
}

TEST_F(HostStreamTest, CodecNegotiationRules) {
  struct Case {
    const char* label;
    std::vector<VideoCodecKind> host;
    std::optional<VideoCodec> option;
    VideoDynamicRange range;
    std::optional<VideoCodec> requested;
    std::vector<VideoCodec> client;
    VideoCodec expected;
  };
  using C = VideoCodec;
  const std::vector<VideoCodecKind> all{VideoCodecKind::av1, VideoCodecKind::hevc, VideoCodecKind::h264};
  const auto hdr = VideoDynamicRange::hdr10, sdr = VideoDynamicRange::sdr8;
  const Case cases[] = {
      {"HDR AV1 asked", all, {}, hdr, C::av1, {C::av1, C::h265}, C::av1},
      {"HDR takes HEVC", all, {}, hdr, C::h264, {C::av1, C::h265, C::h264}, C::h265},
      {"the request", all, {}, sdr, C::h264, {C::av1, C::h264}, C::h264},
      {"the option", all, C::h265, sdr, {}, {C::av1, C::h265}, C::h265},
      {"AV1 first", all, {}, sdr, {}, {C::av1, C::h265}, C::av1},
      {"then HEVC", all, {}, sdr, {}, {C::h265, C::h264}, C::h265},
      {"AV1 asked, h264 only listed", all, {}, sdr, C::av1, {C::h264}, C::h264},
      {"nothing in common", all, {}, sdr, {}, {}, C::h264},
      {"host has h264 only", {VideoCodecKind::h264}, {}, sdr, {}, {C::av1, C::h265}, C::h264},
  };
  for (const Case& c : cases) {
    platform::FakeVideoEncoderFactory factory;
    factory.setRealTimeCodecs(c.host);
    HostOptions options = loopbackOptions();
    options.preferredCodec = c.option;
    auto environment = this->environment(folder / "negotiation.json");
    environment.encoderFactory = &factory;
    const auto host = HostAgent::create(options, std::move(environment));
    DeviceCapabilities caps = fullCapabilities();
    caps.codecs = c.client;
    EXPECT_EQ(host->negotiateCodec(c.requested, caps, c.range), c.expected) << c.label;
  }
}

TEST_F(HostStreamTest, BackToBackStartsAndAStopDuringAStartLeaveOnlyWhatTheLastCallAsked) {
  start(loopbackOptions());
  auto controller = viewer();
  HostAgent::StreamParameters slow{.frameRate = 20}, fast{.frameRate = 30};
  mainQueue.sync([&] {
    agent->startStreaming(slow);
    agent->startStreaming(fast);
  });
  ASSERT_TRUE(eventually(
      [&] {
        const auto open = openEncoders();
        return agent->encoder() && open.size() == 1 && open[0].settings.frameRate == 30;
      },
      hostWait));
  const auto streams = screen.streams();
  EXPECT_EQ(streams.back().spec.frameRate, 30);
  EXPECT_FALSE(streams.back().stopped);
  for (std::size_t i = 0; i + 1 < streams.size(); ++i) EXPECT_TRUE(streams[i].stopped) << i;

  mainQueue.sync([&] {
    agent->startStreaming(slow);
    agent->stopStreaming();
  });
  EXPECT_TRUE(eventually(
      [&] {
        const auto all = screen.streams();
        return openEncoders().empty() && std::all_of(all.begin(), all.end(), [](const auto& s) { return s.stopped; });
      },
      hostWait));
  EXPECT_FALSE(agent->isStreaming());
  EXPECT_EQ(agent->encoder(), nullptr);
}

TEST_F(HostStreamTest, AFailedStartTellsEveryViewerOnceAndLeavesNothingRunning) {
  start(loopbackOptions());
  auto controller = viewer();
  auto watcher = viewer(AccessMode::viewOnly, "Watcher");

  // No encoder can be opened (the prebuilt one and the one built after the capture, with their retries).
  encoders.scriptOpenStatuses(std::vector<int>(8, -12902));
  controller->send(ControlMessage::startStream(desktopRequest()));
  for (auto* c : {controller.get(), watcher.get()}) {
    const auto error = c->waitFor(Kind::error);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->get<Kind::error>(), Text("video encoder open failed (-12902)"));
  }
  EXPECT_TRUE(eventually([&] { return !agent->isStreaming() && newestStream() && newestStream()->stopped; }, hostWait))
      << "the capture stops with the start";
  EXPECT_TRUE(openEncoders().empty());

  // The capture itself refusing: the same, with its text.
  encoders.scriptOpenStatuses({});
  screen.failStart("no such screen");
  controller->send(ControlMessage::startStream(desktopRequest()));
  const auto error = controller->waitFor(Kind::error, 1);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->get<Kind::error>(), Text("startCapture failed: no such screen"));
  sync(*controller);
  EXPECT_EQ(controller->count(Kind::error), 2u);
  EXPECT_FALSE(agent->isStreaming());
  EXPECT_TRUE(eventually([&] { return openEncoders().empty(); }, hostWait)) << "the encoder built beside it goes too";
}

// Sound that cannot be captured (no sound server) costs the stream its sound only: the picture starts, the
// viewers hear why once each, after the stream's description, and the host says so once.
TEST_F(HostStreamTest, AStreamWhoseSoundCannotStartGoesWithoutIt) {
  platform::FakeSystemAudioSource sound;
  sound.failStart("pa_context_connect failed: Connection refused");
  audioSource = &sound;
  HostOptions options = loopbackOptions();
  options.enableAudio = true;
  ::testing::internal::CaptureStdout();
  start(options);
  auto controller = viewer();
  controller->send(ControlMessage::startStream(desktopRequest()));
  ASSERT_TRUE(waitForRunningStream());
  const auto notice = controller->waitFor(Kind::error);
  ASSERT_TRUE(notice);
  EXPECT_EQ(notice->get<Kind::error>(), Text(HostAgent::noSoundNotice));
  ASSERT_TRUE(controller->waitFor(Kind::videoConfig)) << "the picture goes";
  const auto messages = controller->messages.values();
  const auto at = [&](Kind kind) {
    return std::find_if(messages.begin(), messages.end(), [&](const auto& m) { return m.kind() == kind; });
  };
  EXPECT_LT(at(Kind::streamInfo), at(Kind::error)) << "the notice comes over a live picture";

  // A second viewer joins, and the stream is started again: each viewer is told once, the log says it once.
  auto second = viewer(AccessMode::fullControl, "Second");
  second->send(ControlMessage::startStream(desktopRequest()));
  ASSERT_TRUE(second->waitFor(Kind::error));
  controller->send(ControlMessage::switchDisplay({.displayID = 1}));
  ASSERT_TRUE(eventually([&] { return screen.streams().size() >= 2 && !newestStream()->stopped; }, hostWait));
  ASSERT_TRUE(controller->waitFor(Kind::streamInfo, 2));
  sync(*controller);
  sync(*second);
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(controller->count(Kind::error), 1u);
  EXPECT_EQ(second->count(Kind::error), 1u);
  const std::string line = "system audio unavailable, streaming without sound: pa_context_connect failed: Connection refused";
  const auto first = out.find(line);
  EXPECT_NE(first, std::string::npos) << out;
  EXPECT_EQ(out.find(line, first + 1), std::string::npos) << "logged once";
  EXPECT_NE(out.find("@30fps audio=false from display 1"), std::string::npos) << out;
}

TEST_F(HostStreamTest, AViewOnlyViewerWatchesWithoutChangingTheMachine) {
  screen.setDisplays({{.id = 1, .name = std::string("Fake"), .width = 1280, .height = 720, .isMain = true},
                      {.id = ScriptedPhoneScreen::phoneDisplay, .originX = 1280, .width = 390, .height = 844}});
  start(loopbackOptions());
  StreamRequest request = desktopRequest();
  request.matchClientResolution = true;
  request.clientDisplayWidth = 1920;
  request.clientDisplayHeight = 1080;
  request.privacyOnConnect = true;
  request.lockOnDisconnect = true;
  request.maxBitrate = 100'000'000;
  request.deviceScreen = DeviceScreenRequest{.kind = DeviceScreenKind::phone, .widthPoints = 390, .heightPoints = 844};

  auto watcher = viewer(AccessMode::viewOnly, "Watcher");
  watcher->send(ControlMessage::startStream(request));
  const auto info = watcher->waitFor(Kind::streamInfo);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->get<Kind::streamInfo>().displayID, 1u) << "the desktop, not a phone screen";
  sync(*watcher);
  EXPECT_EQ(watcher->count(Kind::resolutionStatus), 0u);
  EXPECT_TRUE(journal->values().empty()) << "no display mode, curtain or phone screen";
  EXPECT_EQ(agent->optionsBitrateOverride(), 35'000'000) << "clamped to the bitrate controller's ceiling";
  EXPECT_FALSE(agent->allAuthenticatedSessions().front()->lockOnDisconnect);

  // The same request with full control does all of it.
  auto controller = viewer(AccessMode::fullControl, "Controller");
  controller->send(ControlMessage::startStream(request));
  const auto status = controller->waitFor(Kind::resolutionStatus);
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->get<Kind::resolutionStatus>().applied);
  const auto phone = controller->waitFor(Kind::deviceScreenStatus);
  ASSERT_TRUE(phone);
  EXPECT_TRUE(phone->get<Kind::deviceScreenStatus>().active);
  const auto values = journal->values();
  for (const char* step : {"curtain up", "phone ensure", "match 1920x1080"}) {
    EXPECT_NE(std::find(values.begin(), values.end(), step), values.end()) << step;
  }
  EXPECT_TRUE(eventually([&] { return newestStream() && newestStream()->spec.displayID == ScriptedPhoneScreen::phoneDisplay; },
                         hostWait));
  EXPECT_EQ(agent->optionsBitrateOverride(), 100'000'000);
}

// A request for a key frame goes at once when the last one a viewer caused is 0.6 s old; one within that
// interval is served at its end, with one key frame for every request meanwhile. A repair that finds nothing
// left to resend asks for a key frame the same way.
TEST_F(HostStreamTest, KeyframeRequestsWithinTheIntervalAreServedAtItsEndAndAMissedRepairAsksForOne) {
  start(loopbackOptions());
  auto controller = viewer();
  controller->send(ControlMessage::startStream(desktopRequest()));
  ASSERT_TRUE(waitForRunningStream());
  ASSERT_TRUE(controller->waitFor(Kind::videoConfig));
  const auto requests = [&] { return newestStream()->frameRequests; };
  int expected = requests();
  // Sends `message`, and then `more` key frames have been asked of the capture: at once, or once the
  // agent's main queue (held meanwhile, so that nothing put off can go early) is let go.
  const auto check = [&](const ControlMessage& message, int atOnce, int atEnd, const char* what) {
    {
      MainQueueHold hold(mainQueue);
      controller->send(message);
      sync(*controller);
      expected += atOnce;
      EXPECT_EQ(requests(), expected) << what << ", at once";
    }
    if (atEnd > 0) ASSERT_TRUE(eventually([&] { return requests() >= expected + atEnd; }, hostWait)) << what;
    mainQueue.sync([] {});
    expected += atEnd;
    EXPECT_EQ(requests(), expected) << what << ", at the interval's end";
  };
  const auto keyframe = ControlMessage::requestKeyframe({.reason = Text("decoder error")});
  const auto missed = ControlMessage::nack({.frameID = 999'999, .missingChunks = {0, 1}});

  check(keyframe, 1, 0, "the first");
  clock.advance(500'000);
  {
    MainQueueHold hold(mainQueue);
    controller->send(keyframe);
    controller->send(keyframe);
    sync(*controller);
    EXPECT_EQ(requests(), expected) << "0.5 s after the last one";
  }
  ASSERT_TRUE(eventually([&] { return requests() > expected; }, hostWait)) << "at the interval's end";
  mainQueue.sync([] {});
  expected += 1;
  EXPECT_EQ(requests(), expected) << "one for both";

  // A repair of a frame still cached is resent; one the pacer no longer has becomes a key frame, under
  // the same throttle.
  clock.advance(700'000);
  check(ControlMessage::nack({.frameID = 1, .missingChunks = {0}}), 0, 0, "a repair resent");
  EXPECT_EQ(agent->nackRetransmits(), 1u);
  check(missed, 1, 0, "a repair of a frame no longer held");
  EXPECT_EQ(agent->nackRetransmits(), 1u);
  check(missed, 0, 1, "another right after it");
}

// One key-frame throttle for the whole host: whoever asks and whatever it sends, at most one key frame a
// viewer causes per interval; the host's own key frames do not open one. A viewer that asks or needs a
// picture within the interval (it joined, asked for the stream again, or its path changed) is not refused:
// one key frame at the interval's end serves all of them. Notices that change nothing and repeated stream
// requests ask nothing of the other viewers.
TEST_F(HostStreamTest, OneKeyFrameThrottleForTheWholeHostAndOneKeyFrameAtItsEndForThoseWhoNeedAPicture) {
  start(loopbackOptions());
  auto owner = viewer(AccessMode::fullControl, "Owner");
  owner->send(ControlMessage::startStream(desktopRequest()));
  ASSERT_TRUE(waitForRunningStream());
  ASSERT_TRUE(owner->waitFor(Kind::videoConfig));
  auto watcher = viewer(AccessMode::viewOnly, "Watcher");
  ASSERT_TRUE(watcher->waitFor(Kind::mediaFallback));
  const auto requests = [&] { return newestStream()->frameRequests; };
  int expected = requests();
  const auto check = [&](ScriptedController& from, const ControlMessage& message, int more, const char* what) {
    from.send(message);
    sync(from);
    expected += more;
    EXPECT_EQ(requests(), expected) << what;
  };
  const auto keyframe = ControlMessage::requestKeyframe({.reason = Text("decoder error")});
  const auto samePath = ControlMessage::mediaFallback({.path = TransportPath::tcpFallback, .reason = Text("again")});

  // What `within` sends asks for nothing before the interval ends (the agent's timers run on its main queue,
  // held meanwhile); then one key frame goes for all of it.
  const auto oneAtTheEnd = [&](const std::function<void()>& within, const char* what) {
    {
      MainQueueHold hold(mainQueue);
      within();
    }
    ASSERT_TRUE(eventually([&] { return requests() > expected; }, hostWait)) << what << ", at the interval's end";
    mainQueue.sync([] {});
    expected += 1;
    EXPECT_EQ(requests(), expected) << what << ": one for all of it";
  };

  check(*owner, keyframe, 1, "the owner right after the stream's own key frame");
  oneAtTheEnd(
      [&] {
        check(*watcher, keyframe, 0, "another viewer within the owner's interval");
        check(*watcher, samePath, 0, "a notice of the path it is on");
      },
      "the other viewer's request");
  clock.advance(700'000);
  check(*watcher, keyframe, 1, "the other viewer after the interval");
  clock.advance(100'000);
  oneAtTheEnd([&] { check(*owner, keyframe, 0, "the owner 0.1 s after the other viewer"); }, "the owner's request");

  // With a moment of the interval left, the watcher joins, asks again, asks for the stream again and moves
  // to another path: one key frame at the interval's end for all of it.
  clock.advance(499'000);
  oneAtTheEnd(
      [&] {
        check(*watcher, ControlMessage::startStream(desktopRequest()), 0, "a new viewer within the interval");
        ASSERT_TRUE(owner->waitFor(Kind::streamInfo, 1)) << "the owner hears of the new viewer";
        check(*watcher, keyframe, 0, "its request");
        check(*watcher, ControlMessage::startStream(desktopRequest()), 0, "its stream request again");
        check(*watcher, ControlMessage::mediaFallback({.path = TransportPath::directUDP, .reason = Text("moved")}), 0,
              "its new path");
      },
      "the new viewer");
  oneAtTheEnd([&] { check(*owner, keyframe, 0, "the owner right after it: it started the next interval"); },
              "the owner's request in the next interval");

  // After the interval a new path asks at once; stopping and asking again is no new viewer either.
  clock.advance(700'000);
  check(*watcher, samePath, 1, "a new path after the interval");
  const std::size_t ownerDescriptions = owner->count(Kind::streamInfo);
  check(*watcher, ControlMessage::stopStream(), 0, "stop");
  clock.advance(700'000);
  check(*watcher, ControlMessage::startStream(desktopRequest()), 1, "start again after the interval");

  // The repeated requests were answered to the watcher alone.
  EXPECT_EQ(owner->count(Kind::streamInfo), ownerDescriptions);
  EXPECT_EQ(watcher->count(Kind::videoConfig), 3u);
}

// The news that the number of viewers changed: the first change goes to the streaming viewers at once;
// changes within the next second are gathered into one, sent when the second is over with the count of
// that moment, and only to the viewers that have not heard that count.
TEST_F(HostStreamTest, ViewerCountNewsIsGatheredToOneASecondWithTheLatestCount) {
  start(loopbackOptions());
  auto owner = viewer(AccessMode::fullControl, "Owner");
  owner->send(ControlMessage::startStream(desktopRequest()));
  ASSERT_TRUE(waitForRunningStream());
  ASSERT_TRUE(owner->waitFor(Kind::videoConfig));
  auto idle = viewer(AccessMode::viewOnly, "Idle");  // admitted, not watching
  auto first = viewer(AccessMode::viewOnly, "First");
  const auto counts = [](ScriptedController& controller) {
    std::vector<std::int64_t> told;
    for (const auto& m : controller.messages.values()) {
      if (m.kind() == Kind::streamInfo) told.push_back(m.get<Kind::streamInfo>().activeViewerCount.value_or(-1));
    }
    return told;
  };
  using Counts = std::vector<std::int64_t>;

  first->send(ControlMessage::startStream(desktopRequest()));
  ASSERT_TRUE(owner->waitFor(Kind::streamInfo, 1)) << "the first change goes at once";
  EXPECT_EQ(counts(*owner), (Counts{1, 3}));
  ASSERT_TRUE(first->waitFor(Kind::streamInfo));

  // Within the next second a viewer joins and another leaves; the agent's timers run on its main queue,
  // held here until both have been handled.
  std::optional<MainQueueHold> hold;
  hold.emplace(mainQueue);
  auto late = viewer(AccessMode::viewOnly, "Late");
  late->send(ControlMessage::startStream(desktopRequest()));
  ASSERT_TRUE(late->waitFor(Kind::streamInfo));
  EXPECT_EQ(counts(*late), (Counts{4})) << "its own answer, at once";
  idle.reset();
  ASSERT_TRUE(eventually([&] { return sessionCount() == 3; }, hostWait));
  for (auto* controller : {owner.get(), first.get(), late.get()}) sync(*controller);
  EXPECT_EQ(counts(*owner), (Counts{1, 3})) << "nothing more within the second";
  hold.reset();

  // Once the second is over the count is back where the owner and the first viewer heard it last: only the
  // viewer that heard another one is told.
  ASSERT_TRUE(late->waitFor(Kind::streamInfo, 1));
  EXPECT_EQ(counts(*late), (Counts{4, 3}));
  for (auto* controller : {owner.get(), first.get()}) sync(*controller);
  EXPECT_EQ(counts(*owner), (Counts{1, 3}));
  EXPECT_EQ(counts(*first), (Counts{3}));
}

// A view-only viewer's repair requests: resent packets go to it alone, however many it asks for, and
// requests for frames that were never sent cost at most one key frame per throttle interval.
TEST_F(HostStreamTest, RepairRequestsReachOnlyTheViewerThatAskedAndCannotForceKeyFrames) {
  start(loopbackOptions());
  auto owner = viewer(AccessMode::fullControl, "Owner");
  UdpMediaFlow flow(mediaPort(), owner->crypto->sessionID());
  owner->send(ControlMessage::startStream(desktopRequest()));
  MediaCollector ownerMedia(owner->crypto);
  const auto first = nextVideoFrame(flow, ownerMedia);
  ASSERT_TRUE(first);
  const std::uint32_t repaired = first->frameID;
  std::vector<std::uint16_t> everyChunk;
  for (const auto& header : ownerMedia.headers) {
    if (header.frameID == repaired) everyChunk.push_back(header.chunkIndex);
  }
  ASSERT_FALSE(everyChunk.empty());

  // A view-only viewer joins through its connection and gets a key frame of its own.
  auto watcher = viewer(AccessMode::viewOnly, "Watcher");
  ASSERT_TRUE(watcher->waitFor(Kind::mediaFallback));
  watcher->send(ControlMessage::startStream(desktopRequest()));
  MediaCollector watcherMedia(watcher->crypto);
  std::size_t tunnelled = 0;
  std::optional<std::uint32_t> joined;
  const auto readTunnel = [&] {
    const auto messages = watcher->messages.values();
    for (; tunnelled < messages.size(); ++tunnelled) {
      if (messages[tunnelled].kind() != Kind::mediaTunnel) continue;
      auto frame = watcherMedia.take(messages[tunnelled].get<Kind::mediaTunnel>());
      if (frame && frame->keyframe && !joined) joined = frame->frameID;
    }
  };
  ASSERT_TRUE(eventually([&] { readTunnel(); return joined.has_value(); }, hostWait));
  // The owner has everything up to that key frame.
  for (auto frame = nextVideoFrame(flow, ownerMedia); frame && frame->frameID != *joined;) {
    frame = nextVideoFrame(flow, ownerMedia);
  }
  const auto packetsOf = [](const std::vector<VideoPacketHeader>& headers, std::uint32_t frameID) {
    return std::count_if(headers.begin(), headers.end(), [&](const auto& h) { return h.frameID == frameID; });
  };
  const auto ownerHad = packetsOf(ownerMedia.headers, repaired);
  const auto watcherHad = packetsOf(watcherMedia.headers, repaired);
  const int requestsBefore = newestStream()->frameRequests;

  constexpr int kRepeats = 30, kMisses = 20;
  for (int i = 0; i < kRepeats; ++i) {
    watcher->send(ControlMessage::nack({.frameID = repaired, .missingChunks = everyChunk}));
  }
  for (int i = 0; i < kMisses; ++i) {
    watcher->send(ControlMessage::nack({.frameID = 999'999 + static_cast<std::uint32_t>(i), .missingChunks = {0}}));
  }
  sync(*watcher);
  EXPECT_EQ(agent->nackRetransmits(), static_cast<std::uint64_t>(kRepeats * everyChunk.size()));
  EXPECT_LE(newestStream()->frameRequests, requestsBefore + 1) << kMisses << " repairs of frames never sent";
  ASSERT_TRUE(eventually(
      [&] {
        readTunnel();
        return packetsOf(watcherMedia.headers, repaired) == watcherHad + kRepeats * std::ssize(everyChunk);
      },
      hostWait));

  // A key frame asked for now leaves the pacer after every resend it held: once the owner has it, the
  // owner has had whatever resends were sent its way.
  clock.advance(700'000);
  owner->send(ControlMessage::requestKeyframe({.reason = Text("marker")}));
  bool marker = false;
  for (int i = 0; i < 2000 && !marker; ++i) {
    const auto datagram = flow.receive(5000);
    ASSERT_TRUE(datagram);
    ownerMedia.take(*datagram);
    const auto& header = ownerMedia.headers.back();
    marker = header.isKeyframe() && static_cast<std::int32_t>(header.frameID - *joined) > 0;
  }
  ASSERT_TRUE(marker);
  EXPECT_EQ(packetsOf(ownerMedia.headers, repaired), ownerHad) << "the owner got another viewer's resends";
}

TEST_F(HostStreamTest, AViewersNewMediaPathGetsAKeyFrameOnAStillScreen) {
  start(loopbackOptions());
  auto controller = viewer();
  controller->send(ControlMessage::startStream(desktopRequest()));
  ASSERT_TRUE(waitForRunningStream());
  ASSERT_TRUE(controller->waitFor(Kind::videoConfig));
  sync(*controller);
  const int before = newestStream()->frameRequests;

  // The viewer's UDP flow appears only now: the key frame already sent went nowhere.
  UdpMediaFlow flow(mediaPort(), controller->crypto->sessionID());
  MediaCollector media(controller->crypto);
  const auto frame = nextVideoFrame(flow, media);
  ASSERT_TRUE(frame);
  EXPECT_TRUE(frame->keyframe);
  EXPECT_EQ(newestStream()->frameRequests, before + 1);

  // Moving to the tunnel a moment later: another one.
  clock.advance(700'000);
  controller->send(ControlMessage::mediaFallback({.path = TransportPath::tcpFallback, .reason = Text("udp blocked")}));
  sync(*controller);
  EXPECT_EQ(newestStream()->frameRequests, before + 2);
  EXPECT_TRUE(eventually([&] { return controller->count(Kind::mediaTunnel) > 0; }, hostWait));
}

}  // namespace
}  // namespace kelvarin::test
