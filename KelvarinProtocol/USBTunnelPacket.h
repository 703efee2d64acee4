#pragma once

#include <cstdint>

#include "KelvarinProtocol/JsonCodec.h"

namespace kelvarin {

// A piece of the USB/IP byte stream of one bus identifier. Receivers do not look at `sequence`.
struct USBTunnelPacket {
  Text busID{};
  std::uint32_t sequence{};
  Bytes payload{};

  bool operator==(const USBTunnelPacket&) const = default;
  KELVARIN_JSON_FIELDS(USBTunnelPacket, busID, sequence, payload)
};

}  // namespace kelvarin
