#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/ip/udp.hpp>

#include "KelvarinCore/MediaSender.h"
#include "KelvarinPlatform/Clock.h"
#include "KelvarinPlatform/DispatchQueue.h"
#include "KelvarinProtocol/Bytes.h"

namespace kelvarin {

class CryptoSession;

// The host's UDP listener on the media port. Every datagram that arrives goes to `onDatagram`; the
// remote addresses seen are kept as flows, and `sender` sends the stream to one of them.
//
// The stream only moves to a flow that proves it belongs to the viewer whose session is installed:
// either it sent the viewer's hello ("KELVARIN-HELLO|" + the session ID in decimal) from the address
// of that viewer's control connection, or it sent a media packet that opens with the viewer's key.
// A session ID travels in clear in every media header, so the ID alone could be replayed from
// anywhere; an unproven source never receives media, which keeps the port from serving as a traffic
// reflector and keeps a stranger from cutting the viewer off.
//
// Once the installed session is established, media packets without the encrypted flag are dropped.
// Everything runs on the server's queue ("com.kelvarin.media.server"); `sender` may be read from any
// thread.
class MediaServer final : public std::enable_shared_from_this<MediaServer> {
 public:
  static constexpr std::string_view queueLabel = "com.kelvarin.media.server";
  static constexpr std::string_view helloPrefix = "KELVARIN-HELLO|";
  // Remote addresses remembered at once; the least recently heard is forgotten first.
  static constexpr std::size_t maxFlows = 64;
  // A flow not heard from for this long is forgotten.
  static constexpr std::uint64_t flowIdleTimeoutMicros = 30'000'000;
  // Room for any UDP datagram.
  static constexpr std::size_t maxDatagramBytes = 65'536;
  // Keyframe bursts overflow the system's small default receive buffer.
  static constexpr int receiveBufferBytes = 4 * 1024 * 1024;

  // Binds at once. Port 0 takes a port the system chooses; the bind address follows the control
  // server's rule. Throws boost::system::system_error when the system refuses.
  static std::shared_ptr<MediaServer> create(std::uint16_t port, std::optional<std::string> bindAddress = {},
                                             const Clock& clock = MonotonicClock::shared());

  ~MediaServer();

  void start();
  // Stops receiving and lets the current sender go; earlier flows' senders are their holders'.
  void stop();

  // The session whose media keys the server and its current sender use (absent: none), and the
  // address of that viewer's control connection (ControlConnection::remoteHost), from which its hello
  // is expected. Without an address only a packet sealed with the viewer's key proves a flow. Any thread.
  void setCryptoSession(std::shared_ptr<CryptoSession> session, std::optional<std::string> viewerAddress = {});

  // The sender of the viewer's flow (a placeholder until one is proven). Any thread.
  std::shared_ptr<MediaSender> sender() const;
  std::optional<std::uint16_t> port() const;
  // Flows remembered right now.
  std::size_t flowCount() const;

  // Set before start(); called on the queue. Each non-empty datagram, as received.
  std::function<void(ByteView)> onDatagram;
  std::function<void(std::uint16_t)> onReady;
  // Set before start(); called on the queue each time the stream moves to a newly proven flow of the
  // viewer (its first hello, or a new address), with nothing sent on it yet.
  std::function<void()> onFlowAdopted;

 private:
  struct Flow {
    std::uint64_t lastHeardMicros = 0;
    std::optional<std::uint32_t> helloSessionID;  // the session ID of the last hello from it
  };

  MediaServer(std::shared_ptr<MediaSocket> socket, const Clock& clock);

  void receiveNext();
  void received(const boost::system::error_code& error, std::size_t byteCount);
  void handleDatagram(ByteView datagram, const boost::asio::ip::udp::endpoint& from);
  Flow& touchFlow(const boost::asio::ip::udp::endpoint& from, std::uint64_t now);
  bool opensWithKey(CryptoSession& session, ByteView datagram);
  void switchTo(const boost::asio::ip::udp::endpoint& peer, std::shared_ptr<CryptoSession> session);
  void adoptHelloFlow();

  const std::shared_ptr<MediaSocket> socket_;
  const Clock& clock_;
  std::atomic<std::uint32_t> port_{0};

  // On the queue only.
  bool stopped_ = false;
  std::map<boost::asio::ip::udp::endpoint, Flow> flows_;
  std::optional<boost::asio::ip::udp::endpoint> currentPeer_;
  boost::asio::ip::udp::endpoint from_;
  std::unique_ptr<std::array<std::uint8_t, maxDatagramBytes>> receiveBuffer_;
  Bytes openScratch_;

  mutable std::mutex cryptoLock_;  // guards the three below
  std::shared_ptr<CryptoSession> cryptoSession_;
  std::optional<boost::asio::ip::address> viewerAddress_;
  std::shared_ptr<MediaSender> sender_;
};

}  // namespace kelvarin
