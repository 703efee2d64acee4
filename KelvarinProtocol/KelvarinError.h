#pragma once

#include <cstdint>
#include <exception>
#include <string>

namespace kelvarin {

// The one error type shared by the protocol, transport and service code of both programs.
// `what()` and `description()` give the text form that logs and failure reports show.
class KelvarinError : public std::exception {
 public:
  enum class Case {
    messageTooLarge,
    malformedFrame,
    captureUnavailable,
    encoderFailure,
    decoderFailure,
    permissionDenied,
    authenticationFailed,
    cryptoFailure,
    relayFailure,
    fileTransferFailure,
    virtualDisplayUnavailable,
    notConnected,
  };

  static KelvarinError messageTooLarge(std::int64_t byteCount);
  static KelvarinError malformedFrame(std::string detail);
  static KelvarinError captureUnavailable(std::string detail);
  static KelvarinError encoderFailure(std::string detail);
  static KelvarinError decoderFailure(std::string detail);
  static KelvarinError permissionDenied(std::string detail);
  static KelvarinError authenticationFailed(std::string detail);
  static KelvarinError cryptoFailure(std::string detail);
  static KelvarinError relayFailure(std::string detail);
  static KelvarinError fileTransferFailure(std::string detail);
  static KelvarinError virtualDisplayUnavailable(std::string detail);
  static KelvarinError notConnected();

  Case errorCase() const { return case_; }
  // The text carried by every case but `messageTooLarge` and `notConnected` (empty for those).
  const std::string& detail() const { return detail_; }
  // The byte count of `messageTooLarge` (0 for the other cases).
  std::int64_t byteCount() const { return byteCount_; }

  const std::string& description() const { return description_; }
  const char* what() const noexcept override { return description_.c_str(); }

  bool operator==(const KelvarinError& other) const {
    return case_ == other.case_ && detail_ == other.detail_ && byteCount_ == other.byteCount_;
  }

 private:
  KelvarinError(Case errorCase, std::string detail, std::int64_t byteCount);

  Case case_;
  std::string detail_;
  std::int64_t byteCount_;
  std::string description_;
};

}  // namespace kelvarin
