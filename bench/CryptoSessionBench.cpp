// Sealing and opening costs of the session crypto, next to raw OpenSSL AES-256-GCM with a reused
// context on the same bytes (the floor any wrapper can reach), plus heap allocations per packet.
//
// Allocations are counted in two places: every C++ operator new of the program, and every
// allocation OpenSSL makes (through CRYPTO_set_mem_functions, installed before OpenSSL's first use).
// "allocs/op" is their sum per operation.
#include <benchmark/benchmark.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <vector>

#include "CountedAllocations.h"
#include "KelvarinCore/CryptoSession.h"
#include "KelvarinProtocol/VideoPacketHeader.h"

namespace {

using kelvarin::bench::allocationCount;
using kelvarin::bench::countedMalloc;

// The file and line that OpenSSL passes are ignored. Going through countedMalloc puts these calls
// in the same counter as operator new.
void* opensslMalloc(std::size_t size, const char*, int) { return countedMalloc(size); }
// Counts one allocation per call, even when the block grows in place, so a buffer that OpenSSL
// enlarges step by step shows up once per step.
void* opensslRealloc(void* pointer, std::size_t size, const char*, int) {
  allocationCount.fetch_add(1, std::memory_order_relaxed);
  return std::realloc(pointer, size);
}
// Frees are not counted. Plain free is the right partner because both hooks above take their
// memory from malloc and realloc.
void opensslFree(void* pointer, const char*, int) { std::free(pointer); }

// Runs before main, and so before OpenSSL allocates anything.
const bool opensslCounting = CRYPTO_set_mem_functions(opensslMalloc, opensslRealloc, opensslFree) == 1;

}  // namespace

namespace kelvarin {
namespace {

// This value also tells rawGcm which layout to use, so it must stay different from
// controlAadBytes.
constexpr std::size_t mediaHeaderBytes = VideoPacketHeader::v2ByteCount;
constexpr std::size_t controlAadBytes = 9;
constexpr std::uint32_t benchSessionID = 0x12345678;
// Sealed control frames are opened once each; keep a pre-sealed supply of at most this many bytes.
constexpr std::size_t controlSupplyBytes = 16 << 20;

// Both ends of one session in a single process. The constructor's body runs after all members are
// initialized, so the nonce and both key holders exist before establish uses them.
struct Pair {
  Pair() { establish(benchSessionID); }
  // Each side gets the other's public key and the same nonce and session ID; a mismatch in these
  // would leave the two ends without common keys. A later call keeps the nonce and passes a new
  // session ID, which is how BM_OpenControl starts afresh.
  void establish(std::uint32_t sessionID) {
    host.establish(client.publicKeyData(), nonce, sessionID);
    client.establish(host.publicKeyData(), nonce, sessionID);
  }
  Bytes nonce = CryptoSession::randomNonce(CryptoSession::challengeNonceByteCount);
  CryptoSession host{PeerRole::controlled};
  CryptoSession client{PeerRole::controller};
};

// packetBytes is the size of the whole packet, header included. A 64-byte packet is a 28-byte
// header and 36 bytes of filler; a size below 28 would cut the header short.
Bytes mediaPacket(std::size_t packetBytes, std::uint32_t sequence = 1) {
  VideoPacketHeader header;
  header.frameID = 77;
  header.chunkIndex = 3;
  header.chunkCount = 22;
  header.packetSequence = sequence;
  Bytes packet = header.encoded();
  packet.resize(packetBytes, 0xA5);
  return packet;
}

void report(benchmark::State& state, std::size_t bytes, std::uint64_t allocations) {
  const auto iterations = static_cast<double>(state.iterations());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
  state.counters["pkt/s"] = benchmark::Counter(iterations, benchmark::Counter::kIsRate);
  // OpenSSL refuses the hooks once it has allocated something. The count would then lack its
  // share, so -1 is shown instead of a figure that looks valid. Otherwise 30 allocations over 10
  // iterations give 3.
  state.counters["allocs/op"] = opensslCounting ? static_cast<double>(allocations) / iterations : -1.0;
}

// MARK: Media

void BM_SealMedia(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  Pair pair;
  const Bytes packet = mediaPacket(size);
  Bytes out(size + CryptoSession::mediaOverheadByteCount);
  pair.host.encryptMedia(packet, out);  // warm the context pool
  // Read after the warm-up call, so that key setup and first-use allocations stay out of
  // allocs/op.
  const std::uint64_t before = allocationCount.load();
  for (auto _ : state) {
    benchmark::DoNotOptimize(pair.host.encryptMedia(packet, out));
    // Makes the compiler treat the output buffer as read, so the writes into it can't be dropped.
    benchmark::ClobberMemory();
  }
  report(state, size, allocationCount.load() - before);
}
BENCHMARK(BM_SealMedia)->Arg(64)->Arg(1162)->Arg(1190);

// Same work as BM_SealMedia, but through the overload that returns its result. Comparing the two
// at 1162 bytes shows what a returned buffer costs against one supplied by the caller.
void BM_SealMediaReturningBytes(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  Pair pair;
  const Bytes packet = mediaPacket(size);
  pair.host.encryptMedia(packet);
  const std::uint64_t before = allocationCount.load();
  for (auto _ : state) benchmark::DoNotOptimize(pair.host.encryptMedia(packet));
  report(state, size, allocationCount.load() - before);
}
BENCHMARK(BM_SealMediaReturningBytes)->Arg(1162);

void BM_OpenMedia(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  Pair pair;
  // One sealed packet serves every iteration, so no supply is needed here, unlike in
  // BM_OpenControl.
  const Bytes sealed = pair.host.encryptMedia(mediaPacket(size));
  Bytes out(sealed.size());
  pair.client.decryptMedia(sealed, out);
  const std::uint64_t before = allocationCount.load();
  for (auto _ : state) {
    benchmark::DoNotOptimize(pair.client.decryptMedia(sealed, out));
    benchmark::ClobberMemory();
  }
  report(state, size, allocationCount.load() - before);
}
BENCHMARK(BM_OpenMedia)->Arg(64)->Arg(1162)->Arg(1190);

// MARK: Control

void BM_SealControl(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  Pair pair;
  // For control frames the size is that of the body alone; the overhead comes on top, in the
  // output buffer.
  const Bytes body(size, '{');
  Bytes out(size + CryptoSession::controlOverheadByteCount);
  pair.host.encryptControl(body, out);
  const std::uint64_t before = allocationCount.load();
  for (auto _ : state) {
    benchmark::DoNotOptimize(pair.host.encryptControl(body, out));
    benchmark::ClobberMemory();
  }
  report(state, size, allocationCount.load() - before);
}
BENCHMARK(BM_SealControl)->Arg(200)->Arg(4096)->Arg(65536);

void BM_OpenControl(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  Pair pair;
  const Bytes body(size, '{');
  // Each frame opens once (the counter must rise), so open from a pre-sealed supply and refill it
  // with new keys, outside the timing, when it runs out.
  const std::size_t supplyCount = std::max<std::size_t>(64, controlSupplyBytes / (size + 24));
  // With 16777216 bytes of supply, 200-byte bodies give 16777216 / 224 = 74898 frames, 4096-byte
  // bodies 4072 and 65536-byte bodies 255. The minimum of 64 would matter only for larger bodies.
  std::vector<Bytes> frames(supplyCount);
  std::uint32_t sessionID = benchSessionID;
  auto refill = [&] {
    // The ID is raised before use, so even the first refill differs from the session made by
    // Pair's constructor. Frames are sealed in index order and must be opened in that order, as
    // their counters rise with it.
    pair.establish(++sessionID);
    for (Bytes& frame : frames) frame = pair.host.encryptControl(body);
  };
  refill();
  Bytes out(size);
  std::size_t next = 0;
  std::uint64_t allocations = 0;
  std::uint64_t before = allocationCount.load();
  for (auto _ : state) {
    // Checked before the frame is taken, so next stays inside the supply.
    if (next == frames.size()) {
      state.PauseTiming();
      // Banks the count of the finished stretch before refilling. The baseline is read again
      // afterwards, so the allocations made by sealing new frames are left out, just as their time
      // is.
      allocations += allocationCount.load() - before;
      refill();
      next = 0;
      before = allocationCount.load();
      state.ResumeTiming();
    }
    benchmark::DoNotOptimize(pair.client.decryptControl(frames[next++], out));
    benchmark::ClobberMemory();
  }
  // Adds the last stretch, which no refill has closed.
  allocations += allocationCount.load() - before;
  report(state, size, allocations);
}
BENCHMARK(BM_OpenControl)->Arg(200)->Arg(4096)->Arg(65536);

// MARK: Raw OpenSSL, context reused: the denominator for the figures above

// Seals (or opens) `payload` bytes after `aad` bytes of additional data, as the session does for a
// media packet (28-byte header) or a control body (9 bytes).
void rawGcm(benchmark::State& state, bool seal, std::size_t aadBytes) {
  const auto size = static_cast<std::size_t>(state.range(0));
  // A media size includes the header, which is authenticated but not encrypted: 1162 leaves 1134
  // bytes to encrypt. A control size is the body alone, so 200 stays 200.
  const std::size_t payloadBytes = aadBytes == mediaHeaderBytes ? size - mediaHeaderBytes : size;
  const Bytes key = CryptoSession::randomNonce(32);
  // Twelve bytes is GCM's default IV length, so the context needs no call to set it.
  unsigned char iv[12] = {0x11, 0x4D, 0, 3, 0, 0, 0, 1, 0, 0, 0, 77};
  const Bytes aad(aadBytes, 0x4B);
  Bytes in(payloadBytes, 0xA5);
  Bytes out(payloadBytes + 16);
  unsigned char tag[16];
  EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
  int length = 0;
  if (seal) {
    // The cipher and key are set once, without an IV, so the key schedule is computed outside the
    // loop.
    EVP_EncryptInit_ex(context, EVP_aes_256_gcm(), nullptr, key.data(), nullptr);
  } else {
    // Make a genuine box to open.
    EVP_EncryptInit_ex(context, EVP_aes_256_gcm(), nullptr, key.data(), iv);
    // A null output pointer marks the input as additional data, which must go in before the
    // payload.
    EVP_EncryptUpdate(context, nullptr, &length, aad.data(), static_cast<int>(aad.size()));
    EVP_EncryptUpdate(context, out.data(), &length, in.data(), static_cast<int>(in.size()));
    EVP_EncryptFinal_ex(context, out.data() + length, &length);
    // The tag can be read only after the final call.
    EVP_CIPHER_CTX_ctrl(context, EVP_CTRL_GCM_GET_TAG, 16, tag);
    // The ciphertext becomes the input to open. GCM keeps the payload's length, so the spare 16
    // bytes of out are left behind.
    in.assign(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(payloadBytes));
    EVP_DecryptInit_ex(context, EVP_aes_256_gcm(), nullptr, key.data(), nullptr);
  }
  const std::uint64_t before = allocationCount.load();
  for (auto _ : state) {
    bool ok = true;
    if (seal) {
      // Null cipher and key keep those already in the context; only the IV is set, which starts a
      // new message.
      ok &= EVP_EncryptInit_ex(context, nullptr, nullptr, nullptr, iv) == 1;
      ok &= EVP_EncryptUpdate(context, nullptr, &length, aad.data(), static_cast<int>(aad.size())) == 1;
      ok &= EVP_EncryptUpdate(context, out.data(), &length, in.data(), static_cast<int>(in.size())) == 1;
      ok &= EVP_EncryptFinal_ex(context, out.data() + length, &length) == 1;
      ok &= EVP_CIPHER_CTX_ctrl(context, EVP_CTRL_GCM_GET_TAG, 16, tag) == 1;
    } else {
      ok &= EVP_DecryptInit_ex(context, nullptr, nullptr, nullptr, iv) == 1;
      ok &= EVP_DecryptUpdate(context, nullptr, &length, aad.data(), static_cast<int>(aad.size())) == 1;
      ok &= EVP_DecryptUpdate(context, out.data(), &length, in.data(), static_cast<int>(in.size())) == 1;
      // The expected tag has to be in place before the final call, which returns 1 only if it
      // matches. A failed check therefore turns ok false.
      ok &= EVP_CIPHER_CTX_ctrl(context, EVP_CTRL_GCM_SET_TAG, 16, tag) == 1;
      ok &= EVP_DecryptFinal_ex(context, out.data() + length, &length) == 1;
    }
    if (!ok) state.SkipWithError("raw AES-GCM failed");
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  report(state, size, allocationCount.load() - before);
  EVP_CIPHER_CTX_free(context);
}

// These wrappers fix direction and layout; their sizes match those of the session benchmarks, so
// results can be compared row by row.
void BM_RawGcmSealMedia(benchmark::State& state) { rawGcm(state, true, mediaHeaderBytes); }
void BM_RawGcmOpenMedia(benchmark::State& state) { rawGcm(state, false, mediaHeaderBytes); }
void BM_RawGcmSealControl(benchmark::State& state) { rawGcm(state, true, controlAadBytes); }
void BM_RawGcmOpenControl(benchmark::State& state) { rawGcm(state, false, controlAadBytes); }
BENCHMARK(BM_RawGcmSealMedia)->Arg(64)->Arg(1162)->Arg(1190);
BENCHMARK(BM_RawGcmOpenMedia)->Arg(64)->Arg(1162)->Arg(1190);
BENCHMARK(BM_RawGcmSealControl)->Arg(200)->Arg(4096)->Arg(65536);
BENCHMARK(BM_RawGcmOpenControl)->Arg(200)->Arg(4096)->Arg(65536);

// The cost the prepared contexts avoid: a new context and key schedule for every packet.
void BM_RawGcmSealMediaNewContextEachPacket(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  const Bytes key = CryptoSession::randomNonce(32);
  unsigned char iv[12] = {};
  const Bytes aad(mediaHeaderBytes, 0x4B);
  const Bytes in(size - mediaHeaderBytes, 0xA5);
  Bytes out(size);
  unsigned char tag[16];
  const std::uint64_t before = allocationCount.load();
  for (auto _ : state) {
    int length = 0;
    // Created and freed inside the loop, so its time and its allocations count for every packet.
    EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
    // Cipher, key and IV go in together, so the key schedule is computed again each time, unlike
    // in rawGcm.
    EVP_EncryptInit_ex(context, EVP_aes_256_gcm(), nullptr, key.data(), iv);
    EVP_EncryptUpdate(context, nullptr, &length, aad.data(), static_cast<int>(aad.size()));
    EVP_EncryptUpdate(context, out.data(), &length, in.data(), static_cast<int>(in.size()));
    EVP_EncryptFinal_ex(context, out.data() + length, &length);
    EVP_CIPHER_CTX_ctrl(context, EVP_CTRL_GCM_GET_TAG, 16, tag);
    EVP_CIPHER_CTX_free(context);
    benchmark::ClobberMemory();
  }
  report(state, size, allocationCount.load() - before);
}
BENCHMARK(BM_RawGcmSealMediaNewContextEachPacket)->Arg(1162);

}  // namespace
}  // namespace kelvarin
