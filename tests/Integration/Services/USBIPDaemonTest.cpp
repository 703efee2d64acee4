// The USB/IP tunnel bridge against the real USB/IP service (usbipd) of this machine. The kernel here has
// no USB/IP driver, so no device can be exported; the service still answers a device-list request, which
// is what travels through the bridge.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "DesktopEnvironment.h"
#include "KelvarinCore/USBIPBridge.h"

namespace kelvarin {
namespace {

// Brings the loopback interface of the calling thread's network namespace up.
bool loopbackUp() {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  ifreq request{};
  std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  bool up = ioctl(fd, SIOCGIFFLAGS, &request) == 0;
  request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP | IFF_RUNNING);
  up = up && ioctl(fd, SIOCSIFFLAGS, &request) == 0;
  close(fd);
  return up;
}

bool accepting(std::uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool connected = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  close(fd);
  return connected;
}

TEST(USBIPDaemonTest, DeviceListRequestIsAnsweredThroughTheBridge) {
  // usbipd listens on every address and cannot be told otherwise, so it runs in a network namespace made
  // for this test, with only loopback in it. The namespace belongs to one thread; the service and the
  // bridge's queue are started from that thread and so live in it too.
  std::thread inNamespace([] {
    ASSERT_EQ(unshare(CLONE_NEWNET), 0) << "a private network namespace needs root: " << std::strerror(errno);
    ASSERT_TRUE(loopbackUp());
    constexpr std::uint16_t port = 3240;
    auto service = testing::spawnProcess("/usr/sbin/usbipd", {"--tcp-port", std::to_string(port), "-4"}, "", false);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!accepting(port)) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "usbipd did not start";
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }

    auto bridge = USBIPBridge::create();
    std::mutex lock;
    std::condition_variable changed;
    Bytes answer;
    bridge->onOutboundTunnelPacket = [&](const USBTunnelPacket& packet) {
      std::lock_guard guard(lock);
      EXPECT_EQ(packet.busID, Text("1-1"));
      answer.insert(answer.end(), packet.payload.begin(), packet.payload.end());
      changed.notify_all();
    };
    // OP_REQ_DEVLIST, protocol version 1.1.1; the answer is OP_REP_DEVLIST with status 0 and no devices.
    bridge->ingestTunnelPacket({.busID = "1-1", .sequence = 1, .payload = {0x01, 0x11, 0x80, 0x05, 0, 0, 0, 0}});
    {
      std::unique_lock guard(lock);
      ASSERT_TRUE(changed.wait_for(guard, std::chrono::seconds(30), [&] { return answer.size() >= 12; }));
      EXPECT_EQ(answer, (Bytes{0x01, 0x11, 0x00, 0x05, 0, 0, 0, 0, 0, 0, 0, 0}));
    }
    // The service closes after answering: the bus is given up.
    const auto released = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!bridge->attachedBusIDs().empty()) {
      ASSERT_LT(std::chrono::steady_clock::now(), released);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    bridge.reset();
    service.stop();
  });
  inNamespace.join();
}

}  // namespace
}  // namespace kelvarin
