#pragma once

// Per-frame timings for latency measurements. With KELVARIN_FRAME_TRACE=<file> in its environment a
// program appends one line per video frame to that file; without it nothing is recorded and nothing
// costs. Every time is CLOCK_MONOTONIC in microseconds, so the host's and the client's lines of one
// machine compare directly; the frame's presentation time (the host's capture time, carried in every
// media packet header) joins them. Nothing on the wire changes.
//
//   host frame=<id> capture=<µs> encodeStart=<µs> encodeEnd=<µs> packetized=<µs> packets=<n> firstSent=<µs> lastSent=<µs>
//   client frame=<id> presentation=<µs> firstPacket=<µs> complete=<µs> decodeStart=<µs> decodeEnd=<µs> drawStart=<µs> swapEnd=<µs>
//
// A client frame replaced before it was drawn has drawStart and swapEnd 0 (and one that was never decoded,
// decodeStart and decodeEnd 0).

#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>

#include "KelvarinProtocol/Bytes.h"

namespace kelvarin {

class FrameTrace {
 public:
  static constexpr const char* environmentVariable = "KELVARIN_FRAME_TRACE";
  // The trace file the environment variable names (the frame trace's unless another is given); none when
  // the variable is unset or empty, or the file cannot be opened (said once on standard error).
  static std::shared_ptr<FrameTrace> fromEnvironment(const char* variable = environmentVariable);

  explicit FrameTrace(std::FILE* file) : file_(file) {}
  ~FrameTrace();
  FrameTrace(const FrameTrace&) = delete;
  FrameTrace& operator=(const FrameTrace&) = delete;

  void writeLine(const std::string& line);

 private:
  std::mutex mutex_;
  std::FILE* file_;
};

// The host's side: a frame is written once its last packet has been handed to the socket.
class HostFrameTrace {
 public:
  explicit HostFrameTrace(std::shared_ptr<FrameTrace> trace) : trace_(std::move(trace)) {}

  void packetized(std::uint32_t frameID, std::uint64_t captureMicros, std::uint64_t encodeStartMicros,
                  std::uint64_t encodeEndMicros, std::uint64_t packetizedMicros, std::size_t packets);
  // Packets released by the pacer, now; video packets of frames being traced are counted.
  void sent(std::span<const ByteView> packets, std::uint64_t nowMicros);

 private:
  struct Record {
    std::uint64_t capture = 0, encodeStart = 0, encodeEnd = 0, packetized = 0, firstSent = 0, lastSent = 0;
    std::size_t packets = 0, sent = 0;
  };
  std::shared_ptr<FrameTrace> trace_;
  std::mutex mutex_;
  std::map<std::uint32_t, Record> frames_;
};

// The client's side: a frame is written when it (or a later frame) is drawn.
class ClientFrameTrace {
 public:
  explicit ClientFrameTrace(std::shared_ptr<FrameTrace> trace) : trace_(std::move(trace)) {}

  void received(std::uint32_t frameID, std::uint64_t presentationMicros, std::uint64_t firstPacketMicros,
                std::uint64_t completeMicros);
  void decoded(std::uint64_t presentationMicros, std::uint64_t decodeStartMicros, std::uint64_t decodeEndMicros);
  // The frame handed to the renderer last (the one its next draw takes).
  void enqueued(std::uint64_t presentationMicros);
  std::uint64_t lastEnqueued();
  // A draw that showed a new frame: the one that was last enqueued when the draw began.
  void drawn(std::uint64_t presentationMicros, std::uint64_t drawStartMicros, std::uint64_t swapEndMicros);

 private:
  struct Record {
    std::uint32_t frameID = 0;
    std::uint64_t firstPacket = 0, complete = 0, decodeStart = 0, decodeEnd = 0;
  };
  void write(std::uint64_t presentation, const Record& record, std::uint64_t drawStart, std::uint64_t swapEnd);

  std::shared_ptr<FrameTrace> trace_;
  std::mutex mutex_;
  std::map<std::uint64_t, Record> frames_;  // by presentation time
  std::uint64_t lastEnqueued_ = 0;
};

}  // namespace kelvarin
