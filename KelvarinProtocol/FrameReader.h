#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "KelvarinProtocol/Bytes.h"
#include "KelvarinProtocol/ControlCodec.h"

namespace kelvarin {

// Cuts one connection's byte stream into frame bodies as the bytes arrive (4-byte big-endian length,
// then the body; the limit of ControlCodec). Each complete body is handed out on its own, so a
// receive loop delivers every frame that precedes a bad one.
//
// A header declaring more than the limit fails as soon as its 4 bytes are buffered, before its body
// arrives; the failure is sticky: every later next() throws it again and appended bytes are dropped.
// The owner may lower the limit for the frames still to come (a connection that is not yet encrypted
// accepts only small handshake frames).
// Not thread-safe: one owner, on its own serial queue.
class FrameReader {
 public:
  void append(ByteView bytes);

  // The largest body the next frames may declare, at most the codec's limit (which is the default).
  void setMaxBodyBytes(std::uint32_t limit);

  // The next complete body, or nothing when more bytes are needed.
  // Throws KelvarinError::malformedFrame("declared length L exceeds limit").
  std::optional<Bytes> next();

  // Bytes received but not yet handed out.
  std::size_t buffered() const { return buffer_.size() - head_; }
  bool failed() const { return failed_; }

 private:
  Bytes buffer_{};
  std::size_t head_ = 0;  // bytes at the front already handed out; removed once, on the next append
  std::uint32_t maxBodyBytes_ = ControlCodec::maxPayloadBytes;
  bool failed_ = false;
};

}  // namespace kelvarin
