// A lossy link between a controller and a host, for tests and benchmarks.
//
//   kelvarin-udp-proxy --listen A:P --to B:Q [--loss F] [--delay-ms N] [--jitter-ms N] [--drop-all] [--seed N]
//                      [--frames-out FILE]
//   kelvarin-udp-proxy --tcp --listen A:P --to B:Q [--delay-ms N] [--from C]
//
// UDP: forwards one flow both ways: what arrives at A:P goes to B:Q from a socket of its own, and what
// comes back goes to the address that last sent to A:P. Each datagram is dropped with probability F,
// independently per datagram and direction (--drop-all drops everything), and delayed by N ms plus a
// uniform 0…jitter ms. The media header is plain (only the payload is sealed), so the proxy counts the
// distinct video frame IDs it saw from the host and the datagrams that were not sealed. --frames-out writes,
// on exit, one line per video frame from the host: "<frame ID> <datagrams seen> <datagrams forwarded>
// <data chunks> <parity packets> <data chunks forwarded> <parity forwarded> <resent seen> <resent forwarded>",
// where a packet seen again (same chunk index) is a resend and the two "forwarded" counts before it are the
// first sending's: a frame whose first sending forwarded fewer data and parity packets than it has data
// chunks was lost beyond its parity, and only resends can bring it back.
// --tcp: forwards TCP connections instead (each to a new connection to B:Q) and cuts both directions into
// control frames: after the host's authResult every frame must be sealed; plain ones are counted. With
// --delay-ms each direction's bytes are held N ms before they go on, in order (a side that closes ends
// the connection at once, with whatever is still held). With --from the connections to the host come from
// address C (any 127.x.y.z is this machine), so the host counts them as a peer of that address.
//
// Prints "listening <address>:<port>" once ready (P may be 0), and on SIGTERM or SIGINT one JSON line
// with what it forwarded, then exits 0.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <queue>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "KelvarinProtocol/ControlCodec.h"
#include "KelvarinProtocol/VideoPacketHeader.h"

namespace {

volatile sig_atomic_t stopRequested = 0;
void requestStop(int) { stopRequested = 1; }

sockaddr_in parseAddress(const std::string& text) {
  const auto colon = text.rfind(':');
  sockaddr_in address{};
  address.sin_family = AF_INET;
  if (colon == std::string::npos || inet_pton(AF_INET, text.substr(0, colon).c_str(), &address.sin_addr) != 1) {
    std::fprintf(stderr, "bad address %s (want A.B.C.D:port)\n", text.c_str());
    std::exit(2);
  }
  address.sin_port = htons(static_cast<std::uint16_t>(std::atoi(text.c_str() + colon + 1)));
  return address;
}

std::string describe(const sockaddr_in& address) {
  char host[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &address.sin_addr, host, sizeof host);
  return std::string(host) + ":" + std::to_string(ntohs(address.sin_port));
}

long long nowMicros() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<long long>(now.tv_sec) * 1'000'000LL + now.tv_nsec / 1000;
}

struct Options {
  sockaddr_in listen{}, to{};
  double loss = 0;
  int delayMillis = 0, jitterMillis = 0;
  bool dropAll = false, tcp = false;
  unsigned seed = 1;
  std::string framesOut;
  std::optional<in_addr> from;  // TCP: where the connections to the host come from
};

void announce(int socket) {
  sockaddr_in bound{};
  socklen_t length = sizeof bound;
  getsockname(socket, reinterpret_cast<sockaddr*>(&bound), &length);
  std::printf("listening %s\n", describe(bound).c_str());
  std::fflush(stdout);
}

// ---- UDP ----

struct Direction {
  unsigned long long datagrams = 0, bytes = 0, dropped = 0, unsealed = 0, hellos = 0;
};

struct Pending {
  long long due;
  unsigned long long order;
  bool toHost;
  std::vector<std::uint8_t> bytes;
  bool operator>(const Pending& other) const { return due != other.due ? due > other.due : order > other.order; }
};

int runUdp(const Options& options) {
  const int listener = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  const int upstream = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  const int buffer = 8 * 1024 * 1024;
  for (int s : {listener, upstream}) {
    setsockopt(s, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
    setsockopt(s, SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
    fcntl(s, F_SETFL, O_NONBLOCK);
  }
  if (bind(listener, reinterpret_cast<const sockaddr*>(&options.listen), sizeof options.listen) != 0 ||
      connect(upstream, reinterpret_cast<const sockaddr*>(&options.to), sizeof options.to) != 0) {
    std::fprintf(stderr, "udp proxy: %s\n", std::strerror(errno));
    return 1;
  }
  announce(listener);

  std::mt19937_64 random(options.seed);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  Direction up, down;  // up: controller → host
  struct VideoFrame {
    unsigned seen = 0, forwarded = 0, chunks = 0, parity = 0, dataForwarded = 0, parityForwarded = 0, resentSeen = 0,
             resentForwarded = 0;
    std::set<std::uint16_t> sent;  // chunk indexes seen once
  };
  std::map<std::uint32_t, VideoFrame> videoFrames;
  std::optional<sockaddr_in> controller;
  std::priority_queue<Pending, std::vector<Pending>, std::greater<>> pending;
  unsigned long long order = 0;
  std::vector<std::uint8_t> datagram(65536);

  const auto forward = [&](bool toHost, const std::uint8_t* data, std::size_t size) {
    if (toHost) {
      send(upstream, data, size, 0);
    } else if (controller) {
      sendto(listener, data, size, 0, reinterpret_cast<const sockaddr*>(&*controller), sizeof *controller);
    }
  };
  const auto handle = [&](bool toHost, std::size_t size) {
    Direction& direction = toHost ? up : down;
    ++direction.datagrams;
    direction.bytes += size;
    const kelvarin::ByteView bytes(datagram.data(), size);
    VideoFrame* frame = nullptr;
    bool resent = false, parity = false;
    if (const auto header = kelvarin::VideoPacketHeader::decode(bytes)) {
      if (!header->isEncrypted()) ++direction.unsealed;
      if (!toHost && !header->isAudio() && !header->isMicAudio()) {
        frame = &videoFrames[header->frameID];
        ++frame->seen;
        frame->chunks = header->chunkCount;
        parity = header->chunkIndex >= header->chunkCount;
        resent = !frame->sent.insert(header->chunkIndex).second;
        if (resent) {
          ++frame->resentSeen;
        } else if (parity) {
          ++frame->parity;
        }
      }
    } else if (size >= 15 && std::memcmp(datagram.data(), "KELVARIN-HELLO|", 15) == 0) {
      ++direction.hellos;
    } else {
      ++direction.unsealed;
    }
    if (options.dropAll || (options.loss > 0 && unit(random) < options.loss)) {
      ++direction.dropped;
      return;
    }
    if (frame) {
      ++frame->forwarded;
      if (resent) {
        ++frame->resentForwarded;
      } else {
        ++(parity ? frame->parityForwarded : frame->dataForwarded);
      }
    }
    long long delay = options.delayMillis * 1000LL;
    if (options.jitterMillis > 0) delay += static_cast<long long>(unit(random) * options.jitterMillis * 1000.0);
    if (delay == 0 && pending.empty()) {
      forward(toHost, datagram.data(), size);
    } else {
      pending.push({nowMicros() + delay, order++, toHost, {datagram.begin(), datagram.begin() + size}});
    }
  };

  while (!stopRequested) {
    while (!pending.empty() && pending.top().due <= nowMicros()) {
      const auto& next = pending.top();
      forward(next.toHost, next.bytes.data(), next.bytes.size());
      pending.pop();
    }
    int timeout = 50;
    if (!pending.empty()) timeout = static_cast<int>(std::max(0LL, (pending.top().due - nowMicros() + 999) / 1000));
    pollfd fds[2] = {{listener, POLLIN, 0}, {upstream, POLLIN, 0}};
    if (poll(fds, 2, timeout) <= 0) continue;
    if (fds[0].revents & POLLIN) {
      for (;;) {
        sockaddr_in from{};
        socklen_t length = sizeof from;
        const ssize_t n = recvfrom(listener, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&from), &length);
        if (n < 0) break;
        controller = from;
        handle(true, static_cast<std::size_t>(n));
      }
    }
    if (fds[1].revents & POLLIN) {
      for (;;) {
        const ssize_t n = recv(upstream, datagram.data(), datagram.size(), 0);
        if (n < 0) break;
        handle(false, static_cast<std::size_t>(n));
      }
    }
  }
  std::printf(
      "{\"toHost\":{\"datagrams\":%llu,\"bytes\":%llu,\"dropped\":%llu,\"hellos\":%llu,\"unsealed\":%llu},"
      "\"toController\":{\"datagrams\":%llu,\"bytes\":%llu,\"dropped\":%llu,\"hellos\":%llu,\"unsealed\":%llu},"
      "\"videoFrames\":%zu}\n",
      up.datagrams, up.bytes, up.dropped, up.hellos, up.unsealed, down.datagrams, down.bytes, down.dropped, down.hellos,
      down.unsealed, videoFrames.size());
  std::fflush(stdout);
  if (!options.framesOut.empty()) {
    if (std::FILE* out = std::fopen(options.framesOut.c_str(), "w")) {
      for (const auto& [id, f] : videoFrames) {
        std::fprintf(out, "%u %u %u %u %u %u %u %u %u\n", id, f.seen, f.forwarded, f.chunks, f.parity, f.dataForwarded,
                     f.parityForwarded, f.resentSeen, f.resentForwarded);
      }
      std::fclose(out);
    }
  }
  return 0;
}

// ---- TCP ----

struct FrameCount {
  unsigned long long frames = 0, bytes = 0, unsealedAfterAuth = 0;
};

struct Connection {
  int controllerSocket = -1, hostSocket = -1;
  std::vector<std::uint8_t> fromController, fromHost;  // undelivered frame bytes, for cutting
  // Bytes held back by --delay-ms with the time they go on: [0] towards the host, [1] towards the controller.
  std::deque<std::pair<long long, std::vector<std::uint8_t>>> held[2];
  bool authResultSeen = false;
  bool malformed = false;
};

int runTcp(const Options& options) {
  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int yes = 1;
  setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  if (bind(listener, reinterpret_cast<const sockaddr*>(&options.listen), sizeof options.listen) != 0 ||
      ::listen(listener, 8) != 0) {
    std::fprintf(stderr, "tcp proxy: %s\n", std::strerror(errno));
    return 1;
  }
  announce(listener);
  FrameCount up, down;
  unsigned long long connections = 0, authResults = 0, malformedStreams = 0;
  std::vector<std::unique_ptr<Connection>> open;
  std::vector<std::uint8_t> chunk(65536);

  // Cuts the complete frames off `buffer` and checks them; false when the stream cannot be framed.
  const auto inspect = [&](Connection& connection, bool toHost) {
    auto& buffer = toHost ? connection.fromController : connection.fromHost;
    FrameCount& count = toHost ? up : down;
    try {
      for (const auto& body : kelvarin::ControlCodec::drainRaw(buffer)) {
        ++count.frames;
        count.bytes += body.size();
        std::optional<kelvarin::ControlKind> plainKind;
        try {
          plainKind = kelvarin::ControlCodec::decodePayload(body).kind();
        } catch (const std::exception&) {
          // sealed (or not a control message at all): not readable here
        }
        if (!plainKind) continue;
        if (connection.authResultSeen) ++count.unsealedAfterAuth;
        if (!toHost && *plainKind == kelvarin::ControlKind::authResult) {
          connection.authResultSeen = true;
          ++authResults;
        }
      }
    } catch (const std::exception&) {
      connection.malformed = true;
      ++malformedStreams;
      buffer.clear();
    }
  };
  const auto close = [](Connection& connection) {
    ::close(connection.controllerSocket);
    ::close(connection.hostSocket);
    connection.controllerSocket = connection.hostSocket = -1;
  };
  const auto sendAll = [](int target, const std::uint8_t* data, std::size_t size) {
    for (std::size_t sent = 0; sent < size;) {
      const ssize_t written = send(target, data + sent, size - sent, MSG_NOSIGNAL);
      if (written <= 0) break;
      sent += static_cast<std::size_t>(written);
    }
  };
  // Sends what has been held long enough; the milliseconds until the next held bytes are due (50 at most).
  const auto releaseHeld = [&] {
    long long wait = 50'000;
    const long long now = nowMicros();
    for (auto& c : open) {
      for (int side = 0; side < 2 && c->controllerSocket >= 0; ++side) {
        auto& queue = c->held[side];
        while (!queue.empty() && queue.front().first <= now) {
          sendAll(side == 0 ? c->hostSocket : c->controllerSocket, queue.front().second.data(),
                  queue.front().second.size());
          queue.pop_front();
        }
        if (!queue.empty()) wait = std::min(wait, queue.front().first - now);
      }
    }
    return static_cast<int>((wait + 999) / 1000);
  };

  while (!stopRequested) {
    std::vector<pollfd> fds{{listener, POLLIN, 0}};
    for (const auto& c : open) {
      fds.push_back({c->controllerSocket, POLLIN, 0});
      fds.push_back({c->hostSocket, POLLIN, 0});
    }
    const int timeout = releaseHeld();
    if (poll(fds.data(), fds.size(), timeout) <= 0) continue;
    // Only the connections polled have entries in `fds`; one accepted now is read from the next turn on.
    const std::size_t polled = open.size();
    if (fds[0].revents & POLLIN) {
      const int accepted = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (accepted >= 0) {
        auto connection = std::make_unique<Connection>();
        connection->controllerSocket = accepted;
        connection->hostSocket = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        if (options.from) {
          local.sin_addr = *options.from;
          // The port is picked at connect, by the whole address pair: ports that other connections of this
          // machine hold, or that wait out their close, leave it one.
          setsockopt(connection->hostSocket, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &yes, sizeof yes);
        }
        if ((options.from && bind(connection->hostSocket, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) ||
            connect(connection->hostSocket, reinterpret_cast<const sockaddr*>(&options.to), sizeof options.to) != 0) {
          std::fprintf(stderr, "tcp proxy: no connection to %s: %s\n", describe(options.to).c_str(), std::strerror(errno));
          close(*connection);
        } else {
          for (int s : {connection->controllerSocket, connection->hostSocket}) {
            setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
          }
          ++connections;
          open.push_back(std::move(connection));
        }
      }
    }
    for (std::size_t i = 0; i < polled; ++i) {
      Connection& connection = *open[i];
      for (int side = 0; side < 2; ++side) {
        const auto& fd = fds[1 + 2 * i + static_cast<std::size_t>(side)];
        if (!(fd.revents & (POLLIN | POLLHUP | POLLERR)) || connection.controllerSocket < 0) continue;
        const bool toHost = side == 0;
        const ssize_t n = recv(fd.fd, chunk.data(), chunk.size(), 0);
        if (n <= 0) {
          close(connection);
          continue;
        }
        const int target = toHost ? connection.hostSocket : connection.controllerSocket;
        if (options.delayMillis > 0) {
          connection.held[toHost ? 0 : 1].emplace_back(nowMicros() + options.delayMillis * 1000LL,
                                                       std::vector<std::uint8_t>(chunk.begin(), chunk.begin() + n));
        } else {
          sendAll(target, chunk.data(), static_cast<std::size_t>(n));
        }
        if (!connection.malformed) {
          auto& buffer = toHost ? connection.fromController : connection.fromHost;
          buffer.insert(buffer.end(), chunk.begin(), chunk.begin() + n);
          inspect(connection, toHost);
        }
      }
    }
    std::erase_if(open, [](const auto& c) { return c->controllerSocket < 0; });
  }
  std::printf(
      "{\"connections\":%llu,\"authResults\":%llu,\"malformedStreams\":%llu,"
      "\"toHost\":{\"frames\":%llu,\"bytes\":%llu,\"unsealedAfterAuth\":%llu},"
      "\"toController\":{\"frames\":%llu,\"bytes\":%llu,\"unsealedAfterAuth\":%llu}}\n",
      connections, authResults, malformedStreams, up.frames, up.bytes, up.unsealedAfterAuth, down.frames, down.bytes,
      down.unsealedAfterAuth);
  std::fflush(stdout);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  bool haveListen = false, haveTo = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
    if (arg == "--listen") {
      options.listen = parseAddress(next());
      haveListen = true;
    } else if (arg == "--to") {
      options.to = parseAddress(next());
      haveTo = true;
    } else if (arg == "--loss") {
      options.loss = std::atof(next().c_str());
    } else if (arg == "--delay-ms") {
      options.delayMillis = std::atoi(next().c_str());
    } else if (arg == "--jitter-ms") {
      options.jitterMillis = std::atoi(next().c_str());
    } else if (arg == "--drop-all") {
      options.dropAll = true;
    } else if (arg == "--seed") {
      options.seed = static_cast<unsigned>(std::strtoul(next().c_str(), nullptr, 10));
    } else if (arg == "--frames-out") {
      options.framesOut = next();
    } else if (arg == "--tcp") {
      options.tcp = true;
    } else if (arg == "--from") {
      in_addr from{};
      if (inet_pton(AF_INET, next().c_str(), &from) != 1) {
        std::fprintf(stderr, "bad address for --from (want A.B.C.D)\n");
        return 2;
      }
      options.from = from;
    } else {
      std::fprintf(stderr, "unknown argument %s\n", arg.c_str());
      return 2;
    }
  }
  if (!haveListen || !haveTo) {
    std::fprintf(stderr, "usage: kelvarin-udp-proxy [--tcp] --listen A:P --to B:Q [--loss F] [--delay-ms N] "
                         "[--jitter-ms N] [--drop-all] [--seed N] [--from C]\n");
    return 2;
  }
  struct sigaction action {};
  action.sa_handler = requestStop;
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGINT, &action, nullptr);
  signal(SIGPIPE, SIG_IGN);
  return options.tcp ? runTcp(options) : runUdp(options);
}
