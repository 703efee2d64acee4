// The preferences file and the saved-host list: the stored JSON form, the list's order and limit, the
// MAC address carried over and written by the session, and the file's privacy.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "KelvarinClient/SavedHostsStore.h"

namespace kelvarin {
namespace {

namespace fs = std::filesystem;

// Exercises PreferencesFile and RecentHostsStore on a real file, checking results through the
// store's own calls and through the raw text on disk. The folder name joins the process id and the
// test name, so tests running at once do not share a file. STORE() declares prefs and store inside
// the test body, which is why both names appear there without a visible declaration. The two plain
// tests at the end need no folder: they check the default path and the date conversion.
class SavedHostsStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = fs::temp_directory_path() / ("kelvarin-saved-hosts-" + std::to_string(::getpid()) + "-" +
                                           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears what an aborted run with the same process id may have left. The folder is not created
    // here, so a test starts with no preferences file and the first write has to make the folders.
    fs::remove_all(folder_);
  }
  void TearDown() override { fs::remove_all(folder_); }

  fs::path file() const { return folder_ / "Kelvarin" / "preferences.json"; }
  void writeFile(const std::string& text) {
    // An output stream creates the file but not its folders, so the parent must exist first. The
    // temporary stream closes at the end of its statement, so the text is on disk when this
    // returns.
    fs::create_directories(file().parent_path());
    std::ofstream(file()) << text;
  }
  std::string readFile() const {
    std::ifstream in(file());
    // A missing file yields an empty string, because a stream that failed to open is at its end at
    // once.
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  // Two calls with the same deviceID give the same host, since the ports are fixed. The date
  // `when` decides the place in the loaded list.
  static SavedHostEntry relay(const std::string& deviceID, double when) {
    SavedHostEntry e;
    e.mode = ConnectionMode::relay;
    e.label = deviceID;
    e.controlPort = 9500;
    e.mediaPort = 9501;
    e.relayHost = "relay.example:9502";
    e.relayPort = 9502;
    e.deviceID = deviceID;
    e.lastConnected = when;
    return e;
  }

  fs::path folder_;
};

// The order matters: store is built on prefs, and locals are destroyed in reverse, so prefs
// outlives it.
#define STORE()                     \
  PreferencesFile prefs(file());    \
  RecentHostsStore store(prefs)

TEST_F(SavedHostsStoreTest, IdentityAndJsonForm) {
  SavedHostEntry direct;
  direct.mode = ConnectionMode::direct;
  direct.host = "10.0.0.5";
  direct.controlPort = 9600;
  // The parts are mode, host, device code and control port. An empty part keeps its bar, hence the
  // double bar where the device code would be.
  EXPECT_EQ(direct.id(), "direct|10.0.0.5||9600");
  EXPECT_EQ(relay("123-456-789", 0).id(), "relay||123-456-789|9500");

  STORE();
  // A quarter second is exact in binary, so the comparison below shows that the fraction is stored
  // and not rounded away.
  SavedHostEntry entry = relay("123-456-789", 808'000'000.25);
  store.record(entry);
  // Parses the file itself instead of calling load(), so a mistake shared by writing and reading
  // cannot hide.
  const Json stored = Json::parse(readFile())[std::string(RecentHostsStore::key)];
  ASSERT_TRUE(stored.is_array());
  ASSERT_EQ(stored.size(), 1u);
  const Json& object = stored[0];
  EXPECT_EQ(object["mode"], "relay");
  EXPECT_EQ(object["host"], "");
  EXPECT_EQ(object["controlPort"], 9500);
  EXPECT_DOUBLE_EQ(object["lastConnected"].get<double>(), 808'000'000.25);
  // Absent optionals are left out, never written as null.
  for (const char* key : {"relaySecret", "colorMode", "dynamicRange", "frameRate", "macAddress"}) {
    EXPECT_FALSE(object.contains(key)) << key;
  }
  // The nine are mode, label, host, controlPort, mediaPort, relayHost, relayPort, deviceID and
  // lastConnected; a stray extra key would fail here.
  EXPECT_EQ(object.size(), 9u);
}

TEST_F(SavedHostsStoreTest, UnreadableListsReadAsEmptyAndStayUntouched) {
  // Complete except for lastConnected: one entry without a required field empties the whole list.
  const std::string missingDate =
      R"({"com.kelvarin.macos.recentHosts.v2":[{"mode":"relay","label":"a","host":"","controlPort":9500,)"
      R"("mediaPort":9501,"relayHost":"r","relayPort":9502,"deviceID":"123-456-789"}]})";
  const std::string badMode =
      R"({"com.kelvarin.macos.recentHosts.v2":[{"mode":"lan","label":"a","host":"","controlPort":9500,)"
      R"("mediaPort":9501,"relayHost":"r","relayPort":9502,"deviceID":"1","lastConnected":1}]})";
  for (const std::string& text : {std::string("not json"), std::string("[1,2]"), missingDate, badMode}) {
    writeFile(text);
    // Declared inside the loop, so each text is read by a new pair of objects.
    STORE();
    EXPECT_TRUE(store.load().empty()) << text;
    // Loading must not repair or clear a file it cannot read.
    EXPECT_EQ(readFile(), text);
  }
  STORE();
  fs::remove(file());
  EXPECT_TRUE(store.load().empty());
}

TEST_F(SavedHostsStoreTest, StoredValuesDecodeWithNullOptionalsAndUnknownKeys) {
  writeFile(R"({"launcher.fps":120,"com.kelvarin.macos.recentHosts.v2":[
    {"mode":"relay","label":"Study","host":"","controlPort":9500,"mediaPort":9501,"relayHost":"r",
     "relayPort":9502,"deviceID":"111-222-333","lastConnected":5,"frameRate":null,"colorMode":"yuv444",
     "dynamicRange":"hdr10","macAddress":"AA:BB:CC:DD:EE:FF","future":true}]})");
  STORE();
  const auto list = store.load();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_FALSE(list[0].frameRate);
  EXPECT_EQ(list[0].colorMode, VideoColorMode::yuv444);
  EXPECT_EQ(list[0].dynamicRange, VideoDynamicRange::hdr10);
  EXPECT_EQ(list[0].label, "Study");
  // Re-encoding carries the stored stream settings through, and other preferences survive.
  store.record(relay("999-999-999", 6));
  // The new entry is dated 6 and the stored one 5, so the stored one is now second.
  EXPECT_EQ(store.load()[1].colorMode, VideoColorMode::yuv444);
  // The fallback of 60 differs from the stored 120, so a lost preference would show.
  EXPECT_EQ(prefs.integerValue("launcher.fps", 60), 120);
}

TEST_F(SavedHostsStoreTest, NineHostsKeepTheEightLatestNewestFirst) {
  STORE();
  // The number i serves as both code suffix and date, so host 1 is the oldest and the one to drop
  // out.
  for (int i = 1; i <= 9; ++i) store.record(relay("100-000-00" + std::to_string(i), i));
  const auto list = store.load();
  ASSERT_EQ(list.size(), 8u);
  for (std::size_t i = 0; i < list.size(); ++i) EXPECT_EQ(list[i].deviceID, "100-000-00" + std::to_string(9 - i));
}

TEST_F(SavedHostsStoreTest, RecordReplacesTheSameHostAndCarriesItsMACAddress) {
  STORE();
  SavedHostEntry first = relay("123-456-789", 1);
  first.macAddress = "AA:AA:AA:AA:AA:AA";
  store.record(first);
  store.record(relay("555-555-555", 2));

  // Same device and control port, another label and relay: the same host.
  SavedHostEntry again = relay("123-456-789", 3);
  again.label = "Office";
  again.relayHost = "other.example";
  // The identity is still relay||123-456-789|9500, so this replaces the first entry. It has no MAC
  // address of its own and takes over the stored one.
  store.record(again);
  auto list = store.load();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].label, "Office");
  EXPECT_EQ(list[0].macAddress, "AA:AA:AA:AA:AA:AA");

  // An address in the new entry wins over the stored one.
  SavedHostEntry withMAC = relay("123-456-789", 4);
  withMAC.macAddress = "BB:BB:BB:BB:BB:BB";
  store.record(withMAC);
  list = store.load();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].macAddress, "BB:BB:BB:BB:BB:BB");
}

TEST_F(SavedHostsStoreTest, RemoveRewritesTheListInLoadOrder) {
  // Stored oldest first: a remove that matches nothing still rewrites it newest first.
  STORE();
  store.record(relay("200-000-002", 2));
  store.record(relay("100-000-001", 1));
  // On disk the entry recorded last comes first, although its date is the older one.
  EXPECT_EQ(Json::parse(readFile())[std::string(RecentHostsStore::key)][0]["deviceID"], "100-000-001");
  store.remove(relay("300-000-003", 3));
  EXPECT_EQ(Json::parse(readFile())[std::string(RecentHostsStore::key)][0]["deviceID"], "200-000-002");
  // The date 0 differs from the stored 2: removal goes by identity alone.
  store.remove(relay("200-000-002", 0));
  ASSERT_EQ(store.load().size(), 1u);
  EXPECT_EQ(store.load()[0].deviceID, "100-000-001");
}

TEST_F(SavedHostsStoreTest, UpdateMACAddressMatchesHostOrDeviceCode) {
  STORE();
  SavedHostEntry directA;
  directA.mode = ConnectionMode::direct;
  directA.host = "10.0.0.5";
  directA.controlPort = 9500;
  directA.lastConnected = 1;
  SavedHostEntry directB = directA;
  // Another control port makes another identity, so both entries stay in the list, yet an address
  // update by host reaches both.
  directB.controlPort = 9600;
  directB.lastConnected = 2;
  store.record(directA);
  store.record(directB);
  store.record(relay("123-456-789", 3));
  store.record(relay("987-654-321", 4));

  // Both entries of one host, and nothing else.
  store.updateMACAddress("10.0.0.5", std::nullopt, "11:11:11:11:11:11");
  for (const auto& e : store.load()) {
    EXPECT_EQ(e.macAddress.has_value(), e.host == "10.0.0.5") << e.id();
  }
  // An empty host and a device code: every entry with that code.
  store.updateMACAddress("", std::string("123-456-789"), "22:22:22:22:22:22");
  // Newest first, the entry dated 4 is at index 0 and the one dated 3 at index 1.
  EXPECT_EQ(store.load()[1].macAddress, "22:22:22:22:22:22");
  EXPECT_FALSE(store.load()[0].macAddress);

  // Nothing to match: nothing is written.
  const auto before = fs::last_write_time(file());
  const std::string text = readFile();
  store.updateMACAddress("", std::nullopt, "33:33:33:33:33:33");
  // An empty code must count as no code, or it would match the direct entries, whose device code
  // is empty.
  store.updateMACAddress("", std::string(""), "33:33:33:33:33:33");
  EXPECT_EQ(readFile(), text);
  EXPECT_EQ(fs::last_write_time(file()), before);
}

TEST_F(SavedHostsStoreTest, PreferencesFileIsPrivateAndTypedReadsFallBack) {
  STORE();
  fs::create_directories(file().parent_path());
  // Starts with a folder others can read, so the 0700 below shows that a write tightens an
  // existing folder too.
  fs::permissions(file().parent_path(), fs::perms(0755));
  ASSERT_TRUE(prefs.setValue("launcher.customRelaySecret", "s3cret"));
  struct stat info {};
  ASSERT_EQ(::stat(file().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(file().parent_path().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);

  prefs.setValue("launcher.fps", "sixty");
  prefs.setValue("launcher.audio", 1);
  // This is 2^64 - 1, too large for a signed 64-bit integer; the read must give the fallback of 20
  // and not a wrapped -1.
  prefs.setValue("launcher.bitrateMbps", 18446744073709551615ull);
  EXPECT_EQ(prefs.integerValue("launcher.fps", 60), 60);
  EXPECT_TRUE(prefs.boolValue("launcher.audio", true));
  EXPECT_EQ(prefs.integerValue("launcher.bitrateMbps", 20), 20);
  EXPECT_EQ(prefs.stringValue("launcher.customRelaySecret", ""), "s3cret");
}

TEST(PreferencesPath, FollowsTheConfigFolder) {
  const char* saved = std::getenv("XDG_CONFIG_HOME");
  // Copied because the pointer from getenv may become invalid once setenv changes the variable.
  const std::string keep = saved ? saved : "";
  ::setenv("XDG_CONFIG_HOME", "/tmp/cfg", 1);
  EXPECT_EQ(PreferencesFile::defaultPath(), fs::path("/tmp/cfg/Kelvarin/preferences.json"));
  ::setenv("XDG_CONFIG_HOME", "relative", 1);
  // A relative value is ignored and the path falls back to .config. Two parents up from the file
  // skips the Kelvarin folder.
  EXPECT_EQ(PreferencesFile::defaultPath().parent_path().parent_path().filename(), ".config");
  // The environment belongs to the whole process, so later tests need it back, with unset kept
  // distinct from empty.
  if (saved) ::setenv("XDG_CONFIG_HOME", keep.c_str(), 1); else ::unsetenv("XDG_CONFIG_HOME");
}

TEST(ReferenceDate, CountsFrom2001) {
  using namespace std::chrono;
  // 978,307,200 is the Unix time of midnight UTC on 1 January 2001, so it maps to zero.
  EXPECT_DOUBLE_EQ(secondsSinceReferenceDate(system_clock::time_point(seconds(978'307'200))), 0.0);
  EXPECT_DOUBLE_EQ(secondsSinceReferenceDate(system_clock::time_point(milliseconds(978'307'201'500))), 1.5);
}

}  // namespace
}  // namespace kelvarin
