#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "KelvarinCore/PacketPacer.h"
#include "KelvarinPlatform/Fake/ManualClock.h"
#include "KelvarinProtocol/VideoPacketizer.h"

namespace kelvarin {
namespace {

constexpr std::uint64_t kMilli = 1'000'000;  // ns

Bytes packet(std::size_t size, std::uint8_t tag) { return Bytes(size, tag); }

std::vector<Bytes> frame(std::size_t count, std::size_t size = 1200) {
  std::vector<Bytes> out;
  for (std::size_t i = 0; i < count; ++i) out.push_back(packet(size, static_cast<std::uint8_t>(i)));
  return out;
}

// A pacer driven by hand: a manual clock for the cache and explicit ticks.
struct PacerFixture : ::testing::Test {
  ManualClock clock{1'000'000};
  std::shared_ptr<PacketPacer> pacer = PacketPacer::create(12'000'000, clock);
  std::vector<Bytes> emitted;
  std::uint64_t now = 10 * kMilli;

  void SetUp() override {
    pacer->onEmitPacket = [this](ByteView p) { emitted.emplace_back(p.begin(), p.end()); };
    pacer->tick(now);  // sets the tick reference
    pacer->clear();    // and forget the credit that first tick earned
  }
  std::size_t tickAfter(std::uint64_t nanos) {
    const std::size_t before = emitted.size();
    now += nanos;
    pacer->tick(now);
    return emitted.size() - before;
  }
};

TEST(PacketPacerRateTest, RateFormula) {
  ManualClock clock;
  const std::pair<std::int64_t, double> cases[] = {
      {12'000'000, 1'875'000}, {1'000'000, 250'000}, {2'000'000, 312'500}, {0, 250'000}, {-5, 250'000}};
  for (auto [bps, expected] : cases) {
    EXPECT_DOUBLE_EQ(PacketPacer(bps, clock).targetBytesPerSecond(), expected) << bps;
  }
  PacketPacer pacer(12'000'000, clock);
  pacer.updateTargetBitrate(35'000'000);
  EXPECT_DOUBLE_EQ(pacer.targetBytesPerSecond(), 5'468'750);
}

// Kept saturated for one simulated second, the pacer sends its rate, plus the full 20 ms bucket it
// starts with, less the first tick's refill that the full bucket could not take, give or take what the
// bucket holds or owes at the end (under one packet), whatever the bitrate.
TEST(PacketPacerRateTest, SaturatedRateOverOneSecond) {
  for (std::int64_t bps : {2'000'000, 12'000'000, 35'000'000}) {
    ManualClock clock;
    auto pacer = PacketPacer::create(bps, clock);
    std::size_t bytes = 0;
    pacer->onEmitPacket = [&](ByteView p) { bytes += p.size(); };
    const double rate = pacer->targetBytesPerSecond();
    std::uint64_t now = 1000 * kMilli;
    pacer->tick(now);  // long after the tick reference; empty queue: the bucket fills to 20 ms of the rate
    EXPECT_DOUBLE_EQ(pacer->tokenBucketBytes(), rate * PacketPacer::kBucketDepthSeconds);
    for (int ms = 0; ms < 1000; ++ms) {
      if (pacer->pendingCount() < 64) pacer->enqueue(frame(64, 1190), std::nullopt);
      now += kMilli;
      pacer->tick(now);
    }
    const double expected = rate * (1 + PacketPacer::kBucketDepthSeconds - 0.001);
    EXPECT_NEAR(static_cast<double>(bytes), expected, 1190) << bps;
  }
}

TEST_F(PacerFixture, IdleBucketIsCappedAndBurstCreditDropped) {
  // A 2 s pause earns 50 ms worth, kept at 20 ms worth.
  EXPECT_EQ(tickAfter(2000 * kMilli), 0u);
  EXPECT_DOUBLE_EQ(pacer->tokenBucketBytes(), 37'500);
  // Burst credit whose packets were displaced is dropped on the next tick that finds the queue empty.
  pacer->enqueue(frame(300, 10), std::nullopt, false, /*burst*/ true);
  EXPECT_DOUBLE_EQ(pacer->burstBytesRemaining(), 3000);
  pacer->enqueue(frame(100, 1), std::nullopt);  // displaces 144 of them
  EXPECT_EQ(tickAfter(50 * kMilli), 256u);
  EXPECT_DOUBLE_EQ(pacer->burstBytesRemaining(), 3000 - 156 * 10 - 100);
  EXPECT_EQ(tickAfter(kMilli), 0u);
  EXPECT_DOUBLE_EQ(pacer->burstBytesRemaining(), 0);
}

TEST_F(PacerFixture, FirstPacketOfATickGoesEvenIntoDebt) {
  pacer->enqueue(frame(2), std::nullopt);
  EXPECT_EQ(tickAfter(kMilli), 1u);  // 1,875 B refill covers it
  EXPECT_DOUBLE_EQ(pacer->tokenBucketBytes(), 1875 - 1200);
  EXPECT_EQ(tickAfter(kMilli / 10), 1u);  // 187.5 B more: not enough, but nothing went this tick yet
  EXPECT_DOUBLE_EQ(pacer->tokenBucketBytes(), 675 + 187.5 - 1200);
  pacer->enqueue(frame(1), std::nullopt);
  EXPECT_EQ(tickAfter(kMilli / 10), 0u);  // still in debt: waits
  EXPECT_LT(pacer->tokenBucketBytes(), 0);
  EXPECT_EQ(tickAfter(kMilli / 10), 1u);  // back at 0 or above: goes as the tick's first packet
}

TEST_F(PacerFixture, LongPauseRepaysAtMostFiftyMillisOfDebt) {
  pacer->enqueue({packet(200'000, 1)}, std::nullopt);
  EXPECT_EQ(tickAfter(kMilli), 1u);
  const double debt = pacer->tokenBucketBytes();
  EXPECT_DOUBLE_EQ(debt, 1875 - 200'000.0);
  tickAfter(2000 * kMilli);
  EXPECT_DOUBLE_EQ(pacer->tokenBucketBytes(), debt + 0.05 * 1'875'000);
}

TEST_F(PacerFixture, KeyframeBurstDrainsAtMultipliedRateThenNormal) {
  EXPECT_DOUBLE_EQ(pacer->keyframeBurstMultiplier(), 3.0);
  pacer->setKeyframeBurstMultiplier(0.5);
  EXPECT_DOUBLE_EQ(pacer->keyframeBurstMultiplier(), 1.0);
  pacer->setKeyframeBurstMultiplier(3.0);

  // A 60 KB key frame plus a backlog of normal packets behind it.
  pacer->enqueue(frame(50), 7, false, /*burst*/ true);
  pacer->enqueue(frame(100), std::nullopt);
  std::size_t bytesAfter20ms = 0, bytesAfter40ms = 0;
  for (int ms = 1; ms <= 40; ++ms) {
    tickAfter(kMilli);
    if (ms == 20) bytesAfter20ms = emitted.size() * 1200;
    if (ms == 40) bytesAfter40ms = emitted.size() * 1200;
  }
  // 3 × 1,875 B/ms while the 60,000 burst bytes last (≈ 10.7 ms), then 1,875 B/ms.
  const double burstMs = 60'000.0 / (3 * 1875);
  EXPECT_NEAR(static_cast<double>(bytesAfter20ms), 60'000 + (20 - burstMs) * 1875, 2 * 1200);
  EXPECT_NEAR(static_cast<double>(bytesAfter40ms - bytesAfter20ms), 20 * 1875, 2 * 1200);
  EXPECT_DOUBLE_EQ(pacer->burstBytesRemaining(), 0);

  // Without the multiplier the same frame goes at 1 ×.
  pacer->clear();
  emitted.clear();
  pacer->setKeyframeBurstMultiplier(1.0);
  pacer->enqueue(frame(50), 8, false, true);
  for (int ms = 1; ms <= 20; ++ms) tickAfter(kMilli);
  EXPECT_NEAR(static_cast<double>(emitted.size() * 1200), 20 * 1875, 2 * 1200);
}

TEST_F(PacerFixture, NormalQueueCapDropsOldest) {
  pacer->enqueue(frame(300), std::nullopt);
  EXPECT_EQ(pacer->pendingCount(), 300u);  // one call keeps all it brings
  std::vector<Bytes> more;
  for (int i = 0; i < 100; ++i) more.push_back(packet(1, 0xEE));
  pacer->enqueue(more, std::nullopt);
  EXPECT_EQ(pacer->pendingCount(), 256u);  // the 144 oldest went
  tickAfter(50 * kMilli);
  ASSERT_FALSE(emitted.empty());
  EXPECT_EQ(emitted.front()[0], 144);  // packet 144 of the first call is now the oldest
}

TEST_F(PacerFixture, HighPriorityAndRetransmitsGoFirstInOrder) {
  pacer->enqueue(frame(5, 100), 42);
  pacer->enqueue({packet(100, 0xA0), packet(100, 0xA1)}, std::nullopt, /*highPriority*/ true);
  const std::uint16_t missing[] = {3, 1, 9};
  EXPECT_EQ(pacer->retransmit(42, missing), 2);
  EXPECT_EQ(pacer->pendingCount(), 9u);
  tickAfter(50 * kMilli);
  ASSERT_EQ(emitted.size(), 9u);
  const std::uint8_t order[] = {3, 1, 0xA0, 0xA1, 0, 1, 2, 3, 4};
  for (std::size_t i = 0; i < 9; ++i) EXPECT_EQ(emitted[i][0], order[i]) << i;

  const std::uint16_t any[] = {0};
  EXPECT_EQ(pacer->retransmit(43, any), 0);  // unknown frame
  pacer->enqueue(frame(5, 100), std::nullopt);
  EXPECT_EQ(pacer->retransmit(0, any), 0);  // nothing is cached without a frame ID
}

// Repair requests are untrusted: repeats count once, at most the frame's packets are resent, and the
// queued retransmissions stay bounded however many requests arrive.
TEST_F(PacerFixture, RetransmitRequestsAreBounded) {
  pacer->enqueue(frame(5, 100), 1);
  std::vector<std::uint16_t> repeated(1'000'000, 3);
  repeated.push_back(4);
  repeated.push_back(3);
  EXPECT_EQ(pacer->retransmit(1, repeated), 2);
  tickAfter(50 * kMilli);
  ASSERT_EQ(emitted.size(), 7u);
  EXPECT_EQ(emitted[0][0], 3);
  EXPECT_EQ(emitted[1][0], 4);

  std::vector<std::uint16_t> all;
  for (int i = 0; i < 65'536; ++i) all.push_back(static_cast<std::uint16_t>(i));
  EXPECT_EQ(pacer->retransmit(1, all), 5);  // only the frame's five packets exist

  pacer->clear();
  pacer->enqueue(frame(300, 10), 2);
  int queued = 0;
  for (int i = 0; i < 10; ++i) queued += pacer->retransmit(2, all);
  EXPECT_EQ(queued, static_cast<int>(PacketPacer::kMaxRetransmitBacklog));
  EXPECT_EQ(pacer->retransmit(2, all), 0);
  // The backlog leaves on the next tick, whatever the shared bucket holds, and makes room again.
  emitted.clear();
  tickAfter(kMilli);
  EXPECT_GE(emitted.size(), PacketPacer::kMaxRetransmitBacklog);
  EXPECT_EQ(pacer->retransmit(2, all), 300);
  // Live packets beyond the cap displace older live packets, never the resends.
  pacer->enqueue(frame(2000, 10), std::nullopt);
  EXPECT_EQ(pacer->pendingCount(), 2000u + 300u);
}

// Each recipient's resends come out of its own budget (a quarter of the pacing rate, banked for 0.1 s):
// a viewer asking for everything again and again gets no more than that, leaves other recipients their
// own budgets, and never delays or displaces the packets everyone shares.
TEST_F(PacerFixture, ResendsArePaidFromTheirRecipientsOwnBudget) {
  const auto a = std::make_shared<int>(1), b = std::make_shared<int>(2);
  std::size_t toAll = 0, toA = 0, toB = 0;
  pacer->onEmitPackets = [&](std::span<const ByteView> packets) { toAll += packets.size(); };
  pacer->onEmitDirected = [&](std::span<const ByteView> packets, const PacketPacer::Recipient& to) {
    (to == a ? toA : toB) += packets.size();
  };
  pacer->enqueue(frame(100), 1u);  // 100 packets of 1,200 bytes
  for (int i = 0; i < 10; ++i) tickAfter(20 * kMilli);
  ASSERT_EQ(pacer->pendingCount(), 0u);
  toAll = 0;

  // 12 Mbit/s paces 1,875,000 B/s: a recipient may have 468,750 B/s resent, 46,875 bytes of it at once.
  std::vector<std::uint16_t> all;
  for (std::uint16_t i = 0; i < 100; ++i) all.push_back(i);
  const auto first = pacer->retransmitWithOutcome(1, all, a);
  EXPECT_EQ(first.queued, 39);
  EXPECT_EQ(first.refused, 61);
  EXPECT_EQ(pacer->resendsOverBudget(), 61u);
  EXPECT_EQ(pacer->retransmit(1, all, a), 0) << "the budget is spent";
  EXPECT_EQ(pacer->retransmit(1, all, b), 39) << "another recipient's budget is its own";
  clock.advance(10'000);  // 10 ms refill 4,687.5 bytes: with the 75 left over, three packets more
  EXPECT_EQ(pacer->retransmit(1, all, a), 3);
  const std::uint16_t gone[] = {0};
  EXPECT_EQ(pacer->retransmitWithOutcome(99, gone, a).refused, 0) << "nothing cached is not a refusal";

  // A flood of requests every millisecond beside a saturated live queue: the live packets keep the
  // pacing rate, none of them is dropped for the resends, and the flood gets its budget and no more.
  tickAfter(kMilli);  // the resends queued so far
  toA = toB = toAll = 0;
  const double credit = pacer->tokenBucketBytes();
  pacer->enqueue(frame(250), std::nullopt);
  for (int ms = 0; ms < 100; ++ms) {
    clock.advance(1'000);
    pacer->retransmit(1, all, a);
    tickAfter(kMilli);
  }
  const double liveBytes = static_cast<double>(toAll) * 1200;
  EXPECT_NEAR(liveBytes, credit + 0.1 * 1'875'000, 3 * 1200) << "live packets at the pacing rate";
  EXPECT_LE(static_cast<double>(toA) * 1200, 0.1 * 468'750 + 46'875) << "resends within the budget";
  EXPECT_GE(static_cast<double>(toA) * 1200, 0.1 * 468'750 - 1200);
  EXPECT_EQ(toB, 0u);
  for (int i = 0; i < 10; ++i) tickAfter(20 * kMilli);
  EXPECT_EQ(toAll, 250u) << "no live packet was displaced";
}

TEST_F(PacerFixture, CacheIsPrunedFromEnqueueAfterItsWindow) {
  pacer->enqueue(frame(5, 10), 1);
  clock.advance(350'000);  // exactly 350 ms: still kept
  pacer->enqueue(frame(395, 10), 2);
  EXPECT_EQ(pacer->cachedCount(), 400u);
  const std::uint16_t first[] = {0};
  EXPECT_EQ(pacer->retransmit(1, first), 1);
  clock.advance(1);  // frame 1 is now older than the window, but only an enqueue prunes
  EXPECT_EQ(pacer->retransmit(1, first), 1);
  pacer->enqueue(frame(1, 10), 3);
  EXPECT_EQ(pacer->cachedCount(), 396u);
  EXPECT_EQ(pacer->retransmit(1, first), 0);
  EXPECT_EQ(pacer->retransmit(2, first), 1);

  // Re-enqueueing a frame ID replaces its positions.
  pacer->enqueue({packet(10, 0xBB)}, 3);
  tickAfter(50 * kMilli);
  EXPECT_EQ(pacer->pendingCount(), 0u);
  emitted.clear();
  EXPECT_EQ(pacer->retransmit(3, first), 1);
  tickAfter(kMilli);
  ASSERT_EQ(emitted.size(), 1u);
  EXPECT_EQ(emitted.front()[0], 0xBB);
}

TEST_F(PacerFixture, ClearEmptiesQueueCacheAndCredit) {
  pacer->enqueue(frame(20), 5, false, true);
  tickAfter(kMilli);
  pacer->clear();
  EXPECT_EQ(pacer->pendingCount(), 0u);
  EXPECT_DOUBLE_EQ(pacer->tokenBucketBytes(), 0);
  EXPECT_DOUBLE_EQ(pacer->burstBytesRemaining(), 0);
  const std::uint16_t first[] = {0};
  EXPECT_EQ(pacer->retransmit(5, first), 0);
  emitted.clear();
  EXPECT_EQ(tickAfter(kMilli), 0u);
  pacer->enqueue(frame(1), std::nullopt);
  EXPECT_EQ(tickAfter(kMilli), 1u);
}

// The real timer on the pacer's queue: packets leave without anyone ticking, the handler may call back
// into the pacer, and stop() ends it and empties the queue.
// A frame's block is shared, not copied: a tick's release goes out as one batch of views into it, and a
// repair request finds the same bytes.
TEST_F(PacerFixture, BlockPacketsLeaveTickByTickAsBatchesAndStayRetransmittable) {
  std::vector<std::vector<Bytes>> batches;
  pacer->onEmitPackets = [&](std::span<const ByteView> packets) {
    auto& batch = batches.emplace_back();
    for (ByteView p : packets) batch.emplace_back(p.begin(), p.end());
  };
  const MediaPacketBlock block = VideoPacketizer().packetizeBlock(Bytes(30 * 1160, 7), 9, true, 0, 0, 0, false, 0);
  pacer->enqueue(block, 9u, false, true);
  EXPECT_EQ(pacer->burstBytesRemaining(), static_cast<double>(block.totalBytes()));
  std::size_t released = 0;
  while (released < block.size()) {
    tickAfter(kMilli);
    ASSERT_FALSE(batches.empty());
    released += batches.back().size();
  }
  EXPECT_GT(batches.size(), 1u) << "the rate spreads the frame over several ticks";
  EXPECT_TRUE(emitted.empty()) << "with a batch handler the one-by-one handler is not used";
  std::size_t index = 0;
  for (const auto& batch : batches) {
    for (const Bytes& p : batch) {
      EXPECT_TRUE(std::equal(p.begin(), p.end(), block[index].begin(), block[index].end())) << index;
      ++index;
    }
  }
  const std::uint16_t missing[] = {29, 3};
  EXPECT_EQ(pacer->retransmit(9, missing), 2);
  batches.clear();
  tickAfter(kMilli);
  ASSERT_EQ(batches.size(), 1u);
  ASSERT_EQ(batches[0].size(), 2u);
  EXPECT_TRUE(std::equal(batches[0][0].begin(), batches[0][0].end(), block[29].begin(), block[29].end()));
  EXPECT_TRUE(std::equal(batches[0][1].begin(), batches[0][1].end(), block[3].begin(), block[3].end()));
}

// A resend asked for by one viewer goes to that viewer only, in queue order with everything else.
TEST_F(PacerFixture, ResendsForARecipientLeaveAsTheirOwnRunsInQueueOrder) {
  std::vector<std::pair<std::string, std::vector<std::uint8_t>>> runs;  // who, first byte of each packet
  const auto record = [&](const std::string& who, std::span<const ByteView> packets) {
    auto& run = runs.emplace_back(who, std::vector<std::uint8_t>{});
    for (ByteView p : packets) run.second.push_back(p[0]);
  };
  const auto a = std::make_shared<int>(1), b = std::make_shared<int>(2);
  pacer->onEmitPackets = [&](std::span<const ByteView> packets) { record("all", packets); };
  pacer->onEmitDirected = [&](std::span<const ByteView> packets, const PacketPacer::Recipient& to) {
    record(to == a ? "a" : to == b ? "b" : "?", packets);
  };
  pacer->enqueue(frame(6, 100), 4u);
  tickAfter(kMilli);  // the frame goes out to everyone
  runs.clear();
  pacer->enqueue({packet(100, 40)}, std::nullopt);
  const std::uint16_t forB[] = {5}, forA[] = {1, 2};
  EXPECT_EQ(pacer->retransmit(4, forB, b), 1);
  EXPECT_EQ(pacer->retransmit(4, forA, a), 2);  // at the front, ahead of b's
  tickAfter(kMilli);
  using Runs = std::vector<std::pair<std::string, std::vector<std::uint8_t>>>;
  EXPECT_EQ(runs, (Runs{{"a", {1, 2}}, {"b", {5}}, {"all", {40}}}));

  // Without a directed handler a resend leaves like every other packet.
  pacer->onEmitDirected = nullptr;
  runs.clear();
  EXPECT_EQ(pacer->retransmit(4, forB, b), 1);
  tickAfter(kMilli);
  EXPECT_EQ(runs, (Runs{{"all", {5}}}));
}

TEST(PacketPacerTimerTest, RunsOnItsQueueAndStops) {
  auto pacer = PacketPacer::create(12'000'000);
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::uint8_t> tags;
  std::atomic<bool> reentered{false};
  pacer->onEmitPacket = [&](ByteView p) {
    if (p[0] == 1 && !reentered.exchange(true)) {
      pacer->enqueue({packet(100, 9)}, std::nullopt);  // calls back in while emitting
      pacer->updateTargetBitrate(12'000'000);
    }
    std::lock_guard g(m);
    tags.push_back(p[0]);
    cv.notify_all();
  };
  pacer->start();
  pacer->start();  // harmless
  pacer->enqueue({packet(100, 1), packet(100, 2)}, 11);
  {
    std::unique_lock l(m);
    ASSERT_TRUE(cv.wait_for(l, std::chrono::seconds(20), [&] { return tags.size() >= 3; }));
    EXPECT_EQ(tags, (std::vector<std::uint8_t>{1, 2, 9}));
  }
  pacer->stop();
  // stop() runs on the queue; once it has, nothing is queued or cached.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (pacer->cachedCount() != 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  EXPECT_EQ(pacer->cachedCount(), 0u);
  pacer->enqueue({packet(100, 3)}, std::nullopt);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  std::lock_guard g(m);
  EXPECT_EQ(tags.size(), 3u);  // stopped: nothing more leaves
  EXPECT_EQ(pacer->pendingCount(), 1u);
}

}  // namespace
}  // namespace kelvarin
