#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace kelvarin::testing {

// Drops files on a window as a file manager does, through the XDND protocol (version 5): enter with
// "text/uri-list", one position at the window's centre, the drop, the file URIs served from the
// XdndSelection, and the target's "finished". True when the target took the drop within `limit`.
bool dropFiles(const std::string& display, unsigned long window, const std::vector<std::filesystem::path>& files,
               std::chrono::milliseconds limit);

}  // namespace kelvarin::testing
