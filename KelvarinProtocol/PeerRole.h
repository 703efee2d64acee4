#pragma once

#include "KelvarinProtocol/JsonCodec.h"

namespace kelvarin {

// The side of a session: `controller` views and controls, `controlled` is the shared machine.
KELVARIN_STRING_ENUM(PeerRole, controller, controlled);

}  // namespace kelvarin
