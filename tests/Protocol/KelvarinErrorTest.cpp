/*
 * Fixes the wording of the protocol's error type, its accessors and comparison, and the published
 * version strings and port numbers. Each factory such as relayFailure() builds an error of one
 * case, whose text is a fixed prefix followed by the given detail. The expected values are spelled
 * out as literals, so a change to either the wording or a constant shows up here.
 */
#include <gtest/gtest.h>

#include "KelvarinProtocol/KelvarinError.h"
#include "KelvarinProtocol/KelvarinProtocol.h"

namespace kelvarin {
namespace {

TEST(KelvarinErrorTest, TextForms) {
  struct Row {
    KelvarinError error;
    const char* text;
  };
  // The byte count is signed and printed as it is, so -1 appears in the text. An empty detail
  // leaves the prefix with its trailing colon and space.
  const Row rows[] = {
      {KelvarinError::messageTooLarge(8'388'609), "control message of 8388609 bytes exceeds the frame limit"},
      {KelvarinError::messageTooLarge(-1), "control message of -1 bytes exceeds the frame limit"},
      {KelvarinError::malformedFrame(""), "malformed control frame: "},
      {KelvarinError::malformedFrame("declared length 8388609 exceeds limit"),
       "malformed control frame: declared length 8388609 exceeds limit"},
      {KelvarinError::captureUnavailable("x"), "screen capture unavailable: x"},
      {KelvarinError::encoderFailure("x"), "video encoder failure: x"},
      {KelvarinError::decoderFailure("x"), "video decoder failure: x"},
      {KelvarinError::permissionDenied("screen recording"), "permission denied: screen recording"},
      {KelvarinError::authenticationFailed("x"), "authentication failed: x"},
      {KelvarinError::cryptoFailure("x"), "cryptographic error: x"},
      {KelvarinError::relayFailure("x"), "relay error: x"},
      {KelvarinError::fileTransferFailure("x"), "file transfer error: x"},
      {KelvarinError::virtualDisplayUnavailable("x"), "virtual display unavailable: x"},
      {KelvarinError::notConnected(), "no peer connected"},
  };
  for (const auto& row : rows) {
    // description() and what() must agree, so callers that see just a std::exception get the same
    // text.
    EXPECT_EQ(row.error.description(), row.text);
    EXPECT_STREQ(row.error.what(), row.text);
  }
}

TEST(KelvarinErrorTest, CarriesCaseAndDetail) {
  const auto error = KelvarinError::cryptoFailure("peer key");
  EXPECT_EQ(error.errorCase(), KelvarinError::Case::cryptoFailure);
  EXPECT_EQ(error.detail(), "peer key");
  EXPECT_EQ(KelvarinError::messageTooLarge(9).byteCount(), 9);
  // The detail is the same on both sides; the case alone makes them unequal.
  EXPECT_NE(KelvarinError::relayFailure("a"), KelvarinError::cryptoFailure("a"));
  try {
    // Catching by the standard base class shows that the type derives from std::exception.
    throw KelvarinError::notConnected();
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "no peer connected");
  }
}

TEST(KelvarinProtocolTest, Constants) {
  EXPECT_EQ(KelvarinProtocol::version, "7.1.0");
  EXPECT_EQ(KelvarinProtocol::appVersion, "1.0");
  // The four default ports are consecutive, 9500 to 9503, and distinct, so the defaults do not
  // collide with one another.
  EXPECT_EQ(KelvarinProtocol::defaultControlPort, 9500);
  EXPECT_EQ(KelvarinProtocol::defaultMediaPort, 9501);
  EXPECT_EQ(KelvarinProtocol::defaultRelayPort, 9502);
  EXPECT_EQ(KelvarinProtocol::defaultRelayUDPPort, 9503);
}

}  // namespace
}  // namespace kelvarin
