#pragma once

#include <filesystem>
#include <string>

namespace kelvarin::testing {

// A new private folder "<prefix>-XXXXXX" in the temporary folder. Throws std::runtime_error when none can
// be made.
std::filesystem::path makeTemporaryFolder(const std::string& prefix);
// The whole file as bytes; empty when it cannot be read.
std::string readWholeFile(const std::filesystem::path& path);

}  // namespace kelvarin::testing
