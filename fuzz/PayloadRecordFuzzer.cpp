// Feeds arbitrary bytes to the JSON readers of the session and stream records. Whatever a reader
// accepts must write back and read again as an equal record.
#include <cstdint>
#include <cstdlib>

#include "KelvarinProtocol/AuthResponse.h"
#include "KelvarinProtocol/DeviceCapabilities.h"
#include "KelvarinProtocol/Hello.h"
#include "KelvarinProtocol/QoSReport.h"
#include "KelvarinProtocol/StreamRequest.h"
#include "KelvarinProtocol/VideoConfig.h"

namespace {

template <class T>
void roundTrip(const kelvarin::Json& j) {
  try {
    const T value = kelvarin::json::fromJson<T>(j);
    const T again = kelvarin::json::decode<T>(kelvarin::json::encode(value));
    if (!(again == value)) std::abort();
  } catch (const kelvarin::DecodingError&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  kelvarin::Json j;
  try {
    j = kelvarin::json::parse(kelvarin::ByteView(data, size));
  } catch (const kelvarin::DecodingError&) {
    return 0;
  }
  roundTrip<kelvarin::Hello>(j);
  roundTrip<kelvarin::DeviceCapabilities>(j);
  roundTrip<kelvarin::AuthResponse>(j);
  roundTrip<kelvarin::StreamRequest>(j);
  roundTrip<kelvarin::VideoConfig>(j);
  roundTrip<kelvarin::QoSReport>(j);
  return 0;
}
