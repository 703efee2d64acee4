#include <gtest/gtest.h>

#include <functional>
#include <limits>

#include "KelvarinCore/PipelineDiagnosticsSnapshot.h"

namespace kelvarin {
namespace {

TEST(PipelineDiagnosticsSnapshotTest, DefaultsAndFieldwiseEquality) {
  const PipelineDiagnosticsSnapshot base;
  EXPECT_DOUBLE_EQ(base.resolutionScale, 1.0);
  EXPECT_DOUBLE_EQ(base.e2eP99, 0);
  EXPECT_FALSE(base.hostFECEnabled);
  EXPECT_EQ(base.nackRetransmits, 0u);
  EXPECT_TRUE(base.e2eHistory.empty() && base.bitrateHistoryMbps.empty());
  EXPECT_EQ(base, PipelineDiagnosticsSnapshot());

  using S = PipelineDiagnosticsSnapshot;
  const std::vector<std::function<void(S&)>> changes = {
      [](S& s) { s.encodeP50 = 1; },   [](S& s) { s.encodeP90 = 1; },    [](S& s) { s.encodeP99 = 1; },
      [](S& s) { s.assemblyP50 = 1; }, [](S& s) { s.assemblyP90 = 1; },  [](S& s) { s.assemblyP99 = 1; },
      [](S& s) { s.decodeP50 = 1; },   [](S& s) { s.decodeP90 = 1; },    [](S& s) { s.decodeP99 = 1; },
      [](S& s) { s.renderP50 = 1; },   [](S& s) { s.renderP90 = 1; },    [](S& s) { s.renderP99 = 1; },
      [](S& s) { s.rttP50 = 1; },      [](S& s) { s.rttP90 = 1; },       [](S& s) { s.rttP99 = 1; },
      [](S& s) { s.e2eP50 = 1; },      [](S& s) { s.e2eP90 = 1; },       [](S& s) { s.e2eP99 = 1; },
      [](S& s) { s.e2eHistory.push_back(0); },
      [](S& s) { s.bitrateHistoryMbps.push_back(0); },
      [](S& s) { s.resolutionScale = 0.8; },
      [](S& s) { s.hostFECEnabled = true; },
      [](S& s) { s.nackRetransmits = 1; },
      [](S& s) { s.rttP50 = std::numeric_limits<double>::quiet_NaN(); },
  };
  for (std::size_t i = 0; i < changes.size(); ++i) {
    S changed;
    changes[i](changed);
    EXPECT_NE(changed, base) << i;
  }
  S withNaN;
  withNaN.e2eP50 = std::numeric_limits<double>::quiet_NaN();
  EXPECT_NE(withNaN, withNaN);  // NaN is unequal even to itself
  S histories;
  histories.e2eHistory = {1, 2};
  S shorter;
  shorter.e2eHistory = {1};
  EXPECT_NE(histories, shorter);
  shorter.e2eHistory.push_back(2);
  EXPECT_EQ(histories, shorter);
}

}  // namespace
}  // namespace kelvarin
