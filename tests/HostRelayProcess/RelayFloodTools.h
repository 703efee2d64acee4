#pragma once

// Relay sessions that flood a host registered at the test relay, and what the flood cost: the test relay's
// thread time and this process's resident memory (the test relay lives in it).

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <unordered_set>
#include <utility>
#include <vector>

#include "Core/TransportTestSupport.h"
#include "TestFiles.h"
#include "TestRelay.h"
#include "KelvarinProtocol/ControlMessage.h"
#include "KelvarinProtocol/RelayCodec.h"
#include "KelvarinProtocol/RelayEnvelope.h"

namespace kelvarin::test {

// The host's control message a relayed envelope carries to a session that has not logged in (it travels in
// clear until then); none for any other envelope, or one that does not read.
inline std::optional<ControlMessage> hostMessageIn(const RelayEnvelope& envelope) {
  const auto* data = envelope.getIf<relay::ControlData>();
  if (!data) return std::nullopt;
  try {
    return ControlMessage::fromJson(data->payload);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// One relay session that asks for a room with the host and then sends pings in clear, never logging in and
// never reading again: batches of frames written on a thread of its own as fast as the relay takes them.
class RelayPingFlooder {
 public:
  RelayPingFlooder(std::uint16_t relayTCPPort, const std::string& deviceCode, const std::string& name) {
    // The writes below give up now and then, so the thread sees when to stop while the relay holds it back.
    const timeval limit{0, 200'000};
    ::setsockopt(socket_.fd(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    if (!socket_.connect(relayTCPPort)) return;
    socket_.write(RelayCodec::encode(
        RelayEnvelope(relay::ConnectToDevice{.deviceID = Text(deviceCode), .controllerName = Text(name)})));
    for (int frames = 0; frames < 64 && token_.empty(); ++frames) {
      const Bytes body = socket_.readFrameBody();
      if (body.empty()) return;
      Bytes frame = frameOf(body);
      for (const auto& envelope : RelayCodec::drain(frame)) {
        if (const auto* joined = envelope.getIf<relay::PeerJoined>()) token_ = joined->sessionToken.str();
      }
    }
    if (token_.empty()) return;
    Bytes batch;
    for (std::uint32_t i = 0; i < kBatch; ++i) {
      const std::string ping = ControlMessage::ping({.sequence = i, .sentAtMicros = 1}).toJson();
      const Bytes frame = RelayCodec::encode(
          RelayEnvelope(relay::ControlData{.sessionToken = Text(token_), .payload = Bytes(ping.begin(), ping.end())}));
      batch.insert(batch.end(), frame.begin(), frame.end());
    }
    writer_ = std::thread([this, batch = std::move(batch)] {
      while (!stop_) {
        std::size_t done = 0;
        while (done < batch.size() && !stop_) {
          const ssize_t n = ::send(socket_.fd(), batch.data() + done, batch.size() - done, MSG_NOSIGNAL);
          if (n > 0) {
            done += static_cast<std::size_t>(n);
          } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
            return;  // the relay closed the session
          }
        }
        if (done == batch.size()) sent_ += kBatch;
      }
    });
  }
  ~RelayPingFlooder() { stop(); }
  RelayPingFlooder(const RelayPingFlooder&) = delete;
  RelayPingFlooder& operator=(const RelayPingFlooder&) = delete;

  bool joined() const { return !token_.empty(); }
  std::uint64_t sent() const { return sent_; }
  // Stops writing and leaves the relay.
  void stop() {
    stop_ = true;
    if (writer_.joinable()) writer_.join();
    socket_.close();
  }

 private:
  static constexpr std::uint32_t kBatch = 256;
  RawSocket socket_{SOCK_STREAM};
  std::string token_;
  std::atomic<bool> stop_{false};
  std::atomic<std::uint64_t> sent_{0};
  std::thread writer_;
};

// Relay sessions that never log in, each renewed `renewAfter` after it joined (its room ended at the relay
// and a new one asked for): `sessions` of them at a time once the first `renewAfter` has passed, so
// sessions / renewAfter joins a second. One the host tells to come back (it gave way to others) comes back at
// once, as a client does. At most `maxWaiting` joins wait for the host's greeting at a time (a host that a
// busy machine slows finds no more waiting than one that keeps up), and `maxJoins` joins are made in all. On a
// few connections to the relay, read on a thread of its own; stopped when it goes.
class RenewedRelaySessions {
 public:
  struct Options {
    std::size_t sessions = 2'000;
    std::chrono::milliseconds renewAfter{2'000};
    std::size_t maxJoins = 20'000;
    std::size_t maxWaiting = 512;
    std::size_t connections = 4;
  };
  RenewedRelaySessions(testing::TestRelay& relay, const std::string& deviceID, Options options)
      : relay_(relay),
        options_(options),
        ask_(RelayCodec::encode(
            RelayEnvelope(relay::ConnectToDevice{.deviceID = Text(deviceID), .controllerName = Text("Renewer")}))) {
    for (std::size_t i = 0; i < options_.connections; ++i) {
      auto link = std::make_unique<Link>();
      if (!link->socket.connect(relay.port(RelayTransportMode::rawTCP))) return;
      ::fcntl(link->socket.fd(), F_SETFL, ::fcntl(link->socket.fd(), F_GETFL) | O_NONBLOCK);
      links_.push_back(std::move(link));
    }
    thread_ = std::thread([this] { run(); });
  }
  ~RenewedRelaySessions() { stop(); }
  RenewedRelaySessions(const RenewedRelaySessions&) = delete;
  RenewedRelaySessions& operator=(const RenewedRelaySessions&) = delete;

  bool connected() const { return links_.size() == options_.connections; }
  std::size_t joins() const { return joins_; }
  std::size_t greeted() const { return greeted_; }
  std::size_t renewed() const { return renewed_; }
  // Closing notices the host sent its logins (each one that gave way to others).
  std::size_t toldToComeBack() const { return closings_; }
  void stop() {
    running_ = false;
    if (thread_.joinable()) thread_.join();
  }

 private:
  struct Link {
    RawSocket socket{SOCK_STREAM};
    Bytes outgoing, incoming;
  };
  using Clock = std::chrono::steady_clock;

  void run() {
    const auto began = Clock::now();
    std::deque<std::pair<Clock::time_point, std::string>> rooms;  // in the order they were joined
    std::unordered_set<std::string> cameBack;                      // of them, those renewed early
    std::vector<std::uint8_t> chunk(65'536);
    std::vector<pollfd> polled(links_.size());
    const double perSecond = static_cast<double>(options_.sessions) /
                             std::chrono::duration<double>(options_.renewAfter).count();
    while (running_) {
      const auto now = Clock::now();
      // Those told to come back, and the oldest rooms, end and are asked for again.
      for (auto& token : std::exchange(toldToComeBack_, {})) {
        if (!cameBack.insert(token).second) continue;
        relay_.kick(token, "renewed");
        ++renewed_;
      }
      while (!rooms.empty() && now - rooms.front().first >= options_.renewAfter) {
        if (cameBack.erase(rooms.front().second) == 0) {
          relay_.kick(rooms.front().second, "renewed");
          ++renewed_;
        }
        rooms.pop_front();
      }
      const std::size_t live = rooms.size() - cameBack.size();
      const auto due = std::min(options_.maxJoins, static_cast<std::size_t>(
                                                       std::chrono::duration<double>(now - began).count() * perSecond));
      while (joins_ < std::max(due, renewed_.load()) && joins_ < options_.maxJoins &&
             joins_ - greeted_ < options_.maxWaiting && live + (joins_ - joined_) < options_.sessions) {
        Bytes& out = links_[joins_ % links_.size()]->outgoing;
        out.insert(out.end(), ask_.begin(), ask_.end());
        ++joins_;
      }
      for (std::size_t i = 0; i < links_.size(); ++i) {
        polled[i] = pollfd{.fd = links_[i]->socket.fd(),
                           .events = static_cast<short>(POLLIN | (links_[i]->outgoing.empty() ? 0 : POLLOUT)),
                           .revents = 0};
      }
      if (::poll(polled.data(), polled.size(), 1) <= 0) continue;
      for (std::size_t i = 0; i < links_.size(); ++i) {
        Link& link = *links_[i];
        if ((polled[i].revents & POLLOUT) && !link.outgoing.empty()) {
          const ssize_t n = ::send(link.socket.fd(), link.outgoing.data(), link.outgoing.size(), MSG_NOSIGNAL);
          if (n > 0) link.outgoing.erase(link.outgoing.begin(), link.outgoing.begin() + n);
        }
        if (!(polled[i].revents & POLLIN)) continue;
        const ssize_t n = ::recv(link.socket.fd(), chunk.data(), chunk.size(), 0);
        if (n <= 0) return;  // the relay ended the connection
        link.incoming.insert(link.incoming.end(), chunk.begin(), chunk.begin() + n);
        for (const auto& envelope : RelayCodec::drain(link.incoming)) read(envelope, rooms);
      }
    }
  }

  void read(const RelayEnvelope& envelope, std::deque<std::pair<Clock::time_point, std::string>>& rooms) {
    if (const auto* joined = envelope.getIf<relay::PeerJoined>()) {
      rooms.emplace_back(Clock::now(), joined->sessionToken.str());
      ++joined_;
      return;
    }
    const auto message = hostMessageIn(envelope);
    if (!message) return;
    if (message->kind() == ControlKind::authChallenge) ++greeted_;
    if (message->kind() == ControlKind::sessionClosed) {
      ++closings_;
      toldToComeBack_.push_back(envelope.get<relay::ControlData>().sessionToken.str());
    }
  }

  testing::TestRelay& relay_;
  const Options options_;
  const Bytes ask_;
  std::vector<std::unique_ptr<Link>> links_;
  std::vector<std::string> toldToComeBack_;  // on its thread
  std::atomic<bool> running_{true};
  std::atomic<std::size_t> joins_{0}, joined_{0}, greeted_{0}, renewed_{0}, closings_{0};
  std::thread thread_;
};

// At most how many of `times` fall within any `span`.
template <class Clock>
std::size_t mostWithin(std::vector<typename Clock::time_point> times, typename Clock::duration span) {
  std::sort(times.begin(), times.end());
  std::size_t most = 0;
  for (std::size_t begin = 0, end = 0; end < times.size(); ++end) {
    while (times[end] - times[begin] >= span) ++begin;
    most = std::max(most, end - begin + 1);
  }
  return most;
}

// The test relay's own thread: the processor time it has used so far, in seconds.
inline double testRelayCPUSeconds() {
  const auto thread = kelvarin::testing::threadNamed(::getpid(), "kelvarin.test.r");
  return thread ? kelvarin::testing::threadProcessorSeconds(::getpid(), *thread) : 0;
}

// This process's resident memory, in bytes.
inline std::size_t residentBytes() { return kelvarin::testing::residentBytes(::getpid()); }

inline std::string machineLoad() {
  std::ifstream file("/proc/loadavg");
  std::string load;
  file >> load;
  return load;
}

// The value below which `fraction` of `values` lie.
inline double percentile(std::vector<double> values, double fraction) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const auto index = static_cast<std::size_t>(fraction * static_cast<double>(values.size() - 1) + 0.5);
  return values[std::min(index, values.size() - 1)];
}

}  // namespace kelvarin::test
