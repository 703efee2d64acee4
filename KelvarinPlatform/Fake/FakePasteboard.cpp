/*
 * Holds clipboard contents by type, with a counter that rises on each change. Both ways of putting
 * content on it share one replacement step, but only the program's own writes are logged.
 */
#include "KelvarinPlatform/Fake/FakePasteboard.h"

namespace kelvarin::platform {

// The caller holds `mutex_`. Old types do not survive, and if a type occurs twice the last item
// wins. An empty list clears the clipboard and still raises the counter.
void FakePasteboard::replace(std::vector<PasteboardItem> items) {
  contents_.clear();
  for (auto& item : items) contents_[item.type] = std::move(item.data);
  ++changeCount_;
}

void FakePasteboard::copy(std::vector<PasteboardItem> items) {
  std::lock_guard lock(mutex_);
  replace(std::move(items));
}

void FakePasteboard::bumpCounter() {
  std::lock_guard lock(mutex_);
  ++changeCount_;
}

std::map<PasteboardType, std::vector<std::uint8_t>> FakePasteboard::contents() const {
  std::lock_guard lock(mutex_);
  return contents_;
}

std::vector<std::vector<PasteboardItem>> FakePasteboard::writes() const {
  std::lock_guard lock(mutex_);
  return writes_;
}

int FakePasteboard::contentReads() const {
  std::lock_guard lock(mutex_);
  return contentReads_;
}

std::int64_t FakePasteboard::changeCount() {
  std::lock_guard lock(mutex_);
  return changeCount_;
}

std::optional<std::vector<std::uint8_t>> FakePasteboard::data(PasteboardType type, std::size_t maxBytes) {
  std::lock_guard lock(mutex_);
  ++contentReads_;
  const auto found = contents_.find(type);
  // Data over the limit looks the same as a missing type; exactly `maxBytes` is still returned.
  if (found == contents_.end() || found->second.size() > maxBytes) return std::nullopt;
  return found->second;
}

void FakePasteboard::write(std::vector<PasteboardItem> items) {
  std::lock_guard lock(mutex_);
  // Copied into the log first, because the next line moves the items away.
  writes_.push_back(items);
  replace(std::move(items));
}

}  // namespace kelvarin::platform
