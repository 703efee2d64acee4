#pragma once

#include "KelvarinProtocol/JsonCodec.h"

namespace kelvarin {

// The media path of one viewer: direct UDP, UDP through the relay, or inside the control connection.
KELVARIN_STRING_ENUM(TransportPath, directUDP, relayUDP, tcpFallback);

}  // namespace kelvarin
