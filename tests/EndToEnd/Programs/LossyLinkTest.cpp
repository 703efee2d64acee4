// The two programs over a lossy link: the proxy drops a tenth of the media datagrams each way. Frames
// whose first sending lost more than their parity rebuilds (every lost frame of one packet: those carry
// no parity) reach the client through packets resent for its NACKs, and the picture keeps moving.

#include <fstream>
#include <regex>
#include <set>

#include "EndToEnd/Programs/ProgramPair.h"
#include "ProxiedFrames.h"
#include "TestFiles.h"

namespace kelvarin::e2e {
namespace {

class LossyLinkTest : public ProgramPair {};

// Frame IDs of the frames the client completed, from its frame trace.
std::set<std::uint32_t> completedFrames(const std::filesystem::path& trace) {
  std::set<std::uint32_t> frames;
  std::ifstream in(trace);
  const std::regex frame(R"(^client frame=(\d+) )");
  std::smatch match;
  for (std::string line; std::getline(in, line);) {
    if (std::regex_search(line, match, frame)) frames.insert(static_cast<std::uint32_t>(std::stoul(match[1])));
  }
  return frames;
}

TEST_F(LossyLinkTest, FramesLostBeyondTheirParityAreRepairedByNack) {
  const auto folder = testing::makeTemporaryFolder("kelvarin-lossy-link");
  showPattern("bars");  // the moving counter strip: a small frame every tick
  auto host = startHost();
  Ports ports = waitForPorts(*host);
  ASSERT_NE(ports.control, 0);
  auto [proxy, proxyPort] =
      startProxy(ports.media, {"--loss", "0.1", "--seed", "11", "--frames-out", (folder / "frames").string()});
  ASSERT_NE(proxyPort, 0);
  ports.media = proxyPort;
  auto client = startClient(ports, code, {}, {"KELVARIN_FRAME_TRACE=" + (folder / "client.trace").string()});

  const auto stats = host->waitForLine(Stream::out, R"(sent 120 frames \(.*NACK=(\d+)\))", 60s);
  ASSERT_TRUE(stats) << logs(*host) << logs(*client);
  EXPECT_GT(std::stoull((*stats)[1]), 0u) << "no packet was resent";
  EXPECT_TRUE(waitForMovingPicture()) << logs(*client);
  EXPECT_EQ(client->stop(), 0) << logs(*client);
  EXPECT_EQ(host->stop(), 0) << logs(*host);
  EXPECT_EQ(proxy->stop(), 0) << logs(*proxy);

  const auto proxied = testing::readProxiedFrames(folder / "frames");
  const auto completed = completedFrames(folder / "client.trace");
  int lost = 0, repaired = 0;
  for (const auto& [id, frame] : proxied) {
    if (!frame.lostBeyondParity()) continue;
    ++lost;
    if (completed.contains(id)) ++repaired;
  }
  ASSERT_GT(lost, 0) << "the link lost no frame beyond its parity: nothing to repair";
  EXPECT_GT(repaired, 0) << lost << " frames lost beyond their parity, none repaired";
  std::error_code ignored;
  std::filesystem::remove_all(folder, ignored);
}

}  // namespace
}  // namespace kelvarin::e2e
