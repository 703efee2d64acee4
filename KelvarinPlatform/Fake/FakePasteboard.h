#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "KelvarinPlatform/Pasteboard.h"

namespace kelvarin::platform {

// An in-memory clipboard. `copy` plays another program putting content on it; `write` is this program's
// own change. Both raise the counter; `bumpCounter` raises it alone, as a late change notice would.
class FakePasteboard final : public Pasteboard {
 public:
  void copy(std::vector<PasteboardItem> items);
  void bumpCounter();

  std::map<PasteboardType, std::vector<std::uint8_t>> contents() const;
  // Everything this program wrote, in order.
  std::vector<std::vector<PasteboardItem>> writes() const;
  // How often the content (not the counter) was read.
  int contentReads() const;

  std::int64_t changeCount() override;
  std::optional<std::vector<std::uint8_t>> data(PasteboardType type, std::size_t maxBytes) override;
  void write(std::vector<PasteboardItem> items) override;

 private:
  void replace(std::vector<PasteboardItem> items);

  mutable std::mutex mutex_;
  std::int64_t changeCount_ = 0;
  std::map<PasteboardType, std::vector<std::uint8_t>> contents_;
  std::vector<std::vector<PasteboardItem>> writes_;
  int contentReads_ = 0;
};

}  // namespace kelvarin::platform
