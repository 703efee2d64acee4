/*
 * Runs the host program as a child process with `--render-ui-preview` and a folder, then judges it
 * by its exit status, the PNG files it leaves and its error text. The fixture gives a test its own
 * temporary output folder and keeps the latest process, so that its output can still be read once
 * `renderInto` has returned. One test checks sizes and golden images after a good run, the other
 * the refusals when the path is absent or is a plain file.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "Support/ProgramProcess.h"
#include "Support/TestFiles.h"
#include "UI/UITestSupport.h"
#include "BuildPaths.h"

namespace kelvarin {
namespace {

using namespace std::chrono_literals;
using kelvarin::testing::ProgramProcess;

// A whole program drawing three pictures with a software rasteriser, on a machine that may be busy.
constexpr auto kRenderLimit = 180s;

class HostUIPreviewTest : public ::testing::Test {
 protected:
  void TearDown() override { std::filesystem::remove_all(output); }

  // Runs the program with the option and returns its exit status.
  int renderInto(const std::filesystem::path& folder) {
    // A second call replaces the process of the first, so `transcript()` and `text()` tell of the
    // latest run.
    process = std::make_unique<ProgramProcess>(KELVARIN_HOST_PROGRAM,
                                               std::vector<std::string>{"--render-ui-preview", folder.string()},
                                               ProgramProcess::Options{});
    const auto status = process->waitForExit(kRenderLimit);
    // No status means that the program outlasted the limit. It is stopped, and -1 differs from
    // both the 0 and the 1 that the tests expect, so a hang cannot pass for a refusal.
    if (!status) {
      process->stop();
      return -1;
    }
    return *status;
  }

  std::filesystem::path output = kelvarin::testing::makeTemporaryFolder("kelvarin-ui-preview");
  std::unique_ptr<ProgramProcess> process;
};

TEST_F(HostUIPreviewTest, WritesTheThreeImagesAtTwicePointSizeMatchingTheirGoldens) {
  // An old image of the same name is replaced.
  std::ofstream(output / "host-idle.png") << "stale";
  // The message is built after the call has run, so `process` is already set when its transcript
  // is read.
  ASSERT_EQ(renderInto(output), 0) << process->transcript();

  const auto idle = ui::readPNGFile(output / "host-idle.png");
  const auto active = ui::readPNGFile(output / "host-active.png");
  const auto wizard = ui::readPNGFile(output / "wizard.png");
  // Stops here if a file could not be read, because the lines below dereference all three.
  ASSERT_TRUE(idle && active && wizard);
  // Two pixels per point: 380 points give 760 here, and the wizard's 760 × 520 points give 1520 ×
  // 1040.
  EXPECT_EQ(idle->width, 760);
  EXPECT_EQ(active->width, 760);
  EXPECT_GT(active->height, idle->height) << "the viewers section adds to the natural height";
  EXPECT_EQ(wizard->width, 1520);
  EXPECT_EQ(wizard->height, 1040);

  EXPECT_TRUE(ui::testing::matchesGolden(*idle, "host-idle"));
  EXPECT_TRUE(ui::testing::matchesGolden(*active, "host-active"));
  EXPECT_TRUE(ui::testing::matchesGolden(*wizard, "wizard"));
}

TEST_F(HostUIPreviewTest, WithoutAFolderToWriteIntoItSaysSoAndFails) {
  const auto missing = output / "not-there";
  const auto file = output / "a-file";
  // The temporary stream closes at the end of this statement, so the file is complete before the
  // program starts.
  std::ofstream(file) << "not a folder";
  const struct {
    std::filesystem::path folder;
    std::string reason;
  } cases[] = {{missing, "no such folder"}, {file, "not a folder"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.folder.string());
    EXPECT_EQ(renderInto(c.folder), 1) << process->transcript();
    EXPECT_FALSE(std::filesystem::exists(missing)) << "the folder is never made";
    const std::string errors = process->text(ProgramProcess::Stream::err);
    // The closing newline pins the reason to the end of its line, so extra text after it would
    // fail.
    EXPECT_NE(errors.find("ERROR cannot write the UI preview into " + c.folder.string() + ": " + c.reason + "\n"),
              std::string::npos)
        << errors;
  }
}

}  // namespace
}  // namespace kelvarin
