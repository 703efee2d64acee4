// Reads arbitrary bytes as a STUN Binding response, as the relay client does with every datagram that comes
// from the relay's UDP address.

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "KelvarinCore/STUNCodec.h"
#include "KelvarinProtocol/BigEndian.h"

using namespace kelvarin;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const ByteView bytes(data, size);
  // The transaction ID the datagram carries (so the header checks can pass), and a wrong one.
  const ByteView carried = size >= 20 ? bytes.subspan(8, 12) : ByteView();
  const auto endpoint = STUNCodec::parseBindingResponse(bytes, carried);
  if (endpoint) {
    if (size < 20 || BigEndian::read16(data) != STUNCodec::bindingResponseType || !endpoint->isReflexive) std::abort();
    // What was read writes back and reads again the same.
    const auto rebuilt = STUNCodec::buildBindingResponse(carried, endpoint->host.str(), endpoint->port);
    if (!rebuilt || STUNCodec::parseBindingResponse(*rebuilt, carried) != endpoint) std::abort();
  }
  const std::uint8_t other[12] = {0xff, 0xfe, 0xfd, 0xfc, 0xfb, 0xfa, 0xf9, 0xf8, 0xf7, 0xf6, 0xf5, 0xf4};
  (void)STUNCodec::parseBindingResponse(bytes, ByteView(other, sizeof other));
  (void)STUNCodec::parseBindingResponse(bytes, bytes.first(std::min<std::size_t>(size, 11)));
  return 0;
}
