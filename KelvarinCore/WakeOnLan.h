#pragma once

#include <array>
#include <cstdint>
#include <exception>
#include <string>
#include <string_view>

#include "KelvarinProtocol/Bytes.h"

namespace kelvarin {

// Wakes a sleeping machine on the local network: the standard magic packet for its MAC address, sent
// as a UDP broadcast. Keeps no state; any thread.
struct WakeOnLan {
  static constexpr std::size_t macByteCount = 6;
  static constexpr std::size_t syncByteCount = 6;       // 0xFF bytes at the start
  static constexpr std::size_t macRepeatCount = 16;
  static constexpr std::size_t packetByteCount = syncByteCount + macByteCount * macRepeatCount;  // 102
  static constexpr int sendCount = 3;

  class Error : public std::exception {
   public:
    enum class Case { invalidMACAddress, socketFailure };
    static Error invalidMACAddress(std::string text);
    static Error socketFailure(std::string text);

    Case errorCase() const { return case_; }
    // The MAC text as the caller gave it, or the technical reason of a socket failure.
    const std::string& detail() const { return detail_; }
    // The text shown to the user.
    const std::string& description() const { return description_; }
    const char* what() const noexcept override { return description_.c_str(); }

   private:
    Error(Case errorCase, std::string detail, std::string description)
        : case_(errorCase), detail_(std::move(detail)), description_(std::move(description)) {}
    Case case_;
    std::string detail_;
    std::string description_;
  };

  // The six address bytes of a MAC text: white space around it is ignored, and so is every ":", "-"
  // and "." inside it; the rest must be twelve hexadecimal digits. Throws invalidMACAddress.
  static std::array<std::uint8_t, macByteCount> parseMAC(std::string_view macAddress);
  // Six 0xFF bytes, then the address sixteen times. Throws invalidMACAddress.
  static Bytes buildMagicPacket(std::string_view macAddress);
  // Sends the packet three times to `broadcastHost` (a dotted IPv4 address, never resolved) and
  // `port`, with broadcasting allowed. Throws invalidMACAddress before opening any socket, or
  // socketFailure naming the call that failed.
  static void sendMagicPacket(std::string_view macAddress, std::string_view broadcastHost, std::uint16_t port);
};

}  // namespace kelvarin
