#pragma once

// Waiting on a real desktop, comparing window frames, and a scratch folder: shared by the tests that
// move real windows.

#include <stdlib.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <functional>

#include "KelvarinPlatform/InputSink.h"
#include "Support/Eventually.h"

namespace kelvarin::testing {

// Polls `predicate` until it holds or `limit` passes; whether it held. A window manager's round trips
// take milliseconds, so the desktop is asked less often than the shared helper asks by default.
inline bool waitUntil(const std::function<bool()>& predicate,
                      std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  return test::eventually(predicate, limit, std::chrono::milliseconds(20));
}

// Every number of the two rectangles within `tolerance`.
inline bool near(const platform::InputRect& a, const platform::InputRect& b, double tolerance) {
  return std::fabs(a.x - b.x) <= tolerance && std::fabs(a.y - b.y) <= tolerance &&
         std::fabs(a.width - b.width) <= tolerance && std::fabs(a.height - b.height) <= tolerance;
}

// A fresh temporary folder, removed with everything in it at the end.
class TemporaryFolder {
 public:
  TemporaryFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "kelvarin-desktop-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp");
    path_ = pattern;
  }
  ~TemporaryFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TemporaryFolder(const TemporaryFolder&) = delete;
  TemporaryFolder& operator=(const TemporaryFolder&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace kelvarin::testing
