/*
 * Checks on real files that a write replaces the whole file, keeps it private and leaves no
 * temporary behind, and that a read tells a missing file from one it cannot return. Each test
 * works in its own new folder, removed afterwards. A write returns nothing on success and a
 * message on failure. The umask and XDG_DATA_HOME belong to the whole process, so the tests that
 * change them put them back.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "KelvarinPlatform/AtomicFile.h"

namespace kelvarin::platform {
namespace {

namespace fs = std::filesystem;

class AtomicFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // An array, not a pointer to a literal, because mkdtemp writes the final name over the X's.
    char pattern[] = "/tmp/kelvarin-atomic-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root_ = pattern;
  }
  void TearDown() override { fs::remove_all(root_); }

  static mode_t modeOf(const fs::path& path) {
    struct stat info {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
    // Drops the file type bits, so a regular file's 0100600 compares as 0600.
    return info.st_mode & 07777;
  }

  fs::path root_;
};

TEST_F(AtomicFileTest, WritesPrivatelyAndReplacesWhole) {
  // A known umask: under 022 default creation would give 0644 and 0755, so the modes below must
  // come from the write itself.
  const mode_t previous = ::umask(022);
  const fs::path file = root_ / "a" / "b" / "state.json";
  EXPECT_EQ(AtomicFile::write(file, "first"), std::nullopt);
  EXPECT_EQ(AtomicFile::write(file, "second, longer"), std::nullopt);
  ::umask(previous);

  EXPECT_EQ(AtomicFile::read(file, 1024).bytes, "second, longer");
  EXPECT_EQ(modeOf(file), 0600u);
  EXPECT_EQ(modeOf(root_ / "a"), 0700u);
  EXPECT_EQ(modeOf(root_ / "a" / "b"), 0700u);
  EXPECT_FALSE(fs::exists(root_ / "a" / "b" / "state.json.tmp"));
}

TEST_F(AtomicFileTest, StaleTemporaryAndWideFolderAreTakenCareOf) {
  fs::create_directories(root_ / "wide");
  ::chmod((root_ / "wide").c_str(), 0755);
  std::ofstream(root_ / "wide" / "f.json.tmp") << "left by a crash";
  EXPECT_EQ(AtomicFile::write(root_ / "wide" / "f.json", "x"), std::nullopt);
  EXPECT_EQ(modeOf(root_ / "wide"), 0700u);
  EXPECT_EQ(AtomicFile::read(root_ / "wide" / "f.json", 16).bytes, "x");
}

TEST_F(AtomicFileTest, ReadReportsMissingTooLargeAndUnreadable) {
  const auto missing = AtomicFile::read(root_ / "none", 16);
  EXPECT_TRUE(missing.missing);
  EXPECT_FALSE(missing.bytes);

  // One byte over the limit of 16.
  std::ofstream(root_ / "big") << std::string(17, 'x');
  const auto big = AtomicFile::read(root_ / "big", 16);
  EXPECT_FALSE(big.missing);
  EXPECT_FALSE(big.bytes);
  EXPECT_FALSE(big.error.empty());

  fs::create_directories(root_ / "folder");
  const auto folder = AtomicFile::read(root_ / "folder", 16);
  EXPECT_FALSE(folder.bytes);
  EXPECT_FALSE(folder.missing);
}

TEST_F(AtomicFileTest, WriteFailureNamesTheStep) {
  fs::create_directories(root_ / "target.json");  // a folder where the file should go
  const auto failure = AtomicFile::write(root_ / "target.json", "x");
  ASSERT_TRUE(failure);
  // rfind from position 0 can only match at the start, so this is a prefix test.
  EXPECT_EQ(failure->rfind("rename failed (", 0), 0u) << *failure;
  EXPECT_FALSE(fs::exists(root_ / "target.json.tmp"));
}

TEST_F(AtomicFileTest, StateFolderFollowsXdgDataHome) {
  const char* saved = std::getenv("XDG_DATA_HOME");
  // Copied, because setenv may invalidate the pointer getenv returned.
  const std::string savedValue = saved ? saved : "";
  ::setenv("XDG_DATA_HOME", (root_ / "data").c_str(), 1);
  EXPECT_EQ(kelvarinStateFolder(), root_ / "data" / "Kelvarin");
  EXPECT_EQ(modeOf(root_ / "data" / "Kelvarin"), 0700u);
  if (saved) {
    ::setenv("XDG_DATA_HOME", savedValue.c_str(), 1);
  } else {
    ::unsetenv("XDG_DATA_HOME");
  }
}

}  // namespace
}  // namespace kelvarin::platform
