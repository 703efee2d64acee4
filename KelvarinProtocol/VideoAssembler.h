#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <vector>

#include "KelvarinProtocol/Bytes.h"
#include "KelvarinProtocol/NackRequest.h"
#include "KelvarinProtocol/ReedSolomonFEC.h"
#include "KelvarinProtocol/VideoPacketHeader.h"

namespace kelvarin {

// The receiving side of the media packet format: collects the packets of each video, system-audio and
// microphone frame, rebuilds lost chunks from XOR or Reed-Solomon parity, hands out each frame as soon
// as it is whole, measures packet loss from the sequence numbers and lists chunks worth asking for
// again. A plain value without locks; its owner feeds it from one serial context and passes the time
// (microseconds of one monotonic clock) into every call.
//
// Video frames are numbered one after another and each builds on the one before, so they are handed out
// in that order: a frame that is whole while an older one is still awaited (incomplete, or never seen
// because all its packets were lost) is held until that one is whole or given up after the jitter
// window. Frames never seen are asked for again like incomplete ones. A key frame builds on nothing and
// goes out at once. A frame handed out after older ones were given up is marked `afterLoss`.
//
// Everything a packet claims is bounded: chunk counts per kind, parity entries per frame, open audio
// frames per kind and the bytes held across all frames. Chunk slots are allocated as chunks arrive.
class VideoAssembler {
 public:
  // What both programs construct it with, and the NACK age the client polls with.
  static constexpr int defaultMaxBufferedFrames = 4;
  static constexpr std::uint64_t defaultJitterWindowMicros = 45'000;
  static constexpr std::uint64_t defaultNackMinAgeMicros = 12'000;

  // A video frame of 16,384 chunks is about 19 MB; audio frames are a few chunks.
  static constexpr std::uint32_t maximumVideoChunkCount = 16'384;
  static constexpr std::uint32_t maximumAudioChunkCount = 64;
  // Open system-audio (and, separately, microphone) frames; the earliest-started one makes room.
  static constexpr std::size_t maximumOpenAudioFrames = 8;
  // Distinct Reed-Solomon parity entries kept per frame (senders send at most 8).
  static constexpr std::size_t maximumParityEntries = 32;
  // Bytes of chunks and parity held across all incomplete frames; packets beyond it are not stored.
  static constexpr std::size_t bufferedByteBudget = std::size_t{64} << 20;
  // A NACK lists 1 to this many chunks; a frame missing more is left to parity, expiry or a key frame.
  static constexpr std::size_t maximumNackEntries = 16;
  // System-audio (and, separately, microphone) frames remembered as delivered, by frame ID and time
  // stamp: a packet of one of them is a replay or a late duplicate and is dropped, so no audio plays
  // twice. (A sender that starts over reuses frame IDs, but not time stamps.)
  static constexpr std::size_t rememberedAudioFrames = 64;
  // Sequence numbers up to this far behind the highest count as late arrivals.
  static constexpr std::int64_t lateSequenceWindow = 8'191;
  // Video frames never seen that are asked for again; a longer run of them is given up at once.
  static constexpr std::size_t maximumMissingVideoFrames = 16;
  // Whole video frames held behind an awaited older one; beyond it the wait is given up.
  static constexpr std::size_t maximumHeldVideoFrames = 32;

  struct Frame {
    std::uint32_t frameID = 0;
    std::uint64_t timestampMicros = 0;
    bool keyframe = false;
    bool isAudio = false;
    bool isMicAudio = false;
    Bytes payload;
    std::uint64_t assemblyDelayMicros = 0;
    bool recoveredByFEC = false;
    // A video delta frame handed out after the frame before it was given up: what it builds on is gone.
    bool afterLoss = false;

    bool operator==(const Frame&) const = default;
  };

  // Microphone frames come out as `audio` with isMicAudio set.
  struct MediaOutput {
    enum class Kind { video, audio };
    Kind kind = Kind::video;
    Frame frame;

    bool isVideo() const { return kind == Kind::video; }
    bool operator==(const MediaOutput&) const = default;
  };

  VideoAssembler(int maxBufferedFrames = defaultMaxBufferedFrames,
                 std::uint64_t jitterWindowMicros = defaultJitterWindowMicros);
  ~VideoAssembler();
  VideoAssembler(VideoAssembler&&) noexcept;
  VideoAssembler& operator=(VideoAssembler&&) noexcept;

  int maxBufferedFrames() const { return maxBufferedFrames_; }
  void setMaxBufferedFrames(int value);
  std::uint64_t jitterWindowMicros() const { return jitterWindowMicros_; }
  void setJitterWindowMicros(std::uint64_t value) { jitterWindowMicros_ = value; }

  // One decrypted datagram (header and payload); the frame it completed, if any goes out now.
  std::optional<MediaOutput> ingestMedia(ByteView datagram, std::uint64_t nowMicros);
  // The same, keeping only video frames.
  std::optional<Frame> ingest(ByteView datagram, std::uint64_t nowMicros);
  // Video frames let out of the hold, in frame order: take them after every `ingestMedia` (they follow
  // the frame it returned) and every `flushExpired`.
  std::optional<Frame> takeReleasedVideoFrame();

  // The chunks to ask for again now; marks the frames asked about. A video frame never seen is asked
  // for by its first chunk (its header tells the rest).
  std::vector<NackRequest> pollNacks(std::uint64_t nowMicros, std::uint64_t minAgeMicros);
  // Discards frames quiet for longer than the jitter window, and gives up video frames never seen that
  // were noticed missing longer ago; returns how many video frames went.
  int flushExpired(std::uint64_t nowMicros);

  double packetLossRate() const;
  void resetLossWindow();
  // Forgets every frame and the stream position (last delivered frame, highest sequence number and
  // the loss window), for a sender that starts its frame IDs and sequence numbers over. The lifetime
  // counters keep growing.
  void reset();

  std::optional<std::uint32_t> lastDeliveredVideoFrameID() const { return lastDeliveredVideoFrameID_; }
  std::optional<std::uint32_t> highestPacketSequence() const { return highestPacketSequence_; }
  std::uint64_t expectedPacketsInWindow() const { return expectedPacketsInWindow_; }
  std::uint64_t receivedPacketsInWindow() const { return receivedPacketsInWindow_; }
  std::uint64_t droppedFrames() const { return droppedFrames_; }
  std::uint64_t completedFrames() const { return completedFrames_; }
  std::uint64_t fecRecoveredFrames() const { return fecRecoveredFrames_; }
  std::uint64_t totalReceivedPackets() const { return totalReceivedPackets_; }
  // Reed-Solomon solves attempted: only a change to a frame's chunks or parity starts another.
  std::uint64_t reedSolomonAttempts() const { return reedSolomonAttempts_; }
  // Incomplete frames held, and the bytes they and the held whole video frames hold.
  std::size_t partialCount() const { return records_.size(); }
  std::size_t bufferedBytes() const { return bufferedBytes_; }
  // Whole video frames waiting for an older one, and video frames never seen that are awaited.
  std::size_t heldVideoFrameCount() const { return heldVideoFrames_.size(); }
  std::size_t missingVideoFrameCount() const { return missingVideoFrames_.size(); }

 private:
  enum class Kind : std::uint8_t { video, audio, mic };
  struct Partial;
  struct Scratch;
  // The latest audio frames of one kind handed out, oldest overwritten first.
  struct DeliveredAudio {
    struct Entry {
      std::uint32_t frameID = 0;
      std::uint64_t timestampMicros = 0;
      bool operator==(const Entry&) const = default;
    };
    std::array<Entry, rememberedAudioFrames> entries{};
    std::size_t count = 0;
    std::size_t next = 0;
    bool contains(const Entry& entry) const;
    void add(const Entry& entry);
  };

  DeliveredAudio& deliveredAudio(Kind kind) { return kind == Kind::mic ? deliveredMic_ : deliveredAudio_; }

  // A video frame none of whose packets came, noticed when a later frame's did.
  struct MissingFrame {
    std::uint32_t frameID = 0;
    std::uint64_t noticedAtMicros = 0;
    std::optional<std::uint64_t> nackSentAtMicros;
  };

  void noticeMissingVideoFrames(std::uint32_t frameID, std::uint64_t nowMicros);
  bool isHeld(std::uint32_t frameID) const;
  bool awaitsOlderThan(std::uint32_t frameID) const;
  // Hands out a whole video frame now or holds it; the frame to return, if any.
  std::optional<Frame> sequence(Frame frame);
  Frame handOut(Frame frame);
  // Lets out the held frames that no longer wait for anything, into the released queue.
  void releaseHeld();

  bool recordSequenceStats(const VideoPacketHeader& header);
  std::optional<Frame> tryFinalize(Partial& record, std::uint64_t nowMicros);
  void pruneOlderPartials(std::uint32_t frameID, bool isAudio);
  void evictOverflowAndExpired(std::uint64_t nowMicros);

  Scratch& scratch();
  Partial* find(Kind kind, std::uint32_t frameID);
  Partial& openRecord(Kind kind, const VideoPacketHeader& header, std::uint64_t nowMicros);
  void restart(Partial& record, Kind kind, const VideoPacketHeader& header, std::uint64_t nowMicros);
  void store(Partial& record, const VideoPacketHeader& header, ByteView payload);
  void remove(std::size_t index);
  Frame assemble(const Partial& record, std::uint64_t nowMicros, bool recovered);

  int maxBufferedFrames_;
  std::uint64_t jitterWindowMicros_;
  std::vector<std::unique_ptr<Partial>> records_;
  std::vector<std::unique_ptr<Partial>> spareRecords_;  // cleared records kept for their buffers
  std::unique_ptr<Scratch> scratch_;
  std::size_t bufferedBytes_ = 0;
  std::optional<std::uint32_t> newestVideoFrameID_;  // the reference point for ordering video records
  std::optional<std::uint32_t> lastDeliveredVideoFrameID_;
  std::optional<std::uint32_t> highestPacketSequence_;
  std::uint64_t expectedPacketsInWindow_ = 0;
  std::uint64_t receivedPacketsInWindow_ = 0;
  std::uint64_t droppedFrames_ = 0;
  std::uint64_t completedFrames_ = 0;
  std::uint64_t fecRecoveredFrames_ = 0;
  std::uint64_t totalReceivedPackets_ = 0;
  std::uint64_t reedSolomonAttempts_ = 0;
  DeliveredAudio deliveredAudio_;
  DeliveredAudio deliveredMic_;
  std::vector<MissingFrame> missingVideoFrames_;
  std::vector<Frame> heldVideoFrames_;      // oldest first
  std::deque<Frame> releasedVideoFrames_;   // in frame order, for takeReleasedVideoFrame
};

}  // namespace kelvarin
