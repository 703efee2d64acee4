#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "KelvarinProtocol/Bytes.h"

namespace kelvarin::Base64 {

// Standard base64 (RFC 4648 alphabet) with padding and no line breaks.
std::string encode(ByteView bytes);

// Strict reading: the length is a multiple of four, only the standard alphabet, "=" only as the
// last one or two characters, no whitespace. Anything else gives no value.
std::optional<Bytes> decode(std::string_view text);

}  // namespace kelvarin::Base64
