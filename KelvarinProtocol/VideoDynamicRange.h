#pragma once

#include "KelvarinProtocol/JsonCodec.h"

namespace kelvarin {

// 8-bit standard or 10-bit HDR10 video.
KELVARIN_STRING_ENUM(VideoDynamicRange, sdr8, hdr10);

}  // namespace kelvarin
