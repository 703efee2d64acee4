// Media packets from the network: header decoding, and the reassembler fed with arbitrary and with
// nearly valid datagrams interleaved with its timer calls. A second part cuts a frame with the real
// packetizer, loses no more packets than the parity covers, shuffles the rest and requires the frame
// back byte for byte.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdlib>
#include <cstring>

#include "KelvarinProtocol/VideoAssembler.h"
#include "KelvarinProtocol/VideoPacketizer.h"

namespace {

using namespace kelvarin;

// Unlike assert, this still checks when NDEBUG is defined.
void require(bool condition) {
  if (!condition) std::abort();
}

// Encoding an accepted header must give back the very bytes it was read from. Bytes after the
// header are ignored, and the size is compared first so that memcmp stays inside the data.
void checkHeaderRoundTrip(const std::uint8_t* data, std::size_t size) {
  const auto header = VideoPacketHeader::decode(ByteView(data, size));
  if (!header) return;
  const Bytes encoded = header->encoded();
  require(encoded.size() <= size && std::memcmp(encoded.data(), data, encoded.size()) == 0);
}

// Keeps most fields in small ranges so that separate datagrams often meet in the same frame, which
// purely random headers would hardly ever do.
Bytes nearlyValidDatagram(FuzzedDataProvider& in) {
  VideoPacketHeader header;
  header.headerVersion = in.ConsumeBool() ? 2 : 1;
  header.flags = VideoPacketHeader::Flags(in.ConsumeIntegral<std::uint8_t>());
  // Unsigned subtraction wraps: 0 gives 4294967293, 3 gives 0 and 6 gives 3, so frame IDs fall on
  // both sides of the wrap.
  header.frameID = in.ConsumeIntegralInRange<std::uint32_t>(0, 6) - 3;  // around the wrap
  header.chunkCount = in.ConsumeBool() ? in.ConsumeIntegralInRange<std::uint16_t>(0, 12)
                                       : in.ConsumeIntegral<std::uint16_t>();
  // The small range reaches past the largest small chunk count, so indexes beyond the count turn
  // up as well.
  header.chunkIndex = in.ConsumeBool() ? in.ConsumeIntegralInRange<std::uint16_t>(0, 20)
                                       : in.ConsumeIntegral<std::uint16_t>();
  header.timestampMicros = in.ConsumeIntegralInRange<std::uint64_t>(0, 2);
  header.packetSequence = in.ConsumeIntegral<std::uint32_t>();
  Bytes datagram = header.encoded();
  const Bytes payload = in.ConsumeBytes<std::uint8_t>(in.ConsumeIntegralInRange<std::size_t>(0, 300));
  datagram.insert(datagram.end(), payload.begin(), payload.end());
  return datagram;
}

// Drives one assembler through up to 400 steps on a clock that never runs backwards, and checks
// its loss rate and buffer limit after each step. Choices 1 to 6 share the default branch, so
// nearly valid datagrams are the most common step.
void fuzzIngest(FuzzedDataProvider& in) {
  VideoAssembler assembler(in.ConsumeIntegralInRange(0, 6), in.ConsumeIntegralInRange<std::uint64_t>(0, 100'000));
  std::uint64_t now = in.ConsumeIntegralInRange<std::uint64_t>(0, 10);
  for (int step = 0; step < 400 && in.remaining_bytes() > 0; ++step) {
    switch (in.ConsumeIntegralInRange(0, 9)) {
      case 0: {
        const Bytes raw = in.ConsumeBytes<std::uint8_t>(in.ConsumeIntegralInRange<std::size_t>(0, 200));
        checkHeaderRoundTrip(raw.data(), raw.size());
        assembler.ingestMedia(raw, now);
        break;
      }
      case 7:
        for (const NackRequest& request : assembler.pollNacks(now, in.ConsumeIntegralInRange<std::uint64_t>(0, 30'000))) {
          require(!request.missingChunks.empty() && request.missingChunks.size() <= VideoAssembler::maximumNackEntries);
        }
        break;
      case 8:
        assembler.flushExpired(now);
        break;
      case 9:
        if (in.ConsumeBool()) {
          assembler.reset();
          require(assembler.partialCount() == 0 && assembler.bufferedBytes() == 0);
        } else {
          assembler.resetLossWindow();
        }
        break;
      default: {
        if (auto out = assembler.ingestMedia(nearlyValidDatagram(in), now)) {
          require(out->frame.isAudio == !out->isVideo());
        }
        break;
      }
    }
    now += in.ConsumeIntegralInRange<std::uint64_t>(0, 30'000);
    const double loss = assembler.packetLossRate();
    require(loss >= 0.0 && loss <= 1.0);
    require(assembler.bufferedBytes() <= VideoAssembler::bufferedByteBudget);
  }
}

// The frame must survive any loss up to the number of packets beyond its data chunks, in any order
// of arrival.
void fuzzRecovery(FuzzedDataProvider& in) {
  const VideoPacketizer packetizer(in.ConsumeIntegralInRange(64, 400));
  const bool includeFEC = in.ConsumeBool();
  const int rs = in.ConsumeIntegralInRange(0, 10);
  const Bytes frame = in.ConsumeBytes<std::uint8_t>(in.ConsumeIntegralInRange<std::size_t>(0, 6000));
  std::vector<Bytes> packets = packetizer.packetize(frame, 42, false, 7, 0, 0, includeFEC, rs);
  // Read before the shuffle, while the packetizer's first packet is still in front. With 10
  // packets and a chunk count of 8, losable becomes 2. An empty frame must also yield a packet, as
  // front() needs one.
  const std::size_t chunks = VideoPacketHeader::decode(packets.front())->chunkCount;
  std::size_t losable = packets.size() - chunks;
  // Fisher-Yates shuffle: with 5 packets, i runs from 4 down to 1 and each swaps with an index
  // from 0 to i.
  for (std::size_t i = packets.size(); i-- > 1;) {
    std::swap(packets[i], packets[in.ConsumeIntegralInRange<std::size_t>(0, i)]);
  }
  VideoAssembler assembler;
  std::optional<VideoAssembler::MediaOutput> result;
  for (const Bytes& packet : packets) {
    if (losable > 0 && in.ConsumeBool()) {
      --losable;
      continue;
    }
    if (auto out = assembler.ingestMedia(packet, 100)) {
      // Packets left over once the frame is complete must not deliver it a second time.
      require(!result);
      result = std::move(out);
    }
  }
  require(result && result->isVideo() && result->frame.payload == frame);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Uses the whole input from its front, before the provider splits it up; the choice below takes
  // its byte from the end.
  checkHeaderRoundTrip(data, size);
  FuzzedDataProvider in(data, size);
  if (in.ConsumeBool()) {
    fuzzIngest(in);
  } else {
    fuzzRecovery(in);
  }
  return 0;
}
