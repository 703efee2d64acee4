#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

#include "KelvarinPlatform/Clock.h"
#include "KelvarinPlatform/DispatchQueue.h"
#include "KelvarinProtocol/Bytes.h"
#include "KelvarinProtocol/MediaPacketBlock.h"

namespace kelvarin {

// Releases the host's outgoing media packets at a rate derived from the target bitrate, with a burst
// allowance for key frames, and keeps a short-lived copy of every packet of a frame so that chunks a
// viewer reports missing can be queued again at once.
//
// A token bucket is refilled on every 1 ms tick of the pacer's own queue ("com.kelvarin.pacer");
// `onEmitPacket` is called on that queue, outside the lock, once per released packet in queue order,
// and may call back into the pacer; `onEmitPackets`, when set instead, gets each tick's release at once
// (so a sender can hand them to the system in one call). `enqueue`, `retransmit`, `clear`, `updateTargetBitrate` and the
// burst multiplier work on the caller's thread. A frame's packets stay in the packetizer's shared block:
// the queue and the cache hold references into it, never copies.
//
// Hold it in a `std::shared_ptr` (see `create`): the timer holds it weakly.
class PacketPacer : public std::enable_shared_from_this<PacketPacer> {
 public:
  static constexpr double kRateHeadroom = 1.25;               // pace 25 % above the video bitrate
  static constexpr double kMinBytesPerSecond = 250'000;       // never slower than 2 Mbit/s
  static constexpr double kDefaultBurstMultiplier = 3.0;
  static constexpr double kMinBurstMultiplier = 1.0;
  static constexpr double kMaxTickElapsedSeconds = 0.05;      // credit one late tick may earn
  static constexpr double kBucketDepthSeconds = 0.02;         // the bucket holds 20 ms of the effective rate
  static constexpr std::uint64_t kCacheWindowNanos = 350'000'000;
  static constexpr std::size_t kCachePruneThreshold = 400;    // prune the cache once it holds this many
  static constexpr std::size_t kMaxPendingPackets = 256;      // cap of normal-priority packets
  // Retransmissions waiting to leave at most, whoever they are for.
  static constexpr std::size_t kMaxRetransmitBacklog = 1024;
  // What may be resent to one recipient: a share of the pacing rate, banked up to a short span of that
  // share. Resends are paid from their recipient's budget alone, never from the bucket everyone's packets
  // share, so one viewer's repair requests cannot delay or displace anyone else's packets; resends beyond
  // the budget are not queued (they are counted, and the viewer may ask again).
  static constexpr double kResendShare = 0.25;
  static constexpr double kResendBudgetDepthSeconds = 0.1;
  // Positions of a frame that the 16-bit chunk index of a repair request can name.
  static constexpr std::size_t kMaxCachedChunksPerFrame = 65'536;
  static constexpr std::chrono::milliseconds kTickInterval{1};

  using EmitHandler = std::function<void(ByteView)>;
  using BatchEmitHandler = std::function<void(std::span<const ByteView>)>;
  // Who a resent packet is for (the pacer only compares it); empty: everyone.
  using Recipient = std::shared_ptr<const void>;
  using DirectedEmitHandler = std::function<void(std::span<const ByteView>, const Recipient&)>;

  // `clock` must outlive the pacer; it gives the cache time stamps and, once started, the tick times.
  static std::shared_ptr<PacketPacer> create(std::int64_t targetBitrateBps,
                                             const Clock& clock = MonotonicClock::shared());
  PacketPacer(std::int64_t targetBitrateBps, const Clock& clock);
  ~PacketPacer();
  PacketPacer(const PacketPacer&) = delete;
  PacketPacer& operator=(const PacketPacer&) = delete;

  // Starts the 1 ms tick on the pacer's queue (the first tick runs at once). A second start does nothing.
  void start();
  // Stops the tick and empties the queue and the cache; the bucket and burst credit stay.
  void stop();
  // Empties the queue and the cache and zeroes the bucket and the burst credit; a running tick goes on.
  void clear();
  void updateTargetBitrate(std::int64_t bitrateBps);
  double keyframeBurstMultiplier() const;
  // Stores at least 1.0.
  void setKeyframeBurstMultiplier(double multiplier);

  // Queues `packets` in order. With `frameID`, each packet is also cached under (frameID, its position).
  // High priority goes to the front without a cap; normal priority displaces the oldest queued packets
  // beyond `kMaxPendingPackets`. With `burst`, the packets' bytes may leave at the burst rate.
  void enqueue(std::vector<Bytes> packets, std::optional<std::uint32_t> frameID, bool highPriority = false,
               bool burst = false);
  // The same for a frame's packet block, which the pacer then shares.
  void enqueue(const MediaPacketBlock& packets, std::optional<std::uint32_t> frameID, bool highPriority = false,
               bool burst = false);
  // Queues the cached packets of `frameID` named in `missingChunks`, in request order, to leave on the next
  // tick ahead of everything else, and returns how many were queued. Repeated indexes count once, at most
  // the frame's packet count is honoured, each packet must fit the recipient's resend budget, and the
  // queued retransmissions never exceed `kMaxRetransmitBacklog`. With a recipient the packets leave
  // through `onEmitDirected` for it alone; without one they go to everyone, under one shared budget.
  int retransmit(std::uint32_t frameID, std::span<const std::uint16_t> missingChunks, Recipient recipient = {});
  // The same, telling apart packets it no longer holds from those it holds but would not resend now.
  struct RetransmitOutcome {
    int queued = 0;
    int refused = 0;  // cached, but beyond the recipient's budget or the backlog
  };
  RetransmitOutcome retransmitWithOutcome(std::uint32_t frameID, std::span<const std::uint16_t> missingChunks,
                                          Recipient recipient = {});

  // One tick at `nowNanos` (monotonic nanoseconds): refills the bucket, releases what it allows and
  // emits it. The timer runs it on the pacer's queue with the clock's time; tests and benchmarks drive
  // it directly on a pacer that is not started. Ticks must not run concurrently.
  void tick(std::uint64_t nowNanos);

  // Set before `start()`; read on the pacer's queue. With `onEmitPackets` set, `onEmitPacket` is not used.
  // Packets resent for a recipient go to `onEmitDirected`, in queue order with the others (runs of
  // packets with the same recipient at once); without it they leave like the others.
  EmitHandler onEmitPacket;
  BatchEmitHandler onEmitPackets;
  DirectedEmitHandler onEmitDirected;

  // Observers, each read under the lock.
  double targetBytesPerSecond() const;
  double tokenBucketBytes() const;
  double burstBytesRemaining() const;
  std::size_t pendingCount() const;  // queued packets, resends included
  std::size_t cachedCount() const;
  // Cached packets asked for again that the recipient's resend budget did not cover, since creation.
  std::uint64_t resendsOverBudget() const;

  static double bytesPerSecondFor(std::int64_t bitrateBps);

 private:
  // A packet and what keeps its bytes alive (the frame's block, or the list it was enqueued in).
  struct PacketRef {
    std::shared_ptr<const void> owner;
    ByteView bytes;
    explicit operator bool() const { return owner != nullptr; }
    void reset() { *this = {}; }
  };

  struct PendingPacket {
    PacketRef data;
    Recipient recipient;
  };
  // A recipient's resend credit in bytes, as of `refilledAtNanos`.
  struct ResendBudget {
    double creditBytes = 0;
    std::uint64_t refilledAtNanos = 0;
  };
  struct CachedPacket {
    PacketRef data;  // empty: no packet at this position
    std::uint64_t storedAtNanos = 0;
  };
  // The cached packets of one frame, by position.
  struct CachedFrame {
    std::vector<CachedPacket> positions;
    std::size_t stored = 0;
  };

  // `refAt(i)` gives packet i of `count`.
  template <class RefAt>
  void enqueueRefs(std::size_t count, std::size_t totalBytes, const RefAt& refAt, std::optional<std::uint32_t> frameID,
                   bool highPriority, bool burst);
  void pruneCacheLocked(std::uint64_t nowNanos);
  // The recipient's budget, refilled up to `nowNanos`.
  ResendBudget& resendBudgetLocked(const Recipient& recipient, std::uint64_t nowNanos);
  void clearLocked();
  void emitReleased();
  std::uint64_t nowNanos() const;

  const Clock& clock_;
  DispatchQueue queue_{"com.kelvarin.pacer"};

  mutable std::mutex lock_;
  std::deque<PendingPacket> pendingQueue_;
  // Resends already paid from their recipients' budgets: all leave on the next tick, first.
  std::deque<PendingPacket> resendQueue_;
  // Held weakly: a recipient that has gone leaves its entry to be swept.
  std::map<std::weak_ptr<const void>, ResendBudget, std::owner_less<>> resendBudgets_;
  std::uint64_t resendsOverBudget_ = 0;
  double targetBytesPerSecond_;
  double tokenBucketBytes_ = 0;
  double burstBytesRemaining_ = 0;
  double burstMultiplier_ = kDefaultBurstMultiplier;
  std::unordered_map<std::uint32_t, CachedFrame> retransmitCache_;
  std::size_t cachedPackets_ = 0;

  // Touched only by the tick (the pacer's queue once started).
  std::uint64_t lastTickNanos_ = 0;
  std::vector<PacketRef> released_;
  std::vector<Recipient> releasedRecipients_;  // beside released_ while any of this tick's has one
  std::vector<ByteView> releasedViews_;
  // Touched only on the pacer's queue.
  ScheduledTask timer_;
};

}  // namespace kelvarin
