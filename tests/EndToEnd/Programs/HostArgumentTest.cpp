// kelvarin-client HOST:PORT as a user types it, with no other port: the control connection goes to PORT and
// the media to the port the host names in its hello, wherever that is, so the picture comes over UDP.

#include "EndToEnd/Programs/ProgramPair.h"

namespace kelvarin::e2e {
namespace {

class HostArgumentTest : public ProgramPair {};

TEST_F(HostArgumentTest, AHostWithItsPortAloneGetsTheMediaOverUDP) {
  showPattern("bars");
  auto host = startHost();
  const Ports ports = waitForPorts(*host);
  ASSERT_NE(ports.control, 0);
  // The host's media port is one the system picked, not the default 9501.
  ASSERT_NE(ports.media, 9501);
  auto client = startClientWith({"127.0.0.1:" + std::to_string(ports.control), "--access-code", code, "--no-audio",
                                 "--fps", "30"});
  ASSERT_TRUE(client->waitForLine(Stream::out, R"(E2EE active \(access=fullControl, session=\d+\))", kLineLimit))
      << logs(*client);
  const auto bars = waitForBars();
  EXPECT_TRUE(bars.matches) << bars.description << "\n" << logs(*client);
  // 120 frames at 30 a second: the stream has run well past the 2.5 s the client gives UDP to arrive.
  const std::string fallback = "no UDP media received within 2.5s .*";
  ASSERT_TRUE(host->waitForLine(Stream::out, R"(sent 120 frames \(.+viewers=1.+\))", 40s)) << logs(*host);
  EXPECT_EQ(client->countLines(Stream::either, fallback), 0) << logs(*client);
  EXPECT_EQ(client->countLines(Stream::either, "kelvarin-client: .*"), 0) << "nothing on the command line went unused";
  EXPECT_EQ(client->stop(), 0) << logs(*client);
  EXPECT_EQ(host->stop(), 0) << logs(*host);
}

}  // namespace
}  // namespace kelvarin::e2e
