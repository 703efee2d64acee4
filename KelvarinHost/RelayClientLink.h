#pragma once

#include <memory>
#include <optional>
#include <string>

#include "KelvarinCore/RelayClient.h"
#include "KelvarinHost/HostServices.h"

namespace kelvarin {

// The host's relay client as the transport of the viewers that joined through it. Every relay viewer
// of one registration shares one link; the agent tells a lost relay's viewers apart by the client.
class RelayClientLink final : public RelayTransport {
 public:
  explicit RelayClientLink(std::shared_ptr<RelayClient> client) : client_(std::move(client)) {}

  const std::shared_ptr<RelayClient>& client() const { return client_; }

  void sendControlRaw(ByteView payload, const std::string& sessionToken) override {
    client_->sendControlRaw(Bytes(payload.begin(), payload.end()), sessionToken);
  }
  void sendMediaRaw(ByteView packet, const std::string& sessionToken) override {
    client_->sendMediaRaw(Bytes(packet.begin(), packet.end()), sessionToken);
  }
  std::string urlString() const override { return client_->endpointSpec().urlString(); }
  std::optional<std::string> assignedDeviceID() const override { return client_->assignedDeviceID(); }

 private:
  const std::shared_ptr<RelayClient> client_;
};

}  // namespace kelvarin
