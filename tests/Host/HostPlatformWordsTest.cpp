// The host's usage text, the texts it shows on the desktop or sends to controllers, and the lines it logs
// about what this desktop lacks speak of this system's things only.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Support/CapturedDescriptor.h"
#include "ForeignPlatformWords.h"
#include "Host/HostAgentTestSupport.h"
#include "KelvarinHost/HostOptions.h"
#include "KelvarinHost/NullHostServices.h"
#include "KelvarinHost/PermissionGuide.h"
#include "KelvarinProtocol/KelvarinError.h"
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

class HostLogWordsTest : public test::HostAgentFixture {};

// An X server that does not let the host read the screen ends its start; the line says what is missing
// and the one about the settings pane says what to check. The guide's pane for input says so for XTEST.
TEST_F(HostLogWordsTest, WhatTheHostSaysThisDesktopLacksNamesThisSystemsThings) {
  screen.setAccess(false);
  test::CapturedDescriptor out(STDOUT_FILENO);
  agent = HostAgent::create(loopbackOptions(), environment(folder / "host-settings.json"));
  bool refused = false;
  mainQueue.sync([&] {
    try {
      agent->run();
    } catch (const KelvarinError&) {
      refused = true;
    }
  });
  EXPECT_TRUE(refused);
  makeNullHostServices().privacyPane->openPrivacyPane(
      PermissionGuide::paneAnchor(PermissionGuide::Permission::accessibility));
  out.restore();

  const std::string lines = out.contents();
  EXPECT_NE(lines.find("WARN  X server permission to read the screen missing — requesting it now.\n"), std::string::npos)
      << lines;
  EXPECT_NE(lines.find("INFO  no settings pane to open on this system: the screen is read through the X server"),
            std::string::npos)
      << lines;
  EXPECT_NE(lines.find("INFO  no settings pane to open on this system: input is posted through the X server's "
                       "XTEST extension"),
            std::string::npos)
      << lines;
  EXPECT_EQ(testing::linesNamingAnotherSystem(lines), "");
}

}  // namespace
}  // namespace kelvarin
