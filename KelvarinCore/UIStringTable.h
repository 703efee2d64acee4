#pragma once

#include <span>
#include <string_view>

namespace kelvarin {

// The user-interface texts compiled into the programs, whose glyphs the font atlas holds from the start.
std::span<const std::string_view> uiStringTable();

}  // namespace kelvarin
