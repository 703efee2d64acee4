/*
 * Paces outgoing packets with a token bucket: callers put references to packets into a queue, and
 * a tick refills the bucket, moves what it can pay for into a release list and hands that list to
 * the callbacks. Repair requests take a second path: they look packets up in a cache by frame and
 * position, are charged to their recipient's budget and wait in a queue of their own that the tick
 * empties first. `lock_` guards the queues, cache, budgets and credits, while the release lists
 * belong to the tick and are used without it. Starting and stopping run as blocks on the pacer's
 * queue, so they take effect in the order they were asked for.
 */
#include "KelvarinCore/PacketPacer.h"

#include <algorithm>
#include <bitset>

namespace kelvarin {

namespace {

constexpr double kNanosPerSecond = 1e9;
constexpr std::uint64_t kNanosPerMicro = 1000;
constexpr double kBitsPerByte = 8;

}  // namespace

double PacketPacer::bytesPerSecondFor(std::int64_t bitrateBps) {
  return std::max(static_cast<double>(bitrateBps) / kBitsPerByte * kRateHeadroom, kMinBytesPerSecond);
}

std::shared_ptr<PacketPacer> PacketPacer::create(std::int64_t targetBitrateBps, const Clock& clock) {
  return std::make_shared<PacketPacer>(targetBitrateBps, clock);
}

PacketPacer::PacketPacer(std::int64_t targetBitrateBps, const Clock& clock)
    : clock_(clock), targetBytesPerSecond_(bytesPerSecondFor(targetBitrateBps)) {}

// The queued blocks and the timer hold the pacer weakly, so a running timer does not keep it alive
// and the destructor can be reached without `stop`.
PacketPacer::~PacketPacer() { timer_.cancel(); }

std::uint64_t PacketPacer::nowNanos() const { return clock_.nowMicros() * kNanosPerMicro; }

void PacketPacer::start() {
  // Without a `shared_ptr` owner `weak_from_this` is empty and the block returns at once, so
  // `start` has no effect on such a pacer.
  queue_.async([weak = weak_from_this()] {
    auto self = weak.lock();
    if (!self || self->timer_) return;
    // Must come before the first tick; otherwise the time spent stopped would count as elapsed and
    // earn credit up to the late-tick cap.
    self->lastTickNanos_ = self->nowNanos();
    // Absolute 1 ms deadlines: a late tick does not push the later ones back, and the elapsed-time
    // arithmetic of the tick turns any lateness into credit (up to its cap) rather than lost rate.
    self->timer_ = self->queue_.scheduleRepeating(kTickInterval, [weak] {
      if (auto pacer = weak.lock()) pacer->tick(pacer->nowNanos());
    });
    self->tick(self->nowNanos());
  });
}

void PacketPacer::stop() {
  // Takes effect when the block runs, not when `stop` returns: packets enqueued in between are
  // discarded too.
  queue_.async([weak = weak_from_this()] {
    auto self = weak.lock();
    if (!self) return;
    if (self->timer_) {
      self->timer_.cancel();
      // An empty task makes the `timer_` test in `start` pass again, so the pacer can be
      // restarted.
      self->timer_ = ScheduledTask();
    }
    std::lock_guard guard(self->lock_);
    self->clearLocked();
  });
}

// The caller holds `lock_`. `cachedPackets_` is the sum of the frames' `stored` counts and must
// fall with the cache. Resend budgets stay, so clearing gives no recipient fresh credit.
void PacketPacer::clearLocked() {
  pendingQueue_.clear();
  resendQueue_.clear();
  retransmitCache_.clear();
  cachedPackets_ = 0;
}

void PacketPacer::clear() {
  std::lock_guard guard(lock_);
  clearLocked();
  // Also forgives debt, as the bucket can be below zero after a large packet.
  tokenBucketBytes_ = 0;
  burstBytesRemaining_ = 0;
}

void PacketPacer::updateTargetBitrate(std::int64_t bitrateBps) {
  std::lock_guard guard(lock_);
  targetBytesPerSecond_ = bytesPerSecondFor(bitrateBps);
}

double PacketPacer::keyframeBurstMultiplier() const {
  std::lock_guard guard(lock_);
  return burstMultiplier_;
}

void PacketPacer::setKeyframeBurstMultiplier(double multiplier) {
  std::lock_guard guard(lock_);
  // Written so that NaN also lands on the floor.
  burstMultiplier_ = multiplier >= kMinBurstMultiplier ? multiplier : kMinBurstMultiplier;
}

void PacketPacer::enqueue(std::vector<Bytes> packets, std::optional<std::uint32_t> frameID, bool highPriority,
                          bool burst) {
  if (packets.empty()) return;
  // One shared block holds the whole list; queue entries and cache entries point into it, so a
  // packet is neither copied nor allocated on its own.
  const auto batch = std::make_shared<const std::vector<Bytes>>(std::move(packets));
  std::size_t total = 0;
  for (const Bytes& p : *batch) total += p.size();
  // Capturing `batch` by reference is enough: `enqueueRefs` calls this only before it returns, and
  // each PacketRef takes its own share of the list.
  enqueueRefs(batch->size(), total, [&batch](std::size_t i) { return PacketRef{batch, ByteView((*batch)[i])}; },
              frameID, highPriority, burst);
}

void PacketPacer::enqueue(const MediaPacketBlock& packets, std::optional<std::uint32_t> frameID, bool highPriority,
                          bool burst) {
  if (packets.empty()) return;
  const std::shared_ptr<const void> owner = packets.owner();
  enqueueRefs(packets.size(), packets.totalBytes(), [&](std::size_t i) { return PacketRef{owner, packets[i]}; },
              frameID, highPriority, burst);
}

template <class RefAt>
void PacketPacer::enqueueRefs(std::size_t count, std::size_t totalBytes, const RefAt& refAt,
                              std::optional<std::uint32_t> frameID, bool highPriority, bool burst) {
  const std::uint64_t now = nowNanos();
  std::lock_guard guard(lock_);
  // Burst credit is a byte count, not a mark on packets: whatever leaves `pendingQueue_` next
  // spends it.
  if (burst) burstBytesRemaining_ += static_cast<double>(totalBytes);
  if (frameID) {
    CachedFrame& frame = retransmitCache_[*frameID];
    const std::size_t cached = std::min(count, kMaxCachedChunksPerFrame);
    if (frame.positions.size() < cached) frame.positions.resize(cached);
    for (std::size_t i = 0; i < cached; ++i) {
      CachedPacket& slot = frame.positions[i];
      // Only a slot that was empty raises the counts; enqueueing the same frame ID again replaces
      // packets already counted.
      if (!slot.data) {
        ++frame.stored;
        ++cachedPackets_;
      }
      slot.data = refAt(i);
      slot.storedAtNanos = now;
    }
    // The threshold triggers pruning and is no cap: packets within the window stay however many
    // there are. Below it, expired packets remain and can still be resent.
    if (cachedPackets_ >= kCachePruneThreshold) pruneCacheLocked(now);
  }
  if (highPriority) {
    std::vector<PendingPacket> front;
    front.reserve(count);
    for (std::size_t i = 0; i < count; ++i) front.push_back({refAt(i), {}});
    // Inserted as one range to keep the batch's order: [x, y] before [a, b] gives [x, y, a, b],
    // where pushing one by one to the front would reverse it.
    pendingQueue_.insert(pendingQueue_.begin(), std::make_move_iterator(front.begin()),
                         std::make_move_iterator(front.end()));
  } else {
    if (pendingQueue_.size() + count > kMaxPendingPackets) {
      // With 250 queued and 10 arriving, the 4 oldest go. The drop stops at the queue's size, so a
      // batch of 300 empties the queue and is still queued whole. Dropped packets keep their cache
      // entries and can be asked for again.
      std::size_t drop = std::min(pendingQueue_.size() + count - kMaxPendingPackets, pendingQueue_.size());
      while (drop-- > 0) pendingQueue_.pop_front();
    }
    for (std::size_t i = 0; i < count; ++i) pendingQueue_.push_back({refAt(i), {}});
  }
}

void PacketPacer::pruneCacheLocked(std::uint64_t now) {
  for (auto it = retransmitCache_.begin(); it != retransmitCache_.end();) {
    CachedFrame& frame = it->second;
    for (CachedPacket& slot : frame.positions) {
      if (!slot.data) continue;
      // Callers read the clock before taking the lock, so a slot may carry a later stamp than
      // `now`; the unsigned difference would wrap and expire a fresh packet.
      const std::uint64_t age = now >= slot.storedAtNanos ? now - slot.storedAtNanos : 0;
      if (age > kCacheWindowNanos) {
        // The slot is emptied, not erased, because its index is the chunk index that repair
        // requests name.
        slot.data.reset();
        --frame.stored;
        --cachedPackets_;
      }
    }
    it = frame.stored == 0 ? retransmitCache_.erase(it) : std::next(it);
  }
}

int PacketPacer::retransmit(std::uint32_t frameID, std::span<const std::uint16_t> missingChunks,
                            Recipient recipient) {
  return retransmitWithOutcome(frameID, missingChunks, std::move(recipient)).queued;
}

PacketPacer::RetransmitOutcome PacketPacer::retransmitWithOutcome(std::uint32_t frameID,
                                                                  std::span<const std::uint16_t> missingChunks,
                                                                  Recipient recipient) {
  // A request may repeat an index any number of times: each position is honoured once, in the order
  // first asked. Done before taking the lock, so a huge request does not hold up the tick.
  std::bitset<kMaxCachedChunksPerFrame> seen;
  std::vector<std::uint16_t> wanted;
  // [5, 2, 5] becomes [5, 2]. A 16-bit index always fits the bitset, and once every value has been
  // seen the rest can only be repeats.
  for (std::uint16_t index : missingChunks) {
    if (seen.test(index)) continue;
    seen.set(index);
    wanted.push_back(index);
    if (wanted.size() == kMaxCachedChunksPerFrame) break;
  }

  const std::uint64_t now = nowNanos();
  std::vector<PendingPacket> hits;
  std::lock_guard guard(lock_);
  const auto found = retransmitCache_.find(frameID);
  if (found == retransmitCache_.end()) return {};
  const CachedFrame& frame = found->second;
  // Never more than the frame has packets, nor more than the backlog leaves room for.
  const std::size_t room = kMaxRetransmitBacklog - std::min(resendQueue_.size(), kMaxRetransmitBacklog);
  // With 1,000 resends waiting, 24 more fit.
  const std::size_t limit = std::min(frame.positions.size(), room);
  ResendBudget& budget = resendBudgetLocked(recipient, now);
  hits.reserve(std::min(limit, wanted.size()));
  RetransmitOutcome outcome;
  for (std::uint16_t index : wanted) {
    // A packet no longer cached counts neither as queued nor as refused.
    if (index >= frame.positions.size() || !frame.positions[index].data) continue;
    const PacketRef& packet = frame.positions[index].data;
    const auto size = static_cast<double>(packet.bytes.size());
    if (hits.size() >= limit) {
      ++outcome.refused;
    } else if (budget.creditBytes < size) {
      // The loop goes on after a packet that does not fit, so a smaller one later in the request
      // may still be queued.
      ++outcome.refused;
      ++resendsOverBudget_;
    } else {
      budget.creditBytes -= size;
      hits.push_back({packet, recipient});
    }
  }
  // The newest request goes first: its frame is the one still worth repairing.
  resendQueue_.insert(resendQueue_.begin(), std::make_move_iterator(hits.begin()), std::make_move_iterator(hits.end()));
  // The insert moved the elements out, but the vector's size is unchanged.
  outcome.queued = static_cast<int>(hits.size());
  return outcome;
}

// The caller holds `lock_` while it uses the returned reference. At a target of 1,250,000 bytes
// per second the refill is 312,500 and the depth 31,250 bytes, so 40 ms earns 12,500.
PacketPacer::ResendBudget& PacketPacer::resendBudgetLocked(const Recipient& recipient, std::uint64_t now) {
  const double rate = targetBytesPerSecond_ * kResendShare;
  const double depth = rate * kResendBudgetDepthSeconds;
  auto found = resendBudgets_.find(recipient);
  if (found == resendBudgets_.end()) {
    // A recipient's first resend: sweep those that have gone, and start it with a full budget.
    std::erase_if(resendBudgets_, [](const auto& entry) { return entry.first.expired(); });
    found = resendBudgets_.emplace(recipient, ResendBudget{depth, now}).first;
  }
  ResendBudget& budget = found->second;
  const double elapsed = now > budget.refilledAtNanos ? (now - budget.refilledAtNanos) / kNanosPerSecond : 0.0;
  // The cap also trims credit banked at a higher rate once the target is lowered.
  budget.creditBytes = std::min(budget.creditBytes + elapsed * rate, depth);
  // Never moves back, even when a caller arrives with an older `now`; otherwise the same span
  // would be credited twice.
  budget.refilledAtNanos = std::max(now, budget.refilledAtNanos);
  return budget;
}

void PacketPacer::tick(std::uint64_t now) {
  const double elapsed =
      now > lastTickNanos_ ? std::min((now - lastTickNanos_) / kNanosPerSecond, kMaxTickElapsedSeconds) : 0.0;
  lastTickNanos_ = now;
  {
    std::lock_guard guard(lock_);
    double rate = targetBytesPerSecond_;
    if (pendingQueue_.empty()) {
      // Leftover burst credit ends with the queue, so it cannot speed up ordinary packets that
      // arrive later.
      burstBytesRemaining_ = 0;
    } else if (burstBytesRemaining_ > 0) {
      rate *= burstMultiplier_;
    }
    // At 1,250,000 bytes per second a 1 ms tick adds 1,250 bytes up to 25,000; a burst at
    // multiplier 3 adds 3,750 up to 75,000. The first tick after the burst cuts the bucket back to
    // 25,000.
    tokenBucketBytes_ = std::min(tokenBucketBytes_ + elapsed * rate, rate * kBucketDepthSeconds);
    bool directed = false;  // whether a packet of this tick has a recipient
    const auto release = [&](PendingPacket& packet) {
      if (packet.recipient && !directed) {
        // Pads with empty recipients for the packets already released, so both lists share indexes
        // from here on. With no recipient in the tick the list stays empty, which `emitReleased`
        // takes as one run.
        releasedRecipients_.assign(released_.size(), {});
        directed = true;
      }
      if (directed) releasedRecipients_.push_back(std::move(packet.recipient));
      released_.push_back(std::move(packet.data));
    };
    // Resends were paid for from their recipients' budgets when they were asked for: they all go first.
    if (!resendQueue_.empty()) {
      for (PendingPacket& packet : resendQueue_) release(packet);
      resendQueue_.clear();
    }
    // At least one packet per tick while the bucket is not in debt, even one larger than the bucket;
    // the debt is paid off by later ticks before anything else goes.
    bool first = true;
    while (!pendingQueue_.empty()) {
      const double size = static_cast<double>(pendingQueue_.front().data.bytes.size());
      // With 500 bytes in the bucket, a first packet of 1,200 leaves and the bucket falls to -700;
      // a tick adding 1,250 brings it to 550 and sending resumes.
      if (!(tokenBucketBytes_ >= size || (tokenBucketBytes_ >= 0 && first))) break;
      tokenBucketBytes_ -= size;
      burstBytesRemaining_ = std::max(burstBytesRemaining_ - size, 0.0);
      release(pendingQueue_.front());
      pendingQueue_.pop_front();
      first = false;
    }
  }
  if (released_.empty()) return;
  // Runs after the lock is released, since a callback that enqueues would otherwise block on the
  // same mutex. The lists are cleared even when a callback throws, or the next tick would emit
  // these packets again.
  try {
    emitReleased();
  } catch (...) {
    released_.clear();
    releasedRecipients_.clear();
    throw;
  }
  released_.clear();
  releasedRecipients_.clear();
}

void PacketPacer::emitReleased() {
  // Runs of packets with the same recipient, in queue order; usually one run for everyone.
  for (std::size_t start = 0; start < released_.size();) {
    // Recipients [A, A, none, B] give three runs: 0 to 1, 2, and 3.
    const Recipient* recipient = releasedRecipients_.empty() ? nullptr : &releasedRecipients_[start];
    std::size_t end = released_.size();
    if (recipient) {
      end = start + 1;
      while (end < released_.size() && releasedRecipients_[end] == *recipient) ++end;
    }
    const std::span<const PacketRef> run(released_.data() + start, end - start);
    start = end;
    // A resend without a directed handler falls through to the common ones. With no handler set,
    // the packets are discarded though their credit is spent.
    const bool directed = recipient && *recipient && onEmitDirected;
    if (directed || onEmitPackets) {
      // The views point at bytes that `released_` keeps alive, and this vector is refilled for
      // each run, so the span passed on is good only during the call.
      releasedViews_.clear();
      for (const PacketRef& packet : run) releasedViews_.push_back(packet.bytes);
      const std::span<const ByteView> views(releasedViews_);
      if (directed) {
        onEmitDirected(views, *recipient);
      } else {
        onEmitPackets(views);
      }
    } else if (onEmitPacket) {
      for (const PacketRef& packet : run) onEmitPacket(packet.bytes);
    }
  }
}

double PacketPacer::targetBytesPerSecond() const {
  std::lock_guard guard(lock_);
  return targetBytesPerSecond_;
}

// Negative while the bucket is in debt.
double PacketPacer::tokenBucketBytes() const {
  std::lock_guard guard(lock_);
  return tokenBucketBytes_;
}

double PacketPacer::burstBytesRemaining() const {
  std::lock_guard guard(lock_);
  return burstBytesRemaining_;
}

std::size_t PacketPacer::pendingCount() const {
  std::lock_guard guard(lock_);
  return pendingQueue_.size() + resendQueue_.size();
}

std::uint64_t PacketPacer::resendsOverBudget() const {
  std::lock_guard guard(lock_);
  return resendsOverBudget_;
}

// Includes packets past the cache window that have not been pruned yet.
std::size_t PacketPacer::cachedCount() const {
  std::lock_guard guard(lock_);
  return cachedPackets_;
}

}  // namespace kelvarin
