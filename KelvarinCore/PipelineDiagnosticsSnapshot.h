#pragma once

#include <cstdint>
#include <vector>

namespace kelvarin {

// The pipeline statistics the client's HUD shows: stage latency percentiles in milliseconds (encode
// from the host's telemetry, the rest measured here), recent end-to-end and bitrate values for
// sparklines, and the host's scale, parity and retransmission figures. Equal when every field is
// equal (so a NaN field makes two snapshots unequal).
struct PipelineDiagnosticsSnapshot {
  double encodeP50 = 0;
  double encodeP90 = 0;
  double encodeP99 = 0;
  double assemblyP50 = 0;
  double assemblyP90 = 0;
  double assemblyP99 = 0;
  double decodeP50 = 0;
  double decodeP90 = 0;
  double decodeP99 = 0;
  double renderP50 = 0;
  double renderP90 = 0;
  double renderP99 = 0;
  double rttP50 = 0;
  double rttP90 = 0;
  double rttP99 = 0;
  double e2eP50 = 0;
  double e2eP90 = 0;
  double e2eP99 = 0;
  std::vector<double> e2eHistory;          // up to the 60 newest end-to-end samples, oldest first
  std::vector<double> bitrateHistoryMbps;  // recent bitrates in Mbit/s
  double resolutionScale = 1.0;
  bool hostFECEnabled = false;
  std::uint64_t nackRetransmits = 0;

  bool operator==(const PipelineDiagnosticsSnapshot&) const = default;
};

}  // namespace kelvarin
