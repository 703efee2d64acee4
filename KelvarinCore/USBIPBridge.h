#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

#include "KelvarinPlatform/DispatchQueue.h"
#include "KelvarinProtocol/USBTunnelPacket.h"

namespace kelvarin {

// Carries USB/IP traffic between a session's control channel and the host's own USB/IP service on
// 127.0.0.1: one TCP connection per bus ID. Payloads of `usbTunnel` packets are written to their bus's
// connection unchanged and in the order given; bytes the service sends back are cut into numbered packets
// (one per read, at most 64 KiB, one counter for all buses) for `onOutboundTunnelPacket`. The bridge never
// looks into the bytes.
//
// Everything runs on the queue "kelvarin.usbip.bridge"; the operations post their work there and return
// at once, and `onOutboundTunnelPacket` is called there. Writes wait, in order, until their connection is
// up. A connection that ends or fails (also before it was up) gives up its bus's entry, unless the bus has
// a newer connection by then, and the next packet for the bus connects again. At most 16 buses with IDs of
// at most 32 bytes are kept; anything beyond is ignored. Own it through a std::shared_ptr (`create`).
class USBIPBridge : public std::enable_shared_from_this<USBIPBridge> {
 public:
  static constexpr std::string_view queueLabel = "kelvarin.usbip.bridge";
  // The USB/IP service's usual port, where a packet for a bus without a connection goes.
  static constexpr std::uint16_t defaultDaemonPort = 3240;
  static constexpr std::size_t maxReadBytes = 65'536;
  static constexpr std::size_t maxBuses = 16;
  static constexpr std::size_t maxBusIDBytes = 32;

  // `daemonPort` is where packets for buses without a connection are sent.
  static std::shared_ptr<USBIPBridge> create(std::uint16_t daemonPort = defaultDaemonPort);
  // Closes every connection.
  ~USBIPBridge();
  USBIPBridge(const USBIPBridge&) = delete;
  USBIPBridge& operator=(const USBIPBridge&) = delete;

  // Connects the bus to the service on 127.0.0.1:`localDaemonPort`, replacing (and closing) an earlier
  // connection of the bus.
  void attach(std::string busID, std::uint16_t localDaemonPort);
  // Closes and forgets the bus's connection; an unknown bus is ignored.
  void detach(std::string busID);
  // Writes the payload to its bus's connection, connecting first when there is none. The packet's own
  // sequence number is not looked at.
  void ingestTunnelPacket(USBTunnelPacket packet);
  // Closes and forgets every connection; the outbound counter goes on.
  void stopAll();

  // Set before the first attach; called on the queue.
  std::function<void(const USBTunnelPacket&)> onOutboundTunnelPacket;

  // The buses that have a connection now; waits for the queue.
  std::vector<std::string> attachedBusIDs();

 private:
  struct Connection {
    explicit Connection(boost::asio::io_context& context) : socket(context) {}
    boost::asio::ip::tcp::socket socket;
    bool ready = false;
    bool writing = false;
    std::deque<Bytes> writes;
    std::vector<std::uint8_t> readBuffer;
  };

  explicit USBIPBridge(std::uint16_t daemonPort);

  bool mayHold(const std::string& busID) const;
  std::shared_ptr<Connection> attachOnQueue(const std::string& busID, std::uint16_t port);
  void connected(const std::string& busID, const std::shared_ptr<Connection>& connection,
                 const boost::system::error_code& error);
  void receiveLoop(const std::string& busID, const std::shared_ptr<Connection>& connection);
  void writeNext(const std::shared_ptr<Connection>& connection);
  // Drops the bus's entry if it still holds `connection`.
  void release(const std::string& busID, const std::shared_ptr<Connection>& connection);
  static void cancel(const std::shared_ptr<Connection>& connection);

  const std::shared_ptr<DispatchQueue> queue_;
  const std::uint16_t daemonPort_;
  // On the queue only.
  std::map<std::string, std::shared_ptr<Connection>> localSockets_;
  std::uint32_t sequence_ = 0;
};

}  // namespace kelvarin
