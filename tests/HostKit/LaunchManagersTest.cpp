/*
 * Tests how the per-user agent manager and the system-wide daemon manager write, install and
 * remove systemd units, and how SystemdUnit quotes what goes into them. The fixture roots the unit
 * folders in a fresh temporary directory and hands the daemon manager a fake launcher, so pkexec
 * and systemctl calls are recorded instead of run. A test first queues the outputs it wants, then
 * drives a manager, then checks the files, the error and the recorded argument vectors. Queued
 * outputs are consumed in order and recorded calls pile up over a test, so call indexes depend on
 * everything run before.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "KelvarinHostKit/LaunchAgentManager.h"
#include "KelvarinHostKit/LaunchDaemonManager.h"
#include "KelvarinHostKit/SystemdUnit.h"
#include "KelvarinPlatform/Fake/FakeProcessLauncher.h"
#include "TestFiles.h"

namespace kelvarin {
namespace {

namespace fs = std::filesystem;

using ::kelvarin::testing::readWholeFile;

// Masks off the file type, so a regular file's 0100644 compares as 0644, while setuid, setgid and
// sticky bits would still show. A failed stat is recorded without stopping the test, and the
// zeroed struct then gives 0.
mode_t modeOf(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

class LaunchManagersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Must be a writable array, because mkdtemp replaces the X's in place and the result is read
    // back from it.
    char pattern[] = "/tmp/kelvarin-units-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root_ = pattern;
  }
  void TearDown() override { fs::remove_all(root_); }

  LaunchAgentManager agent() {
    return LaunchAgentManager({.unitFolder = root_ / "config/systemd/user",
                               .logFolder = root_ / "state/Kelvarin",
                               .executable = "/opt/kelvarin/bin/kelvarin-host"});
  }
  // The flag becomes a fixed answer to the administrator question, so a test picks its branch
  // whichever user runs it. The temporary folder is created here because tests later ask whether
  // it is empty, which needs it to exist.
  LaunchDaemonManager daemon(bool administrator) {
    fs::create_directories(root_ / "tmp");
    return LaunchDaemonManager(launcher_, {.unitFolder = root_ / "etc/systemd/system",
                                           .logFolder = "/var/log",
                                           .privilegeTool = "/usr/bin/pkexec",
                                           .systemctl = "/usr/bin/systemctl",
                                           .executable = "/opt/kelvarin/bin/kelvarin-host",
                                           .temporaryFolder = root_ / "tmp",
                                           .isAdministrator = [administrator] { return administrator; }});
  }

  fs::path root_;
  platform::FakeProcessLauncher launcher_;
};

TEST(SystemdUnitTest, CommandLinesKeepEveryCharacterLiteral) {
  // A percent sign is doubled in every word, but a dollar sign only in the arguments: "$Apps" in
  // the executable stays as it is, while "$HOME" becomes "$$HOME". Quotes and backslashes get a
  // backslash, and the tab becomes \x09.
  EXPECT_EQ(SystemdUnit::commandLine({"/opt/My $Apps 5%/host", "--name=a\"b\\c", "100%", "$HOME", "tab\there"}),
            R"("/opt/My $Apps 5%%/host" "--name=a\"b\\c" "100%%" "$$HOME" "tab\x09here")");
  // Quotes and backslashes that are escaped in an argument are refused in the executable's path.
  EXPECT_THROW(SystemdUnit::commandLine({"/opt/it's/host"}), std::invalid_argument);
  EXPECT_THROW(SystemdUnit::commandLine({"/opt/a\\b/host"}), std::invalid_argument);
  // A path value gets the percent doubling but no surrounding quotes.
  EXPECT_EQ(SystemdUnit::pathValue("/var/log/50%/host.log"), "/var/log/50%%/host.log");
}

TEST_F(LaunchManagersTest, AgentInstallsOneUnitAndLinkAndRemovesThem) {
  auto manager = agent();
  EXPECT_FALSE(manager.isInstalled());
  EXPECT_NO_THROW(manager.uninstall());  // nothing installed: succeeds, changes nothing

  manager.install({"--opus"});
  // Installing again replaces the first unit: the ExecStart check below expects the line to end
  // right after the executable, so "--opus" must be gone.
  manager.install({});
  EXPECT_TRUE(manager.isInstalled());
  const fs::path unit = root_ / "config/systemd/user/kelvarin-host.service";
  EXPECT_EQ(manager.plistURL(), unit);
  EXPECT_EQ(modeOf(unit), 0644u);
  const fs::path link = root_ / "config/systemd/user/graphical-session.target.wants/kelvarin-host.service";
  EXPECT_EQ(fs::read_symlink(link), unit);
  // The two entries are the unit and the wants folder; a leftover working file would make three.
  EXPECT_EQ(std::distance(fs::directory_iterator(unit.parent_path()), fs::directory_iterator()), 2);
  EXPECT_EQ(std::distance(fs::directory_iterator(link.parent_path()), fs::directory_iterator()), 1);
  EXPECT_TRUE(fs::is_directory(root_ / "state/Kelvarin"));

  const std::string text = readWholeFile(unit);
  EXPECT_NE(text.find("Description=com.kelvarin.host\n"), std::string::npos);
  EXPECT_NE(text.find("ExecStart=\"/opt/kelvarin/bin/kelvarin-host\"\n"), std::string::npos) << text;
  EXPECT_NE(text.find("Restart=on-failure\n"), std::string::npos);
  EXPECT_NE(text.find("StandardOutput=append:" + (root_ / "state/Kelvarin/host.log").string() + "\n"),
            std::string::npos);
  EXPECT_NE(text.find("WantedBy=graphical-session.target\n"), std::string::npos);

  manager.uninstall();
  EXPECT_FALSE(manager.isInstalled());
  // symlink_status looks at the link itself. Following it would report a dangling link as absent,
  // since its unit is already removed.
  EXPECT_FALSE(fs::exists(fs::symlink_status(link)));
}

TEST_F(LaunchManagersTest, ServiceUnitNamesTheExecutableAndEndsWithTheArguments) {
  auto manager = daemon(false);
  // The space in the path must stay inside one quoted word, or systemd would split it into two.
  const std::string text = manager.generatePlistData("/usr/bin/other host", {"--headless", "--auto-accept"});
  EXPECT_NE(text.find("ExecStart=\"/usr/bin/other host\" \"--headless\" \"--auto-accept\"\n"), std::string::npos);
  EXPECT_NE(text.find("Restart=always\n"), std::string::npos);
  EXPECT_NE(text.find("After=display-manager.service\n"), std::string::npos);
  EXPECT_NE(text.find("WantedBy=graphical.target\n"), std::string::npos);
  EXPECT_NE(text.find("StandardOutput=append:/var/log/kelvarin-host-daemon.out.log\n"), std::string::npos);
  EXPECT_NE(text.find("StandardError=append:/var/log/kelvarin-host-daemon.err.log\n"), std::string::npos);
  // Without an executable of its own, the call falls back to the configured one.
  EXPECT_NE(manager.generatePlistData(std::nullopt, {}).find("ExecStart=\"/opt/kelvarin/bin/kelvarin-host\"\n"),
            std::string::npos);
}

TEST_F(LaunchManagersTest, ADismissedPromptIsTheToolsOwnWordsAndLeavesNoTemporaryFolder) {
  auto manager = daemon(false);
  struct Case {
    std::string standardError;
    std::string expected;
  };
  // The first case is trimmed of surrounding whitespace; the second is not valid UTF-8, so a fixed
  // text takes its place. Both keep the tool's exit status as the code.
  for (const auto& c : {Case{"\n Error executing command as another user: Request dismissed \n",
                             "Error executing command as another user: Request dismissed"},
                        Case{"\xff\xfe broken", "Authorization cancelled"}}) {
    launcher_.queueOutput({.exitStatus = 126, .standardError = c.standardError});
    try {
      manager.installWithAdminPrompt({"--headless", "--auto-accept"});
      ADD_FAILURE() << "no error";
    } catch (const LaunchDaemonError& error) {
      EXPECT_STREQ(LaunchDaemonError::domain, "Kelvarin.LaunchDaemon");
      EXPECT_EQ(error.code(), 126);
      EXPECT_EQ(error.what(), c.expected);
    }
    EXPECT_TRUE(fs::is_empty(root_ / "tmp"));
  }
  // The privilege tool ran this program's own install step on a file in a private folder: argument
  // vectors only, no shell.
  const auto calls = launcher_.calls();
  // One launch per case, so a dismissed prompt is not retried. The assertion stops the test before
  // the indexing below could run past the end.
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].executable, "/usr/bin/pkexec");
  ASSERT_EQ(calls[0].arguments.size(), 3u);
  EXPECT_EQ(calls[0].arguments[0], "/opt/kelvarin/bin/kelvarin-host");
  EXPECT_EQ(calls[0].arguments[1], "--install-daemon-unit");
  EXPECT_EQ(fs::path(calls[0].arguments[2]).filename(), "kelvarin-host-daemon.service");
  // Two steps up from the file: first the private folder, then the configured temporary folder.
  EXPECT_EQ(fs::path(calls[0].arguments[2]).parent_path().parent_path(), root_ / "tmp");

  launcher_.queueOutput({.exitStatus = 127, .standardError = "Not authorized\n"});
  try {
    manager.uninstallWithAdminPrompt();
    ADD_FAILURE() << "no error";
  } catch (const LaunchDaemonError& error) {
    EXPECT_EQ(error.code(), 127);
    EXPECT_STREQ(error.what(), "Not authorized");
  }
  EXPECT_EQ(launcher_.calls().back().arguments,
            (std::vector<std::string>{"/opt/kelvarin/bin/kelvarin-host", "--remove-daemon-unit"}));
}

TEST_F(LaunchManagersTest, AsAdministratorTheStepRunsInProcess) {
  auto manager = daemon(true);
  manager.installWithAdminPrompt({"--headless"});
  const fs::path unit = root_ / "etc/systemd/system/kelvarin-host-daemon.service";
  EXPECT_EQ(manager.plistPath(), unit.string());
  EXPECT_TRUE(manager.isInstalled());
  EXPECT_EQ(modeOf(unit), 0644u);
  // Ownership by root can be expected only when the test itself runs as root.
  if (::geteuid() == 0) {
    struct stat info {};
    ASSERT_EQ(::stat(unit.c_str(), &info), 0);
    EXPECT_EQ(info.st_uid, 0u);
  }
  EXPECT_NE(readWholeFile(unit).find("\"--headless\""), std::string::npos);
  EXPECT_TRUE(fs::is_empty(root_ / "tmp"));
  auto calls = launcher_.calls();
  // The reload has to come first, so that systemd knows the new unit before it is enabled.
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].executable, "/usr/bin/systemctl");
  EXPECT_EQ(calls[0].arguments, (std::vector<std::string>{"daemon-reload"}));
  EXPECT_EQ(calls[1].arguments, (std::vector<std::string>{"enable", "--now", "kelvarin-host-daemon.service"}));

  // A failing service manager is reported with its words.
  launcher_.queueOutput({});
  // The empty output queued above answers daemon-reload, so this failure lands on the enable call.
  launcher_.queueOutput({.exitStatus = 1, .standardError = "Failed to enable unit\n"});
  try {
    manager.installWithAdminPrompt({});
    ADD_FAILURE() << "no error";
  } catch (const LaunchDaemonError& error) {
    EXPECT_EQ(error.code(), 1);
    EXPECT_STREQ(error.what(),
                 "systemctl enable --now kelvarin-host-daemon.service failed (1): Failed to enable unit");
  }

  manager.uninstallWithAdminPrompt();
  EXPECT_FALSE(manager.isInstalled());
  manager.uninstallWithAdminPrompt();  // already gone: still succeeds
  calls = launcher_.calls();
  // Calls 0 to 3 belong to the two installs, so the first uninstall starts at 4. It disables the
  // unit before the reload.
  EXPECT_EQ(calls[4].arguments, (std::vector<std::string>{"disable", "--now", "kelvarin-host-daemon.service"}));
  EXPECT_EQ(calls[5].arguments, (std::vector<std::string>{"daemon-reload"}));
}

TEST_F(LaunchManagersTest, TheInstallStepTakesOnlyARegularFile) {
  auto manager = daemon(true);
  fs::create_directories(root_ / "src");
  // The target is an existing regular file, so a check that followed links would accept it.
  fs::create_symlink("/etc/passwd", root_ / "src/link.service");
  EXPECT_THROW(manager.installUnit(root_ / "src/link.service"), LaunchDaemonError);
  EXPECT_THROW(manager.installUnit(root_ / "src"), LaunchDaemonError);
  EXPECT_THROW(manager.installUnit(root_ / "src/missing.service"), LaunchDaemonError);
  EXPECT_FALSE(manager.isInstalled());
  // The refusals come before any systemctl call, not just before the unit is written.
  EXPECT_TRUE(launcher_.calls().empty());
}

}  // namespace
}  // namespace kelvarin
