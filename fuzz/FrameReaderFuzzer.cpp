// Cuts arbitrary bytes into frames twice, incrementally (in chunks chosen by the input) and in one
// batch, and checks that both ways agree: the same bodies in the same order, and the same failure.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <vector>

#include "KelvarinProtocol/ControlCodec.h"
#include "KelvarinProtocol/FrameReader.h"
#include "KelvarinProtocol/KelvarinError.h"

using namespace kelvarin;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // The first byte picks the chunk size; the rest is the stream.
  const std::size_t chunk = 1 + data[0] % 16;
  const ByteView stream(data + 1, size - 1);

  std::vector<Bytes> incremental;
  std::optional<std::string> incrementalFailure;
  FrameReader reader;
  for (std::size_t at = 0; at < stream.size() && !incrementalFailure; at += chunk) {
    reader.append(stream.subspan(at, std::min(chunk, stream.size() - at)));
    try {
      while (auto body = reader.next()) incremental.push_back(std::move(*body));
    } catch (const KelvarinError& e) {
      incrementalFailure = e.description();
    }
  }

  Bytes buffer(stream.begin(), stream.end());
  std::vector<Bytes> batch;
  std::optional<std::string> batchFailure;
  // Batch reading loses the bodies of a failing call; cut one frame at a time to compare them all.
  for (;;) {
    try {
      std::vector<Bytes> bodies = ControlCodec::drainRaw(buffer);
      if (bodies.empty()) break;
      for (auto& b : bodies) batch.push_back(std::move(b));
    } catch (const KelvarinError& e) {
      batchFailure = e.description();
      break;
    }
  }

  if (incrementalFailure != batchFailure) std::abort();
  // Without a failure the batch reader took everything in one call; with one, it lost its last batch,
  // so it may have fewer bodies, but never others.
  if (!batchFailure && incremental != batch) std::abort();
  if (batch.size() > incremental.size()) std::abort();
  for (std::size_t i = 0; i < batch.size(); ++i) {
    if (batch[i] != incremental[i]) std::abort();
  }
  if (!incrementalFailure && reader.buffered() != buffer.size()) std::abort();

  for (const Bytes& body : incremental) {
    try {
      (void)ControlCodec::decodePayload(body);
    } catch (const DecodingError&) {
    }
  }
  return 0;
}
