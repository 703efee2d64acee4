#pragma once

#include <cstdint>

#include "KelvarinProtocol/JsonCodec.h"

namespace kelvarin {

// A document for the host to print.
struct PrintJobRequest {
  Text jobID{};
  Text documentName{};
  Text mimeType{};
  std::int64_t copies{};
  bool duplex{};
  Bytes data{};

  bool operator==(const PrintJobRequest&) const = default;
  KELVARIN_JSON_FIELDS(PrintJobRequest, jobID, documentName, mimeType, copies, duplex, data)
};

}  // namespace kelvarin
