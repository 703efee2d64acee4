// kelvarin-host under a desktop's usual open-files limit while one address opens connections far faster than
// any client would (up to 1,500 a second, as fast as the host takes them in), greets the host on each and then
// neither reads nor closes them: the owner, logging in from another address meanwhile, is let in at once every
// time, and the host keeps to a few hundred descriptors. Where it may, the host raises its soft limit first.

#include <signal.h>
#include <sys/resource.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "BuildPaths.h"
#include "DesktopEnvironment.h"
#include "Host/ScriptedController.h"
#include "HostProcess/ConnectionFlood.h"
#include "HostProcess/HostProgram.h"
#include "HostProcess/PeerFlood.h"
#include "Support/Eventually.h"

namespace kelvarin::test {
namespace {

using namespace std::chrono_literals;
constexpr const char* kCode = "577215";
constexpr const char* kPrlimit = "/usr/bin/prlimit";
// A desktop session's usual soft limit.
constexpr rlim_t kDesktopSoftLimit = 1'024;
constexpr int kFloodPerSecond = 1'500;
// How long each flood connection stays open: longer than a connection the host has ended may linger.
constexpr auto kFloodHold = 3s;
constexpr const char* kFloodAddress = "127.0.0.3";
// At most this many flood connections wait for the host to take them in at a time, a quarter of a second's
// worth: the owner's connection waits behind them, whatever share of the machine the host gets.
constexpr std::size_t kFloodWaiting = 384;
constexpr const char* kOwnerAddress = "127.0.0.2";
constexpr int kOwnerLogins = 5;
// How long the owner may wait for its login beside the flood.
constexpr auto kLoginLimit = 2s;
// How long the host may take to end on SIGTERM: its connections' last frames go out on the way.
constexpr auto kStopLimit = 10s;
// The host's own descriptors (X, its queues, the listeners, logs) leave room for the unauthenticated
// connections it keeps: a few hundred at the most.
constexpr std::size_t kMostHostDescriptors = 300;

// The process's soft and hard open-files limits, from its own view of them.
std::optional<std::pair<std::string, std::string>> openFilesLimits(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/limits");
  for (std::string line; std::getline(in, line);) {
    if (!line.starts_with("Max open files")) continue;
    std::istringstream fields(line.substr(std::string_view("Max open files").size()));
    std::string soft, hard;
    fields >> soft >> hard;
    return std::make_pair(soft, hard);
  }
  return std::nullopt;
}

TEST(FloodingHostUnreadConnectionsProgramTest, TheOwnerGetsInBesideAnAddressOpeningConnectionsItNeverReads) {
  ASSERT_TRUE(std::filesystem::exists(kPrlimit)) << "util-linux's prlimit starts the host with a limit";
  // The flood holds `kFloodPerSecond` × `kFloodHold` descriptors of this process's own.
  ASSERT_TRUE(raiseOwnOpenFilesLimit(kFloodPerSecond * std::chrono::duration_cast<std::chrono::seconds>(kFloodHold).count() * 2))
      << "this process cannot hold the flood's connections";
  rlimit own{};
  ::getrlimit(RLIMIT_NOFILE, &own);
  // Whether the host may raise its soft limit (to the hard one, which it then does) or not.
  const struct {
    const char* what;
    rlim_t hard;
  } cases[] = {{"hard limit 1024", kDesktopSoftLimit}, {"hard limit above", own.rlim_max}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    kelvarin::testing::DesktopEnvironment desktop{
        kelvarin::testing::DesktopEnvironment::Options{.width = kWidth, .height = kHeight}};
    std::vector<std::string> arguments{"--nofile=" + std::to_string(kDesktopSoftLimit) + ":" + std::to_string(c.hard),
                                       KELVARIN_HOST_PROGRAM};
    for (auto& argument : headlessHostArguments(kCode)) arguments.push_back(std::move(argument));
    HostProgram host(kPrlimit, arguments, desktop.display());
    const HostPorts ports = waitForPorts(host);
    ASSERT_NE(ports.control, 0);
    const auto limits = openFilesLimits(host.pid());
    ASSERT_TRUE(limits);
    EXPECT_EQ(limits->first, std::to_string(c.hard)) << "the host runs with its soft limit raised to the hard one";
    const std::size_t before = openDescriptors(host.pid());

    DescriptorWatch descriptors(host.pid());
    const auto floodBegan = std::chrono::steady_clock::now();
    ConnectionFlood flood(ports.control, {kFloodAddress}, kFloodPerSecond, kFloodHold, kFloodWaiting);
    // Under way for longer than any connection the flood opened is held.
    const auto held = static_cast<std::size_t>(kFloodPerSecond * std::chrono::duration<double>(kFloodHold).count());
    ASSERT_TRUE(eventually([&] { return flood.opened() > held; }, 60s, 20ms));

    std::vector<double> waits;
    int inTime = 0;
    for (int i = 0; i < kOwnerLogins; ++i) {
      const auto began = std::chrono::steady_clock::now();
      ScriptedController owner(ports.control,
                               {.accessCode = kCode, .deviceName = "Owner", .localAddress = kOwnerAddress});
      const auto result = owner.waitFor(ControlKind::authResult);
      const auto took = std::chrono::steady_clock::now() - began;
      waits.push_back(std::chrono::duration<double>(took).count());
      if (result && result->get<ControlKind::authResult>().accepted && took <= kLoginLimit) ++inTime;
    }
    const std::size_t most = descriptors.most();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - floodBegan).count();
    std::printf("%s: %zu connections opened in %.1f s, %zu taken in; host descriptors %zu before, at most %zu during; "
                "logins took",
                c.what, flood.opened(), seconds, flood.taken(), before, most);
    for (const double wait : waits) std::printf(" %.3f s", wait);
    std::printf(" (load %s)\n", loadAverage().c_str());
    EXPECT_EQ(inTime, kOwnerLogins) << "owner logins admitted within " << kLoginLimit.count() << " s";
    EXPECT_LE(most, kMostHostDescriptors);
    // Told to stop while the flood goes on, it ends as promptly as ever.
    const auto stopping = std::chrono::steady_clock::now();
    host.signal(SIGTERM);
    EXPECT_EQ(host.waitForExit(kStopLimit), 0) << host.text(HostProgram::Stream::err);
    std::printf("%s: ended %.3f s after SIGTERM\n", c.what,
                std::chrono::duration<double>(std::chrono::steady_clock::now() - stopping).count());
  }
}

}  // namespace
}  // namespace kelvarin::test
