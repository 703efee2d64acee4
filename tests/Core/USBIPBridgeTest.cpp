// The USB/IP tunnel's byte pump against a USB/IP service stand-in on loopback.

#include "KelvarinCore/USBIPBridge.h"

#include <gtest/gtest.h>

#include <boost/asio/buffer.hpp>
#include <boost/asio/write.hpp>
#include <condition_variable>
#include <mutex>

#include "Support/Eventually.h"

namespace kelvarin {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

// Test data in which a lost or moved byte shows: each value is 7 above the one before, modulo 256,
// so the pattern repeats after 256 bytes and no sooner. numbered(4, 250) gives 250, 1, 8, 15.
Bytes numbered(std::size_t size, std::uint8_t seed) {
  Bytes out(size);
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<std::uint8_t>(seed + i * 7);
  return out;
}

// A TCP listener on 127.0.0.1 that keeps every connection it accepts, records what arrives on each, and
// sends or closes on request; optionally it echoes.
class LoopbackService {
 public:
  // Port 0 lets the system choose a free port. sync returns after the block has run, so port_ is
  // set and the first accept is waiting before a test can ask for port().
  explicit LoopbackService(bool echo = false) : echo_(echo) {
    queue_.sync([this] {
      acceptor_.emplace(queue_.context(), tcp::endpoint(asio::ip::address_v4::loopback(), 0));
      port_ = acceptor_->local_endpoint().port();
      acceptNext();
    });
  }
  // Closing runs on the queue that also runs the handlers. The closed acceptor fails its waiting
  // accept, and acceptNext then asks for no more.
  ~LoopbackService() {
    queue_.sync([this] {
      acceptor_->close();
      for (auto& c : connections_) c->socket.close();
    });
  }

  std::uint16_t port() const { return port_; }
  std::size_t connectionCount() {
    std::lock_guard lock(mutex_);
    return connections_.size();
  }
  // A copy taken under the lock, since the queue may be appending. at() throws for an index not
  // accepted yet, so tests make sure of the connection first.
  Bytes received(std::size_t index) {
    std::lock_guard lock(mutex_);
    return connections_.at(index)->received;
  }
  // Set by any failed read, so the service's own close() sets it too, not just the peer's.
  bool endedByClient(std::size_t index) {
    std::lock_guard lock(mutex_);
    return connections_.at(index)->ended;
  }
  // The block uses data by reference, which holds because sync keeps the caller here until the
  // blocking write is done. A failed write is dropped and shows up as a later wait running out.
  void send(std::size_t index, Bytes data) {
    queue_.sync([&] {
      auto c = connection(index);
      boost::system::error_code ignored;
      asio::write(c->socket, asio::buffer(data), ignored);
    });
  }
  void close(std::size_t index) {
    queue_.sync([&] { connection(index)->socket.close(); });
  }
  // Waits until `condition` holds, looking again after every change here and at least every 10 ms (the
  // condition may also depend on the bridge).
  bool waitUntil(const std::function<bool()>& condition) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
      // Called without mutex_, because conditions use connectionCount() and received(), which lock
      // it themselves.
      if (condition()) return true;
      std::unique_lock lock(mutex_);
      // A change that comes between the look above and this wait is missed; the 10 ms limit makes
      // up for it.
      changed_.wait_for(lock, std::chrono::milliseconds(10));
    }
    return condition();
  }

 private:
  // Shared by connections_ and the handler of its pending read, so socket and buffer outlive the
  // read that uses them. Entries stay in connections_ after they end: an index keeps its meaning,
  // and connectionCount() counts every connection accepted so far.
  struct Accepted {
    explicit Accepted(asio::io_context& context) : socket(context) {}
    tcp::socket socket;
    Bytes received;
    bool ended = false;
    std::array<std::uint8_t, 16'384> buffer{};
  };
  std::shared_ptr<Accepted> connection(std::size_t index) {
    std::lock_guard lock(mutex_);
    return connections_.at(index);
  }
  // Keeps one accept waiting: a success stores the connection, starts its reads and asks for the
  // next. The handler holds next so that the socket lives until it runs.
  void acceptNext() {
    auto next = std::make_shared<Accepted>(queue_.context());
    acceptor_->async_accept(next->socket, [this, next](const boost::system::error_code& error) {
      if (error) return;
      {
        std::lock_guard lock(mutex_);
        connections_.push_back(next);
      }
      changed_.notify_all();
      read(next);
      acceptNext();
    });
  }
  void read(const std::shared_ptr<Accepted>& c) {
    c->socket.async_read_some(asio::buffer(c->buffer), [this, c](const boost::system::error_code& error, std::size_t n) {
      {
        std::lock_guard lock(mutex_);
        c->received.insert(c->received.end(), c->buffer.begin(), c->buffer.begin() + static_cast<std::ptrdiff_t>(n));
        if (error) c->ended = true;
      }
      changed_.notify_all();
      if (error) return;
      // The echo is written before the next read begins, so answers leave in the order the bytes
      // came and buffer is not overwritten meanwhile.
      if (echo_ && n > 0) {
        boost::system::error_code ignored;
        asio::write(c->socket, asio::buffer(c->buffer.data(), n), ignored);
      }
      read(c);
    });
  }

  const bool echo_;
  DispatchQueue queue_{"test.usbip.service"};
  std::optional<tcp::acceptor> acceptor_;
  std::uint16_t port_ = 0;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::shared_ptr<Accepted>> connections_;
};

// A port nothing listens on.
std::uint16_t closedPort() {
  asio::io_context context;
  // The system picks a free port; the probe closes on return, so a later connect finds no listener
  // there.
  tcp::acceptor probe(context, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  return probe.local_endpoint().port();
}

// Pairs a bridge with an echoing service on its default port: packets given to ingest() go over
// TCP to service_ and come back through onOutboundTunnelPacket into outbound_. The mutex here is
// separate from the service's own.
class USBIPBridgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    bridge_ = USBIPBridge::create(service_.port());
    bridge_->onOutboundTunnelPacket = [this](const USBTunnelPacket& packet) {
      std::lock_guard lock(mutex_);
      outbound_.push_back(packet);
      changed_.notify_all();
    };
  }
  // The bridge's callback writes into this fixture: its teardown ends before the fixture's does.
  void TearDown() override { EXPECT_TRUE(test::releaseHere(bridge_)); }

  void ingest(const std::string& busID, Bytes payload, std::uint32_t sequence = 0) {
    bridge_->ingestTunnelPacket({.busID = busID, .sequence = sequence, .payload = std::move(payload)});
  }
  std::vector<USBTunnelPacket> outbound() {
    std::lock_guard lock(mutex_);
    return outbound_;
  }
  // Counts payload bytes, not packets, because TCP may hand over the same answer in any number of
  // pieces.
  bool waitForOutboundBytes(std::size_t total) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(30), [&] {
      std::size_t sum = 0;
      for (const auto& p : outbound_) sum += p.payload.size();
      return sum >= total;
    });
  }

  LoopbackService service_{true};
  std::shared_ptr<USBIPBridge> bridge_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<USBTunnelPacket> outbound_;
};

TEST_F(USBIPBridgeTest, PayloadsArriveInOrderAndAnswersComeBackNumbered) {
  // No attach: the first packet opens the connection and goes first on it. The packets' own numbers
  // (equal, falling) change nothing.
  Bytes all;
  for (int i = 0; i < 200; ++i) {
    // The % applies before the +, so sizes climb from 100 and wrap: i = 81 gives 3,097 bytes, i =
    // 82 gives 134.
    const Bytes payload = numbered(100 + i * 37 % 3000, static_cast<std::uint8_t>(i));
    all.insert(all.end(), payload.begin(), payload.end());
    ingest("1-1", payload, static_cast<std::uint32_t>(1000 - i / 2));
  }
  ASSERT_TRUE(service_.waitUntil([&] { return service_.connectionCount() == 1 && service_.received(0).size() == all.size(); }));
  EXPECT_TRUE(service_.received(0) == all);
  ASSERT_TRUE(waitForOutboundBytes(all.size()));
  Bytes echoed;
  // The bridge numbers its own packets from 1, whatever numbers the incoming ones carried (here
  // 1000 down to 901).
  std::uint32_t expected = 1;
  for (const auto& packet : outbound()) {
    EXPECT_EQ(packet.busID, Text("1-1"));
    EXPECT_EQ(packet.sequence, expected++);
    EXPECT_LE(packet.payload.size(), 65'536u);
    echoed.insert(echoed.end(), packet.payload.begin(), packet.payload.end());
  }
  EXPECT_TRUE(echoed == all);
  EXPECT_EQ(bridge_->attachedBusIDs(), std::vector<std::string>{"1-1"});
}

TEST_F(USBIPBridgeTest, LargeAnswersAreCutAndBusesShareOneCounter) {
  // Does not echo, so the markers below add nothing to outbound() and the large answer starts at
  // number 1.
  LoopbackService quiet;
  bridge_->attach("1-1", quiet.port());
  bridge_->attach("2-1", quiet.port());
  ASSERT_TRUE(quiet.waitUntil([&] { return quiet.connectionCount() == 2; }));
  // Which accepted connection is which bus: each bus writes a marker.
  ingest("1-1", {1});
  ingest("2-1", {2});
  ASSERT_TRUE(quiet.waitUntil([&] { return quiet.received(0).size() == 1 && quiet.received(1).size() == 1; }));
  // Accept order need not follow attach order, so the marker decides which index is 1-1; 1 - first
  // is then 2-1.
  const std::size_t first = quiet.received(0) == Bytes{1} ? 0 : 1;
  // Larger than the 65,536 bytes a packet may carry, so at least two packets must come.
  const Bytes big = numbered(70'000, 3);
  quiet.send(first, big);
  ASSERT_TRUE(waitForOutboundBytes(big.size()));
  auto packets = outbound();
  ASSERT_GE(packets.size(), 2u);
  Bytes joined;
  for (std::size_t i = 0; i < packets.size(); ++i) {
    EXPECT_EQ(packets[i].busID, Text("1-1"));
    EXPECT_EQ(packets[i].sequence, i + 1);
    EXPECT_LE(packets[i].payload.size(), 65'536u);
    joined.insert(joined.end(), packets[i].payload.begin(), packets[i].payload.end());
  }
  EXPECT_TRUE(joined == big);

  const std::uint32_t last = packets.back().sequence;
  // Each one-byte answer is waited for before the next is sent, which fixes their order: if the
  // large answer took numbers 1 and 2, bus 2-1 gets 3 and bus 1-1 gets 4.
  quiet.send(1 - first, {9});
  ASSERT_TRUE(waitForOutboundBytes(big.size() + 1));
  quiet.send(first, {8});
  ASSERT_TRUE(waitForOutboundBytes(big.size() + 2));
  packets = outbound();
  EXPECT_EQ(packets[packets.size() - 2].busID, Text("2-1"));
  EXPECT_EQ(packets[packets.size() - 2].sequence, last + 1);
  EXPECT_EQ(packets.back().busID, Text("1-1"));
  EXPECT_EQ(packets.back().sequence, last + 2);
}

TEST_F(USBIPBridgeTest, ReattachReplacesTheConnectionAndItsEndDoesNotDropTheNewOne) {
  bridge_->attach("3-1", service_.port());
  ASSERT_TRUE(service_.waitUntil([&] { return service_.connectionCount() == 1; }));
  bridge_->attach("3-1", service_.port());
  // The old connection must have ended before the checks below, since its end is what could remove
  // the new entry under the same bus ID.
  ASSERT_TRUE(service_.waitUntil([&] { return service_.connectionCount() == 2 && service_.endedByClient(0); }));
  EXPECT_EQ(bridge_->attachedBusIDs(), std::vector<std::string>{"3-1"});
  ingest("3-1", {4, 5, 6});
  ASSERT_TRUE(service_.waitUntil([&] { return service_.received(1) == Bytes{4, 5, 6}; }));
  EXPECT_EQ(service_.connectionCount(), 2u) << "the packet used the newer connection";
  EXPECT_TRUE(service_.received(0).empty());
}

TEST_F(USBIPBridgeTest, ConnectionsThatEndOrNeverStartAreGivenUp) {
  // The service closes: the bus is forgotten and the next packet connects again.
  ingest("4-1", {1});
  ASSERT_TRUE(service_.waitUntil([&] { return service_.connectionCount() == 1 && service_.received(0) == Bytes{1}; }));
  service_.close(0);
  // A packet sent before the bridge noticed the close could go to the dead connection, so the test
  // waits until the bus is gone from the list.
  ASSERT_TRUE(service_.waitUntil([&] { return bridge_->attachedBusIDs().empty(); }));
  ingest("4-1", {2});
  ASSERT_TRUE(service_.waitUntil([&] { return service_.connectionCount() == 2 && service_.received(1) == Bytes{2}; }));

  // Attached to a port nobody listens on: the failed connection does not swallow the next packets.
  bridge_->attach("5-1", closedPort());
  ASSERT_TRUE(service_.waitUntil([&] {
    const auto buses = bridge_->attachedBusIDs();
    return std::find(buses.begin(), buses.end(), "5-1") == buses.end();
  }));
  ingest("5-1", {7, 7});
  // The bus comes back on the bridge's default port, not on the closed one given to attach, as the
  // service's third connection.
  ASSERT_TRUE(service_.waitUntil([&] { return service_.connectionCount() == 3 && service_.received(2) == Bytes{7, 7}; }));

  // Detaching closes; an unknown bus is ignored.
  bridge_->detach("no-such-bus");
  bridge_->detach("5-1");
  ASSERT_TRUE(service_.waitUntil([&] { return service_.endedByClient(2); }));
  EXPECT_EQ(bridge_->attachedBusIDs(), std::vector<std::string>{"4-1"});
}

TEST_F(USBIPBridgeTest, StopAllClosesEverythingAndTheCounterGoesOn) {
  ingest("6-1", {1});
  ingest("6-2", {2});
  // Both echoes must be back before stopAll: they use up numbers 1 and 2 and show that both
  // connections were accepted.
  ASSERT_TRUE(waitForOutboundBytes(2));
  bridge_->stopAll();
  ASSERT_TRUE(service_.waitUntil([&] { return service_.endedByClient(0) && service_.endedByClient(1); }));
  EXPECT_TRUE(bridge_->attachedBusIDs().empty());
  ingest("6-1", {3});
  ASSERT_TRUE(waitForOutboundBytes(3));
  EXPECT_EQ(service_.connectionCount(), 3u);
  // A counter restarted by stopAll would give 1 here.
  EXPECT_EQ(outbound().back().sequence, 3u);
}

TEST_F(USBIPBridgeTest, AtMostSixteenBusesWithShortIDs) {
  LoopbackService quiet;
  // One byte over the longest ID taken, so it uses none of the sixteen places.
  bridge_->attach(std::string(33, 'b'), quiet.port());
  // bus-0 to bus-15 fill the places and bus-16 finds none left.
  for (int i = 0; i < 17; ++i) bridge_->attach("bus-" + std::to_string(i), quiet.port());
  ingest("one-too-many", {1});
  ingest(std::string(32, 'c'), {1});
  ASSERT_TRUE(quiet.waitUntil([&] { return quiet.connectionCount() == 16; }));
  const auto buses = bridge_->attachedBusIDs();
  EXPECT_EQ(buses.size(), 16u);
  EXPECT_EQ(std::count(buses.begin(), buses.end(), "bus-16"), 0);
  EXPECT_EQ(std::count(buses.begin(), buses.end(), std::string(33, 'b')), 0);
  // With room again, a 32-byte ID is fine.
  bridge_->detach("bus-0");
  // A bus that was not attached connects to the default port, so this connection shows up on
  // service_ and not on quiet.
  ingest(std::string(32, 'c'), {1});
  ASSERT_TRUE(service_.waitUntil([&] { return service_.connectionCount() == 1; }));
}

}  // namespace
}  // namespace kelvarin
