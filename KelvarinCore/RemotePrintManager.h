#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "KelvarinProtocol/PrintJobRequest.h"
#include "KelvarinProtocol/PrintJobResult.h"

namespace kelvarin {

// How one print job runs beyond its request: the spooler's time limit (`lp` only hands the document to the
// print service, so a job still running after it is stuck and is ended), and a flag that ends a running
// `lp` at once when it turns true (the host stopping).
struct RemotePrintLimits {
  static constexpr std::chrono::seconds spoolerTimeLimit{30};
  std::chrono::milliseconds timeLimit = spoolerTimeLimit;
  std::shared_ptr<const std::atomic<bool>> abandon;
};

// Prints a controller's document on the host's printing system: the document goes into a temporary file
// and to the CUPS spooler command `lp`, and the result says whether the spooler took it. Stateless;
// calls are independent of each other.
//
// Each job's file lives in a folder of its own (0700, made fresh), created exclusively with mode 0600,
// and both are removed afterwards. `lp` runs without a shell; both its output streams are read while it
// runs. The document's type reaches CUPS as "document-format" (PDF, or plain text for anything else), so
// CUPS does not guess it from the content.
struct RemotePrintManager {
  RemotePrintManager() = delete;

  static constexpr std::string_view defaultSpoolerPath = "/usr/bin/lp";
  // Longest job ID carried into the file name, in bytes.
  static constexpr std::size_t maxJobIDBytes = 128;
  static constexpr std::string_view unnamedPrinter = "Default CUPS Printer";

  using Limits = RemotePrintLimits;

  // Runs one job and waits for `lp` to finish, at most the time limit; never throws. `spoolerPath` stands
  // in for /usr/bin/lp and `temporaryDirectory` for the system's temporary folder.
  static PrintJobResult executePrintJob(const PrintJobRequest& request);
  static PrintJobResult executePrintJob(const PrintJobRequest& request, const std::filesystem::path& spoolerPath,
                                        const std::optional<std::filesystem::path>& temporaryDirectory = std::nullopt,
                                        const Limits& limits = {});

  // "pdf" when the type mentions PDF in any letter case, else "txt".
  static std::string fileExtension(std::string_view mimeType);
  // The job ID as the file name carries it: "/" and control characters as "_", at most 128 bytes.
  static std::string cleanedJobID(std::string_view jobID);
  // The spooler's arguments for the job's document at `document`.
  static std::vector<std::string> spoolerArguments(const PrintJobRequest& request,
                                                   const std::filesystem::path& document);
};

}  // namespace kelvarin
