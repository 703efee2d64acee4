// The media fan-out: parity of key frames, the video configuration announcements, the relay path with
// its per-viewer sealing, and media counters that never repeat a nonce, even across the 32-bit wrap.

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <thread>
#include <tuple>

#include "Host/HostStreamTestSupport.h"

namespace kelvarin::test {
namespace {

using Kind = ControlKind;

class HostFanOutTest : public HostStreamFixture {
 protected:
  // A stream running for a relay viewer, its first key frame sent.
  std::unique_ptr<RelayViewer> streamingRelayViewer(DeviceCapabilities capabilities = fullCapabilities()) {
    auto relayViewer = std::make_unique<RelayViewer>(*agent, clock.nowMicros(), capabilities);
    relayViewer->send(ControlMessage::startStream(desktopRequest()));
    EXPECT_TRUE(waitForRunningStream());
    EXPECT_TRUE(eventually([&] { return relayViewer->count(Kind::videoConfig) == 1; }, hostWait));
    // The configuration leaves before the frame takes its number: wait for the frame itself, so the
    // test's own frames come after it.
    EXPECT_TRUE(eventually([&] { return relayViewer->relay->media.size() >= 1; }, hostWait));
    return relayViewer;
  }

  VideoEncoder::EncodedFrame frame(std::size_t size, bool key, std::optional<std::vector<Bytes>> sets = {}) {
    VideoEncoder::EncodedFrame f;
    f.data = Bytes(size, 0x5A);
    f.isKeyframe = key;
    f.presentationTimeMicros = clock.nowMicros();
    f.width = 1280;
    f.height = 720;
    f.parameterSets = std::move(sets);
    return f;
  }
};

// Packets the relay carried, by frame ID: how many data and parity packets of each kind.
struct FrameShape {
  std::size_t data = 0, reedSolomon = 0, xorParity = 0;
};
std::map<std::uint32_t, FrameShape> shapes(const RecordingRelay& relay) {
  std::map<std::uint32_t, FrameShape> out;
  for (const Bytes& packet : relay.media.values()) {
    const auto header = VideoPacketHeader::decode(packet);
    if (!header || header->flags.contains(VideoPacketHeader::Flags::audio)) continue;
    auto& shape = out[header->frameID];
    if (header->flags.contains(VideoPacketHeader::Flags::rsFECParity)) {
      ++shape.reedSolomon;
    } else if (header->flags.contains(VideoPacketHeader::Flags::fecParity)) {
      ++shape.xorParity;
    } else {
      ++shape.data;
    }
  }
  return out;
}

TEST(HostFanOutRules, KeyframeParityMinimum) {
  const std::pair<std::size_t, int> cases[] = {{0, 2},      {10'000, 2},  {18'560, 2}, {18'561, 2}, {60'000, 4},
                                              {100'000, 6}, {134'560, 7}, {134'561, 8}, {200'000, 8}};
  for (const auto& [bytes, parity] : cases) EXPECT_EQ(HostAgent::keyframeParityMinimum(bytes), parity) << bytes;
}

TEST_F(HostFanOutTest, KeyFramesTakeTheParityMinimumOnlyWhileEveryViewerDecodesIt) {
  start(loopbackOptions());
  auto relayViewer = streamingRelayViewer();
  const std::uint64_t generation = agent->streamGeneration();
  const struct {
    std::size_t size;
    bool key;
    std::size_t data, parity;
  } cases[] = {{10'000, true, 9, 2}, {100'000, true, 87, 6}, {200'000, true, 173, 8}, {100'000, false, 87, 0}};
  std::uint32_t id = 1;  // the stream's first key frame
  for (const auto& c : cases) {
    agent->transmitVideo(frame(c.size, c.key), generation);
    ++id;
    ASSERT_TRUE(eventually([&] { return shapes(*relayViewer->relay)[id].data == c.data; }, hostWait)) << c.size;
    EXPECT_TRUE(eventually([&] { return shapes(*relayViewer->relay)[id].reedSolomon == c.parity; }, hostWait)) << c.size;
    EXPECT_EQ(shapes(*relayViewer->relay)[id].xorParity, 0u);
  }

  // A viewer that cannot decode Reed-Solomon parity joins: key frames go without it (XOR is off).
  DeviceCapabilities plain = fullCapabilities();
  plain.supportsRSFEC.reset();
  auto other = viewer(AccessMode::fullControl, "Plain", plain);
  agent->transmitVideo(frame(10'000, true), generation);
  ++id;
  ASSERT_TRUE(eventually([&] { return shapes(*relayViewer->relay)[id].data == 9; }, hostWait));
  EXPECT_EQ(shapes(*relayViewer->relay)[id].reedSolomon, 0u);
  EXPECT_EQ(shapes(*relayViewer->relay)[id].xorParity, 0u);
}

TEST_F(HostFanOutTest, OneVideoConfigurationPerChangeOfParameterSets) {
  start(loopbackOptions());
  auto relayViewer = streamingRelayViewer();
  const std::vector<Bytes> canned{{0x67, 0x4D, 0x00, 0x1F, 0xAB}, {0x68, 0xEE, 0x3C, 0x80}};
  const std::vector<Bytes> other{{0x67, 0x64, 0x00, 0x28}, {0x68, 0xEB, 0xE3}};
  const std::uint64_t generation = agent->streamGeneration();
  agent->transmitVideo(frame(500, true, canned), generation);
  agent->transmitVideo(frame(500, false), generation);
  EXPECT_EQ(relayViewer->count(Kind::videoConfig), 1u) << "the same sets again announce nothing";
  agent->transmitVideo(frame(500, true, other), generation);
  ASSERT_EQ(relayViewer->count(Kind::videoConfig), 2u);
  agent->transmitVideo(frame(500, true, canned), generation);
  ASSERT_EQ(relayViewer->count(Kind::videoConfig), 3u);
  const auto messages = relayViewer->messages();
  std::vector<VideoConfig> configs;
  for (const auto& m : messages) {
    if (m.kind() == Kind::videoConfig) configs.push_back(m.get<Kind::videoConfig>());
  }
  EXPECT_EQ(configs[1].parameterSets, other);
  EXPECT_EQ(configs[2].parameterSets, canned);
  EXPECT_EQ(configs[2].nalUnitHeaderLength, 4);
  EXPECT_EQ(configs[2].frameRate, 30);

  // A frame of a stream that was stopped goes nowhere; the restarted stream announces its sets again.
  mainQueue.sync([&] { agent->stopStreaming(); });
  agent->transmitVideo(frame(500, true, other), generation);
  EXPECT_EQ(relayViewer->count(Kind::videoConfig), 3u);
  relayViewer->send(ControlMessage::startStream(desktopRequest()));
  EXPECT_TRUE(eventually([&] { return relayViewer->count(Kind::videoConfig) == 4; }, hostWait));
}

TEST_F(HostFanOutTest, EveryHundredAndTwentiethFrameWritesTheStatisticsLine) {
  start(loopbackOptions());
  auto relayViewer = streamingRelayViewer();
  QoSReport lossy;
  lossy.roundTripMillis = 5;
  lossy.packetLossRate = 0.05;
  relayViewer->send(ControlMessage::qos(lossy));
  ASSERT_EQ(agent->rsParityCount(), 2);
  const std::uint64_t generation = agent->streamGeneration();

  // The stream's first key frame was frame 1; 119 more make the first line, 120 after them the second.
  ::testing::internal::CaptureStdout();
  for (int i = 0; i < 119 + 120; ++i) agent->transmitVideo(frame(2'500, false), generation);
  const std::string out = ::testing::internal::GetCapturedStdout();
  const std::string tail = " Mbps, codec=h264, range=sdr8, viewers=1, FEC=RS+2, NACK=0)";
  EXPECT_NE(out.find("sent 120 frames ("), std::string::npos) << out;
  // 120 frames of 2,500 bytes over the two seconds they take at 60 fps: the bytes start again per line.
  EXPECT_NE(out.find("sent 240 frames (1.2" + tail), std::string::npos) << out;
  EXPECT_EQ(out.find("sent 239 frames"), std::string::npos);
}

// A frame too large for the 16-bit chunk numbers is dropped with an error line and uses up no frame ID:
// the next frame takes the number the refused one would have had.
TEST_F(HostFanOutTest, AFrameTooLargeToCutIsLoggedAndTakesNoFrameNumber) {
  start(loopbackOptions());
  auto relayViewer = streamingRelayViewer();
  const std::uint64_t generation = agent->streamGeneration();
  const auto newestFrame = [&] { return shapes(*relayViewer->relay).rbegin()->first; };
  const std::uint32_t before = newestFrame();
  agent->transmitVideo(frame(500, false), generation);
  ASSERT_TRUE(eventually([&] { return newestFrame() == before + 1; }, hostWait));

  ::testing::internal::CaptureStderr();
  agent->transmitVideo(frame(65'536 * 1160, false), generation);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("video frame of 76021760 bytes needs 65536 packets, more than 65535; not sent"), std::string::npos)
      << err;
  agent->transmitVideo(frame(500, false), generation);
  ASSERT_TRUE(eventually([&] { return newestFrame() > before + 1; }, hostWait));
  EXPECT_EQ(newestFrame(), before + 2);
}

// Senders on several threads (the main queue, the stream queue, the services) seal through the relay in
// turn: the controller refuses a frame whose counter comes after a later one, so the order must hold.
TEST_F(HostFanOutTest, ControlFramesSentFromSeveralThreadsReachARelayViewerInCounterOrder) {
  start(loopbackOptions());
  RelayViewer relayViewer(*agent, clock.nowMicros());
  constexpr int kEach = 400;
  std::vector<std::thread> senders;
  for (int t = 0; t < 3; ++t) {
    senders.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        relayViewer.session->send(ControlMessage::error(Text("sender " + std::to_string(t) + " #" + std::to_string(i))));
      }
    });
  }
  for (auto& sender : senders) sender.join();
  std::size_t errors = 0;
  ASSERT_NO_THROW({
    for (const auto& message : relayViewer.messages()) errors += message.kind() == Kind::error;
  });
  EXPECT_EQ(errors, 3u * kEach);
}

TEST_F(HostFanOutTest, RelayMediaIsSealedForEachViewerAndNeverSentInClear) {
  start(loopbackOptions());
  auto relayViewer = streamingRelayViewer();
  ASSERT_TRUE(eventually([&] { return relayViewer->relay->media.size() >= 1; }, hostWait));
  for (const Bytes& packet : relayViewer->relay->media.values()) {
    ASSERT_TRUE(VideoPacketHeader::decode(packet)->isEncrypted());
    EXPECT_NO_THROW(relayViewer->keys->decryptMedia(packet)) << "opens with this viewer's key";
  }
  // A packet that cannot be sealed is dropped, not sent as it is.
  const Bytes unsealable{1, 2, 3};
  const ByteView packets[] = {unsealable};
  agent->emitMediaPacketsToAllViewers(packets);
  for (const Bytes& packet : relayViewer->relay->media.values()) EXPECT_NE(packet, unsealable);
}

TEST_F(HostFanOutTest, VideoAndAudioFromTwoThreadsNeverRepeatANonceAcrossTheWrap) {
  start(loopbackOptions());
  auto relayViewer = streamingRelayViewer();
  const std::uint64_t generation = agent->streamGeneration();
  constexpr std::uint32_t firstSequence = 0xFFFF'FF00;
  agent->setNextMediaCounters(0xFFFF'FFF0, 0xFFFF'FFF8, firstSequence);
  // The test's packets carry this time stamp; the stream's own first key frame may still be leaving.
  constexpr std::uint64_t marker = 0xC0FFEE;

  constexpr int kFrames = 300;
  constexpr std::size_t kPackets = 2 * kFrames /* two chunks a video frame */ + 2 * kFrames /* audio */;
  std::thread video([&] {
    for (int i = 0; i < kFrames; ++i) {
      // Within the pacer's queue limit, so that every packet leaves.
      eventually([&] { return agent->pacer().pendingCount() < 64; }, hostWait);
      auto f = frame(2'000, false);
      f.presentationTimeMicros = marker;
      agent->transmitVideo(f, generation);
    }
  });
  std::thread audio([&] {
    for (int i = 0; i < 2 * kFrames; ++i) agent->transmitAudio({.data = Bytes(400, 0x33), .presentationTimeMicros = marker});
  });
  video.join();
  audio.join();
  const auto ours = [&] {
    std::vector<VideoPacketHeader> headers;
    for (const Bytes& packet : relayViewer->relay->media.values()) {
      const auto header = VideoPacketHeader::decode(packet);
      if (header && header->timestampMicros == marker) headers.push_back(*header);
    }
    return headers;
  };
  ASSERT_TRUE(eventually([&] { return ours().size() == kPackets; }, hostWait)) << ours().size();

  // The media nonce is (direction, chunk, sequence, frame ID) under one key: no two packets may share it.
  // Every sequence number of the run is used once, through the wrap.
  std::set<std::tuple<std::uint16_t, std::uint32_t, std::uint32_t>> nonces;
  std::set<std::uint32_t> sequences;
  std::set<std::uint32_t> audioFrames;
  for (const auto& header : ours()) {
    EXPECT_TRUE(nonces.insert({header.chunkIndex, header.packetSequence, header.frameID}).second)
        << "chunk " << header.chunkIndex << " sequence " << header.packetSequence << " frame " << header.frameID;
    EXPECT_TRUE(sequences.insert(header.packetSequence).second) << "sequence " << header.packetSequence;
    EXPECT_LT(header.packetSequence - firstSequence, kPackets) << "sequence " << header.packetSequence;
    if (header.flags.contains(VideoPacketHeader::Flags::audio)) audioFrames.insert(header.frameID);
  }
  EXPECT_TRUE(sequences.contains(0xFFFF'FFFF) && sequences.contains(0)) << "the sequence wrapped";
  EXPECT_TRUE(audioFrames.contains(0xFFFF'FFFF) && audioFrames.contains(0)) << "the audio frame ID wrapped";
}

}  // namespace
}  // namespace kelvarin::test
