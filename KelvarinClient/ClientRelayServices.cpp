/*
 * Links a client session to the core relay client and to the probing of relay nodes.
 * wireRelayServices puts one shared selector and a factory into the services record, and each call
 * of the factory wraps a new core client. The wrapper passes calls straight on and hands over the
 * session's callbacks in start, so they must be set before that.
 */
#include "KelvarinClient/ClientRelayServices.h"

#include <utility>

#include "KelvarinCore/RelayNodeSelector.h"
#include "KelvarinPlatform/DispatchQueue.h"

namespace kelvarin {

ClientRelayClient::ClientRelayClient(std::shared_ptr<RelayClient> client) : client_(std::move(client)) {}

ClientRelayClient::~ClientRelayClient() = default;

void ClientRelayClient::configureAsController(const std::string& targetDeviceID, const std::string& controllerName) {
  client_->configureAsController(targetDeviceID, controllerName);
}

void ClientRelayClient::sendMedia(ByteView packet) { client_->sendMedia(packet); }

void ClientRelayClient::enableEncryption(std::shared_ptr<CryptoSession> session) {
  client_->enableEncryption(std::move(session));
}

void ClientRelayClient::start() {
  // Copies, not forwarders: the relay client then holds nothing of this wrapper, and a report that races
  // the session dropping it still reaches the session's own (weak) handlers, which decide.
  client_->onStateChange = onStateChange;
  client_->onMessage = onMessage;
  client_->onMediaDatagram = onMediaDatagram;
  client_->onTransportPathChanged = onTransportPathChanged;
  client_->start();
}

ClientRelayNodeSelector::ClientRelayNodeSelector() : queue_(std::make_shared<DispatchQueue>(std::string(queueLabel))) {}

ClientRelayNodeSelector::~ClientRelayNodeSelector() = default;

std::vector<std::string> ClientRelayNodeSelector::parseNodeList(std::string_view text) const {
  return RelayNodeSelector::parseNodeList(text);
}

void ClientRelayNodeSelector::selectFastestNode(std::vector<std::string> urls, double timeoutSeconds,
                                                Completion completion) {
  // The probe blocks until it has its selection, hence the queue. The work captures its own URLs
  // and completion and no pointer to the selector.
  queue_->async([urls = std::move(urls), timeoutSeconds, completion = std::move(completion)] {
    RelayNodeSelector::Selection selection = RelayNodeSelector::selectFastestNode(urls, timeoutSeconds);
    std::vector<ProbeResult> results;
    results.reserve(selection.results.size());
    // Results keep the order of the core list; each URL is moved, since the selection is not read
    // for it again.
    for (RelayProbeResult& r : selection.results) {
      results.push_back(ProbeResult{.url = std::move(r.url), .reachable = r.reachable, .rttMillis = r.rttMillis});
    }
    if (completion) completion(std::move(selection.selectedURL), std::move(results));
  });
}

void wireRelayServices(ClientServices& services, RelayClientTiming timing) {
  services.relayNodeSelector = std::make_shared<ClientRelayNodeSelector>();
  // timing is captured by value, because the factory is called long after this function has
  // returned.
  services.makeRelayClient = [timing](const RelayEndpointSpec& endpoint, PeerRole role,
                                      const std::optional<std::string>& authToken, bool allowInsecureTLS) {
    return std::make_shared<ClientRelayClient>(RelayClient::create(endpoint, role, authToken, allowInsecureTLS, timing));
  };
}

}  // namespace kelvarin
