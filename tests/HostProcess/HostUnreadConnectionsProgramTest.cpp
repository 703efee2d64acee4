// kelvarin-host under a desktop's usual open-files limit while one address opens connections far faster than
// any client would (up to 1,500 a second, as fast as the host takes them in), greets the host on each and then
// neither reads nor closes them: the owner, logging in from another address meanwhile, is let in at once every
// time, and the host keeps to a few hundred descriptors. Where it may, the host raises its soft limit first.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "BuildPaths.h"
#include "DesktopEnvironment.h"
#include "Host/ScriptedController.h"
#include "HostProcess/HostProgram.h"
#include "HostProcess/PeerFlood.h"
#include "KelvarinProtocol/ControlCodec.h"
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

// How many descriptors the process holds now; 0 when it cannot be read.
std::size_t openDescriptors(pid_t pid) {
  std::error_code error;
  std::size_t count = 0;
  for (std::filesystem::directory_iterator entry("/proc/" + std::to_string(pid) + "/fd", error), end;
       !error && entry != end; entry.increment(error)) {
    ++count;
  }
  return count;
}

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

// From one address, opens up to `perSecond` connections a second to the host's control port; each greets the
// host once it is connected and is then neither read nor closed for `hold`. It floods as fast as the host takes
// the connections in: at most `maxWaiting` of them wait for the host at a time (a connection it has taken in is
// readable, though never read), so a host that a busy machine slows down finds as many waiting as one that
// keeps up. Its own thread; stopped when it goes.
class ConnectionFlood {
 public:
  ConnectionFlood(std::uint16_t port, const char* from, int perSecond, std::chrono::milliseconds hold,
                  std::size_t maxWaiting)
      : hello_(ControlCodec::encode(ControlMessage::hello(
            {.role = PeerRole::controller, .deviceName = Text("Flood"), .platform = Text("Linux"),
             .appVersion = Text("7.1.0")}))),
        epoll_(::epoll_create1(EPOLL_CLOEXEC)),
        target_(RawSocket::address("127.0.0.1", port)),
        source_(RawSocket::address(from, 0)),
        thread_([this, perSecond, hold, maxWaiting] { run(perSecond, hold, maxWaiting); }) {}
  ~ConnectionFlood() {
    running_ = false;
    thread_.join();
    for (const auto& [opened, fd] : open_) ::close(fd);
    ::close(epoll_);
  }
  ConnectionFlood(const ConnectionFlood&) = delete;
  ConnectionFlood& operator=(const ConnectionFlood&) = delete;

  std::size_t opened() const { return opened_; }
  // Connections the host has taken in (greeted, or closed).
  std::size_t taken() const { return taken_; }

 private:
  void run(int perSecond, std::chrono::milliseconds hold, std::size_t maxWaiting) {
    const auto began = std::chrono::steady_clock::now();
    std::vector<epoll_event> ready(256);
    while (running_) {
      const auto now = std::chrono::steady_clock::now();
      const auto due = static_cast<std::size_t>(std::chrono::duration<double>(now - began).count() * perSecond);
      while (opened_ < due && waiting_.size() < maxWaiting) openOne(now);
      const int count = ::epoll_wait(epoll_, ready.data(), static_cast<int>(ready.size()), 1);
      for (int i = 0; i < count; ++i) progress(ready[i].data.fd);
      while (!open_.empty() && now - open_.front().first >= hold) {
        waiting_.erase(open_.front().second);
        ::close(open_.front().second);
        open_.pop_front();
      }
    }
  }

  void openOne(std::chrono::steady_clock::time_point now) {
    ++opened_;
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return;
    // The port is picked at connect, per destination: a run's worth of ports waiting out their close do not
    // keep the next run from binding.
    const int on = 1;
    ::setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &on, sizeof on);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&source_), sizeof source_) != 0 ||
        (::connect(fd, reinterpret_cast<const sockaddr*>(&target_), sizeof target_) != 0 && errno != EINPROGRESS)) {
      ::close(fd);
      return;
    }
    epoll_event event{.events = EPOLLOUT | EPOLLONESHOT, .data = {.fd = fd}};
    ::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &event);
    open_.emplace_back(now, fd);
    waiting_[fd] = false;
  }

  // Connected: the hello goes, and the host's answer (or end) is awaited. Answered: taken in.
  void progress(int fd) {
    const auto found = waiting_.find(fd);
    if (found == waiting_.end()) return;
    if (!found->second) {
      found->second = true;
      ::send(fd, hello_.data(), hello_.size(), MSG_NOSIGNAL);
      epoll_event event{.events = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT, .data = {.fd = fd}};
      ::epoll_ctl(epoll_, EPOLL_CTL_MOD, fd, &event);
      return;
    }
    waiting_.erase(found);
    ++taken_;
  }

  const Bytes hello_;
  const int epoll_;
  const sockaddr_in target_;
  const sockaddr_in source_;
  // On the thread: every connection still open, oldest first; those the host has not taken in, and whether
  // their hello went.
  std::deque<std::pair<std::chrono::steady_clock::time_point, int>> open_;
  std::unordered_map<int, bool> waiting_;
  std::atomic<bool> running_{true};
  std::atomic<std::size_t> opened_{0};
  std::atomic<std::size_t> taken_{0};
  std::thread thread_;
};

// The most descriptors a process holds, sampled on a thread of its own until this goes.
class DescriptorWatch {
 public:
  explicit DescriptorWatch(pid_t pid)
      : thread_([this, pid] {
          while (running_) {
            most_ = std::max(most_.load(), openDescriptors(pid));
            std::this_thread::sleep_for(20ms);  // the sampling's pace
          }
        }) {}
  ~DescriptorWatch() {
    running_ = false;
    thread_.join();
  }
  std::size_t most() const { return most_; }

 private:
  std::atomic<bool> running_{true};
  std::atomic<std::size_t> most_{0};
  std::thread thread_;
};

// The flood holds `kFloodPerSecond` × `kFloodHold` descriptors of this process's own.
bool raiseOwnOpenFilesLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
  const rlim_t wanted = kFloodPerSecond * std::chrono::duration_cast<std::chrono::seconds>(kFloodHold).count() * 2;
  if (limit.rlim_cur >= wanted) return true;
  if (limit.rlim_max < wanted) return false;
  limit.rlim_cur = wanted;
  return ::setrlimit(RLIMIT_NOFILE, &limit) == 0;
}

TEST(FloodingHostUnreadConnectionsProgramTest, TheOwnerGetsInBesideAnAddressOpeningConnectionsItNeverReads) {
  ASSERT_TRUE(std::filesystem::exists(kPrlimit)) << "util-linux's prlimit starts the host with a limit";
  ASSERT_TRUE(raiseOwnOpenFilesLimit()) << "this process cannot hold the flood's connections";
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
    ConnectionFlood flood(ports.control, kFloodAddress, kFloodPerSecond, kFloodHold, kFloodWaiting);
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
