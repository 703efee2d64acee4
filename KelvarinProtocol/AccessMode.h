#pragma once

#include "KelvarinProtocol/JsonCodec.h"

namespace kelvarin {

// What a controller may do on the host.
KELVARIN_STRING_ENUM(AccessMode, fullControl, viewOnly);

}  // namespace kelvarin
