// Sealed control frames and media packets as a peer or a spoofed UDP source can send them. Random bytes
// almost never get past the authentication tag, so most inputs describe a plaintext (a media header and
// payload, or a control body), seal it with known keys, then change the sealed bytes in the ways the
// input says. The opener must give back exactly what was sealed when nothing changed, and refuse
// anything that changed (a media packet whose changed header no longer says "encrypted" is passed on
// as it is, as for any clear packet). Some inputs are opened as they are, as before any key exists.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>

#include "KelvarinCore/CryptoSession.h"
#include "KelvarinProtocol/KelvarinError.h"
#include "KelvarinProtocol/VideoPacketHeader.h"

namespace {

using namespace kelvarin;

constexpr std::uint32_t kSessionID = 41;

struct Sessions {
  Sessions() {
    const Bytes nonce = CryptoSession::randomNonce(32);
    host.establish(client.publicKeyData(), nonce, kSessionID);
    client.establish(host.publicKeyData(), nonce, kSessionID);
  }
  CryptoSession host{PeerRole::controlled};
  CryptoSession client{PeerRole::controller};
  CryptoSession fresh{PeerRole::controlled};
};

// Stops the run, naming the check, so libFuzzer saves the input.
void fail(const char* check, int line) {
  std::fprintf(stderr, "check failed at line %d: %s\n", line, check);
  std::abort();
}
#define require(condition) ((condition) ? void() : fail(#condition, __LINE__))

// Changes `sealed` as the input says: bit flips, byte writes, truncation, extension.
void mutate(FuzzedDataProvider& in, Bytes& sealed) {
  const int changes = in.ConsumeIntegralInRange(0, 3);
  for (int i = 0; i < changes && !sealed.empty(); ++i) {
    const std::size_t at = in.ConsumeIntegralInRange<std::size_t>(0, sealed.size() - 1);
    switch (in.ConsumeIntegralInRange(0, 3)) {
      case 0: sealed[at] ^= static_cast<std::uint8_t>(1u << in.ConsumeIntegralInRange(0, 7)); break;
      case 1: sealed[at] = in.ConsumeIntegral<std::uint8_t>(); break;
      case 2: sealed.resize(at); break;
      default: {
        const Bytes extra = in.ConsumeBytes<std::uint8_t>(in.ConsumeIntegralInRange<std::size_t>(1, 32));
        sealed.insert(sealed.begin() + static_cast<std::ptrdiff_t>(at), extra.begin(), extra.end());
        break;
      }
    }
  }
}

void fuzzMedia(FuzzedDataProvider& in, Sessions& sessions) {
  VideoPacketHeader header;
  header.headerVersion = VideoPacketHeader::v2Version;
  header.flags = VideoPacketHeader::Flags(in.ConsumeIntegral<std::uint8_t>());
  header.frameID = in.ConsumeIntegral<std::uint32_t>();
  header.chunkIndex = in.ConsumeIntegral<std::uint16_t>();
  header.chunkCount = in.ConsumeIntegral<std::uint16_t>();
  header.timestampMicros = in.ConsumeIntegral<std::uint64_t>();
  header.packetSequence = in.ConsumeIntegral<std::uint32_t>();
  header.sessionID = in.ConsumeBool() ? 0 : in.ConsumeIntegral<std::uint32_t>();
  Bytes packet = header.encoded();
  const Bytes payload = in.ConsumeBytes<std::uint8_t>(in.ConsumeIntegralInRange<std::size_t>(0, 1500));
  packet.insert(packet.end(), payload.begin(), payload.end());

  const Bytes sealed = sessions.host.encryptMedia(packet);
  require(sealed.size() == packet.size() + CryptoSession::mediaOverheadByteCount);
  VideoPacketHeader expected = header;
  if (expected.sessionID == 0) expected.sessionID = kSessionID;
  expected.flags.insert(VideoPacketHeader::Flags::encrypted);
  require(VideoPacketHeader::decode(sealed) == expected);

  Bytes changed = sealed;
  mutate(in, changed);
  std::optional<Bytes> opened;
  try {
    opened = sessions.client.decryptMedia(changed);
  } catch (const KelvarinError&) {
  }
  if (changed == sealed) {
    expected.flags.remove(VideoPacketHeader::Flags::encrypted);
    Bytes original = expected.encoded();
    original.insert(original.end(), payload.begin(), payload.end());
    require(opened == original);
    return;
  }
  const auto changedHeader = VideoPacketHeader::decode(changed);
  if (changedHeader && !changedHeader->isEncrypted()) {
    require(opened == changed);  // not sealed (any more): passed on unchanged
  } else {
    require(!opened);
  }
  // Our own direction never opens: each side seals with its own key.
  try {
    sessions.host.decryptMedia(sealed);
    std::abort();
  } catch (const KelvarinError&) {
  }
}

void fuzzControl(FuzzedDataProvider& in, Sessions& sessions) {
  const Bytes plaintext = in.ConsumeBytes<std::uint8_t>(in.ConsumeIntegralInRange<std::size_t>(0, 4096));
  const Bytes sealed = sessions.client.encryptControl(plaintext);
  require(sealed.size() == plaintext.size() + CryptoSession::controlOverheadByteCount);
  Bytes changed = sealed;
  mutate(in, changed);
  std::optional<Bytes> opened;
  try {
    opened = sessions.host.decryptControl(changed);
  } catch (const KelvarinError&) {
  }
  if (changed == sealed) {
    require(opened == plaintext);
    // Once opened, the same frame is a replay.
    try {
      sessions.host.decryptControl(sealed);
      std::abort();
    } catch (const KelvarinError&) {
    }
  } else {
    require(!opened);
  }
}

// Arbitrary bytes, as any peer can send them, to sessions with and without keys.
void fuzzRaw(const std::uint8_t* data, std::size_t size, Sessions& sessions) {
  const ByteView input(data, size);
  for (CryptoSession* session : {&sessions.host, &sessions.fresh}) {
    try {
      const Bytes opened = session->decryptMedia(input);
      require(opened.size() == size || opened.size() + CryptoSession::tagByteCount == size);
    } catch (const KelvarinError&) {
    }
    try {
      session->decryptControl(input);
    } catch (const KelvarinError&) {
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Sessions sessions;
  if (size == 0) return 0;
  FuzzedDataProvider in(data + 1, size - 1);
  switch (data[0] % 4) {
    case 0:
    case 1: fuzzMedia(in, sessions); break;
    case 2: fuzzControl(in, sessions); break;
    default: fuzzRaw(data + 1, size - 1, sessions); break;
  }
  return 0;
}
