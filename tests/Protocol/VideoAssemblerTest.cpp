#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <random>

#include "KelvarinProtocol/VideoAssembler.h"
#include "KelvarinProtocol/VideoPacketizer.h"

namespace kelvarin {
namespace {

using Flags = VideoPacketHeader::Flags;
using Output = VideoAssembler::MediaOutput;

struct PacketSpec {
  std::uint8_t flags = 0;
  std::uint32_t frameID = 1;
  std::uint16_t chunkIndex = 0;
  std::uint16_t chunkCount = 1;
  std::uint32_t sequence = 0;
  std::uint64_t timestamp = 500;
  std::uint8_t version = 2;
};

Bytes packet(const PacketSpec& spec, ByteView payload) {
  VideoPacketHeader h;
  h.flags = Flags(spec.flags);
  h.frameID = spec.frameID;
  h.chunkIndex = spec.chunkIndex;
  h.chunkCount = spec.chunkCount;
  h.timestampMicros = spec.timestamp;
  h.packetSequence = spec.sequence;
  h.headerVersion = spec.version;
  Bytes out = h.encoded();
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

Bytes frameOf(std::size_t n, std::uint8_t seed = 1) {
  Bytes frame(n);
  std::iota(frame.begin(), frame.end(), seed);
  return frame;
}

constexpr std::uint64_t minAge = VideoAssembler::defaultNackMinAgeMicros;
constexpr std::uint64_t jitter = VideoAssembler::defaultJitterWindowMicros;

class VideoAssemblerTest : public ::testing::Test {
 protected:
  // One frame cut by the real packetizer with 100-byte chunks.
  std::vector<Bytes> cut(const Bytes& frame, std::uint32_t frameID, bool includeFEC = false, int rs = 0) {
    auto packets = packetizer.packetize(frame, frameID, frameID % 2 == 0, 4000 + frameID, sequence, 0, includeFEC, rs);
    sequence += static_cast<std::uint32_t>(packets.size());
    return packets;
  }
  std::optional<Output> feed(const Bytes& datagram, std::uint64_t now = 1000) {
    return assembler.ingestMedia(datagram, now);
  }

  VideoPacketizer packetizer{64};
  VideoAssembler assembler;
  std::uint32_t sequence = 0;
};

TEST_F(VideoAssemblerTest, CompletesOutOfOrderFrame) {
  const Bytes frame = frameOf(150);
  const auto packets = cut(frame, 8);
  ASSERT_EQ(packets.size(), 3u);
  EXPECT_FALSE(feed(packets[2], 1000));
  EXPECT_FALSE(feed(packets[0], 1300));
  const auto out = feed(packets[1], 1750);
  ASSERT_TRUE(out);
  EXPECT_TRUE(out->isVideo());
  const VideoAssembler::Frame expected{8, 4008, true, false, false, frame, 750, false};
  EXPECT_EQ(out->frame, expected);
  EXPECT_EQ(assembler.completedFrames(), 1u);
  EXPECT_EQ(assembler.lastDeliveredVideoFrameID(), 8u);
  EXPECT_EQ(assembler.partialCount(), 0u);
  EXPECT_EQ(assembler.bufferedBytes(), 0u);
  EXPECT_EQ(assembler.ingest(packets[1], 1800), std::nullopt);  // stale now
}

TEST_F(VideoAssemblerTest, XorParityRebuildsAnyOneChunk) {
  const Bytes frame = frameOf(150);
  for (std::size_t lost = 0; lost < 3; ++lost) {
    SCOPED_TRACE(lost);
    VideoAssembler fresh;
    const auto packets = cut(frame, 1, true);
    ASSERT_EQ(packets.size(), 4u);
    std::optional<Output> out;
    for (std::size_t i = 0; i < packets.size(); ++i) {
      if (i != lost) out = fresh.ingestMedia(packets[i], 100 + i);
    }
    ASSERT_TRUE(out);
    EXPECT_EQ(out->frame.payload, frame);  // the short last chunk comes back with its exact length
    EXPECT_TRUE(out->frame.recoveredByFEC);
    EXPECT_EQ(fresh.fecRecoveredFrames(), 1u);
  }
}

TEST_F(VideoAssemblerTest, ReedSolomonRebuildsWhenEnoughParityArrived) {
  const Bytes frame = frameOf(640);
  const auto packets = cut(frame, 5, false, 3);
  ASSERT_EQ(packets.size(), 13u);
  for (std::size_t i = 0; i < 10; ++i) {
    if (i == 2 || i == 4 || i == 6) continue;
    EXPECT_FALSE(feed(packets[i], 1000));
  }
  EXPECT_FALSE(feed(packets[10], 1000));
  EXPECT_FALSE(feed(packets[11], 1000));
  EXPECT_EQ(assembler.partialCount(), 1u);

  // With two parity packets the frame waits; once quiet the NACK lists all three gaps.
  EXPECT_TRUE(assembler.pollNacks(1000 + minAge - 1, minAge).empty());
  const auto nacks = assembler.pollNacks(1000 + minAge, minAge);
  ASSERT_EQ(nacks.size(), 1u);
  EXPECT_EQ(nacks[0], (NackRequest{5, {2, 4, 6}}));

  const auto out = feed(packets[12], 1000 + minAge + 5);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->frame.payload, frame);
  EXPECT_TRUE(out->frame.recoveredByFEC);
  EXPECT_EQ(assembler.fecRecoveredFrames(), 1u);
}

TEST_F(VideoAssemblerTest, ParityThatDoesNotFitIsIgnored) {
  const Bytes frame = frameOf(200);
  auto packets = cut(frame, 3, false, 2);
  ASSERT_EQ(packets.size(), 6u);
  // A parity index without a Cauchy row (chunkCount 4 + index 252 > 255), and a 1-byte payload.
  const Bytes bogusIndex = packet({Flags::rsFECParity, 3, 4 + 252, 4, 0, 4003}, Bytes(66, 1));
  const Bytes tooShort = packet({Flags::rsFECParity, 3, 4, 4, 0, 4003}, Bytes(1, 1));
  EXPECT_FALSE(feed(packets[0]));
  EXPECT_FALSE(feed(packets[1]));
  EXPECT_FALSE(feed(bogusIndex));
  EXPECT_FALSE(feed(tooShort));
  EXPECT_FALSE(feed(packets[4]));  // one good parity shard for two missing chunks: not enough
  const auto out = feed(packets[5]);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->frame.payload, frame);
}

// Each solve over a large parity row costs milliseconds: only new chunks or new parity rows start one.
TEST_F(VideoAssemblerTest, RepeatedParityStartsNoNewSolve) {
  const Bytes frame = frameOf(640);
  const auto packets = cut(frame, 5, false, 3);  // 10 data packets, then parity 0, 1, 2
  ASSERT_EQ(packets.size(), 13u);
  for (std::size_t i = 0; i < 10; ++i) {
    if (i != 2 && i != 4 && i != 6) feed(packets[i]);
  }
  // Parity rows whose shards are too short for any chunk: every solve fails, the frame waits.
  auto shortParity = [](std::uint16_t index) { return packet({Flags::rsFECParity, 5, index, 10, 0, 4005}, Bytes{0, 0, 0}); };
  const Bytes xorParity = packet({Flags::fecParity, 5, 10, 10, 0, 4005}, Bytes{0, 0, 0});  // three missing: no help
  EXPECT_FALSE(feed(xorParity));
  for (std::uint16_t index : {10, 11, 12}) EXPECT_FALSE(feed(shortParity(index)));
  EXPECT_EQ(assembler.reedSolomonAttempts(), 1u);
  for (int repeat = 0; repeat < 20; ++repeat) {
    EXPECT_FALSE(feed(shortParity(10 + repeat % 3)));
    EXPECT_FALSE(feed(xorParity));
    EXPECT_FALSE(feed(packets[0]));  // a duplicate data chunk changes nothing either
  }
  EXPECT_EQ(assembler.reedSolomonAttempts(), 1u);
  // Something new (a fourth row) is worth a try.
  EXPECT_FALSE(feed(shortParity(13)));
  EXPECT_EQ(assembler.reedSolomonAttempts(), 2u);
}

TEST_F(VideoAssemblerTest, StaleVideoIsDiscardedWrapAware) {
  const Bytes one(10, 7);
  ASSERT_TRUE(feed(packet({0, 9}, one)));
  EXPECT_FALSE(feed(packet({0, 7}, one)));
  EXPECT_FALSE(feed(packet({0, 9}, one)));
  EXPECT_EQ(assembler.totalReceivedPackets(), 3u);
  VideoAssembler wrap;
  ASSERT_TRUE(wrap.ingestMedia(packet({0, 0xFFFFFFFF}, one), 1000));
  const auto wrapped = wrap.ingestMedia(packet({0, 0}, one), 1000);
  ASSERT_TRUE(wrapped);
  EXPECT_EQ(wrapped->frame.frameID, 0u);
}

TEST_F(VideoAssemblerTest, MicrophoneAndAudioFrames) {
  const auto single = feed(packet({Flags::micAudio, 3}, Bytes{1, 2, 3}));
  ASSERT_TRUE(single);
  EXPECT_FALSE(single->isVideo());
  const VideoAssembler::Frame expected{3, 500, true, true, true, Bytes{1, 2, 3}, 0, false};
  EXPECT_EQ(single->frame, expected);

  EXPECT_FALSE(feed(packet({Flags::micAudio, 4, 0, 2}, Bytes{1})));
  const auto pair = feed(packet({Flags::micAudio | Flags::endOfFrame, 4, 1, 2}, Bytes{2}));
  ASSERT_TRUE(pair);
  EXPECT_FALSE(pair->frame.keyframe);
  EXPECT_TRUE(pair->frame.isMicAudio);
  EXPECT_EQ(pair->frame.payload, (Bytes{1, 2}));
  EXPECT_EQ(assembler.completedFrames(), 0u);  // only video counts
}

TEST_F(VideoAssemblerTest, AudioFramesAlreadyPlayedAreDroppedWhenTheyComeAgain) {
  for (std::uint8_t flags : {Flags::audio, Flags::micAudio}) {
    SCOPED_TRACE(int(flags));
    VideoAssembler fresh;
    const Bytes single = packet({flags, 3, 0, 1, 10}, Bytes{1, 2, 3});
    const Bytes firstHalf = packet({flags, 4, 0, 2, 11}, Bytes{1});
    const Bytes secondHalf = packet({std::uint8_t(flags | Flags::endOfFrame), 4, 1, 2, 12}, Bytes{2});
    ASSERT_TRUE(fresh.ingestMedia(single, 1000));
    EXPECT_FALSE(fresh.ingestMedia(firstHalf, 1000));
    ASSERT_TRUE(fresh.ingestMedia(secondHalf, 1000));
    // Replayed (or duplicated on the way): nothing plays twice, and no record is reopened.
    EXPECT_FALSE(fresh.ingestMedia(single, 2000));
    EXPECT_FALSE(fresh.ingestMedia(firstHalf, 2000));
    EXPECT_FALSE(fresh.ingestMedia(secondHalf, 2000));
    EXPECT_EQ(fresh.partialCount(), 0u);
    // Frame IDs are remembered per kind: video and the other audio kind with the same ID still play.
    EXPECT_TRUE(fresh.ingestMedia(packet({0, 3}, Bytes{9}), 2000));
    const std::uint8_t other = flags == Flags::audio ? Flags::micAudio : Flags::audio;
    EXPECT_TRUE(fresh.ingestMedia(packet({other, 3}, Bytes{9}), 2000));
    // The memory is bounded: after enough newer frames the oldest ID is forgotten.
    for (std::uint32_t id = 100; id < 100 + VideoAssembler::rememberedAudioFrames; ++id) {
      ASSERT_TRUE(fresh.ingestMedia(packet({flags, id}, Bytes{1}), 3000));
    }
    EXPECT_FALSE(fresh.ingestMedia(packet({flags, 100}, Bytes{1}), 3000));
    EXPECT_TRUE(fresh.ingestMedia(single, 3000));
    // A sender that starts over reuses frame IDs, at other times: they play.
    EXPECT_TRUE(fresh.ingestMedia(packet({flags, 101, 0, 1, 0, 900}, Bytes{1}), 4000));
    fresh.reset();
    EXPECT_TRUE(fresh.ingestMedia(packet({flags, 102}, Bytes{1}), 4000));
  }
}

TEST_F(VideoAssemblerTest, KindsAreKeptApart) {
  // Video 5, video 0x80000005 (which an XOR-ed key would mix up with audio 5) and audio 5.
  EXPECT_FALSE(feed(packet({0, 5, 0, 2}, Bytes{1})));
  EXPECT_FALSE(feed(packet({0, 0x80000005, 0, 2}, Bytes{2})));
  EXPECT_FALSE(feed(packet({Flags::audio, 5, 0, 2}, Bytes{3})));
  EXPECT_EQ(assembler.partialCount(), 3u);
  // Completing audio 6 removes audio 5 only, without counting it as dropped.
  EXPECT_FALSE(feed(packet({Flags::audio, 6, 0, 2}, Bytes{4})));
  const auto audio = feed(packet({Flags::audio, 6, 1, 2}, Bytes{5}));
  ASSERT_TRUE(audio);
  EXPECT_FALSE(audio->frame.isMicAudio);
  EXPECT_EQ(assembler.partialCount(), 2u);
  EXPECT_EQ(assembler.droppedFrames(), 0u);
  const auto video = feed(packet({0, 0x80000005, 1, 2}, Bytes{6}));
  ASSERT_TRUE(video);
  EXPECT_EQ(video->frame.payload, (Bytes{2, 6}));
}

TEST_F(VideoAssemblerTest, ReplacementAndOutOfRangeChunks) {
  EXPECT_FALSE(feed(packet({0, 2, 0, 3, 0, 500}, Bytes{1}), 1000));
  // Another timestamp replaces the record; a chunk index beyond the count is dropped before storing.
  EXPECT_FALSE(feed(packet({0, 2, 5, 3, 0, 600}, Bytes{9}), 2000));
  EXPECT_EQ(assembler.droppedFrames(), 1u);
  EXPECT_FALSE(feed(packet({0, 2, 1, 3, 0, 500}, Bytes{2}), 2000));
  const auto out = feed(packet({0, 2, 2, 3, 0, 500}, Bytes{3}), 3000);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->frame.payload, (Bytes{1, 2, 3}));
  EXPECT_EQ(out->frame.assemblyDelayMicros, 2000u);  // the first record survived the dropped packet
  EXPECT_EQ(assembler.droppedFrames(), 1u);

  EXPECT_FALSE(feed(packet({0, 3, 0, 3, 0, 500}, Bytes{1}), 4000));
  EXPECT_FALSE(feed(packet({0, 3, 1, 4, 0, 500}, Bytes{1}), 4000));  // another chunk count
  EXPECT_EQ(assembler.droppedFrames(), 2u);
}

TEST_F(VideoAssemblerTest, OverflowEvictsOldestVideoFrameAcrossTheWrap) {
  VideoAssembler small(4, jitter);
  const std::uint32_t ids[] = {0xFFFFFFFE, 0xFFFFFFFF, 0, 1, 2};
  for (std::uint32_t id : ids) EXPECT_FALSE(small.ingestMedia(packet({0, id, 0, 2}, Bytes{1}), 1000));
  EXPECT_EQ(small.partialCount(), 4u);
  EXPECT_EQ(small.droppedFrames(), 1u);
  // 0xFFFFFFFE went; its second chunk opens a new record, which is again the oldest and goes at once.
  EXPECT_FALSE(small.ingestMedia(packet({0, 0xFFFFFFFE, 1, 2}, Bytes{2}), 1000));
  EXPECT_EQ(small.droppedFrames(), 2u);
  ASSERT_TRUE(small.ingestMedia(packet({0, 0xFFFFFFFF, 1, 2}, Bytes{2}), 1000));
  // Frame 2 is whole but waits for 0 and 1 until they are given up.
  EXPECT_FALSE(small.ingestMedia(packet({0, 2, 1, 2}, Bytes{2}), 1000));
  EXPECT_EQ(small.flushExpired(1000 + jitter + 1), 2);
  const auto released = small.takeReleasedVideoFrame();
  ASSERT_TRUE(released);
  EXPECT_EQ(released->frameID, 2u);
  EXPECT_TRUE(released->afterLoss);
  EXPECT_EQ(small.droppedFrames(), 4u);

  // Frame IDs spread around the ring have no consistent "older"; eviction must still be sound.
  VideoAssembler ring(1, jitter);
  for (std::uint32_t id : {0u, 0x60000000u, 0xC0000000u, 0x20000000u, 0xA0000000u}) {
    EXPECT_FALSE(ring.ingestMedia(packet({0, id, 0, 2}, Bytes{1}), 1000));
    EXPECT_EQ(ring.partialCount(), 1u);
  }
}

TEST_F(VideoAssemblerTest, FlushExpired) {
  EXPECT_FALSE(feed(packet({0, 1, 0, 2}, Bytes{1}), 1000));
  EXPECT_FALSE(feed(packet({Flags::audio, 1, 0, 2}, Bytes{1}), 1000));
  EXPECT_EQ(assembler.flushExpired(0), 0);
  EXPECT_EQ(assembler.flushExpired(1000 + jitter), 0);
  EXPECT_EQ(assembler.flushExpired(1000 + jitter + 1), 1);
  EXPECT_EQ(assembler.partialCount(), 0u);
  EXPECT_EQ(assembler.droppedFrames(), 1u);
}

TEST_F(VideoAssemblerTest, LossWindow) {
  const Bytes one{1};
  auto seq = [&](std::uint32_t s, std::uint8_t flags = 0, std::uint8_t version = 2) {
    feed(packet({flags, 100 + s, 0, 2, s, 500, version}, one));
  };
  seq(10);
  seq(11);
  seq(14);
  EXPECT_DOUBLE_EQ(assembler.packetLossRate(), 0.4);
  seq(12, Flags::audio);  // late, counted as received
  EXPECT_DOUBLE_EQ(assembler.packetLossRate(), 0.2);
  seq(14);  // a repeat of the highest
  EXPECT_DOUBLE_EQ(assembler.packetLossRate(), 0.2);
  seq(14 - 9000, Flags::audio);  // too far behind to count
  EXPECT_DOUBLE_EQ(assembler.packetLossRate(), 0.2);
  seq(30, 0, 1);  // version 1 has no sequence number
  EXPECT_EQ(assembler.expectedPacketsInWindow(), 5u);
  assembler.resetLossWindow();
  EXPECT_EQ(assembler.packetLossRate(), 0.0);
  EXPECT_EQ(assembler.highestPacketSequence(), 14u);
  EXPECT_EQ(assembler.totalReceivedPackets(), 7u);

  // A version-1 frame still assembles.
  const auto v1 = feed(packet({0, 900, 0, 1, 0, 500, 1}, one));
  ASSERT_TRUE(v1);
  EXPECT_EQ(v1->frame.payload, one);
}

TEST_F(VideoAssemblerTest, LatePacketAnsweringANackIsNotCountedAsReceived) {
  const Bytes one{1};
  feed(packet({0, 1, 0, 3, 0}, one), 1000);
  feed(packet({0, 1, 2, 3, 2}, one), 1000);
  ASSERT_EQ(assembler.pollNacks(1000 + minAge, minAge).size(), 1u);
  feed(packet({0, 1, 1, 3, 1}, one), 1000 + minAge);  // the retransmission
  EXPECT_EQ(assembler.expectedPacketsInWindow(), 3u);
  EXPECT_EQ(assembler.receivedPacketsInWindow(), 2u);
}

TEST_F(VideoAssemblerTest, NackPolling) {
  // 20 chunks; chunk 19 arrives, so gaps below it are asked for before the frame is quiet.
  auto open = [&](std::uint32_t frameID, int missing) {
    for (int i = missing; i < 20; ++i) {
      feed(packet({0, frameID, static_cast<std::uint16_t>(i), 20}, Bytes{1}), 1000);
    }
  };
  open(1, 17);
  open(2, 16);
  EXPECT_TRUE(assembler.pollNacks(1000 + minAge - 1, minAge).empty());  // too young
  auto nacks = assembler.pollNacks(1000 + minAge, minAge);
  ASSERT_EQ(nacks.size(), 1u);
  EXPECT_EQ(nacks[0].frameID, 2u);
  EXPECT_EQ(nacks[0].missingChunks.size(), 16u);
  EXPECT_TRUE(assembler.pollNacks(1000 + 2 * minAge - 1, minAge).empty());  // asked recently
  EXPECT_EQ(assembler.pollNacks(1000 + 2 * minAge, minAge).size(), 1u);

  // Before the frame is quiet only gaps below its highest chunk are asked for.
  VideoAssembler fresh;
  fresh.ingestMedia(packet({0, 1, 0, 6}, Bytes{1}), 1000);
  fresh.ingestMedia(packet({0, 1, 3, 6}, Bytes{1}), 1000 + minAge);
  nacks = fresh.pollNacks(1000 + minAge, minAge);
  ASSERT_EQ(nacks.size(), 1u);
  EXPECT_EQ(nacks[0].missingChunks, (std::vector<std::uint16_t>{1, 2}));
  nacks = fresh.pollNacks(1000 + 3 * minAge, minAge);
  ASSERT_EQ(nacks.size(), 1u);
  EXPECT_EQ(nacks[0].missingChunks, (std::vector<std::uint16_t>{1, 2, 4, 5}));

  // Audio frames are never asked about.
  VideoAssembler audio;
  audio.ingestMedia(packet({Flags::audio, 1, 1, 3}, Bytes{1}), 1000);
  EXPECT_TRUE(audio.pollNacks(1000 + 10 * minAge, minAge).empty());
}

// Each video frame builds on the one before: whole frames go out in frame order, and a frame whose
// packets were all lost is noticed from the next frame's and asked for like an incomplete one.
TEST_F(VideoAssemblerTest, WholeFramesWaitForAnOlderOneThatIsRepaired) {
  const Bytes one{1};
  ASSERT_TRUE(feed(packet({0, 1, 0, 1, 10}, one), 1000));

  // Frame 2 lost its middle chunk; frame 3 is whole but must not overtake it.
  EXPECT_FALSE(feed(packet({0, 2, 0, 3, 11}, Bytes{2}), 1000));
  EXPECT_FALSE(feed(packet({0, 2, 2, 3, 13}, Bytes{4}), 1000));
  EXPECT_FALSE(feed(packet({0, 3, 0, 1, 14}, Bytes{5}), 2000));
  EXPECT_EQ(assembler.heldVideoFrameCount(), 1u);
  EXPECT_EQ(assembler.pollNacks(1000 + minAge, minAge), (std::vector<NackRequest>{{2, {1}}}));
  // The resend completes frame 2; frame 3 follows it.
  const auto repaired = feed(packet({0, 2, 1, 3, 12}, Bytes{3}), 1000 + minAge + 500);
  ASSERT_TRUE(repaired);
  EXPECT_EQ(repaired->frame.payload, (Bytes{2, 3, 4}));
  EXPECT_FALSE(repaired->frame.afterLoss);
  auto next = assembler.takeReleasedVideoFrame();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->frameID, 3u);
  EXPECT_FALSE(next->afterLoss);
  EXPECT_FALSE(assembler.takeReleasedVideoFrame());

  // Frame 4 never arrived: frame 5 waits, and frame 4 is asked for by its first chunk once it is
  // minAge overdue, then again every minAge.
  const std::uint64_t t = 10'000;
  EXPECT_FALSE(feed(packet({0, 5, 0, 1, 16}, one), t));
  EXPECT_EQ(assembler.missingVideoFrameCount(), 1u);
  EXPECT_TRUE(assembler.pollNacks(t + minAge - 1, minAge).empty());
  EXPECT_EQ(assembler.pollNacks(t + minAge, minAge), (std::vector<NackRequest>{{4, {0}}}));
  EXPECT_TRUE(assembler.pollNacks(t + 2 * minAge - 1, minAge).empty());
  EXPECT_EQ(assembler.pollNacks(t + 2 * minAge, minAge).size(), 1u);
  // Its header names three chunks: the rest are asked for once it is quiet.
  EXPECT_FALSE(feed(packet({0, 4, 0, 3, 15}, one), t + 2 * minAge + 100));
  EXPECT_EQ(assembler.missingVideoFrameCount(), 0u);
  EXPECT_EQ(assembler.pollNacks(t + 4 * minAge, minAge), (std::vector<NackRequest>{{4, {1, 2}}}));
  EXPECT_FALSE(feed(packet({0, 4, 1, 3, 15}, one), t + 4 * minAge + 100));
  const auto four = feed(packet({0, 4, 2, 3, 15}, one), t + 4 * minAge + 100);
  ASSERT_TRUE(four);
  EXPECT_EQ(four->frame.frameID, 4u);
  next = assembler.takeReleasedVideoFrame();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->frameID, 5u);
  EXPECT_EQ(assembler.droppedFrames(), 0u);
  // Resent packets answer NACKs: in the loss window sequence numbers 12 and 15 stay lost.
  EXPECT_EQ(assembler.expectedPacketsInWindow(), 7u);
  EXPECT_EQ(assembler.receivedPacketsInWindow(), 5u);
}

TEST_F(VideoAssemblerTest, FramesGivenUpOrOvertakenLetTheHeldOnesGo) {
  struct Case {
    const char* name;
    std::uint32_t lastFrame;    // the frame after frame 3 (held behind a missing frame 2)
    bool keyframe;
    std::uint64_t flushAt;      // 0: no flush
    std::vector<std::pair<std::uint32_t, bool>> out;  // frame, afterLoss, in the order handed out
    std::uint64_t dropped;
  };
  const std::vector<Case> cases = {
      // Frame 2 is given up after the jitter window: 3 goes out after a loss, 4 follows it.
      {"given up", 4, false, 5000 + jitter + 1, {{3, true}, {4, false}}, 1},
      // A key frame builds on nothing: it goes out at once, and what it overtook is dropped.
      {"key frame", 4, true, 0, {{4, false}}, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    VideoAssembler fresh;
    std::vector<std::pair<std::uint32_t, bool>> out;
    auto take = [&](std::optional<Output> result) {
      if (result) out.emplace_back(result->frame.frameID, result->frame.afterLoss);
      while (auto released = fresh.takeReleasedVideoFrame()) out.emplace_back(released->frameID, released->afterLoss);
    };
    take(fresh.ingestMedia(packet({0, 1}, Bytes{1}), 5000));
    out.clear();
    take(fresh.ingestMedia(packet({0, 3}, Bytes{3}), 5000));  // frame 2 never came
    EXPECT_TRUE(out.empty());
    if (c.flushAt != 0) {
      EXPECT_EQ(fresh.flushExpired(c.flushAt), 1);
      take(std::nullopt);
    }
    const std::uint8_t flags = c.keyframe ? Flags::keyframe : 0;
    take(fresh.ingestMedia(packet({flags, c.lastFrame}, Bytes{4}), c.flushAt + 5000));
    EXPECT_EQ(out, c.out);
    EXPECT_EQ(fresh.droppedFrames(), c.dropped);
    EXPECT_EQ(fresh.heldVideoFrameCount(), 0u);
    EXPECT_EQ(fresh.missingVideoFrameCount(), 0u);
    EXPECT_EQ(fresh.bufferedBytes(), 0u);
    // What was given up or overtaken is stale now: a late packet of it brings nothing back.
    EXPECT_FALSE(fresh.ingestMedia(packet({0, 2}, Bytes{2}), c.flushAt + 6000));
    EXPECT_FALSE(fresh.takeReleasedVideoFrame());
  }

  // A run of lost frames too long to ask for is given up at once.
  const std::uint32_t far = 2 + VideoAssembler::maximumMissingVideoFrames + 1;
  ASSERT_TRUE(feed(packet({0, 1}, Bytes{1})));
  const auto after = feed(packet({0, far}, Bytes{1}));
  ASSERT_TRUE(after);
  EXPECT_TRUE(after->frame.afterLoss);
  EXPECT_EQ(assembler.droppedFrames(), VideoAssembler::maximumMissingVideoFrames + 1);
}

TEST_F(VideoAssemblerTest, BoundsWhatPacketsCanMakeItHold) {
  // Chunk counts beyond the caps open no record.
  EXPECT_FALSE(feed(packet({0, 1, 0, VideoAssembler::maximumVideoChunkCount + 1}, Bytes{1})));
  EXPECT_FALSE(feed(packet({Flags::audio, 1, 0, VideoAssembler::maximumAudioChunkCount + 1}, Bytes{1})));
  EXPECT_EQ(assembler.partialCount(), 0u);

  // Slots are allocated as chunks arrive, not for the claimed count.
  EXPECT_FALSE(feed(packet({0, 2, 0, VideoAssembler::maximumVideoChunkCount}, Bytes(100, 1))));
  EXPECT_LT(assembler.bufferedBytes(), 200u);

  // Open audio frames per kind are capped; the earliest-started gives way.
  for (std::uint32_t id = 0; id < 20; ++id) {
    feed(packet({Flags::audio, id, 0, 2}, Bytes{1}), 1000 + id);
    feed(packet({Flags::micAudio, id, 0, 2}, Bytes{1}), 1000 + id);
  }
  EXPECT_EQ(assembler.partialCount(), 1 + 2 * VideoAssembler::maximumOpenAudioFrames);
  const auto late = feed(packet({Flags::audio, 19, 1, 2}, Bytes{2}), 1100);
  ASSERT_TRUE(late);
  EXPECT_EQ(late->frame.payload, (Bytes{1, 2}));

  // Whole frames held behind one that never comes: at most maximumHeldVideoFrames, then the wait ends.
  assembler.reset();
  ASSERT_TRUE(feed(packet({0, 1}, Bytes{1})));
  for (std::uint32_t id = 3; id < 3 + VideoAssembler::maximumHeldVideoFrames; ++id) {
    EXPECT_FALSE(feed(packet({0, id}, Bytes{1})));
  }
  EXPECT_EQ(assembler.heldVideoFrameCount(), VideoAssembler::maximumHeldVideoFrames);
  EXPECT_FALSE(feed(packet({0, 3 + VideoAssembler::maximumHeldVideoFrames}, Bytes{1})));
  EXPECT_EQ(assembler.heldVideoFrameCount(), 0u);
  int released = 0;
  while (assembler.takeReleasedVideoFrame()) ++released;
  EXPECT_EQ(released, static_cast<int>(VideoAssembler::maximumHeldVideoFrames) + 1);

  // At most 32 parity entries per frame.
  assembler.reset();
  for (std::uint16_t p = 0; p < 100; ++p) {
    feed(packet({Flags::rsFECParity, 3, static_cast<std::uint16_t>(2 + p), 2}, Bytes(1000, 1)));
  }
  EXPECT_LT(assembler.bufferedBytes(), 33u * 1100);
}

TEST_F(VideoAssemblerTest, ByteBudgetCapsBufferedData) {
  const Bytes big(60'000, 5);
  for (std::uint16_t i = 0; i < 1200; ++i) feed(packet({0, 1, i, 16'000}, big));
  EXPECT_LE(assembler.bufferedBytes(), VideoAssembler::bufferedByteBudget);
  EXPECT_GT(assembler.bufferedBytes(), VideoAssembler::bufferedByteBudget - 2 * big.size());
  assembler.reset();
  EXPECT_EQ(assembler.bufferedBytes(), 0u);
}

TEST_F(VideoAssemblerTest, ResetStartsOverForARestartedSender) {
  feed(packet({0, 5000, 0, 1, 700}, Bytes{1}));
  feed(packet({0, 5001, 0, 2, 701}, Bytes{1}));
  EXPECT_FALSE(feed(packet({0, 3, 0, 1, 1}, Bytes{1})));  // older than the last delivered frame
  assembler.reset();
  EXPECT_EQ(assembler.partialCount(), 0u);
  EXPECT_EQ(assembler.lastDeliveredVideoFrameID(), std::nullopt);
  EXPECT_EQ(assembler.highestPacketSequence(), std::nullopt);
  EXPECT_EQ(assembler.expectedPacketsInWindow(), 0u);
  const auto out = feed(packet({0, 3, 0, 1, 1}, Bytes{1}));
  ASSERT_TRUE(out);
  EXPECT_EQ(out->frame.frameID, 3u);
  EXPECT_EQ(assembler.completedFrames(), 2u);  // lifetime counters keep growing
}

// Random frames, random parity, random loss up to what the parity covers, random order: every
// frame comes back byte for byte.
TEST_F(VideoAssemblerTest, PropertyRecoversEveryFrameWithinParity) {
  std::mt19937 rng(2024);
  VideoPacketizer wide(1160);
  for (std::uint32_t frameID = 1; frameID <= 400; ++frameID) {
    const std::size_t size = 1 + rng() % 60'000;
    Bytes frame(size);
    for (auto& b : frame) b = static_cast<std::uint8_t>(rng());
    const int mode = static_cast<int>(rng() % 3);  // none, XOR, Reed-Solomon
    const int rs = mode == 2 ? 2 + static_cast<int>(rng() % 7) : 0;
    auto packets = wide.packetize(frame, frameID, false, frameID, sequence, 0, mode == 1, rs);
    sequence += static_cast<std::uint32_t>(packets.size());
    const std::size_t chunks = VideoPacketHeader::decode(packets[0])->chunkCount;
    const std::size_t parity = packets.size() - chunks;
    std::shuffle(packets.begin(), packets.end(), rng);
    std::size_t lose = parity == 0 ? 0 : rng() % (parity + 1);
    std::optional<Output> out;
    for (const Bytes& p : packets) {
      if (lose > 0 && rng() % 2 == 0) {
        --lose;
        continue;
      }
      auto result = feed(p, 1000 + frameID);
      if (!result) continue;
      ASSERT_FALSE(out) << "completed twice";
      out = std::move(result);
    }
    ASSERT_TRUE(out) << "frame " << frameID << " chunks " << chunks << " parity " << parity;
    ASSERT_EQ(out->frame.payload, frame) << "frame " << frameID;
  }
  EXPECT_EQ(assembler.completedFrames(), 400u);
  EXPECT_GT(assembler.fecRecoveredFrames(), 100u);
  EXPECT_EQ(assembler.partialCount(), 0u);
}

}  // namespace
}  // namespace kelvarin
