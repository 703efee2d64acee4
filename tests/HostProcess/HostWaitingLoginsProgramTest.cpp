// kelvarin-host under an open-files limit (a desktop's 1,024, or 10,000) while peers without the code open
// connections from many addresses, greet it (or say nothing) and never log in, renewing them as fast as the host
// takes them in: the owner, over a link with a 50 ms round trip, logs in at its first try every time, each within
// 2 s. Whatever those addresses do (a hello at once or a byte of it a second, or nothing; spread over many /24
// networks, all in one, or in the owner's own; more networks than the room holds), the logins that give way for
// new ones are theirs, and the host keeps up with them. Run short of descriptors, the host ends a waiting login of
// theirs for each new connection and says so. And a peer that repeats frames before logging in (big hellos, or
// 8 KiB frames of another kind) costs the host next to nothing: it is ended after a few.

#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iterator>
#include <memory>
#include <optional>
#include <ostream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "BuildPaths.h"
#include "DesktopEnvironment.h"
#include "DesktopWaits.h"
#include "Host/RawControlPeer.h"
#include "Host/ScriptedController.h"
#include "HostProcess/ConnectionFlood.h"
#include "HostProcess/HostProgram.h"
#include "HostProcess/OwnerLogins.h"
#include "HostProcess/PeerFlood.h"
#include "ProgramProcess.h"
#include "Support/Eventually.h"
#include "SyslogCaptureEnvironment.h"
#include "TestFiles.h"

namespace kelvarin::test::waiting_logins {
namespace {

using namespace std::chrono_literals;
constexpr const char* kCode = "914142";
constexpr const char* kPrlimit = "/usr/bin/prlimit";
constexpr const char* kDesktopLimit = "--nofile=1024:1024";
// The owner's address; its /24 is the owner's own network unless a flood says otherwise (127.60.0.2–121 are the
// owner's neighbours; every other flood address lies in 127.61.*.*, 127.62.0.*, 127.63.*.* or 127.100–123.*.*).
constexpr const char* kOwnerAddress = "127.60.0.1";
// Each way, so a round trip takes 50 ms more than on loopback.
constexpr int kOwnerLinkDelayMillis = 25;
constexpr int kOwnerLogins = 10;
// The owner's pace: a login alone takes about a tenth of a second over its link.
constexpr auto kOwnerPace = 250ms;
constexpr auto kLoginLimit = 2s;
// How long a login of the owner is waited for at the most: one not in by then is kept out.
constexpr auto kOwnerWait = 10s;
// At most this many flood connections wait for the host to take them in: the owner's connection queues
// behind them, whatever share of the machine the host gets.
constexpr std::size_t kFloodWaiting = 256;
constexpr auto kStopLimit = 10s;

struct Flood {
  const char* name;
  const char* what;
  const char* limit;  // the host's open-files limits, as prlimit takes them
  std::vector<std::string> addresses;
  int perSecond;
  ConnectionFlood::Hello hello;
  std::chrono::milliseconds hold;  // how long each connection is kept open
  // The owner begins once the flood has opened this many connections: the flood holds all it will hold, and
  // where it matters, logins that never answered have waited past the answer window.
  std::size_t lead;
  // The most the owner's median login may take, where the flood bounds it.
  std::optional<std::chrono::milliseconds> median;
  // Peers holding on to their places open a connection the host ended again at once, up to this many a second.
  int reopensPerSecond = 0;
  // At most this many flood connections wait for the host to take them in: the owner's connection queues behind
  // them, whatever share of the machine the host gets.
  std::size_t waiting = kFloodWaiting;
};

void PrintTo(const Flood& flood, std::ostream* out) { *out << flood.what; }

// `addressesPerNetwork` addresses in each of `networks` /24s: 127.61.<n>.<1…>.
std::vector<std::string> spread(int networks, int addressesPerNetwork) {
  std::vector<std::string> addresses;
  for (int a = 1; a <= addressesPerNetwork; ++a) {
    for (int n = 0; n < networks; ++n) addresses.push_back("127.61." + std::to_string(n) + "." + std::to_string(a));
  }
  return addresses;
}

// The owner's neighbours: `count` other addresses of its /24.
std::vector<std::string> neighbours(int count) {
  std::vector<std::string> addresses;
  for (int a = 2; a < 2 + count; ++a) addresses.push_back("127.60.0." + std::to_string(a));
  return addresses;
}

// One address in each of `count` /24s, 127.100.0.1 on.
std::vector<std::string> networksOfOne(int count) {
  std::vector<std::string> addresses;
  for (int n = 0; n < count; ++n) {
    addresses.push_back("127." + std::to_string(100 + n / 256) + "." + std::to_string(n % 256) + ".1");
  }
  return addresses;
}

// The host's lines about the owner, for a failure's message.
std::string ownerLines(const HostProgram& host) {
  std::string lines;
  std::istringstream in(host.text(HostProgram::Stream::out) + host.text(HostProgram::Stream::err));
  for (std::string line; std::getline(in, line);) {
    if (line.find(std::string(kOwnerAddress) + ":") != std::string::npos || line.find("Owner") != std::string::npos) lines += "\n" + line;
  }
  return lines;
}

double medianOf(std::vector<double> values) {
  std::sort(values.begin(), values.end(), [](double a, double b) {
    // A login kept out counts as the longest.
    return (a < 0 ? 1e9 : a) < (b < 0 ? 1e9 : b);
  });
  return values.empty() ? 0 : values[values.size() / 2] < 0 ? 1e9 : values[values.size() / 2];
}

class FloodingHostWaitingLoginsProgramTest : public ::testing::TestWithParam<Flood> {};

TEST_P(FloodingHostWaitingLoginsProgramTest, TheOwnerOverASlowLinkGetsInAtItsFirstTry) {
  const Flood& flood = GetParam();
  ASSERT_TRUE(std::filesystem::exists(kPrlimit)) << "util-linux's prlimit starts the host with a limit";
  const auto heldSeconds = std::chrono::duration_cast<std::chrono::seconds>(flood.hold).count() + 1;
  ASSERT_TRUE(raiseOwnOpenFilesLimit(static_cast<rlim_t>(flood.perSecond * heldSeconds * 2 + 1'024)))
      << "this process cannot hold the flood's connections";
  const auto testBegan = std::chrono::steady_clock::now();
  kelvarin::testing::DesktopEnvironment desktop{
      kelvarin::testing::DesktopEnvironment::Options{.width = kWidth, .height = kHeight}};
  std::vector<std::string> arguments{flood.limit, KELVARIN_HOST_PROGRAM};
  for (auto& argument : headlessHostArguments(kCode)) arguments.push_back(std::move(argument));
  HostProgram host(kPrlimit, arguments, desktop.display());
  const HostPorts ports = waitForPorts(host);
  ASSERT_NE(ports.control, 0);
  // The owner's link: 25 ms each way, from the owner's own address.
  std::unique_ptr<testing::ProgramProcess> link;
  const std::uint16_t linkPort = startDelayingLink(link, ports.control, kOwnerLinkDelayMillis, kOwnerAddress);
  ASSERT_NE(linkPort, 0);

  DescriptorWatch descriptors(host.pid());
  const double cpuBefore = kelvarin::testing::processorSeconds(host.pid());
  const auto floodBegan = std::chrono::steady_clock::now();
  ConnectionFlood connections(ports.control, flood.addresses, flood.perSecond, flood.hold, flood.waiting, flood.hello,
                              flood.reopensPerSecond);
  ASSERT_TRUE(eventually([&] { return connections.opened() >= flood.lead; }, 60s, 20ms));

  const OwnerLogins owner = ownerLogsIn(kOwnerLogins, kOwnerPace, kLoginLimit, kOwnerWait, [&] {
    return std::make_unique<ScriptedController>(linkPort, ScriptedController::Answer{.accessCode = kCode, .deviceName = "Owner"});
  });
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - floodBegan).count();
  const double cores = (kelvarin::testing::processorSeconds(host.pid()) - cpuBefore) / seconds;
  const double median = medianOf(owner.waits);
  std::printf("%s: %zu connections opened in %.1f s (%zu of them again once the host ended them), %zu taken in; host used %.2f of a core and at most %zu "
              "descriptors; the owner got in %d of %d times within %lld s, taking%s (median %.3f s) (load %s)\n",
              flood.what, connections.opened(), seconds, connections.reopened(), connections.taken(), cores,
              descriptors.most(), owner.inTime, kOwnerLogins, static_cast<long long>(kLoginLimit.count()),
              describeWaits(owner).c_str(), median,
              loadAverage().c_str());
  EXPECT_EQ(owner.inTime, kOwnerLogins) << "owner logins admitted at the first try within " << kLoginLimit.count()
                                        << " s" << ownerLines(host);
  if (flood.median) EXPECT_LE(median, std::chrono::duration<double>(*flood.median).count());

  expectPromptEnd(host, flood.what, kStopLimit);
  std::printf("%s: the test took %.1f s\n", flood.what,
              std::chrono::duration<double>(std::chrono::steady_clock::now() - testBegan).count());
}

std::vector<Flood> floods() {
  using Hello = ConnectionFlood::Hello;
  return {
      {"SixtyFourAddressesInEightNetworks", "64 addresses in 8 /24s, 300 connections a second with a hello each",
       kDesktopLimit, spread(8, 8), 300, Hello::whole, 1'500ms, 450, std::nullopt},
      {"SixtyFourAddressesInOneNetwork", "64 addresses in one /24, 300 connections a second", kDesktopLimit,
       spread(1, 64), 300, Hello::whole, 1'500ms, 450, std::nullopt},
      {"TwoHundredFiftySixAddresses", "256 addresses in 32 /24s, 1,500 connections a second", kDesktopLimit,
       spread(32, 8), 1'500, Hello::whole, 1'500ms, 2'250, std::nullopt},
      // Past the answer window, so that stalled logins wait beside fresh ones.
      {"SixtyFourAddressesTrickling", "64 addresses in 8 /24s trickling a hello a byte a second", kDesktopLimit,
       spread(8, 8), 300, Hello::byteBySecond, 10s, 750, std::nullopt},
      // As many as the owner holds each, renewing their connections before they could stall, and opening one the
      // host ended again at once.
      {"OneHundredTwentyNeighbours", "120 addresses of the owner's /24 holding silent connections renewed every 1.9 s",
       kDesktopLimit, neighbours(120), 64, Hello::none, 1'875ms, 120, std::nullopt, 1'000},
      // More networks than the room holds (4,096 at this limit), each holding a login as the owner does, and as
      // many connections waiting to be taken in as the listener's backlog holds: the host keeps up, or the owner
      // waits behind them.
      {"SixThousandNetworks", "6,144 /24s each renewing a greeted login every 1.9 s", "--nofile=10000:10000",
       networksOfOne(6'144), 3'200, Hello::whole, 1'920ms, 6'144, 500ms, 0, 4'096},
  };
}

INSTANTIATE_TEST_SUITE_P(Floods, FloodingHostWaitingLoginsProgramTest, ::testing::ValuesIn(floods()),
                         [](const ::testing::TestParamInfo<Flood>& info) { return std::string(info.param.name); });

// kelvarin-host run short of descriptors: once it runs, its open-files limit is lowered to leave it a few beyond
// its own (its X connection, queues, listeners and logs), far fewer than its room for waiting logins (448), while
// 16 addresses of 2 other /24s open connections, greet it and hold them. Each time it runs out, the host ends a
// waiting login chosen as at the room's bound, one of the flood's, to take the new connection, and says which in
// the system log, so the owner over its slow link still gets in at its first try every time.
TEST(FloodingHostOutOfDescriptorsProgramTest, TheHostEndsAWaitingLoginOfTheFloodToTakeTheOwnersConnection) {
  // Descriptors left to the host beyond those it holds when it runs.
  constexpr std::size_t kSpare = 8;
  constexpr int kFloodPerSecond = 200;
  constexpr auto kFloodHold = 3s;
  ASSERT_TRUE(std::filesystem::exists(kPrlimit)) << "util-linux's prlimit starts the host with a limit";
  const auto testBegan = std::chrono::steady_clock::now();
  const kelvarin::testing::TemporaryFolder folder;
  const std::filesystem::path systemLog = folder.path() / "syslog.txt";
  kelvarin::testing::DesktopEnvironment desktop{
      kelvarin::testing::DesktopEnvironment::Options{.width = kWidth, .height = kHeight}};
  std::vector<std::string> arguments{kDesktopLimit, KELVARIN_HOST_PROGRAM};
  for (auto& argument : headlessHostArguments(kCode)) arguments.push_back(std::move(argument));
  HostProgram host(kPrlimit, arguments, desktop.display(), kelvarin::testing::syslogCaptureTo(systemLog));
  const HostPorts ports = waitForPorts(host);
  ASSERT_NE(ports.control, 0);
  std::unique_ptr<testing::ProgramProcess> link;
  const std::uint16_t linkPort = startDelayingLink(link, ports.control, kOwnerLinkDelayMillis, kOwnerAddress);
  ASSERT_NE(linkPort, 0);
  const std::size_t ownDescriptors = openDescriptors(host.pid());
  ASSERT_GT(ownDescriptors, 0u);
  const std::string shortLimit = "--nofile=" + std::to_string(ownDescriptors + kSpare) + ":" +
                                 std::to_string(ownDescriptors + kSpare);
  testing::ProgramProcess lowering(kPrlimit, {"--pid", std::to_string(host.pid()), shortLimit},
                                   testing::ProgramProcess::Options{});
  ASSERT_EQ(lowering.waitForExit(kHostLineLimit), 0) << lowering.transcript();

  std::vector<std::string> addresses;
  for (int a = 1; a <= 8; ++a) {
    for (int n = 0; n < 2; ++n) addresses.push_back("127.63." + std::to_string(n) + "." + std::to_string(a));
  }
  DescriptorWatch descriptors(host.pid());
  ConnectionFlood connections(ports.control, addresses, kFloodPerSecond, kFloodHold, kFloodWaiting);
  const auto linesOf = [&](const std::regex& pattern) {
    const std::string log = kelvarin::testing::readWholeFile(systemLog);
    return std::distance(std::sregex_iterator(log.begin(), log.end(), pattern), std::sregex_iterator());
  };
  const std::regex outOfDescriptors("control accept failed: Too many open files");
  ASSERT_TRUE(eventually([&] { return linesOf(outOfDescriptors) > 0; }, 60s, 20ms))
      << "the host never ran out of descriptors (it held " << ownDescriptors << " of its own, at most "
      << descriptors.most() << ")\n"
      << kelvarin::testing::readWholeFile(systemLog) << host.text(HostProgram::Stream::err);

  const OwnerLogins owner = ownerLogsIn(kOwnerLogins, kOwnerPace, kLoginLimit, kOwnerWait, [&] {
    return std::make_unique<ScriptedController>(linkPort, ScriptedController::Answer{.accessCode = kCode, .deviceName = "Owner"});
  });
  std::printf("short of descriptors (%s, %zu its own): %zu connections opened, %zu taken in; the host held at most %zu "
              "descriptors; the owner got in %d of %d times within %lld s, taking%s (load %s)\n",
              shortLimit.c_str(), ownDescriptors, connections.opened(), connections.taken(), descriptors.most(), owner.inTime,
              kOwnerLogins, static_cast<long long>(kLoginLimit.count()), describeWaits(owner).c_str(),
              loadAverage().c_str());
  EXPECT_EQ(owner.inTime, kOwnerLogins) << "owner logins admitted at the first try within " << kLoginLimit.count()
                                        << " s" << ownerLines(host);
  // The host named a waiting login of the flood's each time it ended one.
  const std::regex ended(R"(control accept failed: Too many open files; ended a connection not logged in \(127\.63\.\d+\.\d+:\d+\) to take the new one)");
  EXPECT_GT(linesOf(ended), 0) << kelvarin::testing::readWholeFile(systemLog);
  expectPromptEnd(host, "short of descriptors", kStopLimit);
  std::printf("short of descriptors: the test took %.1f s\n",
              std::chrono::duration<double>(std::chrono::steady_clock::now() - testBegan).count());
}

// Connections that send the same frame again and again before logging in, as fast as the host reads them, each
// on a slot of its own address; a connection the host ends is opened again (at most `reopensPerSecond` in all).
// Its own thread; stopped when it goes.
class FrameFlood {
 public:
  FrameFlood(std::uint16_t port, int slots, const ControlMessage& frame, int reopensPerSecond)
      : frame_(ControlCodec::encode(frame)),
        epoll_(::epoll_create1(EPOLL_CLOEXEC)),
        target_(RawSocket::address("127.0.0.1", port)),
        thread_([this, slots, reopensPerSecond] { run(slots, reopensPerSecond); }) {}
  ~FrameFlood() {
    running_ = false;
    thread_.join();
    for (const auto& slot : slots_) {
      if (slot.fd >= 0) ::close(slot.fd);
    }
    ::close(epoll_);
  }
  FrameFlood(const FrameFlood&) = delete;
  FrameFlood& operator=(const FrameFlood&) = delete;

  // What the sockets took: the host's reads, and what the kernel buffers for a connection it has not read yet.
  std::size_t bytesSent() const { return sent_; }
  std::size_t opened() const { return opened_; }

 private:
  struct Slot {
    sockaddr_in source{};
    int fd = -1;
    std::size_t offset = 0;  // into the frame being written
  };

  void open(std::size_t index) {
    Slot& slot = slots_[index];
    slot.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    slot.offset = 0;
    const int on = 1;
    ::setsockopt(slot.fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &on, sizeof on);
    if (::bind(slot.fd, reinterpret_cast<const sockaddr*>(&slot.source), sizeof slot.source) != 0 ||
        (::connect(slot.fd, reinterpret_cast<const sockaddr*>(&target_), sizeof target_) != 0 && errno != EINPROGRESS)) {
      ::close(slot.fd);
      slot.fd = -1;
      return;
    }
    ++opened_;
    epoll_event event{.events = EPOLLOUT | EPOLLIN | EPOLLRDHUP, .data = {.u64 = index}};
    ::epoll_ctl(epoll_, EPOLL_CTL_ADD, slot.fd, &event);
  }

  void end(Slot& slot) {
    ::close(slot.fd);
    slot.fd = -1;
  }

  // Writes frames while the socket takes them; reads away what the host says; false once the host ended it.
  bool serve(Slot& slot, std::uint32_t events) {
    if (events & (EPOLLERR | EPOLLHUP | EPOLLRDHUP)) return false;
    if (events & EPOLLIN) {
      std::uint8_t buffer[4'096];
      const ssize_t n = ::recv(slot.fd, buffer, sizeof buffer, 0);
      if (n == 0 || (n < 0 && errno != EAGAIN)) return false;
    }
    while (events & EPOLLOUT) {
      const ssize_t n = ::send(slot.fd, frame_.data() + slot.offset, frame_.size() - slot.offset, MSG_NOSIGNAL);
      if (n < 0) return errno == EAGAIN;
      sent_ += static_cast<std::size_t>(n);
      slot.offset = (slot.offset + static_cast<std::size_t>(n)) % frame_.size();
    }
    return true;
  }

  void run(int slots, int reopensPerSecond) {
    slots_.resize(static_cast<std::size_t>(slots));
    for (std::size_t i = 0; i < slots_.size(); ++i) {
      slots_[i].source = RawSocket::address(("127.62.0." + std::to_string(i + 1)).c_str(), 0);
      open(i);
    }
    const auto began = std::chrono::steady_clock::now();
    std::size_t reopened = 0;
    std::vector<epoll_event> ready(64);
    while (running_) {
      const int count = ::epoll_wait(epoll_, ready.data(), static_cast<int>(ready.size()), 5);
      for (int i = 0; i < count; ++i) {
        Slot& slot = slots_[ready[i].data.u64];
        if (slot.fd >= 0 && !serve(slot, ready[i].events)) end(slot);
      }
      const auto allowed = static_cast<std::size_t>(
          std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count() * reopensPerSecond);
      for (std::size_t i = 0; i < slots_.size() && reopened < allowed; ++i) {
        if (slots_[i].fd >= 0) continue;
        open(i);
        ++reopened;
      }
    }
  }

  const Bytes frame_;
  const int epoll_;
  const sockaddr_in target_;
  std::vector<Slot> slots_;  // on the thread
  std::atomic<bool> running_{true};
  std::atomic<std::size_t> sent_{0};
  std::atomic<std::size_t> opened_{0};
  std::thread thread_;
};

struct FramesBeforeLogin {
  const char* name;
  const char* what;
  int slots;
  ControlMessage frame;
};

void PrintTo(const FramesBeforeLogin& flood, std::ostream* out) { *out << flood.what; }

class FloodingHostFramesBeforeLoginProgramTest : public ::testing::TestWithParam<FramesBeforeLogin> {};

// Connections that repeat a frame before logging in, as fast as the host reads them and again as soon as it ends
// them, cost the host a small share of one core, measured over a bounded amount of the flood's work: so many
// connections made, or so many bytes offered, whichever comes first.
TEST_P(FloodingHostFramesBeforeLoginProgramTest, RepeatedFramesBeforeALoginCostTheHostLittle) {
  const FramesBeforeLogin& flood = GetParam();
  constexpr int kReopensPerSecond = 100;
  // The measured span: this many connections opened again (2 s of reopening), or this many bytes offered.
  constexpr std::size_t kReopened = 200;
  constexpr std::size_t kOffered = 2'000'000'000;
  // What the host may spend on them: a small share of one core.
  constexpr double kMostCores = 0.2;
  const auto testBegan = std::chrono::steady_clock::now();
  kelvarin::testing::DesktopEnvironment desktop{
      kelvarin::testing::DesktopEnvironment::Options{.width = kWidth, .height = kHeight}};
  HostProgram host(KELVARIN_HOST_PROGRAM, headlessHostArguments(kCode), desktop.display());
  const HostPorts ports = waitForPorts(host);
  ASSERT_NE(ports.control, 0);

  const std::size_t frameBytes = ControlCodec::encode(flood.frame).size();
  FrameFlood frames(ports.control, flood.slots, flood.frame, kReopensPerSecond);
  ASSERT_TRUE(eventually([&] { return frames.bytesSent() > flood.slots * frameBytes; }, 60s, 20ms))
      << "the frames did not reach the host";
  const std::size_t sentBefore = frames.bytesSent();
  const std::size_t openedBefore = frames.opened();
  const double cpuBefore = kelvarin::testing::processorSeconds(host.pid());
  const auto began = std::chrono::steady_clock::now();
  ASSERT_TRUE(eventually([&] {
    return frames.opened() >= openedBefore + kReopened || frames.bytesSent() >= sentBefore + kOffered;
  }, 60s, 10ms));
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  const double cores = (kelvarin::testing::processorSeconds(host.pid()) - cpuBefore) / seconds;
  const double megabytes = static_cast<double>(frames.bytesSent() - sentBefore) / 1e6;
  std::printf("%s: %.0f MB written and %zu connections opened in %.1f s; the host used %.2f of a core (load %s)\n",
              flood.what, megabytes, frames.opened() - openedBefore, seconds, cores, loadAverage().c_str());
  EXPECT_LE(cores, kMostCores);
  expectPromptEnd(host, flood.what, kStopLimit);
  std::printf("%s: the test took %.1f s\n", flood.what,
              std::chrono::duration<double>(std::chrono::steady_clock::now() - testBegan).count());
}

INSTANTIATE_TEST_SUITE_P(
    Frames, FloodingHostFramesBeforeLoginProgramTest,
    ::testing::Values(
        // The most a peer could send in one frame before logging in, before that was bounded.
        FramesBeforeLogin{"BigHellos", "16 connections repeating 64 KiB hellos", 16, RawControlPeer::helloOfSize(65'536)},
        // Frames of the most a peer may send before logging in, of a kind that does nothing then.
        FramesBeforeLogin{"ClipboardsOfEightKiB", "4 connections repeating 8 KiB clipboards", 4,
                          RawControlPeer::clipboardOfSize(ControlConnection::maxUnencryptedBodyBytes)}),
    [](const ::testing::TestParamInfo<FramesBeforeLogin>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kelvarin::test::waiting_logins
