// Which machine a window's WM_CLIENT_MACHINE names, against a given host name (no X server needed; the
// readers of real windows are tested with the window list).
#include <gtest/gtest.h>

#include "KelvarinPlatform/Linux/X11WindowOwner.h"

namespace kelvarin {
namespace {

TEST(X11WindowOwnerTest, AClientMachineIsThisOneOnlyByItsOwnName) {
  const struct {
    const char* machine;
    const char* host;
    bool same;
  } cases[] = {
      {"box", "box", true},
      {"BOX", "box", true},
      {"box.", "box", true},
      {"box.example.org", "box", true},
      {"box", "box.example.org", true},
      {"Box.Example.Org.", "box.example.org", true},
      // Two fully-qualified names say which domain each is in.
      {"box.other.net", "box.example.org", false},
      {"box.example", "box.example.org", false},
      {"boxer", "box", false},
      {"box", "boxer", false},
      {"boxer.example.org", "box", false},
      {"bo", "box.example.org", false},
      {"longer-than-the-other", "box.org", false},
      {"elsewhere", "box", false},
      {"", "box", false},
      {".", "box", false},
      // A machine whose own name cannot be read is none of the names a window gives.
      {"box", "", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(platform::namesThisMachine(c.machine, c.host), c.same) << "'" << c.machine << "' on '" << c.host << "'";
  }
}

}  // namespace
}  // namespace kelvarin
