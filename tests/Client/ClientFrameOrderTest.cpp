// Media and the stream's configuration travel different ways (media on a punched UDP path, control
// through the relay; or the two queues of a direct connection), so the stream's first key frame can
// arrive before the VideoConfig it needs. The session keeps it, with the frames that build on it, and
// decodes them once the decoder is set up, instead of dropping them and asking the host for another key
// frame.
#include <gtest/gtest.h>

#include "Client/ClientTestSupport.h"

namespace kelvarin::test {
namespace {

using namespace std::chrono_literals;

void tunnel(ScriptedHost& host, std::uint32_t frameID, bool keyframe) {
  for (Bytes& packet : host.framePackets(frameID, keyframe)) host.send(ControlMessage::mediaTunnel(std::move(packet)));
}

TEST(ClientFrameOrderTest, FramesThatOvertakeTheirConfigurationAreDecodedOnceItArrives) {
  ScriptedHost host({.answerStartStream = false});
  SessionFixture f;
  f.start(f.optionsFor(host));
  ASSERT_TRUE(eventually([&] { return host.countOf(ControlKind::startStream) == 1; }, sessionWait));
  host.send(ControlMessage::streamInfo(ScriptedHost::streamInfo()));

  // A delta frame without its key frame is of no use; the key frame and the two after it are kept.
  tunnel(host, 1, false);
  tunnel(host, 2, true);
  tunnel(host, 3, false);
  tunnel(host, 4, false);
  host.send(ControlMessage::videoConfig(ScriptedHost::videoConfig()));

  ASSERT_TRUE(eventually([&] { return f.session->totalDecodedFrames() == 3; }, sessionWait))
      << f.session->totalDecodedFrames();
  // Nothing asked for a key frame before this marker, which goes out on the same channel.
  f.session->requestKeyframeThrottled("marker", true);
  ASSERT_TRUE(eventually([&] { return host.countOf(ControlKind::requestKeyframe) >= 1; }, sessionWait));
  const auto requests = host.receivedOfKind(ControlKind::requestKeyframe);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].get<ControlKind::requestKeyframe>().reason, "marker");

  // Once configured, frames go straight to the decoder as before.
  tunnel(host, 5, false);
  EXPECT_TRUE(eventually([&] { return f.session->totalDecodedFrames() == 4; }, sessionWait));
}

TEST(ClientFrameOrderTest, TheSwitchToTheFallbackDecoderIsToldAsAHardwareFailureOnlyWhenItWasOne) {
  for (const bool hardware : {false, true}) {
    SCOPED_TRACE(hardware ? "hardware primary" : "processor primary");
    ScriptedHost host({.answerStartStream = false});
    SessionFixture f;
    if (hardware) f.decoders.setPrimaryEngine("vaapi");
    f.decoders.scriptOutcomes(std::vector<platform::FakeVideoDecoderFactory::Outcome>(
        6, platform::FakeVideoDecoderFactory::Outcome::failure(platform::VideoDecodeStatus::malfunction)));
    f.start(f.optionsFor(host));
    ASSERT_TRUE(eventually([&] { return host.countOf(ControlKind::startStream) == 1; }, sessionWait));
    host.send(ControlMessage::streamInfo(ScriptedHost::streamInfo()));
    host.send(ControlMessage::videoConfig(ScriptedHost::videoConfig()));
    for (std::uint32_t id = 1; id <= 7; ++id) tunnel(host, id, true);
    ASSERT_TRUE(eventually([&] { return f.onMain([&] { return f.session->hudState().usingSoftwareDecoder(); }); },
                           sessionWait));
    // The badge can show before the toast: a stream description that arrives meanwhile reads the decoder.
    const auto toast = [&] { return f.onMain([&] { return f.session->hudState().statusToast(); }); };
    if (hardware) {
      EXPECT_TRUE(eventually([&] { return toast() == "硬件解码异常，已自动切换至软件解码兜底"; }, sessionWait))
          << toast().value_or("no toast");
    } else {
      EXPECT_EQ(toast(), std::nullopt);
    }
  }
}

// Frames lost on the way: one lost whole is asked for by the next frame's arrival and, resent, decoded
// before the frame that waited for it; one that never comes is given up, the frames after it wait for a
// key frame that is asked for; and the frames a key frame overtook start no second wait.
TEST(ClientFrameOrderTest, LostFramesAreAskedForThenGivenUpForAKeyFrame) {
  ScriptedHost host;
  SessionFixture f;
  f.start(f.optionsFor(host));
  ASSERT_TRUE(eventually([&] { return f.session->isDecoderConfigured(); }, sessionWait));
  const auto send = [&](std::vector<Bytes> packets) {
    for (Bytes& packet : packets) host.send(ControlMessage::mediaTunnel(std::move(packet)));
  };
  const auto decoded = [&](std::uint64_t n) {
    return eventually([&] { return f.session->totalDecodedFrames() == n; }, sessionWait);
  };

  send(host.framePackets(1, true));
  auto lost = host.framePackets(2, false);
  send(host.framePackets(3, false));
  ASSERT_TRUE(decoded(1));
  ASSERT_TRUE(eventually([&] { return f.session->heldVideoFrames() == 1; }, sessionWait));
  f.scheduler.advance(30ms);
  ASSERT_TRUE(eventually([&] { return host.countOf(ControlKind::nack) == 1; }, sessionWait));
  const NackRequest asked = host.receivedOfKind(ControlKind::nack)[0].get<ControlKind::nack>();
  EXPECT_EQ(asked, (NackRequest{2, {0}}));
  send(std::move(lost));  // the resend
  ASSERT_TRUE(decoded(3));

  const std::size_t requests = host.countOf(ControlKind::requestKeyframe);
  lost = host.framePackets(4, false);  // never comes
  send(host.framePackets(5, false));
  ASSERT_TRUE(eventually([&] { return f.session->heldVideoFrames() == 1; }, sessionWait));
  f.scheduler.advance(100ms);  // past the jitter window
  ASSERT_TRUE(eventually([&] { return host.countOf(ControlKind::requestKeyframe) == requests + 1; }, sessionWait));
  EXPECT_EQ(host.receivedOfKind(ControlKind::requestKeyframe).back().get<ControlKind::requestKeyframe>().reason,
            "frameDropped");
  EXPECT_EQ(f.session->heldVideoFrames(), 0u);
  EXPECT_EQ(f.session->totalDecodedFrames(), 3u) << "frame 5 builds on the lost frame 4";

  // Frame 6 loses its last packet, and the key frame 7 overtakes it: what 7 mended is not waited for.
  auto partial = host.framePackets(6, false, Bytes(3000, 1));
  partial.pop_back();
  send(std::move(partial));
  send(host.framePackets(7, true));
  ASSERT_TRUE(decoded(4));
  f.scheduler.advance(500ms);  // loss ticks, and past the key-frame request interval
  send(host.framePackets(8, false));
  ASSERT_TRUE(decoded(5));
  EXPECT_EQ(host.countOf(ControlKind::requestKeyframe), requests + 1);
}

// A host announces the set-up in force again when a stream is asked for anew, or as often as it likes: the
// decoder goes on as it is, the frames after it building on the ones before. A changed set-up opens a new decoder,
// which waits for a key frame; so does the stream of a new connection, whatever set-up it announces.
TEST(ClientFrameOrderTest, TheSameSetUpAgainLeavesTheDecoderAsItIs) {
  ScriptedHost host;
  SessionFixture f;
  f.start(f.optionsFor(host));
  ASSERT_TRUE(eventually([&] { return f.session->isDecoderConfigured(); }, sessionWait));
  const auto decoded = [&](std::uint64_t n) {
    return eventually([&] { return f.session->totalDecodedFrames() == n; }, sessionWait);
  };
  host.tunnelFrames(1, 2);
  ASSERT_TRUE(decoded(2));

  for (int i = 0; i < 5; ++i) host.send(ControlMessage::videoConfig(ScriptedHost::videoConfig()));
  tunnel(host, 3, false);
  ASSERT_TRUE(decoded(3));
  EXPECT_EQ(f.decoders.records().size(), 1u);

  VideoConfig changed = ScriptedHost::videoConfig();
  changed.colorMode = VideoColorMode::yuv444;
  host.send(ControlMessage::videoConfig(changed));
  ASSERT_TRUE(eventually([&] { return f.decoders.records().size() == 2; }, sessionWait));
  tunnel(host, 4, false);
  tunnel(host, 5, true);
  ASSERT_TRUE(decoded(4));
  EXPECT_EQ(f.decoders.records().back().frames.size(), 1u) << "frame 4 builds on a picture of the old set-up";

  // Back to the stream's own set-up; then a new connection, whose host announces that set-up again and numbers
  // its frames from 1.
  host.send(ControlMessage::videoConfig(ScriptedHost::videoConfig()));
  tunnel(host, 6, true);
  ASSERT_TRUE(decoded(5));
  ASSERT_EQ(f.decoders.records().size(), 3u);
  host.drop();
  ASSERT_TRUE(f.waitForPhase(ClientSessionPhase::reconnecting(1, 2)));
  f.scheduler.advance(2s);
  ASSERT_TRUE(f.waitForPhase(ClientSessionPhase::live()));
  host.resetSequence();
  tunnel(host, 1, false);
  tunnel(host, 2, true);
  ASSERT_TRUE(eventually([&] { return f.session->totalDecodedFrames() >= 6; }, sessionWait));
  EXPECT_EQ(f.decoders.records().size(), 3u);
  EXPECT_EQ(f.decoders.records().back().frames.size(), 2u) << "the new stream's first frame builds on none of its own";
}

}  // namespace
}  // namespace kelvarin::test
