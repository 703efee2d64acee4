// This machine's host status: the host settings read key by key, and this user's host program found by the
// exact file name of a process's executable.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "KelvarinClient/LocalHostInfo.h"
#include "KelvarinPlatform/Fake/FakeProcessTable.h"

namespace kelvarin {
namespace {

namespace fs = std::filesystem;

// One row: the text written to the settings file and the whole LocalHostInfo that load must return
// for it. Fields a row leaves out of `expected` must come back unset, since the structs are
// compared whole.
struct SettingsCase {
  const char* name;
  std::optional<std::string> file;  // none: no file
  LocalHostInfo expected;
};

TEST(LocalHostInfo, ReadsEachKeyAlone) {
  const fs::path path = fs::temp_directory_path() / ("kelvarin-local-host-" + std::to_string(::getpid()) + ".json");
  // The last row shows that a value of the wrong type costs only its own key: accessCode as a
  // number and relaySecret as null stay unset, while relayDeviceID and relayURL from the same
  // object are kept.
  const std::vector<SettingsCase> cases = {
      {"no file", std::nullopt, {}},
      {"not json", "{oops", {}},
      {"an array", R"(["relayDeviceID","123"])", {}},
      {"all four, no requireConfirmation",
       R"({"relayDeviceID":"123-456-789","accessCode":"482913","relayURL":"relay.example","relaySecret":""})",
       {.deviceID = "123-456-789", .accessCode = "482913", .relayURL = "relay.example", .relaySecret = ""}},
      {"a number code, a null secret",
       R"({"relayDeviceID":"123-456-789","accessCode":482913,"relayURL":"r","relaySecret":null,"requireConfirmation":true})",
       {.deviceID = "123-456-789", .relayURL = "r"}},
  };
  for (const auto& c : cases) {
    fs::remove(path);
    // The temporary stream closes at the end of this statement, so the text is on disk before load
    // opens the path.
    if (c.file) std::ofstream(path) << *c.file;
    platform::FakeProcessTable none;
    EXPECT_EQ(LocalHostInfo::load(path, none), c.expected) << c.name;
  }
  fs::remove(path);
}

TEST(LocalHostInfo, RunningOnlyForTheExactProgramName) {
  const fs::path missing = "/nonexistent/host-settings.json";
  const std::vector<std::pair<const char*, bool>> cases = {
      {"/usr/bin/kelvarin-host", true},
      {"/opt/x/kelvarin-host-old", false},
      {"/usr/bin/Kelvarin-Host", false},
      {"/usr/bin/kelvarin-client", false},
  };
  for (const auto& [program, running] : cases) {
    platform::FakeProcessTable processes;
    // A process whose executable cannot be read must neither count as the host nor keep process 11
    // from being checked.
    processes.processes[10] = {.executable = std::nullopt};
    processes.processes[11] = {.executable = fs::path(program)};
    const LocalHostInfo info = LocalHostInfo::load(missing, processes);
    EXPECT_EQ(info.running, running) << program;
    // The settings file does not exist, so the device ID stays unset even in the row where the
    // host is found running.
    EXPECT_FALSE(info.deviceID);
  }
}

TEST(LocalHostInfo, OnlyThisUsersHostCounts) {
  const fs::path missing = "/nonexistent/host-settings.json";
  struct Case {
    const char* name;
    std::optional<std::uint32_t> owner;
    bool running;
  };
  const Case cases[] = {{"another user's host", 1001, false}, {"an owner that cannot be read", std::nullopt, false},
                        {"this user's host", 1000, true}};
  for (const auto& c : cases) {
    platform::FakeProcessTable processes;
    processes.user = 1000;
    // The program name matches in each row, so only the owner, compared with `processes.user`,
    // decides. An unreadable owner counts as somebody else.
    processes.processes[11] = {.executable = fs::path("/usr/bin/kelvarin-host"), .owner = c.owner};
    EXPECT_EQ(LocalHostInfo::load(missing, processes).running, c.running) << c.name;
  }
  // Another user's host beside this user's: running.
  platform::FakeProcessTable both;
  both.processes[11] = {.executable = fs::path("/usr/bin/kelvarin-host"), .owner = 1001};
  both.processes[12] = {.executable = fs::path("/usr/bin/kelvarin-host"), .owner = 1000};
  EXPECT_TRUE(LocalHostInfo::load(missing, both).running);
}

}  // namespace
}  // namespace kelvarin
