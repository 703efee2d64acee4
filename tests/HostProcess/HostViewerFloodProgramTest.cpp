// kelvarin-host streaming a moving desktop to a full-control owner over UDP while a view-only viewer beside
// it floods the host with what any viewer may send: media-path notices, stream requests, and repair
// requests for every packet of its latest frames. Whatever it sends, the owner keeps its frames and gets
// no storm of key frames or stream descriptions.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <thread>

#include "BuildPaths.h"
#include "DesktopEnvironment.h"
#include "Host/ScriptedController.h"
#include "HostProcess/HostProgram.h"
#include "HostProcess/MediaClient.h"
#include "KelvarinProtocol/VideoPacketHeader.h"

namespace kelvarin::test {
namespace {

using Kind = ControlKind;
using namespace std::chrono_literals;
constexpr const char* kViewerFloodCode = "161803";
// How long the owner is watched alone, and again while the other viewer floods.
constexpr auto kWindow = 6s;
// The host's key-frame throttle per viewer.
constexpr auto kKeyframeInterval = 600ms;

StreamRequest ownerRequest() { return {.maxWidth = kWidth, .maxHeight = kHeight, .maxFrameRate = 30}; }

class HostViewerFloodProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Every frame changes a block of noise under the counter strip: each is several packets.
    pattern = desktop.spawn(KELVARIN_TEST_PATTERN_PROGRAM, {"--geometry", "1280x720+0+0", "--pattern", "bars",
                                                           "--fps", "30", "--churn", "320x160"});
    pattern.waitForLine("ready ", 10s);
    host = std::make_unique<HostProgram>(KELVARIN_HOST_PROGRAM, headlessHostArguments(kViewerFloodCode), desktop.display());
    const HostPorts ports = waitForPorts(*host);
    ASSERT_NE(ports.control, 0);

    owner = std::make_unique<ScriptedController>(ports.control, ScriptedController::Answer{.accessCode = kViewerFloodCode,
                                                                                           .deviceName = "Owner"});
    ASSERT_TRUE(owner->waitFor(Kind::authResult));
    media = std::make_unique<MediaClient>(*owner, ports.media, /*keepPictures*/ false);
    owner->send(ControlMessage::startStream(ownerRequest()));
    ASSERT_TRUE(media->nextFrame()) << host->text(HostProgram::Stream::out) << host->text(HostProgram::Stream::err);

    // The view-only viewer watches through its connection, as a second direct viewer does.
    watcher = std::make_unique<ScriptedController>(
        ports.control, ScriptedController::Answer{
                           .accessCode = kViewerFloodCode, .requestedAccess = AccessMode::viewOnly, .deviceName = "Watcher"});
    ASSERT_TRUE(watcher->waitFor(Kind::mediaFallback));
    watcher->send(ControlMessage::startStream(ownerRequest()));
    ASSERT_TRUE(watcher->waitFor(Kind::streamInfo));
    ASSERT_TRUE(eventually([&] { return watcher->count(Kind::mediaTunnel) > 0; }, hostWait));
    // Whatever the join brought the owner has come by the time the viewer's own key frame has.
    ASSERT_TRUE(owner->waitFor(Kind::streamInfo, 1));
  }

  // The owner's frames over one window alone, then over one window while `floodOnce` runs again and
  // again on a thread of its own, `every` apart.
  std::pair<MediaClient::Tally, MediaClient::Tally> ownerAloneThenFlooded(const std::function<void()>& floodOnce,
                                                                          std::chrono::microseconds every) {
    const MediaClient::Tally alone = media->framesWithin(kWindow);
    std::atomic<bool> flooding{true};
    std::thread flooder([&] {
      while (flooding) {
        floodOnce();
        std::this_thread::sleep_for(every);  // the flood's own pace
      }
    });
    const MediaClient::Tally flooded = media->framesWithin(kWindow);
    flooding = false;
    flooder.join();
    return {alone, flooded};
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
  std::unique_ptr<ScriptedController> owner;
  std::unique_ptr<MediaClient> media;
  std::unique_ptr<ScriptedController> watcher;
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
  // At most one key frame per throttle interval for this viewer, whoever it is.
  const int throttled = static_cast<int>(kWindow / kKeyframeInterval) + 2;
  EXPECT_LE(flooded.keyframes, alone.keyframes + throttled)
      << requests << " requests; key frames alone " << alone.keyframes << " of " << alone.frames
      << ", while flooded " << flooded.keyframes << " of " << flooded.frames;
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

}  // namespace
}  // namespace kelvarin::test
