#pragma once

#include "KelvarinProtocol/JsonCodec.h"

namespace kelvarin {

// The one video-codec vocabulary of the system (VideoConfig::Codec). Built from a raw text outside
// JSON it takes the exact names only (fromString); read from JSON it is lenient (see below).
KELVARIN_STRING_ENUM(VideoCodec, h264, h265, av1);

namespace json {

// Written as the raw text. Read leniently: the text is lower-cased (nothing trimmed) and matched
// against the names and their aliases ("avc", "avc1"; "hevc", "hvc1"; "av01"). An unknown name
// fails with "unknown video codec " + the lower-cased text.
template <>
struct Codec<VideoCodec> {
  static JsonWriter write(VideoCodec v) { return std::string(toString(v)); }
  static VideoCodec read(const Json& j);
};

}  // namespace json
}  // namespace kelvarin
