/*
 * Drives HostPersistentSettings against real files in a fresh temporary folder, checking decoded
 * values, exact bytes on disk, permission bits and what else is left in the folder. A test either
 * writes raw bytes and loads them, or saves a settings value, compares the file text and in places
 * loads it again. The fixture names the settings path without creating its parent folder, so tests
 * that write the file directly create that folder first, while the saving tests leave it to save.
 * Two tests change process-wide state, the umask and environment variables, and put it back
 * themselves.
 */
#include "KelvarinHost/HostPersistentSettings.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>
#include "TestFiles.h"

namespace kelvarin {
namespace {

namespace fs = std::filesystem;

using ::kelvarin::testing::readWholeFile;

// The temporary stream is flushed and closed at the end of the statement, so a load right after it
// sees the bytes. An existing file is truncated; a missing parent folder makes the write fail
// silently.
void writeFile(const fs::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

// Masking with 07777 drops the file type bits, so the result compares directly with 0600 or 0700.
// If stat fails, the expectation is recorded and the zeroed struct yields 0.
mode_t modeOf(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

class HostPersistentSettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A writable array, because mkdtemp replaces the six X characters in place with the name it
    // created.
    char pattern[] = "/tmp/kelvarin-settings-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root = pattern;
    path = root / "Kelvarin" / "host-settings.json";
  }
  void TearDown() override { fs::remove_all(root); }

  // Lists everything in the settings folder, the settings file included, in no particular order.
  // The iterator throws if the folder does not exist.
  std::vector<fs::path> siblings() const {
    std::vector<fs::path> names;
    for (const auto& entry : fs::directory_iterator(path.parent_path())) names.push_back(entry.path().filename());
    return names;
  }

  fs::path root;
  fs::path path;
};

TEST_F(HostPersistentSettingsTest, DecodesWhatTheFileHolds) {
  // The second case carries a key the settings do not know, which is ignored. The third shows that
  // null for an optional key loads the same as leaving the key out.
  const struct {
    const char* json;
    HostPersistentSettings expected;
  } cases[] = {
      {R"({"requireConfirmation":true})", {.requireConfirmation = true}},
      {R"({"accessCode":"123456","requireConfirmation":false,"relayDeviceID":"123-456-789","relayOwnerToken":"t",)"
       R"("relayURL":"wss://r/ws","relaySecret":"s","privacyWhileControlled":true,"futureKey":[1,2]})",
       {.accessCode = Text("123456"), .requireConfirmation = false, .relayDeviceID = Text("123-456-789"),
        .relayOwnerToken = Text("t"), .relayURL = Text("wss://r/ws"), .relaySecret = Text("s"),
        .privacyWhileControlled = true}},
      {R"({"accessCode":null,"requireConfirmation":false,"privacyWhileControlled":null})",
       {.requireConfirmation = false}},
  };
  fs::create_directories(path.parent_path());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    writeFile(path, c.json);
    EXPECT_EQ(HostPersistentSettings::load(path), c.expected);
  }
}

TEST_F(HostPersistentSettingsTest, AMissingFileGivesTheDefaultsAndLeavesNothingBehind) {
  EXPECT_EQ(HostPersistentSettings::load(path), HostPersistentSettings{});
  // Loading must not create the folder as a side effect.
  EXPECT_FALSE(fs::exists(path.parent_path()));
}

TEST_F(HostPersistentSettingsTest, AnUnreadableFileIsMovedAsideIntact) {
  const std::string cases[] = {
      R"({"accessCode":"123456"})",                                 // no requireConfirmation
      R"({"requireConfirmation":"yes"})",                           // wrong type
      R"({"requireConfirmation":false,"relayOwnerToken":7})",       // wrong type of an optional key
      R"({"requireConfirmation":false,"relayOwnerToken":"secret")", // not JSON
  };
  for (const auto& bytes : cases) {
    SCOPED_TRACE(bytes);
    // Each case starts from an empty folder, so the single name found afterwards can only be the
    // file moved aside.
    fs::remove_all(path.parent_path());
    fs::create_directories(path.parent_path());
    writeFile(path, bytes);
    EXPECT_EQ(HostPersistentSettings::load(path), HostPersistentSettings{});
    EXPECT_FALSE(fs::exists(path));
    const auto names = siblings();
    ASSERT_EQ(names.size(), 1u);
    EXPECT_TRUE(names[0].string().starts_with("host-settings.json.corrupt-")) << names[0];
    EXPECT_EQ(readWholeFile(path.parent_path() / names[0]), bytes);
  }
}

TEST_F(HostPersistentSettingsTest, EveryUnreadableFileIsKeptEvenWithinOneSecond) {
  fs::create_directories(path.parent_path());
  // The three loads run back to back, so names that differed only by the second would collide and
  // one file would overwrite another.
  for (const char* bytes : {"first", "second", "third"}) {
    writeFile(path, bytes);
    HostPersistentSettings::load(path);
  }
  std::vector<std::string> kept;
  for (const auto& name : siblings()) kept.push_back(readWholeFile(path.parent_path() / name));
  // Directory order is unspecified, so the contents are sorted before comparing.
  std::sort(kept.begin(), kept.end());
  EXPECT_EQ(kept, (std::vector<std::string>{"first", "second", "third"}));
}

TEST_F(HostPersistentSettingsTest, SavedFileIsPrivateUnderAWideUmask) {
  // Under 022 the usual creation modes 0666 and 0777 would give 0644 and 0755, so the modes
  // checked below must come from save itself. The umask is restored before the first assertion,
  // which may leave the test early.
  const mode_t previous = ::umask(022);
  HostPersistentSettings settings{.accessCode = Text("654321"), .relayOwnerToken = Text("owner")};
  const bool saved = settings.save(path);
  ::umask(previous);
  ASSERT_TRUE(saved);
  EXPECT_EQ(modeOf(path), 0600u);
  EXPECT_EQ(modeOf(path.parent_path()), 0700u);
  // requireConfirmation is written even at its default, while optional values that were not set
  // have no key.
  EXPECT_EQ(readWholeFile(path), R"({"accessCode":"654321","requireConfirmation":false,"relayOwnerToken":"owner"})");
  EXPECT_EQ(HostPersistentSettings::load(path), settings);
  EXPECT_EQ(siblings().size(), 1u) << "no temporary file is left";
}

TEST_F(HostPersistentSettingsTest, SavingReplacesTheWholeFileAndLeavesAbsentKeysOut) {
  ASSERT_TRUE((HostPersistentSettings{.accessCode = Text("1"), .relayURL = Text("r")}).save(path));
  // An optional set to false still counts as present and is written; accessCode and relayURL from
  // the first save must be gone.
  ASSERT_TRUE((HostPersistentSettings{.requireConfirmation = true, .privacyWhileControlled = false}).save(path));
  EXPECT_EQ(readWholeFile(path), R"({"requireConfirmation":true,"privacyWhileControlled":false})");
  EXPECT_EQ(modeOf(path), 0600u);
}

TEST_F(HostPersistentSettingsTest, AFolderThatCannotBeWrittenMakesTheSaveFailWithAWarning) {
  // A plain file where the folder should be: no process, root included, can create the file there.
  writeFile(root / "Kelvarin", "not a folder");
  ::testing::internal::CaptureStdout();
  const bool saved = HostPersistentSettings{.accessCode = Text("1")}.save(path);
  const std::string output = ::testing::internal::GetCapturedStdout();
  EXPECT_FALSE(saved);
  EXPECT_NE(output.find("WARN  host settings not saved to " + path.string() + ": create failed"), std::string::npos)
      << output;
}

TEST_F(HostPersistentSettingsTest, AnOwnerTokenIsKeptWithTheCommandLinesCodeApartFromTheRelaysOwn) {
  HostPersistentSettings settings{.relayDeviceID = Text("111-222-333"), .relayOwnerToken = Text("relays")};
  // The first two calls spell one code differently, so the second finds the same token already
  // stored and returns false. The third replaces the token in that entry, which is why the saved
  // list below has one element.
  EXPECT_TRUE(settings.keepOwnerToken("123456789", "first"));
  EXPECT_FALSE(settings.keepOwnerToken("123-456-789", "first")) << "nothing new to save";
  EXPECT_TRUE(settings.keepOwnerToken("123-456-789", "second"));
  const struct {
    const char* asked;
    std::optional<std::string> token;
  } cases[] = {
      {"123-456-789", "second"},  // the newest token, under any form of the code
      {" 123 456 789\n", "second"},
      {"111222333", "relays"},  // the relay's own code given on the command line: its own token
      {"999-999-999", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(settings.ownerTokenFor(c.asked), c.token) << c.asked;
  // The relay's own pair is what a run without the option goes by: untouched.
  EXPECT_EQ(settings.relayDeviceID, Text("111-222-333"));
  EXPECT_EQ(settings.relayOwnerToken, Text("relays"));

  ASSERT_TRUE(settings.save(path));
  EXPECT_EQ(readWholeFile(path),
            R"({"requireConfirmation":false,"relayDeviceID":"111-222-333","relayOwnerToken":"relays",)"
            R"("relayOwnerTokens":[{"deviceID":"123-456-789","ownerToken":"second"}]})");
  EXPECT_EQ(HostPersistentSettings::load(path), settings);

  // However many codes come and go, the file keeps a bounded number: the least recently registered make room.
  for (std::size_t i = 0; i < HostPersistentSettings::maxKeptOwnerTokens; ++i) {
    // One entry already exists and the loop adds exactly the maximum number of new codes, so one
    // must go: 123-456-789, the oldest.
    settings.keepOwnerToken(std::to_string(500'000'000 + i), "t" + std::to_string(i));
  }
  EXPECT_EQ(settings.relayOwnerTokens->size(), HostPersistentSettings::maxKeptOwnerTokens);
  EXPECT_EQ(settings.ownerTokenFor("123-456-789"), std::nullopt);
  EXPECT_EQ(settings.ownerTokenFor("500-000-000"), "t0");
  // Registering under a code again makes it the most recent.
  EXPECT_TRUE(settings.keepOwnerToken("500000000", "t0"));
  // The list is full again. As 500-000-000 was just refreshed, 500-000-001 is now the oldest and
  // is dropped.
  settings.keepOwnerToken("600000000", "new");
  EXPECT_EQ(settings.ownerTokenFor("500-000-000"), "t0");
  EXPECT_EQ(settings.ownerTokenFor("500-000-001"), std::nullopt);
}

TEST_F(HostPersistentSettingsTest, FileURLFollowsXDGDataHome) {
  ::setenv("XDG_DATA_HOME", root.c_str(), 1);
  // Asking for the path also creates the Kelvarin folder with mode 0700, as the checks below show.
  const fs::path url = HostPersistentSettings::fileURL();
  ::unsetenv("XDG_DATA_HOME");
  EXPECT_EQ(url, root / "Kelvarin" / "host-settings.json");
  EXPECT_TRUE(fs::is_directory(root / "Kelvarin"));
  EXPECT_EQ(modeOf(root / "Kelvarin"), 0700u);

  const char* home = std::getenv("HOME");
  // Copied into a string because setenv may invalidate the pointer getenv returned.
  const std::string savedHome = home ? home : "";
  ::setenv("HOME", root.c_str(), 1);
  const fs::path fallback = HostPersistentSettings::fileURL();
  ::setenv("HOME", savedHome.c_str(), 1);
  EXPECT_EQ(fallback, root / ".local" / "share" / "Kelvarin" / "host-settings.json");
}

}  // namespace
}  // namespace kelvarin
