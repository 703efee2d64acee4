// Reads arbitrary bytes as a relay envelope, a relay frame stream, a device code and a UDP probe.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "KelvarinProtocol/KelvarinError.h"
#include "KelvarinProtocol/RelayCodec.h"

using namespace kelvarin;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const ByteView bytes(data, size);
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  try {
    const RelayEnvelope envelope = RelayEnvelope::fromJson(bytes);
    if (RelayEnvelope::fromJson(envelope.toJson()) != envelope) std::abort();
  } catch (const DecodingError&) {
  }

  Bytes buffer(bytes.begin(), bytes.end());
  try {
    (void)RelayCodec::drain(buffer);
  } catch (const DecodingError&) {
  } catch (const KelvarinError&) {
  }

  // A code that normalises to the canonical form stays as it is.
  const std::string code = RelayCodec::normalizeDeviceID(text);
  if (code.size() == 11 && code[3] == '-' && code[7] == '-' && RelayCodec::normalizeDeviceID(code) != code) {
    std::abort();
  }

  if (const auto probe = RelayCodec::parseUDPProbe(bytes)) {
    if (RelayCodec::makeUDPProbe(probe->sessionToken, probe->role) != Bytes(bytes.begin(), bytes.end())) std::abort();
  }
  return 0;
}
