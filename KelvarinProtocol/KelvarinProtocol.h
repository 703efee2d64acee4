#pragma once

#include <cstdint>
#include <string_view>

// Protocol constants shared by both programs.
namespace kelvarin::KelvarinProtocol {

// Sent as the "appVersion" of every Hello.
inline constexpr std::string_view version = "7.1.0";
// Shown in the host's popover and the client launcher's settings.
inline constexpr std::string_view appVersion = "1.0";

inline constexpr std::uint16_t defaultControlPort = 9500;
inline constexpr std::uint16_t defaultMediaPort = 9501;
inline constexpr std::uint16_t defaultRelayPort = 9502;
inline constexpr std::uint16_t defaultRelayUDPPort = 9503;

}  // namespace kelvarin::KelvarinProtocol
