// kelvarin-host streaming a moving desktop to a full-control owner over UDP while view-only viewers beside
// it flood the host with what any viewer may send: media-path notices, stream requests, repair requests for
// every packet of its latest frames, key-frame requests from several viewers at once, and logins one after
// another. Whatever they send, the owner keeps its frames and gets no storm of key frames or stream
// descriptions.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "BuildPaths.h"
#include "DesktopEnvironment.h"
#include "Host/ScriptedController.h"
#include "HostProcess/HostProgram.h"
#include "HostProcess/MediaClient.h"
#include "KelvarinPlatform/Clock.h"
#include "KelvarinProtocol/VideoPacketHeader.h"
#include "Support/Eventually.h"

namespace kelvarin::test {
namespace {

using Kind = ControlKind;
using namespace std::chrono_literals;
constexpr const char* kViewerFloodCode = "161803";
// How long the owner is watched alone, and again while the other viewer floods.
constexpr auto kWindow = 6s;
// The longer watch of the floods that come from many viewers or many logins.
constexpr auto kLongWindow = 9s;
// The host's one key-frame throttle, whoever asks.
constexpr auto kKeyframeInterval = 600ms;
// A change of the number of viewers reaches a viewer at most this often.
constexpr auto kViewerCountInterval = 1s;

StreamRequest ownerRequest() { return {.maxWidth = kWidth, .maxHeight = kHeight, .maxFrameRate = 30}; }

class HostViewerFloodProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Every frame changes a block of noise under the counter strip: each is several packets.
    pattern = desktop.spawn(KELVARIN_TEST_PATTERN_PROGRAM, {"--geometry", "1280x720+0+0", "--pattern", "bars",
                                                           "--fps", "30", "--churn", "320x160"});
    pattern.waitForLine("ready ", 10s);
    host = std::make_unique<HostProgram>(KELVARIN_HOST_PROGRAM, headlessHostArguments(kViewerFloodCode), desktop.display());
    ports = waitForPorts(*host);
    ASSERT_NE(ports.control, 0);

    owner = std::make_unique<ScriptedController>(ports.control, ScriptedController::Answer{.accessCode = kViewerFloodCode,
                                                                                           .deviceName = "Owner"});
    ASSERT_TRUE(owner->waitFor(Kind::authResult));
    media = std::make_unique<MediaClient>(*owner, ports.media, /*keepPictures*/ false);
    owner->send(ControlMessage::startStream(ownerRequest()));
    ASSERT_TRUE(media->nextFrame()) << host->text(HostProgram::Stream::out) << host->text(HostProgram::Stream::err);

    // The view-only viewer watches through its connection, as a second direct viewer does.
    watcher = joinedViewOnlyViewer("Watcher");
    ASSERT_TRUE(watcher);
    // Whatever the join brought the owner has come by the time the viewer's own key frame has.
    ASSERT_TRUE(owner->waitFor(Kind::streamInfo, 1));
    // The watch outlasts the host's silence limit: the viewers ping once a second, as the client does.
    keepAlive = std::thread([this] {
      std::unique_lock lock(keepAliveMutex);
      for (std::uint32_t n = 1; !keepAliveEnded.wait_for(lock, 1s, [this] { return stopping; }); ++n) {
        owner->send(ControlMessage::ping({.sequence = n}));
        watcher->send(ControlMessage::ping({.sequence = n}));
        for (const auto& viewer : moreWatchers) viewer->send(ControlMessage::ping({.sequence = n}));
      }
    });
  }

  void TearDown() override {
    if (!keepAlive.joinable()) return;
    {
      std::lock_guard guard(keepAliveMutex);
      stopping = true;
    }
    keepAliveEnded.notify_all();
    keepAlive.join();
  }

  // Another view-only viewer watching beside the first, kept (and kept alive) until the test ends.
  ScriptedController* addWatcher(const std::string& name) {
    auto viewer = joinedViewOnlyViewer(name);
    if (!viewer) return nullptr;
    std::lock_guard guard(keepAliveMutex);
    return moreWatchers.emplace_back(std::move(viewer)).get();
  }

  // A view-only viewer that watches through its connection, as a second direct viewer does, once its first
  // media has come; none when it did not get that far.
  std::unique_ptr<ScriptedController> joinedViewOnlyViewer(const std::string& name) {
    auto viewer = std::make_unique<ScriptedController>(
        ports.control,
        ScriptedController::Answer{.accessCode = kViewerFloodCode, .requestedAccess = AccessMode::viewOnly, .deviceName = name});
    if (!viewer->waitFor(Kind::mediaFallback)) return nullptr;
    viewer->send(ControlMessage::startStream(ownerRequest()));
    if (!viewer->waitFor(Kind::streamInfo)) return nullptr;
    if (!eventually([&] { return viewer->count(Kind::mediaTunnel) > 0; }, hostWait)) return nullptr;
    return viewer;
  }

  // The owner's frames over `window` while `floodOnce` runs again and again on a thread of its own,
  // `every` apart.
  MediaClient::Tally ownerFramesWhileFlooded(const std::function<void()>& floodOnce, std::chrono::microseconds every,
                                             std::chrono::seconds window) {
    std::atomic<bool> flooding{true};
    std::thread flooder([&] {
      while (flooding) {
        floodOnce();
        std::this_thread::sleep_for(every);  // the flood's own pace
      }
    });
    const MediaClient::Tally flooded = media->framesWithin(window);
    flooding = false;
    flooder.join();
    return flooded;
  }

  // The owner's frames over one window alone, then over one window of the flood.
  std::pair<MediaClient::Tally, MediaClient::Tally> ownerAloneThenFlooded(const std::function<void()>& floodOnce,
                                                                          std::chrono::microseconds every,
                                                                          std::chrono::seconds window = kWindow) {
    const MediaClient::Tally alone = media->framesWithin(window);
    return {alone, ownerFramesWhileFlooded(floodOnce, every, window)};
  }

  // However many viewers ask, and however often: one key frame per throttle interval beyond the owner's own
  // (and `margin` for the intervals cut by the window's ends and the encoder's own key frames).
  void expectOneKeyFramePerInterval(const MediaClient::Tally& alone, const MediaClient::Tally& flooded,
                                    std::chrono::seconds window, int margin, const std::string& what) {
    const int throttled = static_cast<int>(window / kKeyframeInterval) + margin;
    EXPECT_LE(flooded.keyframes, alone.keyframes + throttled)
        << what << "; key frames alone " << alone.keyframes << " of " << alone.frames << ", while flooded "
        << flooded.keyframes << " of " << flooded.frames;
  }

  void expectOwnerKeptItsFrames(const MediaClient::Tally& alone, const MediaClient::Tally& flooded) {
    // The figures, for the test report (--gtest_output).
    RecordProperty("framesAlone", alone.frames);
    RecordProperty("keyframesAlone", alone.keyframes);
    RecordProperty("framesFlooded", flooded.frames);
    RecordProperty("keyframesFlooded", flooded.keyframes);
    EXPECT_GE(alone.frames, 60) << "the owner's stream was not running";
    EXPECT_GE(flooded.frames, alone.frames * 8 / 10)
        << "frames alone " << alone.frames << ", while flooded " << flooded.frames;
  }

  kelvarin::testing::DesktopEnvironment desktop{
      kelvarin::testing::DesktopEnvironment::Options{.width = kWidth, .height = kHeight}};
  kelvarin::testing::ChildProcess pattern;
  std::unique_ptr<HostProgram> host;
  HostPorts ports;
  std::unique_ptr<ScriptedController> owner;
  std::unique_ptr<MediaClient> media;
  std::unique_ptr<ScriptedController> watcher;
  std::vector<std::unique_ptr<ScriptedController>> moreWatchers;  // guarded by keepAliveMutex
  std::thread keepAlive;
  std::mutex keepAliveMutex;
  std::condition_variable keepAliveEnded;
  bool stopping = false;
};

TEST_F(HostViewerFloodProgramTest, MediaPathNoticesFromAViewOnlyViewerForceNoKeyFramesOnTheOwner) {
  std::size_t notices = 0;
  const auto [alone, flooded] = ownerAloneThenFlooded(
      [&] {
        watcher->send(ControlMessage::mediaFallback({.path = TransportPath::tcpFallback, .reason = Text("flood")}));
        ++notices;
      },
      10ms);
  expectOwnerKeptItsFrames(alone, flooded);
  EXPECT_LE(flooded.keyframes, alone.keyframes + 3)
      << notices << " notices; key frames alone " << alone.keyframes << " of " << alone.frames << ", while flooded "
      << flooded.keyframes << " of " << flooded.frames;
}

TEST_F(HostViewerFloodProgramTest, RepeatedStreamRequestsFromAViewOnlyViewerAnswerItAloneAndAtTheThrottledRate) {
  const std::size_t descriptionsBefore = owner->count(Kind::streamInfo);
  std::size_t requests = 0;
  const auto [alone, flooded] = ownerAloneThenFlooded(
      [&] {
        watcher->send(ControlMessage::startStream(ownerRequest()));
        ++requests;
      },
      10ms);
  const std::size_t descriptions = owner->count(Kind::streamInfo) - descriptionsBefore;
  expectOwnerKeptItsFrames(alone, flooded);
  expectOneKeyFramePerInterval(alone, flooded, kWindow, 2, std::to_string(requests) + " requests");
  RecordProperty("streamDescriptionsToOwner", static_cast<int>(descriptions));
  EXPECT_LE(descriptions, 1u) << requests << " requests from another viewer";
  // The viewer that asked is answered each time.
  EXPECT_GE(watcher->count(Kind::videoConfig), 2u);
}

TEST_F(HostViewerFloodProgramTest, RepairRequestsForEveryPacketOfTheLatestFramesLeaveTheOwnersFramesAlone) {
  // The viewer reads its own tunnelled packets for the newest frames and how many packets each has.
  std::map<std::uint32_t, std::uint16_t> packetsOf;  // frame ID → highest position seen + 1
  std::size_t nacks = 0, round = 0;
  const auto [alone, flooded] = ownerAloneThenFlooded(
      [&] {
        if (round++ % 20 == 0) {
          for (const auto& message : watcher->messages.values()) {
            if (message.kind() != Kind::mediaTunnel) continue;
            const auto header = VideoPacketHeader::decode(message.get<Kind::mediaTunnel>());
            if (!header || header->isAudio()) continue;
            auto& count = packetsOf[header->frameID];
            count = std::max<std::uint16_t>(count, static_cast<std::uint16_t>(header->chunkIndex + 1));
          }
          watcher->messages.clear();  // what it got back is not kept
          while (packetsOf.size() > 3) packetsOf.erase(packetsOf.begin());
        }
        for (const auto& [frameID, count] : packetsOf) {
          NackRequest request{.frameID = frameID};
          for (std::uint16_t i = 0; i < count; ++i) request.missingChunks.push_back(i);
          watcher->send(ControlMessage::nack(request));
          ++nacks;
        }
      },
      1ms);
  expectOwnerKeptItsFrames(alone, flooded);
  RecordProperty("repairRequests", static_cast<int>(nacks));
  EXPECT_GE(nacks, 3'000u) << "the flood ran";
  EXPECT_LE(flooded.keyframes, alone.keyframes + 3)
      << nacks << " repair requests; key frames alone " << alone.keyframes << ", while flooded " << flooded.keyframes;
}

// A view-only viewer that logs in, asks for the stream and for the fallback path, and leaves after its first
// media (or 300 ms), again and again: each login is a new connection, but the host's key frames and the
// owner's news of the viewer count are the same budget for all of them.
TEST_F(HostViewerFloodProgramTest, AViewerLoggingInAgainAndAgainCostsTheOwnerOneKeyFramePerIntervalAndFewDescriptions) {
  const MediaClient::Tally alone = media->framesWithin(kLongWindow);
  const std::size_t descriptionsBefore = owner->count(Kind::streamInfo);
  std::atomic<int> logins{0};
  const MediaClient::Tally flooded = ownerFramesWhileFlooded(
      [&] {
        ScriptedController churner(ports.control, {.accessCode = kViewerFloodCode,
                                                   .requestedAccess = AccessMode::viewOnly,
                                                   .deviceName = "Churner"});
        if (!eventually([&] { return churner.count(Kind::authResult) > 0; }, 5s)) return;
        churner.send(ControlMessage::startStream(ownerRequest()));
        churner.send(ControlMessage::mediaFallback({.path = TransportPath::directUDP, .reason = Text("churn")}));
        eventually([&] { return churner.count(Kind::mediaTunnel) > 0; }, 300ms);
        ++logins;
      },
      0us, kLongWindow);
  const std::size_t descriptions = owner->count(Kind::streamInfo) - descriptionsBefore;
  RecordProperty("logins", logins.load());
  RecordProperty("streamDescriptionsToOwner", static_cast<int>(descriptions));
  expectOwnerKeptItsFrames(alone, flooded);
  EXPECT_GE(logins.load(), 20) << "the logins ran";
  expectOneKeyFramePerInterval(alone, flooded, kLongWindow, 3, std::to_string(logins.load()) + " logins");
  EXPECT_LE(descriptions, static_cast<std::size_t>(kLongWindow / kViewerCountInterval) + 3)
      << logins.load() << " logins and as many departures";
}

// Three view-only viewers under loss, each asking for a key frame every 0.4 s as the client does, a third of
// that apart, share the one throttle; a viewer that joins while it is taken still gets its first picture
// within about an interval.
TEST_F(HostViewerFloodProgramTest, ThreeViewersAskingForKeyFramesShareOneThrottleAndAJoinerStillGetsItsPicture) {
  auto* second = addWatcher("Second watcher");
  auto* third = addWatcher("Third watcher");
  ASSERT_TRUE(second && third);
  const std::vector<ScriptedController*> askers{watcher.get(), second, third};
  constexpr auto kAskEvery = 400ms;
  std::optional<std::chrono::steady_clock::time_point> start;
  std::vector<int> requestsOf(askers.size(), 0);
  std::size_t requests = 0;
  const auto [alone, flooded] = ownerAloneThenFlooded(
      [&] {
        const auto now = std::chrono::steady_clock::now();
        if (!start) start = now;
        for (std::size_t i = 0; i < askers.size(); ++i) {
          const auto due = *start + i * kAskEvery / askers.size() + requestsOf[i] * kAskEvery;
          if (now < due) continue;
          askers[i]->send(ControlMessage::requestKeyframe({.reason = Text("decoder error")}));
          ++requestsOf[i];
          ++requests;
        }
        // What they get back is not kept.
        if (requests % 30 == 0) {
          for (auto* asker : askers) asker->messages.clear();
        }
      },
      5ms, kLongWindow);
  expectOwnerKeptItsFrames(alone, flooded);
  expectOneKeyFramePerInterval(alone, flooded, kLongWindow, 3,
                               std::to_string(requests) + " requests from three viewers");

  // A key frame has just gone out (the owner asked for it), so the throttle is taken when another viewer
  // joins: its picture comes at the interval's end at the latest, not with the encoder's next key frame of
  // its own accord seconds later.
  ScriptedController joiner(ports.control, {.accessCode = kViewerFloodCode,
                                            .requestedAccess = AccessMode::viewOnly,
                                            .deviceName = "Joiner"});
  ASSERT_TRUE(joiner.waitFor(Kind::mediaFallback));
  // The owner asks as a client under loss does, every 0.4 s, until a key frame captured after its first
  // request comes (frames stamped earlier waited in its socket meanwhile).
  const std::uint64_t firstAsked = monotonicMicros();
  std::optional<std::chrono::steady_clock::time_point> lastAsked;
  bool ownerKeyframe = false;
  for (int frame = 0; frame < 300 && !ownerKeyframe; ++frame) {
    if (!lastAsked || std::chrono::steady_clock::now() - *lastAsked >= 400ms) {
      owner->send(ControlMessage::requestKeyframe({.reason = Text("owner")}));
      lastAsked = std::chrono::steady_clock::now();
    }
    const auto next = media->nextFrameTimed();
    ASSERT_TRUE(next);
    ownerKeyframe = next->first && next->second >= firstAsked;
  }
  ASSERT_TRUE(ownerKeyframe);
  const auto asked = std::chrono::steady_clock::now();
  joiner.send(ControlMessage::startStream(ownerRequest()));
  ASSERT_TRUE(eventually(
      [&] {
        for (const auto& message : joiner.messages.values()) {
          if (message.kind() != Kind::mediaTunnel) continue;
          const auto header = VideoPacketHeader::decode(message.get<Kind::mediaTunnel>());
          if (header && !header->isAudio() && header->isKeyframe()) return true;
        }
        return false;
      },
      hostWait));
  const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - asked);
  RecordProperty("joinerFirstKeyFrameMillis", static_cast<int>(waited.count()));
  EXPECT_LE(waited, 2s) << "the joiner's first key frame";
}

}  // namespace
}  // namespace kelvarin::test
