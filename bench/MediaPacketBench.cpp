// Media packet hot paths: Reed-Solomon encode and recovery against raw ISA-L, packetizing against
// memcpy of the same bytes, and reassembler ingest per packet.
#include <benchmark/benchmark.h>
#include <isa-l.h>

#include <cstring>
#include <random>
#include <vector>

#include "KelvarinProtocol/ReedSolomonFEC.h"
#include "KelvarinProtocol/VideoAssembler.h"
#include "KelvarinProtocol/VideoPacketizer.h"

namespace kelvarin {
namespace {

// A Reed-Solomon shard is one full payload plus two bytes, 1,160 + 2 = 1,162. The encode and
// recovery benchmarks all use this one length, so their times per shape can be set side by side.
constexpr std::size_t shardSize = VideoPacketizer::defaultPayloadSize + 2;  // 1162

// Data and parity buffers for one shape, with the raw pointer lists the encoders take. The
// pointers lead into this object's own vectors, so a copy of it would still point at the source's
// buffers, and resizing a shard would leave its pointer dangling.
struct Shards {
  std::vector<Bytes> data;
  std::vector<Bytes> parity;
  std::vector<const std::uint8_t*> dataPointers;
  std::vector<std::uint8_t*> parityPointers;

  Shards(int k, int m) : data(k, Bytes(shardSize)), parity(m, Bytes(shardSize)) {
    // The seed depends only on the shape (k = 10, m = 2 gives 312), so the raw and the wrapped
    // encoder work on identical bytes.
    std::mt19937 rng(static_cast<unsigned>(k * 31 + m));
    for (auto& shard : data) {
      for (auto& b : shard) b = static_cast<std::uint8_t>(rng());
    }
    // Pointers are collected only once the shards have their final size.
    for (auto& shard : data) dataPointers.push_back(shard.data());
    for (auto& shard : parity) parityPointers.push_back(shard.data());
  }
};

// Pairs of data and parity shard counts. A 25,000-byte frame needs 22 payloads of 1,160 bytes and
// a 200,000-byte frame 173. The sum k + m has to stay within the 256 elements of GF(2^8); the
// largest here is 242 + 8 = 250.
void shapes(benchmark::internal::Benchmark* b) {
  for (auto [k, m] : {std::pair{10, 2}, {22, 2}, {22, 3}, {87, 6}, {173, 8}, {242, 8}}) b->Args({k, m});
}

// The baseline: ISA-L's encode with its tables built once, outside the loop.
void BM_IsalRawEncode(benchmark::State& state) {
  const int k = static_cast<int>(state.range(0));
  const int m = static_cast<int>(state.range(1));
  Shards shards(k, m);
  // The matrix has k + m rows of k coefficients, and ISA-L expands each parity coefficient into 32
  // table bytes. For k = 10, m = 2 that is 120 matrix bytes and 640 table bytes.
  std::vector<std::uint8_t> matrix(static_cast<std::size_t>((k + m) * k));
  std::vector<std::uint8_t> tables(static_cast<std::size_t>(32 * k * m));
  gf_gen_cauchy1_matrix(matrix.data(), k + m, k);
  // The first k rows are the identity, which merely reproduces the data, so the parity rows start
  // at offset k * k: 100 for k = 10.
  ec_init_tables(k, m, &matrix[static_cast<std::size_t>(k * k)], tables.data());
  for (auto _ : state) {
    // The cast only satisfies ISA-L's non-const signature; the data shards are read, and the
    // parity shards written.
    ec_encode_data(static_cast<int>(shardSize), k, m, tables.data(),
                   const_cast<std::uint8_t**>(shards.dataPointers.data()), shards.parityPointers.data());
    benchmark::ClobberMemory();
  }
  // Throughput counts data bytes only, not the parity produced: 22 * 1,162 = 25,564 per iteration
  // for k = 22.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * k * static_cast<std::int64_t>(shardSize));
}
BENCHMARK(BM_IsalRawEncode)->Apply(shapes);

// Same input and byte count as the raw baseline, but whatever preparation encodeParity does on a
// call falls inside the timing, whereas the baseline's tables are built beforehand.
void BM_RsEncode(benchmark::State& state) {
  const int k = static_cast<int>(state.range(0));
  const int m = static_cast<int>(state.range(1));
  Shards shards(k, m);
  for (auto _ : state) {
    ReedSolomonGF256::encodeParity(shards.dataPointers, shardSize, shards.parityPointers);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * k * static_cast<std::int64_t>(shardSize));
}
BENCHMARK(BM_RsEncode)->Apply(shapes);

// Recovery of e = m lost data shards spread over the frame, from all m parity shards.
void BM_RsReconstruct(benchmark::State& state) {
  const int k = static_cast<int>(state.range(0));
  const int m = static_cast<int>(state.range(1));
  Shards shards(k, m);
  ReedSolomonGF256::encodeParity(shards.dataPointers, shardSize, shards.parityPointers);
  // Only this copy of the pointer list gets holes; the shards themselves stay intact for the
  // comparison at the end.
  std::vector<const std::uint8_t*> present = shards.dataPointers;
  // A null pointer marks a lost shard. For k = 22, m = 3 the indices are 0, 7 and 14; they are
  // distinct as long as m does not exceed k.
  for (int e = 0; e < m; ++e) present[static_cast<std::size_t>(e * k / m)] = nullptr;
  std::vector<ReedSolomonGF256::ParityShard> parity;
  for (int p = 0; p < m; ++p) parity.push_back({p, shards.parity[p]});
  // One output per lost shard, allocated before the loop so that allocating them is not timed.
  std::vector<Bytes> rebuilt(m, Bytes(shardSize));
  std::vector<std::uint8_t*> outputs;
  for (auto& shard : rebuilt) outputs.push_back(shard.data());
  for (auto _ : state) {
    if (!ReedSolomonGF256::reconstructMissing(present, parity, shardSize, outputs)) state.SkipWithError("failed");
    benchmark::ClobberMemory();
  }
  // With e = 0 the formula above gives index 0 for every shape, so the first output must equal
  // data shard 0.
  if (rebuilt[0] != shards.data[0]) state.SkipWithError("wrong bytes");
}
BENCHMARK(BM_RsReconstruct)->Apply(shapes);

// The seed is the size, so benchmarks given the same frame size handle the same bytes.
Bytes randomFrame(std::size_t n) {
  std::mt19937 rng(static_cast<unsigned>(n));
  Bytes frame(n);
  for (auto& b : frame) b = static_cast<std::uint8_t>(rng());
  return frame;
}

// The baseline for packetizing: one memcpy of the frame into a fresh buffer.
void BM_MemcpyFrame(benchmark::State& state) {
  const Bytes frame = randomFrame(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    // The buffer is created inside the loop on purpose: its allocation is part of the baseline's
    // cost.
    Bytes copy(frame.size());
    std::memcpy(copy.data(), frame.data(), frame.size());
    benchmark::DoNotOptimize(copy.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_MemcpyFrame)->Arg(25'000)->Arg(200'000);

// The floor for any list of separately owned packets: one buffer per 1,188-byte packet and a copy.
void BM_CopyIntoPacketBuffers(benchmark::State& state) {
  const Bytes frame = randomFrame(static_cast<std::size_t>(state.range(0)));
  constexpr std::size_t payload = VideoPacketizer::defaultPayloadSize;
  for (auto _ : state) {
    std::vector<Bytes> packets;
    // Rounds up so the list does not regrow: 25,000 / 1,160 + 1 = 22. An exact multiple merely
    // reserves one slot too many.
    packets.reserve(frame.size() / payload + 1);
    for (std::size_t at = 0; at < frame.size(); at += payload) {
      // The last piece may be short: 25,000 - 21 * 1,160 = 640 bytes.
      const std::size_t n = std::min(payload, frame.size() - at);
      Bytes& packet = packets.emplace_back();
      // Room for the header is reserved but not written, so each packet costs one allocation of
      // realistic size and a payload copy.
      packet.reserve(VideoPacketHeader::byteCount + n);
      packet.insert(packet.end(), frame.data() + at, frame.data() + at + n);
    }
    benchmark::DoNotOptimize(packets.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_CopyIntoPacketBuffers)->Arg(25'000)->Arg(200'000);

// Arguments: frame bytes, parity (0 none, 1 XOR, n >= 2 Reed-Solomon n).
void BM_Packetize(benchmark::State& state) {
  const Bytes frame = randomFrame(static_cast<std::size_t>(state.range(0)));
  const int parity = static_cast<int>(state.range(1));
  const VideoPacketizer packetizer;
  std::uint32_t frameID = 0;
  std::size_t packets = 0;
  for (auto _ : state) {
    // The argument splits into two exclusive settings: 1 turns on the XOR flag with a Reed-Solomon
    // count of 0, while 2 or more leaves the flag off and is passed as the count.
    auto out = packetizer.packetize(frame, ++frameID, false, 0, 0, 0, parity == 1, parity >= 2 ? parity : 0);
    packets += out.size();
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
  state.counters["pkt/s"] = benchmark::Counter(static_cast<double>(packets), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Packetize)->Args({25'000, 0})->Args({25'000, 1})->Args({25'000, 2})->Args({200'000, 8});

// Arguments: loss in percent, parity as for BM_Packetize. 25,000-byte frames: 22 data packets.
// One iteration is one packet, so the time column is the time per packet.
void BM_AssemblerIngest(benchmark::State& state) {
  constexpr std::uint32_t frameCount = 48;
  constexpr std::uint64_t frameIntervalMicros = 16'000;
  const int lossPercent = static_cast<int>(state.range(0));
  const int parity = static_cast<int>(state.range(1));
  const VideoPacketizer packetizer;
  std::mt19937 rng(99);
  std::vector<Bytes> stream;
  std::vector<std::uint64_t> arrival;
  std::uint32_t sequence = 0;
  for (std::uint32_t id = 1; id <= frameCount; ++id) {
    // Sizes run from 25,001 to 25,048 bytes, all within 22 payloads (25,520 bytes), so each frame
    // differs without changing its data packet count.
    const Bytes frame = randomFrame(25'000 + id);
    auto packets = packetizer.packetize(frame, id, false, id, sequence, 0, parity == 1, parity >= 2 ? parity : 0);
    // Sequence numbers advance by the full count before any packet is dropped, so losses show up
    // as gaps.
    sequence += static_cast<std::uint32_t>(packets.size());
    for (auto& p : packets) {
      // Drops parity packets as well as data. At 5 percent the remainders 0 to 4 are lost; the
      // fixed seed repeats the same pattern in each run.
      if (static_cast<int>(rng() % 100) < lossPercent) continue;
      stream.push_back(std::move(p));
      // Packets of one frame share an arrival time, and frames are 16,000 microseconds apart.
      arrival.push_back(id * frameIntervalMicros);
    }
  }
  VideoAssembler assembler;
  std::size_t next = 0;
  std::uint64_t frames = 0;
  for (auto _ : state) {
    // The stream is replayed from its start when used up. Frame IDs, sequence numbers and arrival
    // times then jump back (768,000 to 16,000 microseconds), so the assembler has to forget the
    // previous pass first. The reset is timed, spread over a whole pass.
    if (next == stream.size()) {
      next = 0;
      assembler.reset();
    }
    auto out = assembler.ingestMedia(stream[next], arrival[next]);
    // Counts the ingests that returned a frame; the others add zero.
    frames += out.has_value();
    ++next;
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
  state.counters["frames/s"] = benchmark::Counter(static_cast<double>(frames), benchmark::Counter::kIsRate);
  state.counters["recovered"] = static_cast<double>(assembler.fecRecoveredFrames());
}
BENCHMARK(BM_AssemblerIngest)->Args({0, 0})->Args({5, 3})->Args({5, 1})->Args({1, 3});

}  // namespace
}  // namespace kelvarin
