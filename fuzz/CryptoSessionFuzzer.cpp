// Opens arbitrary bytes as sealed control frames and media packets (what any peer or spoofed UDP
// source can send), and checks that every v2 packet seals and opens back to itself.
#include <cstdint>
#include <cstdlib>

#include "KelvarinCore/CryptoSession.h"
#include "KelvarinProtocol/KelvarinError.h"
#include "KelvarinProtocol/VideoPacketHeader.h"

namespace {

struct Sessions {
  Sessions() {
    const kelvarin::Bytes nonce = kelvarin::CryptoSession::randomNonce(32);
    host.establish(client.publicKeyData(), nonce, 41);
    client.establish(host.publicKeyData(), nonce, 41);
  }
  kelvarin::CryptoSession host{kelvarin::PeerRole::controlled};
  kelvarin::CryptoSession client{kelvarin::PeerRole::controller};
  kelvarin::CryptoSession fresh{kelvarin::PeerRole::controlled};
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Sessions sessions;
  const kelvarin::ByteView input(data, size);
  for (kelvarin::CryptoSession* session : {&sessions.host, &sessions.fresh}) {
    try {
      const kelvarin::Bytes opened = session->decryptMedia(input);
      if (opened.size() != size && opened.size() + 16 != size) std::abort();
    } catch (const kelvarin::KelvarinError&) {
    }
    try {
      session->decryptControl(input);
    } catch (const kelvarin::KelvarinError&) {
    }
  }

  const auto header = kelvarin::VideoPacketHeader::decode(input);
  if (header && header->headerVersion == kelvarin::VideoPacketHeader::v2Version) {
    const kelvarin::Bytes sealed = sessions.host.encryptMedia(input);
    const kelvarin::Bytes opened = sessions.client.decryptMedia(sealed);
    if (opened.size() != size) std::abort();
    auto expected = *header;
    if (expected.sessionID == 0) expected.sessionID = 41;
    expected.flags.remove(kelvarin::VideoPacketHeader::Flags::encrypted);
    if (kelvarin::VideoPacketHeader::decode(opened) != expected) std::abort();
    for (std::size_t i = kelvarin::VideoPacketHeader::v2ByteCount; i < size; ++i) {
      if (opened[i] != data[i]) std::abort();
    }
  }
  return 0;
}
