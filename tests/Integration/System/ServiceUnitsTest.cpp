/*
 * Checks the systemd units that LaunchAgentManager and LaunchDaemonManager produce by giving them
 * to the real systemd-analyze, and runs the daemon's install and uninstall with shell scripts in
 * place of pkexec or systemctl. Everything is written below a fresh temporary folder per test,
 * which the managers receive through their options and TearDown removes. The scripts either fail
 * in a set way or log their arguments, so the tests can see what was run and in which order.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "KelvarinHostKit/LaunchAgentManager.h"
#include "KelvarinHostKit/LaunchDaemonManager.h"
#include "KelvarinPlatform/AtomicFile.h"
#include "KelvarinPlatform/ProcessRunner.h"
#include "TestFiles.h"

namespace kelvarin {
namespace {

namespace fs = std::filesystem;

using ::kelvarin::testing::readWholeFile;

// Writes an executable script with mode 0755, creating its folders. The stream is a temporary that
// closes at the end of its statement, so the file is complete and no longer open for writing when
// it is run.
void writeScript(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
  fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                            fs::perms::others_read | fs::perms::others_exec);
}

class ServiceUnitsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/kelvarin-service-units-XXXXXX";
    // mkdtemp replaces the X's in place, which is why the pattern is a writable array and root_ is
    // taken from it afterwards.
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root_ = pattern;
    // A program whose path needs every kind of quoting systemd allows in a program path.
    program_ = root_ / "My Apps" / "100% $HOME" / "kelvarin-host";
    // The program has to exist and be executable, since systemd-analyze also checks the command a
    // unit starts.
    writeScript(program_, "#!/bin/sh\nexit 0\n");
  }
  void TearDown() override { fs::remove_all(root_); }

  // What systemd-analyze says about a unit: empty when it has nothing to complain about.
  std::string verify(const fs::path& unit, bool user) {
    std::vector<std::string> arguments;
    if (user) arguments.push_back("--user");
    arguments.insert(arguments.end(), {"verify", unit.string()});
    fs::create_directories(root_ / "runtime");
    // A runtime folder is meant to be private to its user, hence access for the owner alone.
    fs::permissions(root_ / "runtime", fs::perms::owner_all);
    const auto output = platform::ProcessRunner::run(
        "/usr/bin/systemd-analyze", arguments,
        {.environment = {"XDG_RUNTIME_DIR=" + (root_ / "runtime").string(), "SYSTEMD_LOG_COLOR=0"},
         .timeout = std::chrono::seconds(60)});
    // Joins status and both outputs, so comparing with "exit 0: " also fails on a mere warning
    // that leaves the status at 0.
    return "exit " + std::to_string(output.exitStatus) + ": " + output.standardOutput + output.standardError;
  }

  fs::path root_;
  fs::path program_;
};

TEST_F(ServiceUnitsTest, SystemdReadsBothUnitsAsWritten) {
  // These hold characters systemd treats specially in a command line: quotes, backslash, "%" for
  // specifiers and "$" for variables. An unescaped one would change the arguments or draw a
  // complaint.
  const std::vector<std::string> arguments{"--name=\"quoted\" \\ back", "50%", "$PATH", "it's"};
  LaunchAgentManager agent({.unitFolder = root_ / "config/systemd/user", .logFolder = root_ / "state/Kelvarin",
                            .executable = program_});
  agent.install(arguments);
  EXPECT_EQ(verify(agent.plistURL(), true), "exit 0: ");

  platform::SystemProcessLauncher launcher;
  LaunchDaemonManager daemon(launcher, {.unitFolder = root_ / "system", .executable = program_});
  const fs::path unit = root_ / "kelvarin-host-daemon.service";
  // The agent writes its own unit in install, while for the daemon just the generated text is
  // wanted, so the test stores it itself and needs no root.
  platform::AtomicFile::write(unit, daemon.generatePlistData(std::nullopt, arguments));
  EXPECT_EQ(verify(unit, false), "exit 0: ");
}

TEST_F(ServiceUnitsTest, TheLoginUnitTellsTheHostItStartsItsOwnUnitName) {
  // The host leaves its restart to the unit only when this variable names the unit (see the relaunch).
  LaunchAgentManager agent({.unitFolder = root_ / "config/systemd/user", .logFolder = root_ / "state/Kelvarin",
                            .executable = program_});
  agent.install({});
  ASSERT_EQ(verify(agent.plistURL(), true), "exit 0: ");
  std::istringstream text(readWholeFile(agent.plistURL()));
  std::vector<std::string> environment;
  for (std::string line; std::getline(text, line);) {
    // Keeps what follows the prefix, so "Environment=KELVARIN_UNIT=a.service" becomes
    // "KELVARIN_UNIT=a.service". The comparison below is with a list of one, so a second
    // Environment line would fail too.
    if (line.starts_with("Environment=")) environment.push_back(line.substr(std::string("Environment=").size()));
  }
  // What systemd calls the unit is its file's name.
  EXPECT_EQ(environment, std::vector<std::string>{"KELVARIN_UNIT=" + agent.plistURL().filename().string()});
}

TEST_F(ServiceUnitsTest, ADismissedPromptGivesTheToolsWordsAndLeavesNoTemporaryFolder) {
  const fs::path tool = root_ / "bin" / "pkexec";
  // Acts as a prompt the user dismissed: the message goes to standard error and the status is 126.
  writeScript(tool, "#!/bin/sh\necho 'Error executing command as another user: Request dismissed' >&2\nexit 126\n");
  fs::create_directories(root_ / "tmp");
  platform::SystemProcessLauncher launcher;
  LaunchDaemonManager daemon(launcher, {.unitFolder = root_ / "system",
                                        .privilegeTool = tool,
                                        .executable = program_,
                                        .temporaryFolder = root_ / "tmp",
                                        .isAdministrator = [] { return false; }});
  try {
    daemon.installWithAdminPrompt({"--headless", "--auto-accept"});
    // Reached only when the install returned without throwing.
    ADD_FAILURE() << "installed";
  } catch (const LaunchDaemonError& error) {
    EXPECT_EQ(error.code(), 126);
    // echo ends its message with a newline; the error's text must come without it.
    EXPECT_STREQ(error.what(), "Error executing command as another user: Request dismissed");
  }
  EXPECT_TRUE(fs::is_empty(root_ / "tmp"));
  EXPECT_FALSE(daemon.isInstalled());
}

TEST_F(ServiceUnitsTest, TheInstallStepAsRootWritesTheUnitAndStartsIt) {
  if (::geteuid() != 0) GTEST_SKIP() << "the install step runs as root";
  const fs::path calls = root_ / "systemctl-calls";
  const fs::path systemctl = root_ / "bin" / "systemctl";
  // Appends its arguments as one line per run, so the file records the calls in order.
  writeScript(systemctl, "#!/bin/sh\necho \"$*\" >> '" + calls.string() + "'\n");
  platform::SystemProcessLauncher launcher;
  LaunchDaemonManager daemon(launcher, {.unitFolder = root_ / "etc/systemd/system",
                                        .systemctl = systemctl,
                                        .executable = program_,
                                        .temporaryFolder = root_});
  ::umask(077);
  // Run under umask 077, which would turn a new file's 0644 into 0600. Finding 0644 below shows
  // that the mode does not depend on the caller's umask.
  daemon.installWithAdminPrompt({"--headless", "--auto-accept"});
  ::umask(022);
  const fs::path unit = root_ / "etc/systemd/system/kelvarin-host-daemon.service";
  struct stat info {};
  ASSERT_EQ(::stat(unit.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0644u);
  EXPECT_EQ(info.st_uid, 0u);
  EXPECT_EQ(info.st_gid, 0u);
  // The reload comes first because systemd has to read the new unit before it can enable it.
  EXPECT_EQ(readWholeFile(calls), "daemon-reload\nenable --now kelvarin-host-daemon.service\n");
  EXPECT_EQ(verify(unit, false), "exit 0: ");

  daemon.uninstallWithAdminPrompt();
  EXPECT_FALSE(fs::exists(unit));
  // The log still holds the two install lines; uninstalling adds the disable and then a reload.
  EXPECT_EQ(readWholeFile(calls),
            "daemon-reload\nenable --now kelvarin-host-daemon.service\ndisable --now kelvarin-host-daemon.service\n"
            "daemon-reload\n");
}

}  // namespace
}  // namespace kelvarin
