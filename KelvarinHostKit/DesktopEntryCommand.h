#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "KelvarinPlatform/DesktopEntries.h"

namespace kelvarin {

// The command line of a desktop entry's Exec value, taken apart by the entry format's own quoting rules
// and run as an argument vector, never through a shell.
struct DesktopEntryCommand {
  // Words separated by spaces; a double-quoted part is one word in which \" \` \$ and \\ stand for the
  // character. Absent when a quote is left open.
  static std::optional<std::vector<std::string>> split(std::string_view exec);

  // The field codes of each word replaced: %% by "%", %i by "--icon" and the icon name (nothing without
  // an icon), %c by `name`, %k by the entry's path; the file and URL codes and every other code
  // dropped, since nothing is opened with the app. A word that held only dropped codes goes.
  static std::vector<std::string> expand(const std::vector<std::string>& words, const platform::DesktopEntry& entry,
                                         const std::string& name);

  // `program` as a path: as it is when it is an absolute path, else the first executable file of that name in
  // the folders of `searchPath` (a PATH value). Absent when there is none.
  static std::optional<std::filesystem::path> resolve(const std::string& program, std::string_view searchPath);

  // The PATH of this process, or the usual folders when it has none.
  static std::string defaultSearchPath();
};

}  // namespace kelvarin
