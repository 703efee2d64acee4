#pragma once

#include "KelvarinProtocol/JsonCodec.h"

namespace kelvarin {

// Audio codecs (AudioConfig::Codec), matched exactly: no aliases.
KELVARIN_STRING_ENUM(AudioCodec, aacLC, opus, pcm16);

}  // namespace kelvarin
