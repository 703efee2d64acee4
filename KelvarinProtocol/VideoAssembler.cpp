/*
 * Rebuilds video and audio frames from datagrams that may arrive out of order, twice or not at
 * all. A packet goes from ingestMedia through store to tryFinalize, which joins a full record or
 * rebuilds absent chunks from Reed-Solomon or XOR parity. Finished audio goes straight out;
 * finished video passes through sequence, which hands it out or holds it behind older frames still
 * awaited. Frames freed later queue up for takeReleasedVideoFrame. Code that changes a record or
 * the held list must keep bufferedBytes_ in step, because store admits data against that total.
 */
#include "KelvarinProtocol/VideoAssembler.h"

#include <algorithm>
#include <cstring>

#include "KelvarinProtocol/BigEndian.h"
#include "KelvarinProtocol/XorBytes.h"

namespace kelvarin {
namespace {

// Every stored chunk is kept as its 16-bit length followed by its bytes: the layout of a
// Reed-Solomon data shard, so full-size chunks serve as recovery sources in place.
constexpr std::size_t lengthPrefix = 2;
// Cleared records kept for reuse, unless their buffers grew beyond the limit.
constexpr std::size_t maximumSpareRecords = 8;
constexpr std::size_t spareRecordCapacityLimit = std::size_t{4} << 20;
// A new record reserves room for its whole frame, guessed from the first packet, up to this.
constexpr std::size_t initialReserveLimit = std::size_t{1} << 20;

// Wrap-aware: a is newer than b when (a - b) mod 2^32, read as signed, is positive.
bool isNewer(std::uint32_t a, std::uint32_t b) { return static_cast<std::int32_t>(a - b) > 0; }

constexpr std::size_t npos = static_cast<std::size_t>(-1);

}  // namespace

// One frame under construction. Chunks are appended to one buffer in arrival order, and slots map
// each chunk index to its place there.
struct VideoAssembler::Partial {
  struct Slot {
    std::uint32_t offset = 0;  // of the length prefix in chunkBytes
    std::uint32_t length = 0;
    bool present = false;
  };
  // Locates one parity row in parityBytes; index 0 is the first row after the data chunks.
  struct ParityEntry {
    int index = 0;
    std::uint32_t offset = 0;
    std::uint32_t length = 0;
  };

  Kind kind = Kind::video;
  std::uint32_t frameID = 0;
  int chunkCount = 0;
  int received = 0;
  bool keyframe = false;
  std::uint64_t timestampMicros = 0;
  std::uint64_t firstArrivalMicros = 0;
  std::uint64_t lastArrivalMicros = 0;
  std::vector<Slot> slots;  // grows to the highest chunk index seen
  // Stays -1 until a data chunk is stored. pollNacks takes gaps below it as losses even while
  // packets still arrive.
  int highestPresent = -1;
  Bytes chunkBytes;
  std::vector<ParityEntry> rsParity;  // ascending parity index
  Bytes parityBytes;
  // Two bytes with the XOR of all chunk lengths, then the XOR of the chunk bodies.
  Bytes xorParity;
  bool hasXorParity = false;
  std::optional<std::uint64_t> nackSentAtMicros;
  // Set when chunks or parity changed since the last recovery attempt; recovery of an unchanged
  // record would fail the same way again.
  bool recoveryPending = false;

  bool isAudio() const { return kind != Kind::video; }
  bool hasChunk(std::size_t i) const { return i < slots.size() && slots[i].present; }
  // The chunk must be present. The view is good only until chunkBytes next grows or is cleared.
  ByteView chunk(std::size_t i) const {
    return ByteView(chunkBytes).subspan(slots[i].offset + lengthPrefix, slots[i].length);
  }
  // The share of this record in bufferedBytes_. It counts bytes in use and not reserved capacity,
  // so a cleared record weighs nothing.
  std::size_t footprint() const {
    return chunkBytes.size() + parityBytes.size() + xorParity.size() + slots.size() * sizeof(Slot) +
           rsParity.size() * sizeof(ParityEntry);
  }
  std::size_t capacity() const {
    return chunkBytes.capacity() + parityBytes.capacity() + xorParity.capacity() + slots.capacity() * sizeof(Slot);
  }
  // Keeps the buffers' capacity, which is what makes a spare record worth reusing. Frame ID, kind,
  // chunk count and times stay stale until restart sets them.
  void clear() {
    received = 0;
    slots.clear();
    highestPresent = -1;
    chunkBytes.clear();
    rsParity.clear();
    parityBytes.clear();
    xorParity.clear();
    hasXorParity = false;
    nackSentAtMicros.reset();
    recoveryPending = false;
  }
};

// Buffers reused by completion and recovery so neither allocates once warm.
struct VideoAssembler::Scratch {
  std::vector<ByteView> chunks;     // every chunk of the frame being finished, stored or rebuilt
  // 1 where chunks holds a chunk. The view alone cannot tell, since a stored chunk may have length
  // zero.
  std::vector<std::uint8_t> have;
  // Null marks a shard that has to be rebuilt.
  std::vector<const std::uint8_t*> shards;
  std::vector<int> absentShards;
  Bytes paddedShards;
  std::vector<ReedSolomonGF256::ParityShard> parity;
  Bytes rebuilt;
  std::vector<std::uint8_t*> rebuiltShards;
  Bytes xorBody;
  std::vector<std::pair<std::uint32_t, const Partial*>> eviction;
};

VideoAssembler::VideoAssembler(int maxBufferedFrames, std::uint64_t jitterWindowMicros)
    : maxBufferedFrames_(std::max(1, maxBufferedFrames)),
      jitterWindowMicros_(jitterWindowMicros),
      scratch_(std::make_unique<Scratch>()) {}

// Destroying and moving the owning pointers needs Partial and Scratch as complete types, and they
// are defined in this file.
VideoAssembler::~VideoAssembler() = default;
VideoAssembler::VideoAssembler(VideoAssembler&&) noexcept = default;
VideoAssembler& VideoAssembler::operator=(VideoAssembler&&) noexcept = default;

void VideoAssembler::setMaxBufferedFrames(int value) { maxBufferedFrames_ = std::max(1, value); }

VideoAssembler::Scratch& VideoAssembler::scratch() {
  if (!scratch_) scratch_ = std::make_unique<Scratch>();  // an assembler that was moved from
  return *scratch_;
}

// ---- Ingest ----

std::optional<VideoAssembler::MediaOutput> VideoAssembler::ingestMedia(ByteView datagram, std::uint64_t nowMicros) {
  const auto header = VideoPacketHeader::decode(datagram);
  if (!header || header->chunkCount == 0) return std::nullopt;
  const ByteView payload = datagram.subspan(header->encodedByteCount());
  // Runs before the early returns below, so a packet that is then discarded still advances the
  // sequence count. A late packet is not yet counted as received; the branches below decide that.
  const bool late = recordSequenceStats(*header);

  const Kind kind = header->isMicAudio() ? Kind::mic : header->isAudio() ? Kind::audio : Kind::video;
  if (kind != Kind::video) {
    // Already played: a replayed or duplicated packet, not counted as received even when late.
    if (deliveredAudio(kind).contains({header->frameID, header->timestampMicros})) return std::nullopt;
    if (late) ++receivedPacketsInWindow_;
    // A one-chunk audio frame is whole on arrival, so it needs no record and uses none of the byte
    // budget. It is noted as delivered first, so that a repeat is dropped above.
    if (header->chunkCount == 1) {
      deliveredAudio(kind).add({header->frameID, header->timestampMicros});
      Frame frame{header->frameID, header->timestampMicros, true, true, kind == Kind::mic,
                  Bytes(payload.begin(), payload.end()), 0, false};
      return MediaOutput{MediaOutput::Kind::audio, std::move(frame)};
    }
    if (header->chunkCount > maximumAudioChunkCount) return std::nullopt;
  } else {
    // Video goes out in order, so packets at or behind the last delivered frame are useless. With
    // 10 delivered, 10 and 9 are dropped and 11 passes; after 0xFFFFFFFF, frame 0 differs by 1 and
    // passes too.
    if (lastDeliveredVideoFrameID_ && !isNewer(header->frameID, *lastDeliveredVideoFrameID_)) return std::nullopt;
    if (isHeld(header->frameID)) return std::nullopt;  // whole already, waiting for an older frame
    if (late) {
      const Partial* existing = find(kind, header->frameID);
      const auto missing = std::find_if(missingVideoFrames_.begin(), missingVideoFrames_.end(),
                                        [&](const MissingFrame& m) { return m.frameID == header->frameID; });
      // A late packet of a frame we asked about answers the NACK; it was not lost in transit.
      const bool asked = (existing && existing->nackSentAtMicros) ||
                         (missing != missingVideoFrames_.end() && missing->nackSentAtMicros);
      if (!asked) ++receivedPacketsInWindow_;
    }
    if (header->chunkCount > maximumVideoChunkCount) return std::nullopt;
  }

  Partial* record = find(kind, header->frameID);
  // The same frame ID with another timestamp or chunk count belongs to a different frame, and its
  // chunks must not be mixed with those stored.
  const bool matches =
      record && record->timestampMicros == header->timestampMicros && record->chunkCount == header->chunkCount;
  if (record && !matches) ++droppedFrames_;
  // Reed-Solomon parity numbers its rows from chunkCount upward, so the index bound applies to
  // data packets alone.
  const bool isData = !header->isRSFECParity() && !header->isFECParity();
  if (isData && header->chunkIndex >= header->chunkCount) return std::nullopt;

  // Must come before the frame can finish, so that sequence already sees the gap in front of it
  // and holds the frame back.
  if (kind == Kind::video) noticeMissingVideoFrames(header->frameID, nowMicros);
  if (matches) {
    record->lastArrivalMicros = std::max(record->lastArrivalMicros, nowMicros);
  } else if (record) {
    restart(*record, kind, *header, nowMicros);
  } else {
    record = &openRecord(kind, *header, nowMicros);
  }
  store(*record, *header, payload);

  if (auto frame = tryFinalize(*record, nowMicros)) {
    // The finished record has to leave records_ before sequence runs; left in, it would look like
    // an unfinished older frame and keep newer held ones waiting. It is found by address because
    // remove reorders the list.
    for (std::size_t i = 0; i < records_.size(); ++i) {
      if (records_[i].get() == record) {
        remove(i);
        break;
      }
    }
    if (!frame->isAudio) {
      if (auto out = sequence(std::move(*frame))) return MediaOutput{MediaOutput::Kind::video, std::move(*out)};
      // The frame is now held. This sweep may give up what it waits for and move it to the
      // released queue.
      evictOverflowAndExpired(nowMicros);
      return std::nullopt;
    }
    // Audio is not held for order: a finished frame goes out at once and older unfinished audio is
    // discarded.
    pruneOlderPartials(frame->frameID, true);
    deliveredAudio(kind).add({frame->frameID, frame->timestampMicros});
    return MediaOutput{MediaOutput::Kind::audio, std::move(*frame)};
  }
  evictOverflowAndExpired(nowMicros);
  return std::nullopt;
}

// One packet can free several frames but ingestMedia returns at most one, so callers drain this
// queue after ingesting, and after flushExpired too. The frames come in delivery order, and their
// bytes have already left bufferedBytes_.
std::optional<VideoAssembler::Frame> VideoAssembler::takeReleasedVideoFrame() {
  if (releasedVideoFrames_.empty()) return std::nullopt;
  Frame frame = std::move(releasedVideoFrames_.front());
  releasedVideoFrames_.pop_front();
  return frame;
}

// ---- Video frame order ----

void VideoAssembler::noticeMissingVideoFrames(std::uint32_t frameID, std::uint64_t nowMicros) {
  // Something of this frame has arrived, so its record takes over from the missing entry, for
  // waiting as well as for NACKs.
  std::erase_if(missingVideoFrames_, [frameID](const MissingFrame& m) { return m.frameID == frameID; });
  // The first frame seen sets the starting point; IDs before it are not treated as lost.
  if (!newestVideoFrameID_) {
    newestVideoFrameID_ = frameID;
    return;
  }
  if (!isNewer(frameID, *newestVideoFrameID_)) return;
  // Frames between the newest seen and this one sent nothing that arrived.
  const std::uint32_t gap = frameID - *newestVideoFrameID_ - 1;
  // A jump too large to list counts as dropped at once, so later frames do not wait for it.
  if (gap > maximumMissingVideoFrames) {
    droppedFrames_ += gap;
  } else {
    for (std::uint32_t id = *newestVideoFrameID_ + 1; id != frameID; ++id) {
      missingVideoFrames_.push_back({id, nowMicros, {}});
    }
    while (missingVideoFrames_.size() > maximumMissingVideoFrames) {
      missingVideoFrames_.erase(missingVideoFrames_.begin());
      ++droppedFrames_;
    }
  }
  newestVideoFrameID_ = frameID;
}

bool VideoAssembler::isHeld(std::uint32_t frameID) const {
  return std::any_of(heldVideoFrames_.begin(), heldVideoFrames_.end(),
                     [frameID](const Frame& f) { return f.frameID == frameID; });
}

// True while an older video frame may still come, either as an unfinished record or as a missing
// one. Dropping entries from those lists can therefore free held frames, so releaseHeld should
// follow.
bool VideoAssembler::awaitsOlderThan(std::uint32_t frameID) const {
  for (const auto& record : records_) {
    if (!record->isAudio() && isNewer(frameID, record->frameID)) return true;
  }
  return std::any_of(missingVideoFrames_.begin(), missingVideoFrames_.end(),
                     [frameID](const MissingFrame& m) { return isNewer(frameID, m.frameID); });
}

std::optional<VideoAssembler::Frame> VideoAssembler::sequence(Frame frame) {
  const bool next = lastDeliveredVideoFrameID_ && frame.frameID == *lastDeliveredVideoFrameID_ + 1;
  // A key frame needs no earlier frame, so it may overtake. Otherwise a frame goes out if it is
  // the first, the direct follower, or has nothing older pending. With 5 delivered and 6
  // incomplete, a finished 7 is held; once 6 is whole, 6 is returned and 7 is queued.
  if (frame.keyframe || !lastDeliveredVideoFrameID_ || next || !awaitsOlderThan(frame.frameID)) {
    Frame out = handOut(std::move(frame));
    releaseHeld();
    return out;
  }
  // Held frames are sorted by their distance from the last delivered one, which survives the wrap:
  // from base 0xFFFFFFFE, frames 0xFFFFFFFF and 1 lie at 1 and 3.
  const std::uint32_t base = *lastDeliveredVideoFrameID_;
  const auto at = std::find_if(heldVideoFrames_.begin(), heldVideoFrames_.end(), [&](const Frame& held) {
    return held.frameID - base > frame.frameID - base;
  });
  // Read before the move below empties the payload.
  bufferedBytes_ += frame.payload.size();
  heldVideoFrames_.insert(at, std::move(frame));
  if (heldVideoFrames_.size() > maximumHeldVideoFrames) {
    // Waited for too long a run of frames: what the oldest held one waits for is given up.
    const std::uint32_t oldest = heldVideoFrames_.front().frameID;
    pruneOlderPartials(oldest, false);
    std::erase_if(missingVideoFrames_, [&](const MissingFrame& m) {
      if (!isNewer(oldest, m.frameID)) return false;
      ++droppedFrames_;
      return true;
    });
    // Nothing older than the front is pending any more, so at least that frame is released and the
    // list is back within its limit.
    releaseHeld();
  }
  return std::nullopt;
}

// Marks a frame as delivered and clears away what it overtakes. Both sequence and releaseHeld go
// through here, so the counters and the delivery position move together.
VideoAssembler::Frame VideoAssembler::handOut(Frame frame) {
  // Must be worked out before the delivery position moves. After 5, a non-key frame 7 gets true
  // and 6 gets false; the first frame of all gets false.
  frame.afterLoss =
      lastDeliveredVideoFrameID_ && !frame.keyframe && frame.frameID != *lastDeliveredVideoFrameID_ + 1;
  // Everything older is of no use once this frame is out (only a key frame overtakes held ones).
  pruneOlderPartials(frame.frameID, false);
  std::erase_if(missingVideoFrames_, [&](const MissingFrame& m) {
    if (!isNewer(frame.frameID, m.frameID)) return false;
    ++droppedFrames_;
    return true;
  });
  std::erase_if(heldVideoFrames_, [&](const Frame& held) {
    if (!isNewer(frame.frameID, held.frameID)) return false;
    bufferedBytes_ -= held.payload.size();
    ++droppedFrames_;
    return true;
  });
  // From here on ingestMedia discards packets of this frame and of older ones.
  lastDeliveredVideoFrameID_ = frame.frameID;
  ++completedFrames_;
  return frame;
}

void VideoAssembler::releaseHeld() {
  // Each release moves the delivery position, which may make the new front the direct follower.
  // With 5 delivered, 8 missing and 6, 7 and 9 held, 6 and 7 go and 9 stays.
  while (!heldVideoFrames_.empty()) {
    const Frame& front = heldVideoFrames_.front();
    const bool next = lastDeliveredVideoFrameID_ && front.frameID == *lastDeliveredVideoFrameID_ + 1;
    if (!next && awaitsOlderThan(front.frameID)) return;
    // Taken off the list and out of the byte count before handOut, which edits that list itself.
    Frame frame = std::move(heldVideoFrames_.front());
    heldVideoFrames_.erase(heldVideoFrames_.begin());
    bufferedBytes_ -= frame.payload.size();
    releasedVideoFrames_.push_back(handOut(std::move(frame)));
  }
}

// For callers that want video alone: an audio frame finished by this packet is discarded here,
// though it stays marked as delivered.
std::optional<VideoAssembler::Frame> VideoAssembler::ingest(ByteView datagram, std::uint64_t nowMicros) {
  auto output = ingestMedia(datagram, nowMicros);
  if (!output || !output->isVideo()) return std::nullopt;
  return std::move(output->frame);
}

// Updates the loss window and tells whether the packet came late, that is behind the highest
// sequence but within lateSequenceWindow. Late packets are left for ingestMedia to count, since it
// knows about duplicates and answered NACKs. Headers before v2 leave the window untouched.
bool VideoAssembler::recordSequenceStats(const VideoPacketHeader& header) {
  ++totalReceivedPackets_;
  if (header.headerVersion < VideoPacketHeader::v2Version) return false;
  if (!highestPacketSequence_) {
    highestPacketSequence_ = header.packetSequence;
    ++expectedPacketsInWindow_;
    ++receivedPacketsInWindow_;
    return false;
  }
  // The signed difference survives the wrap. Going from 100 to 104 adds 4 expected and 1 received,
  // so three packets look lost until a late one, such as 102 with a difference of -2, is counted.
  const auto d = static_cast<std::int32_t>(header.packetSequence - *highestPacketSequence_);
  if (d >= 1) {
    expectedPacketsInWindow_ += static_cast<std::uint64_t>(d);
    ++receivedPacketsInWindow_;
    highestPacketSequence_ = header.packetSequence;
    return false;
  }
  return header.packetSequence != *highestPacketSequence_ && d >= -lateSequenceWindow;
}

// ---- Records ----

VideoAssembler::Partial* VideoAssembler::find(Kind kind, std::uint32_t frameID) {
  for (auto& record : records_) {
    // Records of different kinds may share a frame ID, so the kind is part of the key.
    if (record->frameID == frameID && record->kind == kind) return record.get();
  }
  return nullptr;
}

// Expects that find has no record for this kind and ID. The returned reference survives growth of
// records_, because the records live behind pointers.
VideoAssembler::Partial& VideoAssembler::openRecord(Kind kind, const VideoPacketHeader& header,
                                                    std::uint64_t nowMicros) {
  if (kind != Kind::video) {
    // Audio frames are not capped by maxBufferedFrames; bound them here, earliest-started first out.
    std::size_t open = 0;
    std::size_t earliest = npos;
    for (std::size_t i = 0; i < records_.size(); ++i) {
      if (records_[i]->kind != kind) continue;
      ++open;
      if (earliest == npos || records_[i]->firstArrivalMicros < records_[earliest]->firstArrivalMicros) earliest = i;
    }
    // Making room before the new record is added keeps this kind within its limit.
    if (open >= maximumOpenAudioFrames) remove(earliest);
  }
  std::unique_ptr<Partial> record;
  if (!spareRecords_.empty()) {
    record = std::move(spareRecords_.back());
    spareRecords_.pop_back();
  } else {
    record = std::make_unique<Partial>();
  }
  records_.push_back(std::move(record));
  restart(*records_.back(), kind, header, nowMicros);
  return *records_.back();
}

void VideoAssembler::restart(Partial& record, Kind kind, const VideoPacketHeader& header, std::uint64_t nowMicros) {
  // The footprint must be read before clear brings it to zero, or the old bytes would stay in the
  // total.
  bufferedBytes_ -= record.footprint();
  record.clear();
  record.kind = kind;
  record.frameID = header.frameID;
  record.chunkCount = header.chunkCount;
  record.keyframe = header.isKeyframe();
  record.timestampMicros = header.timestampMicros;
  record.firstArrivalMicros = nowMicros;
  record.lastArrivalMicros = nowMicros;
}

// Fills the gap with the last record, so indexes change; a loop that removes while it walks must
// run from the back.
void VideoAssembler::remove(std::size_t index) {
  std::unique_ptr<Partial> record = std::move(records_[index]);
  records_[index] = std::move(records_.back());
  records_.pop_back();
  bufferedBytes_ -= record->footprint();
  record->clear();
  if (spareRecords_.size() < maximumSpareRecords && record->capacity() <= spareRecordCapacityLimit) {
    spareRecords_.push_back(std::move(record));
  }
}

// Copies the payload into the record. A duplicate chunk, an unusable parity row or data over the
// budget is left out without a signal, and the frame simply stays incomplete. Those returns come
// before any change, so the byte total at the end stays right.
void VideoAssembler::store(Partial& record, const VideoPacketHeader& header, ByteView payload) {
  const std::size_t before = record.footprint();
  auto fits = [&](std::size_t extra) { return bufferedBytes_ + extra <= bufferedByteBudget; };

  if (header.isRSFECParity()) {
    // With chunkCount 10, chunkIndex 12 is parity row 2.
    const int p = int{header.chunkIndex} - int{header.chunkCount};
    // Parity whose index has no Cauchy row (k + p > 255) can never take part in recovery.
    if (p < 0 || payload.size() < lengthPrefix || record.chunkCount + p > ReedSolomonGF256::maxShardCount) return;
    auto entry = std::lower_bound(record.rsParity.begin(), record.rsParity.end(), p,
                                  [](const Partial::ParityEntry& e, int index) { return e.index < index; });
    const bool repeat = entry != record.rsParity.end() && entry->index == p;
    if (repeat && entry->length == payload.size()) {
      std::memcpy(record.parityBytes.data() + entry->offset, payload.data(), payload.size());
    } else {
      if (!repeat && record.rsParity.size() >= maximumParityEntries) return;
      if (!fits(payload.size() + sizeof(Partial::ParityEntry))) return;
      // A repeat of another length is appended and its entry pointed at the new copy; the old
      // bytes stay, and stay counted, until the record is cleared.
      const auto offset = static_cast<std::uint32_t>(record.parityBytes.size());
      record.parityBytes.insert(record.parityBytes.end(), payload.begin(), payload.end());
      const Partial::ParityEntry stored{p, offset, static_cast<std::uint32_t>(payload.size())};
      if (repeat) {
        *entry = stored;
      } else {
        record.rsParity.insert(entry, stored);
      }
    }
    // A repeated parity packet replaces the stored one but starts no new solve: resent or replayed,
    // it brings nothing a solve has not had (a 65 KB row costs milliseconds each time).
    if (!repeat) record.recoveryPending = true;
  } else if (header.isFECParity()) {
    if (payload.size() > record.xorParity.size() && !fits(payload.size() - record.xorParity.size())) return;
    record.xorParity.assign(payload.begin(), payload.end());
    if (!record.hasXorParity) record.recoveryPending = true;  // likewise for a repeat
    record.hasXorParity = true;
  } else {
    const std::size_t index = header.chunkIndex;
    if (record.hasChunk(index)) return;  // a duplicate
    // A high index also creates the empty slots before it, and these count against the budget:
    // with 2 slots, index 5 adds 4.
    const std::size_t slotGrowth = index >= record.slots.size() ? (index + 1 - record.slots.size()) : 0;
    if (!fits(lengthPrefix + payload.size() + slotGrowth * sizeof(Partial::Slot))) return;
    if (record.chunkBytes.empty()) {
      record.chunkBytes.reserve(
          std::min(initialReserveLimit, std::size_t(record.chunkCount) * (lengthPrefix + payload.size())));
    }
    if (index == record.slots.size()) {
      record.slots.emplace_back();  // chunks in order: the common case
    } else if (slotGrowth > 0) {
      record.slots.resize(index + 1);
    }
    // Kept as an offset because the inserts below may move the buffer.
    const auto offset = static_cast<std::uint32_t>(record.chunkBytes.size());
    std::uint8_t prefix[lengthPrefix];
    BigEndian::write16(prefix, static_cast<std::uint16_t>(payload.size()));
    record.chunkBytes.insert(record.chunkBytes.end(), prefix, prefix + lengthPrefix);
    record.chunkBytes.insert(record.chunkBytes.end(), payload.begin(), payload.end());
    record.slots[index] = {offset, static_cast<std::uint32_t>(payload.size()), true};
    ++record.received;
    record.highestPresent = std::max(record.highestPresent, static_cast<int>(index));
    record.recoveryPending = true;
  }
  // Taken as a difference because parity can be replaced as well as added, and a shorter XOR
  // parity shrinks the record.
  bufferedBytes_ += record.footprint() - before;
}

// ---- Completion and recovery ----

std::optional<VideoAssembler::Frame> VideoAssembler::tryFinalize(Partial& record, std::uint64_t nowMicros) {
  const int k = record.chunkCount;
  const int missing = k - record.received;
  bool rsPossible = false;
  if (missing > 0) {
    if (!record.recoveryPending) return std::nullopt;
    // Cleared whatever the outcome; store sets it again when something new arrives.
    record.recoveryPending = false;
    // Each missing chunk needs a parity row of its own, while XOR parity can restore exactly one
    // chunk.
    rsPossible = record.rsParity.size() >= static_cast<std::size_t>(missing);
    const bool xorPossible = missing == 1 && record.hasXorParity && record.xorParity.size() >= lengthPrefix;
    if (!rsPossible && !xorPossible) return std::nullopt;
  }

  Scratch& s = scratch();
  const auto ku = static_cast<std::size_t>(k);
  s.chunks.assign(ku, ByteView{});
  s.have.assign(ku, 0);
  // slots may be shorter than the frame; chunks past its end stay marked absent.
  for (std::size_t i = 0; i < record.slots.size(); ++i) {
    if (!record.slots[i].present) continue;
    s.chunks[i] = record.chunk(i);
    s.have[i] = 1;
  }
  // Counted apart from record.received, since rebuilt chunks live in the scratch buffers and are
  // not stored in the record.
  int received = record.received;
  bool recovered = false;

  // A row shorter than the prefix would make L - lengthPrefix wrap around below.
  if (rsPossible && record.rsParity.front().length >= lengthPrefix) {
    ++reedSolomonAttempts_;
    // The lowest parity row sets the shard length. With L = 1202, a 1200-byte chunk is used in
    // place, a 500-byte one is copied and padded with 700 zeros, and a 1300-byte one counts as
    // absent.
    const std::size_t L = record.rsParity.front().length;
    // Chunks that do not fit a shard of L bytes count as absent shards.
    s.shards.assign(ku, nullptr);
    s.absentShards.clear();
    std::size_t padded = 0;
    for (std::size_t j = 0; j < ku; ++j) {
      if (!s.have[j] || s.chunks[j].size() + lengthPrefix > L) {
        s.absentShards.push_back(static_cast<int>(j));
      } else if (s.chunks[j].size() + lengthPrefix < L) {
        ++padded;
      }
    }
    // Sized once for all the copies, because growing it later would invalidate the shard pointers
    // already taken.
    s.paddedShards.resize(padded * L);
    std::size_t nextPadded = 0;
    for (std::size_t j = 0; j < ku; ++j) {
      if (!s.have[j] || s.chunks[j].size() + lengthPrefix > L) continue;
      const std::uint8_t* prefixed = s.chunks[j].data() - lengthPrefix;  // the stored length prefix
      if (s.chunks[j].size() + lengthPrefix == L) {
        s.shards[j] = prefixed;
        continue;
      }
      std::uint8_t* shard = s.paddedShards.data() + L * nextPadded++;
      std::memcpy(shard, prefixed, lengthPrefix + s.chunks[j].size());
      std::memset(shard + lengthPrefix + s.chunks[j].size(), 0, L - lengthPrefix - s.chunks[j].size());
      s.shards[j] = shard;
    }
    s.parity.clear();
    for (const auto& entry : record.rsParity) {
      s.parity.push_back({entry.index, ByteView(record.parityBytes).subspan(entry.offset, entry.length)});
    }
    s.rebuilt.resize(s.absentShards.size() * L);
    s.rebuiltShards.resize(s.absentShards.size());
    // Pointers are taken only after rebuilt has its final size. Row t belongs to the chunk listed
    // at absentShards[t].
    for (std::size_t t = 0; t < s.absentShards.size(); ++t) s.rebuiltShards[t] = s.rebuilt.data() + t * L;

    if (ReedSolomonGF256::reconstructMissing(s.shards, s.parity, L, s.rebuiltShards)) {
      for (std::size_t t = 0; t < s.absentShards.size(); ++t) {
        const auto j = static_cast<std::size_t>(s.absentShards[t]);
        if (s.have[j]) continue;  // stored, only too long to take part
        const std::size_t n = BigEndian::read16(s.rebuiltShards[t]);
        // A length that does not fit the shard cannot be right, so this chunk stays absent.
        if (n > L - lengthPrefix) break;
        s.chunks[j] = ByteView(s.rebuiltShards[t] + lengthPrefix, n);
        s.have[j] = 1;
        ++received;
      }
      if (received == k) {
        ++fecRecoveredFrames_;
        recovered = true;
      }
    }
  }

  // Also reached when Reed-Solomon was tried and left a single gap.
  if (received == k - 1 && record.hasXorParity && record.xorParity.size() >= lengthPrefix) {
    const auto x = static_cast<std::size_t>(std::find(s.have.begin(), s.have.end(), 0) - s.have.begin());
    // Combining the parity with the other chunks leaves the missing one. Lengths 100, 100 and 40
    // give a parity word of 40; with the third chunk lost, 40 ^ 100 ^ 100 yields 40 again.
    std::uint16_t w = BigEndian::read16(record.xorParity.data());
    s.xorBody.assign(record.xorParity.begin() + lengthPrefix, record.xorParity.end());
    for (std::size_t j = 0; j < ku; ++j) {
      if (j == x) continue;
      w ^= static_cast<std::uint16_t>(s.chunks[j].size());
      // Shorter chunks act as if padded with zeros, so just the overlapping bytes are combined.
      xorBytes(s.xorBody.data(), s.chunks[j].data(), std::min(s.chunks[j].size(), s.xorBody.size()));
    }
    // The recovered length cannot exceed the bytes the parity carries.
    if (s.xorBody.size() < w) return std::nullopt;
    s.chunks[x] = ByteView(s.xorBody.data(), w);
    s.have[x] = 1;
    ++received;
    ++fecRecoveredFrames_;
    recovered = true;
  }

  if (received != k) return std::nullopt;
  return assemble(record, nowMicros, recovered);
}

// Joins scratch().chunks in index order, so tryFinalize must have filled them all. They point into
// the record and the scratch buffers, hence the copy into a payload that outlives both.
VideoAssembler::Frame VideoAssembler::assemble(const Partial& record, std::uint64_t nowMicros, bool recovered) {
  const Scratch& s = scratch();
  std::size_t total = 0;
  for (const ByteView& chunk : s.chunks) total += chunk.size();
  Frame frame;
  frame.frameID = record.frameID;
  frame.timestampMicros = record.timestampMicros;
  frame.keyframe = record.keyframe;
  frame.isAudio = record.isAudio();
  frame.isMicAudio = record.kind == Kind::mic;
  frame.payload.reserve(total);
  for (const ByteView& chunk : s.chunks) frame.payload.insert(frame.payload.end(), chunk.begin(), chunk.end());
  const std::uint64_t first = record.firstArrivalMicros;
  // A first arrival of 0 counts as unknown, and a clock that went back gives 0 instead of a huge
  // unsigned value.
  frame.assemblyDelayMicros = first != 0 && first <= nowMicros ? nowMicros - first : 0;
  frame.recoveredByFEC = recovered;
  return frame;
}

// ---- Sweeps ----

void VideoAssembler::pruneOlderPartials(std::uint32_t frameID, bool isAudio) {
  // Walks from the back because remove moves the last record, already looked at, into the gap.
  for (std::size_t i = records_.size(); i-- > 0;) {
    const Partial& record = *records_[i];
    if (record.isAudio() != isAudio || !isNewer(frameID, record.frameID)) continue;
    if (!isAudio) ++droppedFrames_;
    remove(i);
  }
}

int VideoAssembler::flushExpired(std::uint64_t nowMicros) {
  // A time of 0 means the caller has no clock, so nothing expires.
  if (nowMicros == 0) return 0;
  int flushed = 0;
  for (std::size_t i = records_.size(); i-- > 0;) {
    const Partial& record = *records_[i];
    // Measured from the latest packet, so a frame that keeps receiving data is not dropped for its
    // age.
    if (record.lastArrivalMicros == 0 || nowMicros - record.lastArrivalMicros <= jitterWindowMicros_) continue;
    if (!record.isAudio()) {
      ++flushed;
      ++droppedFrames_;
    }
    remove(i);
  }
  std::erase_if(missingVideoFrames_, [&](const MissingFrame& m) {
    if (nowMicros - m.noticedAtMicros <= jitterWindowMicros_) return false;
    ++flushed;
    ++droppedFrames_;
    return true;
  });
  // The entries dropped above may be all that held frames waited for. Those frames go to the
  // released queue and are not part of the returned count.
  releaseHeld();
  return flushed;
}

void VideoAssembler::evictOverflowAndExpired(std::uint64_t nowMicros) {
  if (nowMicros != 0) flushExpired(nowMicros);
  auto& order = scratch().eviction;
  order.clear();
  // A video record implies that newestVideoFrameID_ is set, because ingestMedia calls
  // noticeMissingVideoFrames before it opens one.
  for (const auto& record : records_) {
    // Distance behind the newest video frame: a plain unsigned key, so the sort is a strict weak
    // order even when frame IDs are spread around the ring.
    if (!record->isAudio()) order.emplace_back(*newestVideoFrameID_ - record->frameID, record.get());
  }
  const auto limit = static_cast<std::size_t>(maxBufferedFrames_);
  if (order.size() <= limit) return;
  const std::size_t excess = order.size() - limit;
  // Puts just the excess in order, oldest first. With newest 20, records 12, 17 and 20 and a limit
  // of 2, the distances are 8, 3 and 0, so 12 goes.
  std::partial_sort(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(excess), order.end(),
                    [](const auto& a, const auto& b) { return a.first > b.first; });
  for (std::size_t e = 0; e < excess; ++e) {
    for (std::size_t i = 0; i < records_.size(); ++i) {
      if (records_[i].get() != order[e].second) continue;
      remove(i);
      ++droppedFrames_;
      break;
    }
  }
  releaseHeld();
}

// Lists the chunks to ask for again, for video alone, and repeats a request for the same frame
// only after minAgeMicros.
std::vector<NackRequest> VideoAssembler::pollNacks(std::uint64_t nowMicros, std::uint64_t minAgeMicros) {
  std::vector<NackRequest> requests;
  for (auto& owned : records_) {
    Partial& record = *owned;
    if (record.isAudio()) continue;
    if (record.nackSentAtMicros && nowMicros - *record.nackSentAtMicros < minAgeMicros) continue;
    if (nowMicros != 0 && record.firstArrivalMicros != 0 && nowMicros - record.firstArrivalMicros < minAgeMicros) {
      continue;
    }
    // While packets still come, gaps below the highest chunk are taken as lost; after a silence
    // the tail is too. With 10 chunks and 0, 1 and 3 present, it asks for 2, and once quiet for 2
    // and 4 to 9.
    const bool quiet = nowMicros - record.lastArrivalMicros >= minAgeMicros;
    const int end = quiet ? record.chunkCount : record.highestPresent;
    NackRequest request{record.frameID, {}};
    // Collects up to one entry over the limit, so that a list too long can be told from one that
    // is exactly full.
    for (int i = 0; i < end && request.missingChunks.size() <= maximumNackEntries; ++i) {
      if (!record.hasChunk(static_cast<std::size_t>(i))) request.missingChunks.push_back(static_cast<std::uint16_t>(i));
    }
    // A frame with too many gaps is skipped whole and not asked for in part.
    if (request.missingChunks.empty() || request.missingChunks.size() > maximumNackEntries) continue;
    record.nackSentAtMicros = nowMicros;
    requests.push_back(std::move(request));
  }
  for (MissingFrame& missing : missingVideoFrames_) {
    if (missing.nackSentAtMicros && nowMicros - *missing.nackSentAtMicros < minAgeMicros) continue;
    if (nowMicros - missing.noticedAtMicros < minAgeMicros) continue;
    missing.nackSentAtMicros = nowMicros;
    // Not even the chunk count of this frame is known, so chunk 0 alone is requested. Its arrival
    // opens a record, and later polls can report the other gaps.
    requests.push_back({missing.frameID, {0}});
  }
  return requests;
}

// ---- Loss window ----

double VideoAssembler::packetLossRate() const {
  // Late packets counted after resetLossWindow can push received past expected; this reads as no
  // loss and avoids an unsigned wrap.
  if (expectedPacketsInWindow_ == 0 || expectedPacketsInWindow_ <= receivedPacketsInWindow_) return 0.0;
  return static_cast<double>(expectedPacketsInWindow_ - receivedPacketsInWindow_) /
         static_cast<double>(expectedPacketsInWindow_);
}

// Keeps the highest sequence number, so the next packet is still measured against those before the
// reset.
void VideoAssembler::resetLossWindow() {
  expectedPacketsInWindow_ = 0;
  receivedPacketsInWindow_ = 0;
}

bool VideoAssembler::DeliveredAudio::contains(const Entry& entry) const {
  // Looks at filled entries only, since an unused one could match a real frame by its default
  // values.
  const auto end = entries.begin() + static_cast<std::ptrdiff_t>(count);
  return std::find(entries.begin(), end, entry) != end;
}

void VideoAssembler::DeliveredAudio::add(const Entry& entry) {
  // A ring: once full, the oldest entry is overwritten and that frame is no longer recognised as
  // delivered.
  entries[next] = entry;
  next = (next + 1) % entries.size();
  count = std::min(count + 1, entries.size());
}

void VideoAssembler::reset() {
  while (!records_.empty()) remove(records_.size() - 1);
  // Released frames need no such step, because releaseHeld already took their bytes out.
  for (const Frame& held : heldVideoFrames_) bufferedBytes_ -= held.payload.size();
  heldVideoFrames_.clear();
  releasedVideoFrames_.clear();
  missingVideoFrames_.clear();
  deliveredAudio_ = {};
  deliveredMic_ = {};
  newestVideoFrameID_.reset();
  // Lets a stream that starts over with lower frame IDs through; otherwise its packets would be
  // dropped as older than the last delivered frame.
  lastDeliveredVideoFrameID_.reset();
  highestPacketSequence_.reset();
  resetLossWindow();
}

}  // namespace kelvarin
