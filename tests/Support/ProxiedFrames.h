#pragma once

// The per-frame file that `kelvarin-udp-proxy --frames-out` writes: what the proxy saw of each video
// frame from the host, on its first sending and resent.

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

namespace kelvarin::testing {

struct ProxiedFrame {
  unsigned seen = 0, forwarded = 0;                     // datagrams, resends included
  unsigned chunks = 0, parity = 0;                      // data chunks, parity packets of the first sending
  unsigned dataForwarded = 0, parityForwarded = 0;      // of the first sending
  unsigned resentSeen = 0, resentForwarded = 0;

  // The first sending lost more than its parity rebuilds (a one-packet frame has none): only resends
  // asked for by NACK can bring it to the client.
  bool lostBeyondParity() const { return dataForwarded < chunks && dataForwarded + parityForwarded < chunks; }
  // The first sending lost data chunks that its parity rebuilds.
  bool repairableByParity() const { return dataForwarded < chunks && !lostBeyondParity(); }
};

// By frame ID; empty when the file cannot be read.
inline std::map<std::uint32_t, ProxiedFrame> readProxiedFrames(const std::filesystem::path& path) {
  std::map<std::uint32_t, ProxiedFrame> frames;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    unsigned id = 0;
    ProxiedFrame f;
    if (std::sscanf(line.c_str(), "%u %u %u %u %u %u %u %u %u", &id, &f.seen, &f.forwarded, &f.chunks, &f.parity,
                    &f.dataForwarded, &f.parityForwarded, &f.resentSeen, &f.resentForwarded) == 9) {
      frames[id] = f;
    }
  }
  return frames;
}

}  // namespace kelvarin::testing
