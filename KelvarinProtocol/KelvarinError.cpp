/*
 * Turns an error case and its detail into one finished text while the error is being built. The
 * named factories all go through the constructor, which takes a fixed lead-in from prefixOf and
 * adds the byte count, the detail or nothing, depending on the case. Factories pass an empty
 * detail or a zero count where their case has no use for it.
 */
#include "KelvarinProtocol/KelvarinError.h"

#include <utility>

namespace kelvarin {
namespace {

std::string prefixOf(KelvarinError::Case errorCase) {
  using C = KelvarinError::Case;
  // With no default label, a compiler can warn about a case that has no prefix.
  switch (errorCase) {
    case C::messageTooLarge: return "control message of ";
    case C::malformedFrame: return "malformed control frame: ";
    case C::captureUnavailable: return "screen capture unavailable: ";
    case C::encoderFailure: return "video encoder failure: ";
    case C::decoderFailure: return "video decoder failure: ";
    case C::permissionDenied: return "permission denied: ";
    case C::authenticationFailed: return "authentication failed: ";
    case C::cryptoFailure: return "cryptographic error: ";
    case C::relayFailure: return "relay error: ";
    case C::fileTransferFailure: return "file transfer error: ";
    case C::virtualDisplayUnavailable: return "virtual display unavailable: ";
    case C::notConnected: return "no peer connected";
  }
  // Reached for a value without a label above; the description is then the detail alone.
  return {};
}

}  // namespace

KelvarinError::KelvarinError(Case errorCase, std::string detail, std::int64_t byteCount)
    : case_(errorCase), detail_(std::move(detail)), byteCount_(byteCount) {
  // Works on the members because the detail parameter has already been moved from.
  switch (case_) {
    case Case::messageTooLarge:
      // A count of 70000 gives "control message of 70000 bytes exceeds the frame limit"; detail_
      // is left out.
      description_ = prefixOf(case_) + std::to_string(byteCount_) + " bytes exceeds the frame limit";
      break;
    case Case::notConnected:
      description_ = prefixOf(case_);
      break;
    default:
      // The prefix brings its own colon and space, so an empty detail leaves them trailing.
      description_ = prefixOf(case_) + detail_;
  }
}

// The braced returns here need the constructor to stay non-explicit.
KelvarinError KelvarinError::messageTooLarge(std::int64_t n) { return {Case::messageTooLarge, {}, n}; }
KelvarinError KelvarinError::malformedFrame(std::string d) { return {Case::malformedFrame, std::move(d), 0}; }
KelvarinError KelvarinError::captureUnavailable(std::string d) { return {Case::captureUnavailable, std::move(d), 0}; }
KelvarinError KelvarinError::encoderFailure(std::string d) { return {Case::encoderFailure, std::move(d), 0}; }
KelvarinError KelvarinError::decoderFailure(std::string d) { return {Case::decoderFailure, std::move(d), 0}; }
KelvarinError KelvarinError::permissionDenied(std::string d) { return {Case::permissionDenied, std::move(d), 0}; }
KelvarinError KelvarinError::authenticationFailed(std::string d) {
  return {Case::authenticationFailed, std::move(d), 0};
}
KelvarinError KelvarinError::cryptoFailure(std::string d) { return {Case::cryptoFailure, std::move(d), 0}; }
KelvarinError KelvarinError::relayFailure(std::string d) { return {Case::relayFailure, std::move(d), 0}; }
KelvarinError KelvarinError::fileTransferFailure(std::string d) {
  return {Case::fileTransferFailure, std::move(d), 0};
}
KelvarinError KelvarinError::virtualDisplayUnavailable(std::string d) {
  return {Case::virtualDisplayUnavailable, std::move(d), 0};
}
KelvarinError KelvarinError::notConnected() { return {Case::notConnected, {}, 0}; }

}  // namespace kelvarin
