// kelvarin-host under a desktop's open-files limit of 1,024 while peers without the code open connections from
// many addresses, greet it and never log in, renewing them as fast as the host takes them in: the owner, over a
// link with a 50 ms round trip and from a network of its own, logs in at its first try every time, each within
// 2 s. Whatever those addresses do (a hello at once or a byte of it a second; spread over many /24 networks or
// all in one), the logins that give way for new ones are theirs. And a peer that repeats big hellos before
// logging in costs the host next to nothing: it sends one hello, of a few KiB at most.

#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "BuildPaths.h"
#include "DesktopEnvironment.h"
#include "Host/RawControlPeer.h"
#include "Host/ScriptedController.h"
#include "HostProcess/ConnectionFlood.h"
#include "HostProcess/HostProgram.h"
#include "HostProcess/OwnerLogins.h"
#include "HostProcess/PeerFlood.h"
#include "ProgramProcess.h"
#include "Support/Eventually.h"

namespace kelvarin::test::waiting_logins {
namespace {

using namespace std::chrono_literals;
constexpr const char* kCode = "914142";
constexpr const char* kPrlimit = "/usr/bin/prlimit";
constexpr const char* kDesktopLimit = "--nofile=1024:1024";
// The owner's network, apart from every address the floods use (127.61.*.*, 127.62.0.*).
constexpr const char* kOwnerAddress = "127.60.0.1";
// Each way, so a round trip takes 50 ms more than on loopback.
constexpr int kOwnerLinkDelayMillis = 25;
constexpr int kOwnerLogins = 10;
constexpr auto kOwnerPace = 500ms;
constexpr auto kLoginLimit = 2s;
// How long a login of the owner is waited for at the most: one not in by then is kept out.
constexpr auto kOwnerWait = 10s;
// The owner begins once the flood has opened this many seconds' worth of connections: the waiting room is
// as full as the flood makes it, and connections that never answered have waited past the answer window. With
// the owner's ten logins after it, the flood lasts some 10 s.
constexpr double kFloodLeadSeconds = 5;
// At most this many flood connections wait for the host to take them in: the owner's connection queues
// behind them, whatever share of the machine the host gets.
constexpr std::size_t kFloodWaiting = 256;
constexpr auto kStopLimit = 10s;

struct Flood {
  const char* what;
  int networks;             // /24 networks, 127.61.<n>.0/24
  int addressesPerNetwork;  // 127.61.<n>.<1…>
  int perSecond;
  ConnectionFlood::Hello hello;
  std::chrono::milliseconds hold;  // how long each connection is kept open
};

void PrintTo(const Flood& flood, std::ostream* out) { *out << flood.what; }

std::vector<std::string> floodAddresses(const Flood& flood) {
  std::vector<std::string> addresses;
  for (int a = 1; a <= flood.addressesPerNetwork; ++a) {
    for (int n = 0; n < flood.networks; ++n) {
      addresses.push_back("127.61." + std::to_string(n) + "." + std::to_string(a));
    }
  }
  return addresses;
}

// The host's lines about the owner, for a failure's message.
std::string ownerLines(const HostProgram& host) {
  std::string lines;
  std::istringstream in(host.text(HostProgram::Stream::out) + host.text(HostProgram::Stream::err));
  for (std::string line; std::getline(in, line);) {
    if (line.find(kOwnerAddress) != std::string::npos || line.find("Owner") != std::string::npos) lines += "\n" + line;
  }
  return lines;
}

class FloodingHostWaitingLoginsProgramTest : public ::testing::TestWithParam<Flood> {};

TEST_P(FloodingHostWaitingLoginsProgramTest, TheOwnerOverASlowLinkGetsInAtItsFirstTry) {
  const Flood& flood = GetParam();
  ASSERT_TRUE(std::filesystem::exists(kPrlimit)) << "util-linux's prlimit starts the host with a limit";
  const auto heldSeconds = std::chrono::duration_cast<std::chrono::seconds>(flood.hold).count() + 1;
  ASSERT_TRUE(raiseOwnOpenFilesLimit(static_cast<rlim_t>(flood.perSecond * heldSeconds * 2 + 1'024)))
      << "this process cannot hold the flood's connections";
  kelvarin::testing::DesktopEnvironment desktop{
      kelvarin::testing::DesktopEnvironment::Options{.width = kWidth, .height = kHeight}};
  std::vector<std::string> arguments{kDesktopLimit, KELVARIN_HOST_PROGRAM};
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
  ConnectionFlood connections(ports.control, floodAddresses(flood), flood.perSecond, flood.hold, kFloodWaiting,
                              flood.hello);
  const auto lead = static_cast<std::size_t>(flood.perSecond * kFloodLeadSeconds);
  ASSERT_TRUE(eventually([&] { return connections.opened() >= lead; }, 60s, 20ms));

  const OwnerLogins owner = ownerLogsIn(kOwnerLogins, kOwnerPace, kLoginLimit, kOwnerWait, [&] {
    return std::make_unique<ScriptedController>(linkPort, ScriptedController::Answer{.accessCode = kCode, .deviceName = "Owner"});
  });
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - floodBegan).count();
  const double cores = (kelvarin::testing::processorSeconds(host.pid()) - cpuBefore) / seconds;
  std::printf("%s: %zu connections opened in %.1f s, %zu taken in; host used %.2f of a core and at most %zu "
              "descriptors; the owner got in %d of %d times within %lld s, taking%s (load %s)\n",
              flood.what, connections.opened(), seconds, connections.taken(), cores, descriptors.most(), owner.inTime,
              kOwnerLogins, static_cast<long long>(kLoginLimit.count()), describeWaits(owner).c_str(),
              loadAverage().c_str());
  EXPECT_EQ(owner.inTime, kOwnerLogins) << "owner logins admitted at the first try within " << kLoginLimit.count()
                                        << " s" << ownerLines(host);

  expectPromptEnd(host, flood.what, kStopLimit);
}

std::string floodName(const ::testing::TestParamInfo<Flood>& info) {
  static const char* const names[] = {"SixtyFourAddressesInEightNetworks", "SixtyFourAddressesInOneNetwork",
                                      "TwoHundredFiftySixAddresses", "SixtyFourAddressesTrickling"};
  return names[info.index];
}

using Hello = ConnectionFlood::Hello;
INSTANTIATE_TEST_SUITE_P(
    Floods, FloodingHostWaitingLoginsProgramTest,
    ::testing::Values(
        Flood{"64 addresses in 8 /24s, 300 connections a second with a hello each", 8, 8, 300, Hello::whole, 1'500ms},
        Flood{"64 addresses in one /24, 300 connections a second", 1, 64, 300, Hello::whole, 1'500ms},
        Flood{"256 addresses in 32 /24s, 1,500 connections a second", 32, 8, 1'500, Hello::whole, 1'500ms},
        Flood{"64 addresses in 8 /24s trickling a hello a byte a second", 8, 8, 300, Hello::byteBySecond, 10s}),
    floodName);

// Connections that send hellos of the largest size a peer could send before logging in, one after another as
// fast as the host reads them, each on a slot of its own address; a connection the host ends is opened again
// (at most `reopensPerSecond` in all). Its own thread; stopped when it goes.
class BigHellos {
 public:
  BigHellos(std::uint16_t port, int slots, std::size_t bodyBytes, int reopensPerSecond)
      : frame_(frameOfSize(bodyBytes)),
        epoll_(::epoll_create1(EPOLL_CLOEXEC)),
        target_(RawSocket::address("127.0.0.1", port)),
        thread_([this, slots, reopensPerSecond] { run(slots, reopensPerSecond); }) {}
  ~BigHellos() {
    running_ = false;
    thread_.join();
    for (const auto& slot : slots_) {
      if (slot.fd >= 0) ::close(slot.fd);
    }
    ::close(epoll_);
  }
  BigHellos(const BigHellos&) = delete;
  BigHellos& operator=(const BigHellos&) = delete;

  std::size_t bytesSent() const { return sent_; }
  std::size_t opened() const { return opened_; }

 private:
  struct Slot {
    sockaddr_in source{};
    int fd = -1;
    std::size_t offset = 0;  // into the frame being written
  };

  static Bytes frameOfSize(std::size_t bodyBytes) { return ControlCodec::encode(RawControlPeer::helloOfSize(bodyBytes)); }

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

TEST(FloodingHostBigHellosProgramTest, RepeatedBigHellosBeforeALoginCostTheHostLittle) {
  // Sixteen connections, each sending hellos of 64 KiB, the most a peer could send before logging in so far.
  constexpr int kSlots = 16;
  constexpr std::size_t kHelloBytes = 65'536;
  constexpr int kReopensPerSecond = 100;
  // Measured over this long, after the connections have settled in.
  constexpr auto kWarmUp = 1s;
  constexpr auto kMeasured = 5s;
  // What the host may spend on them: a small share of one core.
  constexpr double kMostCores = 0.25;
  kelvarin::testing::DesktopEnvironment desktop{
      kelvarin::testing::DesktopEnvironment::Options{.width = kWidth, .height = kHeight}};
  HostProgram host(KELVARIN_HOST_PROGRAM, headlessHostArguments(kCode), desktop.display());
  const HostPorts ports = waitForPorts(host);
  ASSERT_NE(ports.control, 0);

  BigHellos hellos(ports.control, kSlots, kHelloBytes, kReopensPerSecond);
  ASSERT_TRUE(eventually([&] { return hellos.bytesSent() > kSlots * kHelloBytes; }, 60s, 20ms))
      << "the hellos did not reach the host";
  // The measurement's span (no event to wait for: the host's use of the processor over this time is the figure).
  std::this_thread::sleep_for(kWarmUp);
  const std::size_t sentBefore = hellos.bytesSent();
  const double cpuBefore = kelvarin::testing::processorSeconds(host.pid());
  const auto began = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(kMeasured);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  const double cores = (kelvarin::testing::processorSeconds(host.pid()) - cpuBefore) / seconds;
  // What the sockets took: the host's reads, and what the kernel buffers for a connection it has not read yet.
  const double megabytes = static_cast<double>(hellos.bytesSent() - sentBefore) / 1e6;
  std::printf("%d connections repeating %zu-byte hellos: %.0f MB written in %.1f s (%zu connections opened in all); "
              "the host used %.2f of a core (load %s)\n",
              kSlots, kHelloBytes, megabytes, seconds, hellos.opened(), cores, loadAverage().c_str());
  EXPECT_LE(cores, kMostCores);
  expectPromptEnd(host, "big hellos", kStopLimit);
}

}  // namespace
}  // namespace kelvarin::test::waiting_logins
