// The session window's file chooser: drawn over the window, driven by scripted clicks like a user's.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "KelvarinClient/FilePicker.h"
#include "KelvarinClient/FilePickerView.h"
#include "UITestSupport.h"

namespace kelvarin {
namespace {

namespace fs = std::filesystem;
using namespace ui;

constexpr int kWidth = 1280;
constexpr int kHeight = 800;

// A home folder of its own, named "~" on the sheet so the picture is the same wherever it lives.
class FilePickerViewTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home = fs::temp_directory_path() / ("kelvarin-picker-" + std::to_string(::getpid()));
    fs::remove_all(home);
    const char* previous = std::getenv("HOME");
    if (previous != nullptr) savedHome = previous;
    ::setenv("HOME", home.c_str(), 1);
    write("Documents/季度报告.pdf", 48'213);
    write("Documents/notes.txt", 1'500);
    write("Documents/empty.log", 0);
    write("Documents/.secret", 10);
    write("Documents/相册/a.png", 2'000);
    write("Documents/相册/b.png", 3'000);
    fs::create_directories(home / "Documents" / "Archive");
    picker = std::make_shared<FilePicker>(home / "Documents");
    picker->onChange = [this] { ++changes; };
  }
  void TearDown() override {
    if (savedHome) ::setenv("HOME", savedHome->c_str(), 1);
    fs::remove_all(home);
  }
  void write(const std::string& relative, std::size_t size) {
    const fs::path path = home / relative;
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << std::string(size, 'x');
  }
  void draw() { context->frame(kWidth, kHeight, 1, content); }
  // Clicks the control with `id` in the last frame and draws until the click took effect.
  void click(const std::string& id) {
    const auto control = context->hitMap().control(id);
    ASSERT_TRUE(control) << id;
    context->scriptClick(control->rect);
    context->runScript(kWidth, kHeight, 1, content);
  }
  std::vector<std::string> rowLabels() const {
    std::vector<std::string> labels;
    for (const auto& entry : context->hitMap().entries()) {
      if (entry.kind == HitMap::Kind::button && entry.id.starts_with("entry.")) labels.push_back(entry.label);
    }
    return labels;
  }

  fs::path home;
  std::optional<std::string> savedHome;
  testing::UIRig rig;
  std::unique_ptr<UIContext> context = rig.makeContext();
  std::shared_ptr<FilePicker> picker;
  int changes = 0;
  UIContext::Content content = [this](Frame&) { return filePickerSheet(*picker); };
};

TEST_F(FilePickerViewTest, SendChooserMatchesGolden) {
  ASSERT_NE(rig.renderer(), nullptr) << rig.error;
  picker->pickFilesToSend([](std::vector<fs::path>) {});
  draw();
  click("entry.季度报告.pdf");
  click("entry.相册");
  EXPECT_TRUE(testing::matchesGolden(rig.render(*context, kWidth, kHeight), "file-picker-send"));
}

TEST_F(FilePickerViewTest, PrintChooserMatchesGolden) {
  ASSERT_NE(rig.renderer(), nullptr) << rig.error;
  picker->pickDocumentToPrint([](std::optional<fs::path>) {});
  draw();
  click("entry.notes.txt");
  EXPECT_TRUE(testing::matchesGolden(rig.render(*context, kWidth, kHeight), "file-picker-print"));
}

TEST_F(FilePickerViewTest, SendingChoosesFilesAndFoldersTogether) {
  std::optional<std::vector<fs::path>> chosen;
  picker->pickFilesToSend([&](std::vector<fs::path> paths) { chosen = std::move(paths); });
  draw();
  // Folders first, then files, each by name; hidden entries are left out.
  EXPECT_EQ(rowLabels(), (std::vector<std::string>{"Archive", "相册", "empty.log", "notes.txt", "季度报告.pdf"}));
  EXPECT_EQ(context->hitMap().find("~/Documents")->kind, HitMap::Kind::text);

  click("entry.notes.txt");
  click("entry.相册");
  click("entry.empty.log");
  click("entry.empty.log");  // a second click takes it out again
  ASSERT_TRUE(context->hitMap().find("已选 2 项"));
  click("加密发送");
  ASSERT_TRUE(chosen);
  EXPECT_EQ(*chosen, (std::vector<fs::path>{home / "Documents" / "相册", home / "Documents" / "notes.txt"}));
  // The sheet is gone and takes no more clicks.
  EXPECT_FALSE(picker->isOpen());
  EXPECT_FALSE(context->hitMap().control("加密发送"));
}

TEST_F(FilePickerViewTest, FoldersOpenAndTheWayUpLeadsBack) {
  std::optional<std::vector<fs::path>> chosen;
  picker->pickFilesToSend([&](std::vector<fs::path> paths) { chosen = std::move(paths); });
  draw();
  click("open.相册");
  EXPECT_EQ(rowLabels(), (std::vector<std::string>{"a.png", "b.png"}));
  ASSERT_TRUE(context->hitMap().find("~/Documents/相册"));
  click("entry.b.png");
  click("filePicker.up");
  click("filePicker.up");
  ASSERT_TRUE(context->hitMap().find("~"));
  EXPECT_EQ(rowLabels(), std::vector<std::string>{"Documents"});
  // A selection does not follow the chooser into another folder; nothing chosen, nothing to confirm.
  click("加密发送");
  EXPECT_FALSE(chosen);
  click("open.Documents");
  click("open.Archive");
  ASSERT_TRUE(context->hitMap().find("这个文件夹是空的"));
  click("filePicker.cancel");
  ASSERT_TRUE(chosen);
  EXPECT_TRUE(chosen->empty());
  // The next chooser opens where the last one was.
  picker->pickFilesToSend([](std::vector<fs::path>) {});
  EXPECT_EQ(picker->folder(), home / "Documents" / "Archive");
}

TEST_F(FilePickerViewTest, ADoubleClickOnAFolderOpensItOnce) {
  for (const auto purpose : {FilePicker::Purpose::send, FilePicker::Purpose::print}) {
    SCOPED_TRACE(purpose == FilePicker::Purpose::send ? "send" : "print");
    if (purpose == FilePicker::Purpose::send) {
      picker->pickFilesToSend([](std::vector<fs::path>) {});
    } else {
      picker->pickDocumentToPrint([](std::optional<fs::path>) {});
    }
    draw();
    // Two clicks on the folder's row, well within the double-click time: the chooser shows the folder, and
    // the second click does not act on the row it now finds under the pointer.
    const auto row = context->hitMap().control("entry.相册");
    ASSERT_TRUE(row);
    context->scriptClick(row->rect);
    context->scriptClick(row->rect);
    context->runScript(kWidth, kHeight, 1, content);
    EXPECT_EQ(picker->folder(), home / "Documents" / "相册");
    EXPECT_EQ(rowLabels(), (std::vector<std::string>{"a.png", "b.png"}));
    EXPECT_FALSE(picker->canConfirm()) << "a row of the folder was chosen by the second click";
    picker->cancel();
    picker = std::make_shared<FilePicker>(home / "Documents");
    rig.clock.advance(1'000'000);
  }
}

TEST_F(FilePickerViewTest, PrintingTakesOneFileAndOpensFolders) {
  std::optional<std::optional<fs::path>> chosen;
  picker->pickDocumentToPrint([&](std::optional<fs::path> path) { chosen = std::move(path); });
  draw();
  ASSERT_TRUE(context->hitMap().find("选择要发送到远端打印机的 PDF / 文档"));
  click("entry.notes.txt");
  click("entry.季度报告.pdf");  // replaces the first choice
  click("entry.相册");            // a folder is opened, not chosen
  ASSERT_TRUE(context->hitMap().find("~/Documents/相册"));
  click("filePicker.up");
  click("entry.empty.log");
  click("打开");
  ASSERT_TRUE(chosen);
  EXPECT_EQ(*chosen, home / "Documents" / "empty.log");

  chosen.reset();
  picker->pickDocumentToPrint([&](std::optional<fs::path> path) { chosen = std::move(path); });
  draw();
  click("取消");
  ASSERT_TRUE(chosen);
  EXPECT_FALSE(*chosen);
}

TEST_F(FilePickerViewTest, OneChooserAtATime) {
  int firstCalls = 0;
  std::optional<std::optional<fs::path>> second;
  picker->pickFilesToSend([&](std::vector<fs::path>) { ++firstCalls; });
  picker->pickDocumentToPrint([&](std::optional<fs::path> path) { second = path; });
  ASSERT_TRUE(second);
  EXPECT_FALSE(*second);
  EXPECT_EQ(picker->purpose(), FilePicker::Purpose::send);
  picker->cancel();
  EXPECT_EQ(firstCalls, 1);
  EXPECT_GT(changes, 0);
}

TEST_F(FilePickerViewTest, AFolderThatCannotBeReadSaysSo) {
  picker->pickFilesToSend([](std::vector<fs::path>) {});
  draw();
  fs::remove_all(home / "Documents" / "Archive");  // gone between the listing and the click
  click("open.Archive");
  bool shown = false;
  for (const auto& entry : context->hitMap().entries()) shown |= entry.label.starts_with("无法读取这个文件夹：");
  EXPECT_TRUE(shown);
  click("filePicker.up");
  EXPECT_EQ(rowLabels(), (std::vector<std::string>{"相册", "empty.log", "notes.txt", "季度报告.pdf"}));
}

}  // namespace
}  // namespace kelvarin
