#pragma once

#include <optional>

#include "KelvarinProtocol/JsonCodec.h"

namespace kelvarin {

// Whether the host's print spooler took a job: the printer's name when accepted, the error when not.
struct PrintJobResult {
  Text jobID{};
  bool accepted{};
  std::optional<Text> printerName{};
  std::optional<Text> error{};

  bool operator==(const PrintJobResult&) const = default;
  KELVARIN_JSON_FIELDS(PrintJobResult, jobID, accepted, printerName, error)
};

}  // namespace kelvarin
