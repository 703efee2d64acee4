#pragma once

// Peers that connect to the real host far faster than any client would, from one address or many, greet it
// and never log in; and what the host holds meanwhile (its descriptors).

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "Core/TransportTestSupport.h"
#include "TestFiles.h"
#include "KelvarinProtocol/ControlCodec.h"
#include "KelvarinProtocol/ControlMessage.h"

namespace kelvarin::test {

// How many descriptors the process holds now; 0 when it cannot be read.
inline std::size_t openDescriptors(pid_t pid) {
  std::error_code error;
  std::size_t count = 0;
  for (std::filesystem::directory_iterator entry("/proc/" + std::to_string(pid) + "/fd", error), end;
       !error && entry != end; entry.increment(error)) {
    ++count;
  }
  return count;
}

// Lets this process hold `wanted` descriptors (a flood's connections), raising its soft limit towards the hard
// one; false when it may not.
inline bool raiseOwnOpenFilesLimit(rlim_t wanted) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
  if (limit.rlim_cur >= wanted) return true;
  if (limit.rlim_max < wanted) return false;
  limit.rlim_cur = wanted;
  return ::setrlimit(RLIMIT_NOFILE, &limit) == 0;
}

// From the addresses `from` in turn, opens up to `perSecond` connections a second to the host's control port;
// each greets the host with a hello once it is connected (all at once, or one byte a second), or says nothing,
// and is then neither read nor closed for `hold`. It floods as fast as the host takes the connections in: at most
// `maxWaiting` of them wait for the host at a time (a connection it has taken in is readable, though never
// read), so a host that a busy machine slows down finds as many waiting as one that keeps up. With
// `reopensPerSecond`, a peer holds on to its place: it reads what the host says, and a connection the host ends
// is opened again at once from the same address, up to that many a second. Its own thread; stopped when it goes.
class ConnectionFlood {
 public:
  enum class Hello { whole, byteBySecond, none };

  ConnectionFlood(std::uint16_t port, std::vector<std::string> from, int perSecond, std::chrono::milliseconds hold,
                  std::size_t maxWaiting, Hello hello = Hello::whole, int reopensPerSecond = 0)
      : hello_(ControlCodec::encode(ControlMessage::hello(
            {.role = PeerRole::controller, .deviceName = Text("Flood"), .platform = Text("Linux"),
             .appVersion = Text("7.1.0")}))),
        trickles_(hello == Hello::byteBySecond),
        silent_(hello == Hello::none),
        reopensPerSecond_(reopensPerSecond),
        epoll_(::epoll_create1(EPOLL_CLOEXEC)),
        target_(RawSocket::address("127.0.0.1", port)),
        sources_(sourcesOf(from)),
        thread_([this, perSecond, hold, maxWaiting] { run(perSecond, hold, maxWaiting); }) {}
  ~ConnectionFlood() {
    running_ = false;
    thread_.join();
    for (const auto& [id, connection] : open_) ::close(connection.fd);
    ::close(epoll_);
  }
  ConnectionFlood(const ConnectionFlood&) = delete;
  ConnectionFlood& operator=(const ConnectionFlood&) = delete;

  std::size_t opened() const { return opened_; }
  // Connections the host has taken in (greeted, or closed).
  std::size_t taken() const { return taken_; }
  // Connections the host ended that were opened again.
  std::size_t reopened() const { return reopened_; }

 private:
  struct Connection {
    int fd = -1;
    std::size_t source = 0;
    std::chrono::steady_clock::time_point opened;
    bool connected = false;
    bool taken = false;
    std::size_t sent = 0;  // bytes of the hello
  };

  static std::vector<sockaddr_in> sourcesOf(const std::vector<std::string>& from) {
    std::vector<sockaddr_in> sources;
    for (const auto& address : from) sources.push_back(RawSocket::address(address.c_str(), 0));
    return sources;
  }

  void run(int perSecond, std::chrono::milliseconds hold, std::size_t maxWaiting) {
    const auto began = std::chrono::steady_clock::now();
    auto nextTrickle = began + std::chrono::seconds(1);
    std::size_t scheduled = 0;
    std::vector<epoll_event> ready(256);
    while (running_) {
      const auto now = std::chrono::steady_clock::now();
      const double elapsed = std::chrono::duration<double>(now - began).count();
      const auto due = static_cast<std::size_t>(elapsed * perSecond);
      while (scheduled < due && waiting_ < maxWaiting) openOne(scheduled++ % sources_.size(), now);
      const auto reopensDue = static_cast<std::size_t>(elapsed * reopensPerSecond_);
      while (!toReopen_.empty() && reopened_ < reopensDue && waiting_ < maxWaiting) {
        ++reopened_;
        openOne(toReopen_.front(), now);
        toReopen_.pop_front();
      }
      const int count = ::epoll_wait(epoll_, ready.data(), static_cast<int>(ready.size()), 1);
      for (int i = 0; i < count; ++i) progress(ready[i].data.u64, ready[i].events);
      if (trickles_ && now >= nextTrickle) {
        nextTrickle += std::chrono::seconds(1);
        for (auto& [id, connection] : open_) {
          if (connection.connected) sendHello(connection, 1);
        }
      }
      for (; !order_.empty(); order_.pop_front()) {
        const auto found = open_.find(order_.front());
        if (found != open_.end() && now - found->second.opened < hold) break;
        if (found != open_.end()) end(found);
      }
    }
  }

  void openOne(std::size_t source, std::chrono::steady_clock::time_point now) {
    ++opened_;
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return;
    // The port is picked at connect, per destination: a run's worth of ports waiting out their close do not
    // keep the next run from binding.
    const int on = 1;
    ::setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &on, sizeof on);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&sources_[source]), sizeof sources_[source]) != 0 ||
        (::connect(fd, reinterpret_cast<const sockaddr*>(&target_), sizeof target_) != 0 && errno != EINPROGRESS)) {
      ::close(fd);
      return;
    }
    const std::uint64_t id = nextID_++;
    epoll_event event{.events = EPOLLOUT | EPOLLONESHOT, .data = {.u64 = id}};
    ::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &event);
    open_[id] = Connection{.fd = fd, .source = source, .opened = now};
    order_.push_back(id);
    ++waiting_;
  }

  void end(std::unordered_map<std::uint64_t, Connection>::iterator found) {
    if (!found->second.taken) --waiting_;
    ::close(found->second.fd);
    open_.erase(found);
  }

  void sendHello(Connection& connection, std::size_t bytes) {
    bytes = std::min(bytes, hello_.size() - connection.sent);
    if (bytes == 0) return;
    const ssize_t sent = ::send(connection.fd, hello_.data() + connection.sent, bytes, MSG_NOSIGNAL);
    if (sent > 0) connection.sent += static_cast<std::size_t>(sent);
  }

  // Connected: the hello goes (or its first byte), and the host's answer (or end) is awaited. Answered: taken in.
  // Holding on to its place, it then reads what the host says until the host ends it.
  void progress(std::uint64_t id, std::uint32_t events) {
    const auto found = open_.find(id);
    if (found == open_.end()) return;
    Connection& connection = found->second;
    if (!connection.connected) {
      connection.connected = true;
      if (!silent_) sendHello(connection, trickles_ ? 1 : hello_.size());
      epoll_event event{.events = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT, .data = {.u64 = id}};
      ::epoll_ctl(epoll_, EPOLL_CTL_MOD, connection.fd, &event);
      return;
    }
    if (!connection.taken) {
      connection.taken = true;
      --waiting_;
      ++taken_;
      if (reopensPerSecond_ == 0) return;
      epoll_event event{.events = EPOLLIN | EPOLLRDHUP, .data = {.u64 = id}};
      ::epoll_ctl(epoll_, EPOLL_CTL_MOD, connection.fd, &event);
    }
    bool ended = (events & (EPOLLERR | EPOLLHUP | EPOLLRDHUP)) != 0;
    std::uint8_t buffer[4'096];
    for (ssize_t n = 1; !ended && n > 0;) {
      n = ::recv(connection.fd, buffer, sizeof buffer, 0);
      ended = n == 0 || (n < 0 && errno != EAGAIN);
    }
    if (!ended) return;
    toReopen_.push_back(connection.source);
    end(found);
  }

  const Bytes hello_;
  const bool trickles_;
  const bool silent_;
  const int reopensPerSecond_;
  const int epoll_;
  const sockaddr_in target_;
  const std::vector<sockaddr_in> sources_;
  // On the thread: every connection still open by its id, the same oldest first (with some already ended),
  // and the addresses whose connection the host ended, to open again.
  std::unordered_map<std::uint64_t, Connection> open_;
  std::deque<std::uint64_t> order_;
  std::deque<std::size_t> toReopen_;
  std::uint64_t nextID_ = 0;
  std::size_t waiting_ = 0;  // of them, those the host has not taken in
  std::atomic<bool> running_{true};
  std::atomic<std::size_t> opened_{0};
  std::atomic<std::size_t> taken_{0};
  std::atomic<std::size_t> reopened_{0};
  std::thread thread_;
};

// The most descriptors a process holds, sampled on a thread of its own until this goes.
class DescriptorWatch {
 public:
  explicit DescriptorWatch(pid_t pid)
      : thread_([this, pid] {
          while (running_) {
            most_ = std::max(most_.load(), openDescriptors(pid));
            std::this_thread::sleep_for(std::chrono::milliseconds(20));  // the sampling's pace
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

}  // namespace kelvarin::test
