#include "KelvarinProtocol/FrameReader.h"

#include <algorithm>
#include <string>

#include "KelvarinProtocol/BigEndian.h"
#include "KelvarinProtocol/ControlCodec.h"
#include "KelvarinProtocol/KelvarinError.h"

namespace kelvarin {

void FrameReader::append(ByteView bytes) {
  if (failed_) return;  // the stream is dead; keep nothing more
  if (head_ == buffer_.size()) {
    buffer_.clear();
    head_ = 0;
  } else if (head_ > 0) {
    // Everything before head_ was handed out by next(): drop it once per append, not once per frame.
    buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(head_));
    head_ = 0;
  }
  buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
}

void FrameReader::setMaxBodyBytes(std::uint32_t limit) {
  maxBodyBytes_ = std::min(limit, ControlCodec::maxPayloadBytes);
}

std::optional<Bytes> FrameReader::next() {
  if (!failed_ && buffered() < ControlCodec::headerBytes) return std::nullopt;
  const std::uint32_t length = BigEndian::read32(buffer_.data() + head_);
  if (failed_ || length > maxBodyBytes_) {
    // The offending header stays at head_, so every later call throws the same.
    failed_ = true;
    throw KelvarinError::malformedFrame("declared length " + std::to_string(length) + " exceeds limit");
  }
  if (buffered() - ControlCodec::headerBytes < length) return std::nullopt;
  const auto begin = buffer_.begin() + static_cast<std::ptrdiff_t>(head_ + ControlCodec::headerBytes);
  Bytes body(begin, begin + length);
  head_ += ControlCodec::headerBytes + length;
  return body;
}

}  // namespace kelvarin
