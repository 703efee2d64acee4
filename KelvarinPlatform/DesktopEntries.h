#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "KelvarinPlatform/RgbaImage.h"

namespace kelvarin::platform {

// One "Desktop Action" of an entry (for example "new-window").
struct DesktopEntryAction {
  std::string id;
  std::string name;
  std::string exec;
  bool operator==(const DesktopEntryAction&) const = default;
};

// One application entry file as written; values have the file format's escapes undone, and Exec keeps
// its quoting and field codes.
struct DesktopEntry {
  // The desktop-file ID: the path below "applications/" with "/" turned into "-" and ".desktop" removed.
  std::string id;
  std::filesystem::path path;
  std::string type;
  std::string name;
  // Name[<locale>] by locale ("zh_CN").
  std::map<std::string, std::string> localizedNames;
  std::string exec;
  std::string tryExec;
  std::string icon;
  std::vector<std::string> categories;
  std::string startupWMClass;
  bool noDisplay = false;
  bool hidden = false;
  bool terminal = false;
  std::vector<DesktopEntryAction> actions;

  bool operator==(const DesktopEntry&) const = default;
};

// The installed applications as the desktop lists them, and their icons.
class DesktopEntries {
 public:
  virtual ~DesktopEntries() = default;

  // Every entry of the applications folders: the user's folder first, then the system's in search-path
  // order, files of one folder by name. An ID may come more than once. The same list object is returned
  // until a folder changes, so callers may keep what they derive from it until the pointer differs.
  virtual std::shared_ptr<const std::vector<DesktopEntry>> entries() = 0;
  // An entry's icon (a name in the icon theme, or a path) drawn at `size` × `size` pixels.
  virtual std::optional<RgbaImage> icon(const std::string& iconName, int size) = 0;
};

}  // namespace kelvarin::platform
