/*
 * Reads a Hello field by field in place of the generic record reader, so role alone is mandatory.
 */
#include "KelvarinProtocol/Hello.h"

namespace kelvarin {

Hello Hello::readJson(const Json& j) {
  json::requireObject(j);
  Hello hello;
  hello.role = json::readRequired<PeerRole>(j, "role");
  hello.deviceName = json::readOptional<Text>(j, "deviceName").value_or("Unknown");
  hello.platform = json::readOptional<Text>(j, "platform").value_or("Unknown");
  hello.appVersion = json::readOptional<Text>(j, "appVersion").value_or("unknown");
  // Missing or null stays absent, but 70000 or a string still throws.
  hello.mediaPort = json::readOptional<std::uint16_t>(j, "mediaPort");
  hello.capabilities = json::readOptional<DeviceCapabilities>(j, "capabilities");
  return hello;
}

}  // namespace kelvarin
