#pragma once

// Shared by the relay tests: the per-process environment (private network namespace, a throw-away PKI
// trusted through SSL_CERT_FILE), and recorders for everything a relay client reports.

#include <sys/socket.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>

#include "Core/TransportTestSupport.h"
#include "KelvarinCore/RelayClient.h"
#include "KelvarinProtocol/RelayCodec.h"
#include "KelvarinProtocol/VideoPacketHeader.h"
#include "NetworkNamespace.h"
#include "TestPKI.h"
#include "TestRelay.h"

namespace kelvarin::test {

// Generous: CI machines may have two busy cores.
inline constexpr auto longWait = std::chrono::milliseconds(20'000);

// Installed once per test binary (see Environment.cpp).
class RelayTestEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    testing::NetworkNamespace::prepare();
    pki_ = std::make_unique<testing::TestPKI>();
    pki_->trustInThisProcess();  // before the first TLS context
  }
  // A component released by its own last handler finishes on its own thread, which may still be running when
  // the test returns; wait for those threads, so nothing of theirs is mistaken for a leak at exit.
  void TearDown() override {
    pki_.reset();
    EXPECT_TRUE(eventually([] { return threadCount() == 1; }, longWait)) << threadCount() << " threads left";
  }
  static const testing::TestPKI& pki() { return *pki_; }

  static std::size_t threadCount() {
    std::error_code error;
    std::size_t count = 0;
    for (auto it = std::filesystem::directory_iterator("/proc/self/task", error);
         !error && it != std::filesystem::directory_iterator(); it.increment(error)) {
      ++count;
    }
    return count;
  }

 private:
  static inline std::unique_ptr<testing::TestPKI> pki_;
};

inline testing::TestRelay::Options relayOptions() {
  testing::TestRelay::Options options;
  options.certificateFile = RelayTestEnvironment::pki().certificateFile();
  options.keyFile = RelayTestEnvironment::pki().keyFile();
  return options;
}

// Everything one relay client reports, in order, from its queue.
struct ClientEvents : std::enable_shared_from_this<ClientEvents> {
  Recorder<ControlConnectionState> states;
  Recorder<ControlMessage> messages;
  Recorder<std::string> registered;
  Recorder<std::pair<std::string, std::string>> joined;  // token, peer name (single or multi)
  Recorder<std::string> left;                            // reason (single) or token (multi)
  Recorder<std::pair<std::string, std::string>> leftWithReason;  // multi: token, reason
  Recorder<Bytes> media;                                 // single: opened packets; multi: as received
  Recorder<std::pair<std::string, Bytes>> control;       // multi: token, payload
  Recorder<std::pair<std::string, Bytes>> multiMedia;    // multi: token, packet
  Recorder<TransportPath> paths;
  Recorder<NATDiscoveryResult> nat;
  // States and peer events as one ordered story: "connecting", "ready", "failed:<text>", "cancelled",
  // "joined", "left", "registered". Written before the event's own recorder, so a test that waited on
  // that recorder finds the event in the timeline too.
  Recorder<std::string> timeline;

  // Multi-peer mode sets the four multi-peer callbacks, as the host does. The callbacks keep the recorders
  // alive, so a report racing the end of a test has somewhere to go.
  void attach(RelayClient& client, bool multiPeer) {
    attachTo(client, multiPeer, shared_from_this());
  }

 private:
  static void attachTo(RelayClient& client, bool multiPeer, const std::shared_ptr<ClientEvents>& self) {
    client.onStateChange = [self](const ControlConnectionState& state) {
      self->timeline.add(state.isFailed() ? "failed:" + state.failureText : toString(state));
      self->states.add(state);
    };
    client.onMessage = [self](const ControlMessage& message) { self->messages.add(message); };
    client.onRegistered = [self](const std::string& id) {
      self->timeline.add("registered");
      self->registered.add(id);
    };
    client.onTransportPathChanged = [self](TransportPath path) { self->paths.add(path); };
    client.onNATClassified = [self](const NATDiscoveryResult& result) { self->nat.add(result); };
    if (multiPeer) {
      client.onMultiPeerJoined = [self](const std::string& token, const std::string& name) {
        self->timeline.add("joined");
        self->joined.add({token, name});
      };
      client.onMultiPeerControlData = [self](const std::string& token, ByteView payload) {
        self->control.add({token, Bytes(payload.begin(), payload.end())});
      };
      client.onMultiPeerMediaData = [self](const std::string& token, ByteView packet) {
        self->multiMedia.add({token, Bytes(packet.begin(), packet.end())});
      };
      client.onMultiPeerDisconnected = [self](const std::string& token, const std::string& reason) {
        self->timeline.add("left");
        self->leftWithReason.add({token, reason});
        self->left.add(token);
      };
    } else {
      client.onPeerJoined = [self](const std::string& token, const std::string& name) {
        self->timeline.add("joined");
        self->joined.add({token, name});
      };
      client.onPeerDisconnected = [self](const std::string& reason) {
        self->timeline.add("left");
        self->left.add(reason);
      };
      client.onMediaDatagram = [self](ByteView packet) { self->media.add(Bytes(packet.begin(), packet.end())); };
    }
  }

 public:
  // Waits until the timeline holds `entry`.
  bool saw(const std::string& entry, std::chrono::milliseconds limit = longWait) const {
    return eventually([&] {
      for (const auto& e : timeline.values()) {
        if (e == entry) return true;
      }
      return false;
    }, limit);
  }

  bool sawState(const ControlConnectionState& state, std::chrono::milliseconds limit = longWait) const {
    return eventually([&] {
      for (const auto& s : states.values()) {
        if (s == state) return true;
      }
      return false;
    }, limit);
  }
  bool sawPath(TransportPath path, std::size_t times = 1, std::chrono::milliseconds limit = longWait) const {
    return eventually([&] {
      std::size_t count = 0;
      for (const auto p : paths.values()) count += p == path ? 1 : 0;
      return count >= times;
    }, limit);
  }
};

inline std::shared_ptr<RelayClient> makeHost(const RelayEndpointSpec& spec, ClientEvents& events,
                                             RelayClientTiming timing = {}, std::optional<std::string> secret = {},
                                             bool allowInsecureTLS = false) {
  auto host = RelayClient::create(spec, PeerRole::controlled, std::move(secret), allowInsecureTLS, timing);
  events.attach(*host, true);
  host->configureAsHost(std::nullopt, "Test Mac", std::nullopt);
  return host;
}

inline std::shared_ptr<RelayClient> makeController(const RelayEndpointSpec& spec, ClientEvents& events,
                                                   const std::string& deviceID, RelayClientTiming timing = {},
                                                   std::optional<std::string> secret = {}) {
  auto controller = RelayClient::create(spec, PeerRole::controller, std::move(secret), false, timing);
  events.attach(*controller, false);
  controller->configureAsController(deviceID, "Test Controller");
  return controller;
}

// A v2 media packet: header (session ID as given) and `payloadBytes` bytes of `fill`.
inline Bytes mediaPacket(std::uint32_t sessionID, std::uint32_t sequence, std::size_t payloadBytes = 64,
                         std::uint8_t fill = 0x5a) {
  VideoPacketHeader header;
  header.chunkCount = 1;
  header.sessionID = sessionID;
  header.frameID = sequence;
  header.packetSequence = sequence;
  Bytes packet = header.encoded();
  packet.resize(packet.size() + payloadBytes, fill);
  return packet;
}

// A controller speaking to the relay on a raw socket: it joins the device's room, then writes or reads only
// when the test says. `token` stays empty when it could not join.
struct RawRelayController {
  RawRelayController(const testing::TestRelay& relay, const std::string& deviceID, int receiveBuffer = 0) {
    if (receiveBuffer > 0) ::setsockopt(socket.fd(), SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    if (!socket.connect(relay.port(RelayTransportMode::rawTCP))) return;
    socket.write(RelayCodec::encode(
        RelayEnvelope(relay::ConnectToDevice{.deviceID = Text(deviceID), .controllerName = Text("Raw")})));
    Bytes frame = frameOf(socket.readFrameBody());
    for (const auto& envelope : RelayCodec::drain(frame)) {
      if (const auto* joined = envelope.getIf<relay::PeerJoined>()) token = joined->sessionToken.str();
    }
  }
  // A control-data envelope of `payloadBytes` bytes for the host.
  Bytes controlFrame(std::size_t payloadBytes) const {
    return RelayCodec::encode(
        RelayEnvelope(relay::ControlData{.sessionToken = Text(token), .payload = Bytes(payloadBytes, 0x41)}));
  }

  RawSocket socket{SOCK_STREAM};
  std::string token;
};

}  // namespace kelvarin::test
