// The host's usage text and the texts it shows on the desktop or sends to controllers speak of this
// system's things only.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ForeignPlatformWords.h"
#include "KelvarinHost/HostOptions.h"
#include "KelvarinHost/NullHostServices.h"
#include "KelvarinHostKit/DeviceScreenController.h"
#include "KelvarinHostKit/PrivacyScreenController.h"

namespace kelvarin {
namespace {

TEST(HostPlatformWordsTest, UsageCurtainAndControllerNoticesNameNothingOfAnotherSystem) {
  using Failure = DeviceScreenController::Failure;
  const std::vector<std::string> texts = {
      HostOptions::usage(),
      PrivacyScreenController::label,
      DeviceScreenController::describe(Failure::unsupported),
      DeviceScreenController::describe(Failure::createFailed),
      DeviceScreenController::describe(Failure::neverOnline),
      DeviceScreenController::untrustedText,
      NullServiceText::resolutionUnavailable,
      NullServiceText::appActionUnavailable,
      NullServiceText::fileTransferUnavailable,
      NullServiceText::printUnavailable,
  };
  for (const auto& text : texts) EXPECT_EQ(testing::foreignPlatformWord(text), std::nullopt) << text;
}

}  // namespace
}  // namespace kelvarin
