#pragma once

// The relay path of a client session on the core relay client and node prober.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "KelvarinClient/ClientServices.h"
#include "KelvarinCore/RelayClient.h"

namespace kelvarin {

class DispatchQueue;

// The core relay client in the controller role as the session's control channel: control messages go
// through the relay as envelopes, media comes back through it (or a punched UDP path) already opened,
// and microphone packets go out sealed. The session's callbacks are handed to the relay client when it
// starts; they run on the relay client's queue.
class ClientRelayClient final : public RelayClientService {
 public:
  explicit ClientRelayClient(std::shared_ptr<RelayClient> client);
  ~ClientRelayClient() override;

  const std::shared_ptr<RelayClient>& client() const { return client_; }

  void configureAsController(const std::string& targetDeviceID, const std::string& controllerName) override;
  void sendMedia(ByteView packet) override;

  const std::string& remoteDescription() const override { return client_->remoteDescription(); }
  void enableEncryption(std::shared_ptr<CryptoSession> session) override;
  void pauseReadingAfter(ControlKind kind) override { client_->pauseReadingAfter(kind); }
  void resumeReading() override { client_->resumeReading(); }
  void start() override;
  void send(const ControlMessage& message) override { client_->send(message); }
  void close() override { client_->close(); }

 private:
  const std::shared_ptr<RelayClient> client_;
};

// Probes relay nodes on a queue of its own ("com.kelvarin.relay.probe"), so the caller never waits.
class ClientRelayNodeSelector final : public RelayNodeSelectorService {
 public:
  static constexpr std::string_view queueLabel = "com.kelvarin.relay.probe";

  ClientRelayNodeSelector();
  ~ClientRelayNodeSelector() override;

  std::vector<std::string> parseNodeList(std::string_view text) const override;
  // The completion runs on the probe queue.
  void selectFastestNode(std::vector<std::string> urls, double timeoutSeconds, Completion completion) override;

 private:
  const std::shared_ptr<DispatchQueue> queue_;
};

// Puts the relay client and the node prober into `services`; `timing` shortens the relay client's clocks
// (tests only).
void wireRelayServices(ClientServices& services, RelayClientTiming timing = {});

}  // namespace kelvarin
