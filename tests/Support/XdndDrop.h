#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kelvarin::testing {

// A file manager's side of a drag through the XDND protocol (version 5): it offers "text/uri-list" to a
// window (through the proxy the window names, as real sources do), moves over its centre, serves the file
// URIs from the XdndSelection, and leaves or drops.
class XdndSource {
 public:
  // Throws std::runtime_error when the display cannot be opened.
  XdndSource(const std::string& display, unsigned long window, std::vector<std::filesystem::path> files);
  ~XdndSource();
  XdndSource(const XdndSource&) = delete;
  XdndSource& operator=(const XdndSource&) = delete;

  // Enters and moves to the window's centre: whether the target would take a drop there (its status), none
  // when it did not answer within `limit`.
  std::optional<bool> hover(std::chrono::milliseconds limit);
  // Drops: true when the target took it ("finished" with success) within `limit`.
  bool drop(std::chrono::milliseconds limit);
  // Leaves without dropping.
  void leave();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// A whole drop: hover, then drop. True when the target took it within `limit`.
bool dropFiles(const std::string& display, unsigned long window, const std::vector<std::filesystem::path>& files,
               std::chrono::milliseconds limit);

}  // namespace kelvarin::testing
