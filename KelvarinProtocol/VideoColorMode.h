#pragma once

#include "KelvarinProtocol/JsonCodec.h"

namespace kelvarin {

// Chroma subsampling of the video stream.
KELVARIN_STRING_ENUM(VideoColorMode, yuv420, yuv444);

}  // namespace kelvarin
