#pragma once

// Relay sessions that flood a host registered at the test relay, and what the flood cost: the test relay's
// thread time and this process's resident memory (the test relay lives in it).

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Core/TransportTestSupport.h"
#include "TestFiles.h"
#include "KelvarinProtocol/ControlMessage.h"
#include "KelvarinProtocol/RelayCodec.h"
#include "KelvarinProtocol/RelayEnvelope.h"

namespace kelvarin::test {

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
