// What an eavesdropper on the link sees: the proxies between the programs cut the control stream into
// frames and read every media header. After the host's authResult no control frame is plain, and no
// media datagram is, except the controller's hellos.

#include "EndToEnd/Programs/ProgramPair.h"

namespace kelvarin::e2e {
namespace {

class OnTheWireTest : public ProgramPair {};

TEST_F(OnTheWireTest, EverythingAfterTheVerdictIsSealed) {
  showPattern("bars");
  auto host = startHost();
  const Ports ports = waitForPorts(*host);
  ASSERT_NE(ports.control, 0);
  auto [control, controlPort] = startProxy(ports.control, {"--tcp"});
  auto [media, mediaPort] = startProxy(ports.media);
  ASSERT_NE(controlPort, 0);
  ASSERT_NE(mediaPort, 0);
  auto client = startClient({controlPort, mediaPort}, code);
  const auto bars = waitForBars();
  EXPECT_TRUE(bars.matches) << bars.description << "\n" << logs(*client);
  // A few seconds of streaming, statistics and pings in both directions.
  EXPECT_TRUE(host->waitForLine(Stream::out, R"(sent 120 frames \(.*\))", kLineLimit)) << logs(*host);
  EXPECT_EQ(client->stop(), 0) << logs(*client);

  const auto controlReport = proxyReport(*control);
  EXPECT_EQ(reportNumber(controlReport, "authResults"), 1) << controlReport;
  EXPECT_EQ(reportNumber(controlReport, "malformedStreams"), 0) << controlReport;
  EXPECT_GT(reportNumber(controlReport, "toHost.frames"), 5) << controlReport;
  EXPECT_GT(reportNumber(controlReport, "toController.frames"), 5) << controlReport;
  EXPECT_EQ(reportNumber(controlReport, "toHost.unsealedAfterAuth"), 0) << controlReport;
  EXPECT_EQ(reportNumber(controlReport, "toController.unsealedAfterAuth"), 0) << controlReport;

  const auto mediaReport = proxyReport(*media);
  EXPECT_GE(reportNumber(mediaReport, "toHost.hellos"), 1) << mediaReport;
  EXPECT_GE(reportNumber(mediaReport, "videoFrames"), 120) << mediaReport;
  EXPECT_EQ(reportNumber(mediaReport, "toHost.unsealed"), 0) << mediaReport;
  EXPECT_EQ(reportNumber(mediaReport, "toController.unsealed"), 0) << mediaReport;
  EXPECT_EQ(host->stop(), 0) << logs(*host);
}

}  // namespace
}  // namespace kelvarin::e2e
