// Encode + decode of control messages as they cross the control channel: JSON writing, framing,
// then reading the frame body back into a message. Bytes processed count the payload bytes only
// (the input event's JSON size, the chunk's and the print job's data), so MB/s is payload throughput.

#include <benchmark/benchmark.h>

#include <random>

#include "KelvarinProtocol/ControlCodec.h"

namespace kelvarin {
namespace {

constexpr std::size_t fileChunkBytes = 64 * 1024;
constexpr std::size_t printJobBytes = 1024 * 1024;

// The generator has a fixed seed, so every run measures the same bytes. Each draw is cut down to
// its low 8 bits, which spreads the data over the whole byte range.
Bytes randomBytes(std::size_t n) {
  std::mt19937 random(7);
  Bytes out(n);
  for (auto& b : out) b = static_cast<std::uint8_t>(random());
  return out;
}

ControlMessage typicalInputEvent() {
  InputEvent event{};
  event.kind = InputEventKind::mouseMove;
  event.x = 0.4831;
  event.y = 0.7215;
  event.button = 0;
  event.flags = 0x100000;
  event.screenID = 1;
  return ControlMessage::input(event);
}

ControlMessage fileChunk() {
  FileTransferChunk chunk{};
  chunk.transferID = "6F1C2B7E-9A8D-4C3B-8E2F-1D0A9B8C7D6E";
  // 3 × 65536 = 196608, the offset of a transfer's fourth chunk; with isLast false it stands for a
  // chunk in mid-transfer.
  chunk.offset = 3 * fileChunkBytes;
  chunk.data = randomBytes(fileChunkBytes);
  chunk.isLast = false;
  return ControlMessage::fileChunk(std::move(chunk));
}

ControlMessage printJob() {
  PrintJobRequest job{};
  job.jobID = "0B4E5D6C-7A8B-4C9D-8E0F-1A2B3C4D5E6F";
  job.documentName = "report.pdf";
  job.mimeType = "application/pdf";
  job.copies = 1;
  job.duplex = false;
  job.data = randomBytes(printJobBytes);
  return ControlMessage::printJob(std::move(job));
}

// The caller builds the message before the loop, so only encode and decode are timed. Both run in
// each iteration, and the new frame is freed within it too.
void roundTrip(benchmark::State& state, const ControlMessage& message, std::size_t payloadBytes) {
  for (auto _ : state) {
    const Bytes frame = ControlCodec::encode(message);
    // decodePayload takes the body alone, so the header is cut off first. The view borrows the
    // frame's bytes, so the frame has to stay alive during the call.
    ControlMessage read = ControlCodec::decodePayload(ByteView(frame).subspan(ControlCodec::headerBytes));
    benchmark::DoNotOptimize(read);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * payloadBytes));
}

void encodeOnly(benchmark::State& state, const ControlMessage& message, std::size_t payloadBytes) {
  for (auto _ : state) {
    Bytes frame = ControlCodec::encode(message);
    benchmark::DoNotOptimize(frame);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * payloadBytes));
}

void decodeOnly(benchmark::State& state, const ControlMessage& message, std::size_t payloadBytes) {
  // Encoding once outside the loop keeps its cost out of the figure; every iteration then reads
  // the same frame.
  const Bytes frame = ControlCodec::encode(message);
  for (auto _ : state) {
    ControlMessage read = ControlCodec::decodePayload(ByteView(frame).subspan(ControlCodec::headerBytes));
    benchmark::DoNotOptimize(read);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * payloadBytes));
}

void BM_InputEventRoundTrip(benchmark::State& state) {
  const auto m = typicalInputEvent();
  // The message has no data block to count, so its JSON length is worked out here, once, before
  // timing starts.
  roundTrip(state, m, m.toJson().size());
}
// The temporary message lives until the call returns, so the helper may hold it by reference
// through the whole loop.
void BM_FileChunk64KiBRoundTrip(benchmark::State& state) { roundTrip(state, fileChunk(), fileChunkBytes); }
void BM_FileChunk64KiBEncode(benchmark::State& state) { encodeOnly(state, fileChunk(), fileChunkBytes); }
void BM_FileChunk64KiBDecode(benchmark::State& state) { decodeOnly(state, fileChunk(), fileChunkBytes); }
void BM_PrintJob1MiBRoundTrip(benchmark::State& state) { roundTrip(state, printJob(), printJobBytes); }

BENCHMARK(BM_InputEventRoundTrip)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FileChunk64KiBRoundTrip)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FileChunk64KiBEncode)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FileChunk64KiBDecode)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PrintJob1MiBRoundTrip)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace kelvarin
