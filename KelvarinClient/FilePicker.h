#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "KelvarinClient/ClientServices.h"

namespace kelvarin {

// The session window's file chooser: a sheet drawn by the HUD over the picture, browsing this machine's
// folders. One chooser is open at a time; a request while one is open is answered at once with nothing.
// The sheet shows one folder: its visible entries, folders first, each group by name. Main thread.
class FilePicker final : public FilePickerService {
 public:
  enum class Purpose {
    send,   // files and folders, several at once
    print,  // one file
  };
  struct Entry {
    std::string name;
    std::filesystem::path path;
    bool isFolder = false;
    std::uint64_t size = 0;  // bytes, files only
    bool selected = false;
  };

  // Opens first in `startFolder` (the user's home when empty), later in the folder the last chooser showed.
  explicit FilePicker(std::filesystem::path startFolder = {});

  void pickFilesToSend(std::function<void(std::vector<std::filesystem::path>)> completion) override;
  void pickDocumentToPrint(std::function<void(std::optional<std::filesystem::path>)> completion) override;

  bool isOpen() const { return purpose_.has_value(); }
  Purpose purpose() const { return purpose_.value_or(Purpose::send); }
  const std::filesystem::path& folder() const { return folder_; }
  // The folder as the sheet names it: under the home folder as "~/…".
  std::string folderText() const { return shortened(folder_); }
  // Any folder named that way.
  static std::string shortened(const std::filesystem::path& folder);
  const std::vector<Entry>& entries() const { return entries_; }
  // Why the folder could not be listed; empty when it was.
  const std::string& listingError() const { return listingError_; }

  // A click on the entry at `index`: sending toggles it in the selection; printing selects a file alone
  // and opens a folder (folders cannot be printed).
  void click(std::size_t index);
  // Shows the folder at `index`.
  void open(std::size_t index);
  // Shows the folder above the current one (none above the root).
  void openParent();
  bool canConfirm() const;
  // Ends the chooser with the selection (in list order), or with nothing.
  void confirm();
  void cancel();

  // Each change of what the sheet shows (a redraw).
  std::function<void()> onChange;

 private:
  void begin(Purpose purpose);
  void show(std::filesystem::path folder);  // by value: callers pass paths of the entries it replaces
  void finish(std::vector<std::filesystem::path> chosen);
  void changed();

  std::filesystem::path folder_;
  std::vector<Entry> entries_;
  std::string listingError_;
  std::optional<Purpose> purpose_;
  std::function<void(std::vector<std::filesystem::path>)> sendCompletion_;
  std::function<void(std::optional<std::filesystem::path>)> printCompletion_;
};

}  // namespace kelvarin
