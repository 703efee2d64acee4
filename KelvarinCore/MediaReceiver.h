#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "KelvarinCore/MediaSender.h"
#include "KelvarinProtocol/Bytes.h"

namespace kelvarin {

class CryptoSession;

// The client's UDP socket to the host's media port. It is connected, so the system drops datagrams
// from any other source. Sealed media packets are opened with the installed session; once that
// session is established, media packets that are not sealed are dropped, since every genuine one is.
// Anything that is not a media packet is passed on as received. Runs on its own queue
// ("com.kelvarin.media.receiver").
class MediaReceiver final : public std::enable_shared_from_this<MediaReceiver> {
 public:
  static constexpr std::string_view queueLabel = "com.kelvarin.media.receiver";
  static constexpr std::size_t maxDatagramBytes = 65'536;
  static constexpr int receiveBufferBytes = 4 * 1024 * 1024;

  // To host (a name or an address) and port; port 0 means the default media port. Not started.
  static std::shared_ptr<MediaReceiver> create(std::string host, std::uint16_t port);

  ~MediaReceiver();

  void setCryptoSession(std::shared_ptr<CryptoSession> session);
  // Connects and starts receiving at once; `onReady` follows on the queue.
  void start();
  // One datagram, unchanged (the caller seals its media packets itself). Any thread.
  void send(ByteView datagram);
  void stop();

  // What the receiver passes on for one datagram: a sealed media packet opened with `session` (into
  // `openBuffer`, which must hold any datagram), anything that is not sealed media as received, or
  // nothing: sealed media that does not open (or without a session), and clear media once the session
  // is established.
  static std::optional<ByteView> accept(ByteView datagram, CryptoSession* session, std::span<std::uint8_t> openBuffer);

  // The local port once started (tests and diagnostics).
  std::optional<std::uint16_t> localPort() const;

  // Set before start(); called on the queue.
  std::function<void(ByteView)> onDatagram;
  std::function<void()> onReady;

 private:
  MediaReceiver(std::shared_ptr<MediaSocket> socket, std::string host, std::uint16_t port);

  void connectOnQueue();
  void receiveNext();
  void received(const boost::system::error_code& error, std::size_t byteCount);
  void handleDatagram(ByteView datagram);

  const std::shared_ptr<MediaSocket> socket_;
  const std::string host_;
  const std::uint16_t port_;

  // On the queue only.
  bool connected_ = false;
  bool stopped_ = false;
  std::unique_ptr<std::array<std::uint8_t, maxDatagramBytes>> receiveBuffer_;
  Bytes openBuffer_;

  mutable std::mutex cryptoLock_;  // guards the two below
  std::shared_ptr<CryptoSession> cryptoSession_;
  std::optional<std::uint16_t> localPort_;
};

}  // namespace kelvarin
