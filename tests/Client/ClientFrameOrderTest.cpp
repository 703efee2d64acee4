// Media and the stream's configuration travel different ways (media on a punched UDP path, control
// through the relay; or the two queues of a direct connection), so the stream's first key frame can
// arrive before the VideoConfig it needs. The session keeps it, with the frames that build on it, and
// decodes them once the decoder is set up, instead of dropping them and asking the host for another key
// frame.
#include <gtest/gtest.h>

#include "Client/ClientTestSupport.h"

namespace kelvarin::test {
namespace {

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
    const auto toast = f.onMain([&] { return f.session->hudState().statusToast(); });
    if (hardware) {
      EXPECT_EQ(toast, "硬件解码异常，已自动切换至软件解码兜底");
    } else {
      EXPECT_EQ(toast, std::nullopt);
    }
  }
}

}  // namespace
}  // namespace kelvarin::test
