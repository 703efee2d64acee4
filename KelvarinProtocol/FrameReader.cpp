#include "KelvarinProtocol/FrameReader.h"

#include <string>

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

std::optional<Bytes> FrameReader::next() {
  if (failed_) ControlCodec::checkedBodyLength(buffer_.data() + head_);  // throws again
  if (buffered() < ControlCodec::headerBytes) return std::nullopt;
  std::uint32_t length = 0;
  try {
    length = ControlCodec::checkedBodyLength(buffer_.data() + head_);
  } catch (const KelvarinError&) {
    failed_ = true;  // the offending header stays at head_, so every later call throws the same
    throw;
  }
  if (buffered() - ControlCodec::headerBytes < length) return std::nullopt;
  const auto begin = buffer_.begin() + static_cast<std::ptrdiff_t>(head_ + ControlCodec::headerBytes);
  Bytes body(begin, begin + length);
  head_ += ControlCodec::headerBytes + length;
  return body;
}

}  // namespace kelvarin
