/*
 * Checks Wake-on-LAN from address text to datagrams on the wire. Parsing is tested alone, for
 * accepted and refused spellings; sending is tested against a real UDP socket on loopback and with
 * hosts that are not IPv4 addresses.
 */
#include <gtest/gtest.h>

#include "Core/TransportTestSupport.h"
#include "KelvarinCore/WakeOnLan.h"

namespace kelvarin {
namespace {

using test::RawSocket;

// Six different bytes, so a swapped or repeated one cannot go unnoticed.
constexpr std::array<std::uint8_t, 6> kMAC = {0xA1, 0xB2, 0xC3, 0xD4, 0xE5, 0xF6};

TEST(WakeOnLanTest, EveryWayOfWritingTheAddressGivesTheSameBytes) {
  // Case, separators and even a mix of them make no difference, and outer white space is dropped,
  // including the ideographic space U+3000.
  for (const char* text : {"A1:B2:C3:D4:E5:F6", "a1-b2-c3-d4-e5-f6", "a1b2.c3d4.e5f6", "A1B2C3D4E5F6",
                           "  a1:b2:c3:d4:e5:f6\n", "\u3000A1:B2:C3:D4:E5:F6\t", "A1:B2-C3.D4E5F6"}) {
    EXPECT_EQ(WakeOnLan::parseMAC(text), kMAC) << text;
  }
}

TEST(WakeOnLanTest, MalformedAddressesAreRefusedWithTheTextAsGiven) {
  // Inner spaces are no separators, and a sign is refused even though some number parsers would
  // take "+1".
  for (const std::string text : {"A1:B2:C3:D4:E5:F", "A1:B2:C3:D4:E5:F6:0", " A1:B2:C3:D4:E5:G6 ", "", "+1:B2:C3:D4:E5:F6",
                                 "A1 B2 C3 D4 E5 F6"}) {
    try {
      WakeOnLan::parseMAC(text);
      // Reached only if no exception came; without it an accepted address would pass silently.
      ADD_FAILURE() << "accepted " << text;
    } catch (const WakeOnLan::Error& error) {
      EXPECT_EQ(error.errorCase(), WakeOnLan::Error::Case::invalidMACAddress);
      EXPECT_EQ(error.description(), "无效的 MAC 地址格式: " + text + "（应为 AA:BB:CC:DD:EE:FF）");
    }
  }
}

TEST(WakeOnLanTest, ThreeMagicPacketsReachTheBroadcastAddressGiven) {
  // Must exist before the send, which needs its port.
  RawSocket listener(SOCK_DGRAM);
  WakeOnLan::sendMagicPacket("a1:b2:c3:d4:e5:f6", "127.0.0.1", listener.localPort());
  for (int i = 0; i < 3; ++i) {
    const auto packet = listener.receiveDatagram();
    ASSERT_TRUE(packet) << "packet " << i;
    // 6 bytes of 0xFF plus 16 copies of the 6-byte address: 6 + 96 = 102.
    ASSERT_EQ(packet->size(), 102u);
    for (std::size_t b = 0; b < 6; ++b) EXPECT_EQ((*packet)[b], 0xFF);
    for (std::size_t r = 0; r < 16; ++r) {
      EXPECT_TRUE(std::equal(kMAC.begin(), kMAC.end(), packet->begin() + 6 + static_cast<std::ptrdiff_t>(6 * r)));
    }
  }
  // Nothing may follow the third packet.
  EXPECT_FALSE(listener.receiveDatagram(200));
}

TEST(WakeOnLanTest, ABroadcastHostThatIsNoAddressFailsBeforeSending) {
  for (const std::string host : {"broadcast.local", "192.168.1"}) {
    try {
      WakeOnLan::sendMagicPacket("A1B2C3D4E5F6", host, 9);
      ADD_FAILURE() << host;
    } catch (const WakeOnLan::Error& error) {
      EXPECT_EQ(error.errorCase(), WakeOnLan::Error::Case::socketFailure);
      EXPECT_EQ(error.description(), "Wake-on-LAN 发送失败: invalid broadcast IPv4 address " + host);
    }
  }
  // An invalid address is reported before any socket is needed.
  EXPECT_THROW(WakeOnLan::sendMagicPacket("nope", "not an address", 9), WakeOnLan::Error);
}

}  // namespace
}  // namespace kelvarin
