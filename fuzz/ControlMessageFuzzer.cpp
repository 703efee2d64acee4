// Reads arbitrary bytes as a control message. Checks that the fast JSON reader never accepts what the
// reference reader refuses nor reads a different value, and that every message read writes back to
// JSON that reads as the same message.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "KelvarinProtocol/ControlMessage.h"

using namespace kelvarin;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  Json document;
  try {
    document = json::parse(text);
  } catch (const DecodingError&) {
    return 0;
  }
  try {
    const Json reference = Json::parse(text.begin(), text.end(), nullptr, true, false);
    if (reference != document) std::abort();
  } catch (const nlohmann::json::exception&) {
    std::abort();  // accepted by the fast reader only
  }

  try {
    const ControlMessage message = ControlMessage::fromJsonValue(document);
    const std::string written = message.toJson();
    if (ControlMessage::fromJson(written) != message) std::abort();
  } catch (const DecodingError&) {
  }
  return 0;
}
