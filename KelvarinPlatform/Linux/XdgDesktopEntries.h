#pragma once

#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "KelvarinPlatform/DesktopEntries.h"

namespace kelvarin::platform {

// Application entries of the XDG data folders ("applications/" of $XDG_DATA_HOME, then of each
// $XDG_DATA_DIRS folder) and icons of the hicolor theme and "pixmaps/": PNG through libpng, SVG
// through librsvg.
class XdgDesktopEntries final : public DesktopEntries {
 public:
  // The data folders in search order, from the environment.
  XdgDesktopEntries();
  explicit XdgDesktopEntries(std::vector<std::filesystem::path> dataFolders);

  std::shared_ptr<const std::vector<DesktopEntry>> entries() override;
  std::optional<RgbaImage> icon(const std::string& iconName, int size) override;

  // One entry file's text; absent when it has no "[Desktop Entry]" group.
  static std::optional<DesktopEntry> parse(const std::string& text, const std::string& id,
                                           const std::filesystem::path& path);
  // A value with the format's escapes undone (\s \n \t \r \\).
  static std::string unescape(const std::string& value);
  static std::vector<std::filesystem::path> dataFoldersFromEnvironment();

 private:
  std::optional<std::filesystem::path> findIcon(const std::string& name, int size) const;

  std::vector<std::filesystem::path> dataFolders_;
  std::mutex mutex_;
  std::shared_ptr<const std::vector<DesktopEntry>> cached_;
  // The modification times of the folders the cached list was read from.
  std::map<std::filesystem::path, std::filesystem::file_time_type> stamps_;
};

// A PNG or SVG file drawn at `size` × `size` pixels; absent when it cannot be read.
std::optional<RgbaImage> loadIconFile(const std::filesystem::path& file, int size);

}  // namespace kelvarin::platform
