/*
 * Runs one file chooser at a time, from a request for files to the callback that receives the
 * paths. A request stores its completion and sets purpose_, whose presence is what makes the
 * chooser open; show() then lists the folder, and clicks mark entries. Confirming and cancelling
 * both go through finish(), which clears the state and hands over the result. Changes to the
 * listing, the selection or the open state end in changed(), so the sheet can redraw. folder_
 * outlives a chooser, so the next one starts there.
 */
#include "KelvarinClient/FilePicker.h"

#include <algorithm>
#include <cstdlib>

namespace kelvarin {

namespace fs = std::filesystem;

namespace {

fs::path homeFolder() {
  const char* home = std::getenv("HOME");
  if (home != nullptr && *home != '\0') return home;
  return "/";
}

}  // namespace

FilePicker::FilePicker(fs::path startFolder) : folder_(startFolder.empty() ? homeFolder() : std::move(startFolder)) {}

void FilePicker::pickFilesToSend(std::function<void(std::vector<fs::path>)> completion) {
  if (isOpen()) {
    if (completion) completion({});
    return;
  }
  sendCompletion_ = std::move(completion);
  begin(Purpose::send);
}

void FilePicker::pickDocumentToPrint(std::function<void(std::optional<fs::path>)> completion) {
  if (isOpen()) {
    if (completion) completion(std::nullopt);
    return;
  }
  printCompletion_ = std::move(completion);
  begin(Purpose::print);
}

void FilePicker::begin(Purpose purpose) {
  purpose_ = purpose;
  show(folder_);
}

void FilePicker::show(fs::path folder) {
  folder_ = std::move(folder);
  entries_.clear();
  listingError_.clear();
  std::error_code error;
  // The error_code overload reports a folder that cannot be opened through listingError_ instead
  // of throwing, and the entry list then stays empty.
  fs::directory_iterator it(folder_, fs::directory_options::skip_permission_denied, error);
  if (error) {
    listingError_ = error.message();
  } else {
    for (; it != fs::directory_iterator(); it.increment(error)) {
      if (error) break;
      const fs::path& path = it->path();
      std::string name = path.filename().string();
      // Hidden entries stay hidden, as in every file chooser of this desktop.
      if (name.empty() || name.front() == '.') continue;
      std::error_code statError;
      // Links are followed: a link to a folder is a folder.
      const fs::file_status status = fs::status(path, statError);
      if (statError) continue;
      Entry entry{.name = std::move(name), .path = path, .isFolder = fs::is_directory(status)};
      if (!entry.isFolder) {
        if (!fs::is_regular_file(status)) continue;  // devices, sockets and pipes are not documents
        entry.size = fs::file_size(path, statError);
        if (statError) entry.size = 0;
      }
      entries_.push_back(std::move(entry));
    }
  }
  // Names compare by byte value, so "Zebra" sorts before "apple".
  std::sort(entries_.begin(), entries_.end(), [](const Entry& a, const Entry& b) {
    if (a.isFolder != b.isFolder) return a.isFolder;
    return a.name < b.name;
  });
  changed();
}

std::string FilePicker::shortened(const fs::path& folder) {
  const fs::path home = homeFolder();
  // With home at "/" every absolute path would gain a "~", so paths stay as they are.
  if (home == "/") return folder.string();
  const fs::path relative = folder.lexically_relative(home);
  // With home /home/u, /home/u/docs gives "docs" and ends as "~/docs"; /srv gives "../../srv" and
  // is returned unchanged.
  if (relative.empty() || *relative.begin() == "..") return folder.string();
  if (relative == ".") return "~";
  return (fs::path("~") / relative).string();
}

void FilePicker::click(std::size_t index) {
  if (!isOpen() || index >= entries_.size()) return;
  Entry& entry = entries_[index];
  if (purpose() == Purpose::print) {
    if (entry.isFolder) {
      open(index);
      return;
    }
    for (auto& other : entries_) other.selected = false;
    entry.selected = true;
  } else {
    entry.selected = !entry.selected;
  }
  changed();
}

void FilePicker::open(std::size_t index) {
  if (!isOpen() || index >= entries_.size() || !entries_[index].isFolder) return;
  show(entries_[index].path);
}

void FilePicker::openParent() {
  // has_relative_path() is false for "/", where parent_path() would return "/" again.
  if (!isOpen() || !folder_.has_relative_path()) return;
  show(folder_.parent_path());
}

bool FilePicker::canConfirm() const {
  return isOpen() && std::any_of(entries_.begin(), entries_.end(), [](const Entry& e) { return e.selected; });
}

void FilePicker::confirm() {
  if (!canConfirm()) return;
  std::vector<fs::path> chosen;
  for (const auto& entry : entries_) {
    if (entry.selected) chosen.push_back(entry.path);
  }
  finish(std::move(chosen));
}

void FilePicker::cancel() {
  if (isOpen()) finish({});
}

void FilePicker::finish(std::vector<fs::path> chosen) {
  // Callers check isOpen() first, directly or through canConfirm(), so purpose_ holds a value. It
  // is copied because the reset closes the chooser before the completion runs.
  const Purpose purpose = *purpose_;
  purpose_.reset();
  entries_.clear();
  // Both callbacks move to locals and the members are emptied, so a chooser opened from inside a
  // completion can store its own without overwriting the one that is running.
  auto sendCompletion = std::move(sendCompletion_);
  auto printCompletion = std::move(printCompletion_);
  sendCompletion_ = nullptr;
  printCompletion_ = nullptr;
  changed();
  // Called last: a completion may open the next chooser.
  if (purpose == Purpose::send) {
    if (sendCompletion) sendCompletion(std::move(chosen));
  } else if (printCompletion) {
    printCompletion(chosen.empty() ? std::nullopt : std::optional<fs::path>(chosen.front()));
  }
}

void FilePicker::changed() {
  if (onChange) onChange();
}

}  // namespace kelvarin
