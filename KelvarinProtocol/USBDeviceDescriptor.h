#pragma once

#include <cstdint>

#include "KelvarinProtocol/JsonCodec.h"

namespace kelvarin {

// One USB device that can be forwarded over USB/IP.
struct USBDeviceDescriptor {
  Text busID{};
  std::uint16_t vendorID{};
  std::uint16_t productID{};
  Text manufacturer{};
  Text product{};
  std::uint8_t deviceClass{};
  bool attached{};

  // Identity for lists keyed by device.
  const Text& id() const { return busID; }

  bool operator==(const USBDeviceDescriptor&) const = default;
  KELVARIN_JSON_FIELDS(USBDeviceDescriptor, busID, vendorID, productID, manufacturer, product, deviceClass, attached)
};

}  // namespace kelvarin
