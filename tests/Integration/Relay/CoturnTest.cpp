// Our STUN client against someone else's server: coturn in STUN-only mode on loopback, inside the test's
// own network namespace.

#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "DesktopEnvironment.h"
#include "KelvarinCore/NATDiscovery.h"
#include "KelvarinCore/STUNCodec.h"
#include "KelvarinProtocol/BigEndian.h"
#include "Relay/RelayTestSupport.h"

namespace kelvarin {
namespace {

using namespace std::chrono_literals;

// Runs a real turnserver for the length of one test. The constructor picks a port, makes a private
// folder for the server's database, starts the process and returns only once a probe gets an
// answer, so a test can send its first request at once. The destructor undoes this in reverse.
class Coturn {
 public:
  Coturn() {
    {
      test::RawSocket probe(SOCK_DGRAM);
      port_ = probe.localPort();  // free again once the probe socket goes; nobody else is in this namespace
    }
    // mkdtemp replaces the six X's in place, so it needs a writable buffer, and the same string
    // then holds the real folder name.
    std::string folder = (std::filesystem::temp_directory_path() / "kelvarin-coturn-XXXXXX").string();
    if (mkdtemp(folder.data()) == nullptr) throw std::runtime_error("no temporary folder");
    folder_ = folder;
    process_ = testing::spawnProcess("turnserver",
                                     {"-n", "--stun-only", "-L", "127.0.0.1", "-p", std::to_string(port_), "--no-tls",
                                      "--no-dtls", "--no-cli", "--log-file", "stdout", "--userdb", folder_ + "/turndb"},
                                     "", false);
    // Up once it answers a Binding request.
    const bool answering = test::eventually(
        [&] { return NATDiscovery::probe({"127.0.0.1", port_}, std::nullopt, 0.2).natType != NATType::udpBlocked; },
        test::longWait);
    if (!answering) throw std::runtime_error("turnserver did not answer on port " + std::to_string(port_));
  }
  ~Coturn() {
    // The server goes first, so that it no longer uses its database while the folder is deleted.
    process_.stop();
    // With an error code, remove_all reports a failed deletion here instead of throwing out of the
    // destructor.
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
  }
  std::uint16_t port() const { return port_; }

 private:
  std::uint16_t port_ = 0;
  std::string folder_;
  testing::ChildProcess process_;
};

TEST(Coturn, ClassifiesLoopbackAsOpenInternet) {
  Coturn coturn;
  const auto result = NATDiscovery::probe({"127.0.0.1", coturn.port()}, std::nullopt, 2.0);
  EXPECT_EQ(result.natType, NATType::openInternet);
  // Has to be an ASSERT, since the next lines dereference the optional.
  ASSERT_TRUE(result.reflexiveEndpoint.has_value());
  EXPECT_EQ(result.reflexiveEndpoint->host, "127.0.0.1");
  EXPECT_NE(result.reflexiveEndpoint->port, 0);
  EXPECT_TRUE(result.rttMillis.has_value());
}

TEST(Coturn, ItsResponseParsesPastAttributesWeDoNotKnow) {
  Coturn coturn;
  test::RawSocket socket(SOCK_DGRAM);
  const auto request = STUNCodec::buildBindingRequest();
  socket.sendTo(request.packet, coturn.port());
  const auto response = socket.receiveDatagram(5000);
  ASSERT_TRUE(response.has_value());

  // What coturn sends besides the XOR-mapped address: the plain mapped address, RESPONSE-ORIGIN and SOFTWARE.
  std::set<std::uint16_t> attributes;
  // Attributes start after the 20-byte STUN header; the bound keeps both 16-bit reads, type and
  // length, inside the datagram.
  for (std::size_t at = 20; at + 4 <= response->size();) {
    attributes.insert(BigEndian::read16(response->data() + at));
    // The length field leaves out the 4-byte attribute header and the padding to a multiple of 4:
    // a length of 5 gives 4 + 8 = 12 bytes to the next attribute.
    at += 4 + (BigEndian::read16(response->data() + at + 2) + 3u) / 4u * 4u;
  }
  EXPECT_TRUE(attributes.contains(0x0020));
  EXPECT_TRUE(attributes.contains(0x0001));
  EXPECT_TRUE(attributes.contains(0x802B));
  EXPECT_TRUE(attributes.contains(0x8022));

  const auto endpoint = STUNCodec::parseBindingResponse(*response, request.transactionID);
  EXPECT_EQ(endpoint, (PeerEndpoint{.host = "127.0.0.1", .port = socket.localPort(), .isReflexive = true}));
  // The same bytes checked against a fresh request's transaction ID must be refused, so a reply
  // only counts for the request it answers.
  EXPECT_FALSE(STUNCodec::parseBindingResponse(*response, STUNCodec::buildBindingRequest().transactionID));
}

}  // namespace
}  // namespace kelvarin
