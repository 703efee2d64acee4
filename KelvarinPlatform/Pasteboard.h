#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace kelvarin::platform {

// The kinds of content the clipboard service moves.
enum class PasteboardType {
  png,
  tiff,
  rtf,
  string,  // plain text, UTF-8
};

struct PasteboardItem {
  PasteboardType type = PasteboardType::string;
  std::vector<std::uint8_t> data;

  bool operator==(const PasteboardItem&) const = default;
};

// The desktop's general clipboard. Any thread may call it; calls may wait for the program that owns the
// content to hand it over.
class Pasteboard {
 public:
  virtual ~Pasteboard() = default;

  // A counter that rises with every change of the content by any program, this one included; cheap.
  virtual std::int64_t changeCount() = 0;
  // The content held under `type` (plain text in UTF-8, as the program that put it there wrote it). None when there is no such content, when it
  // cannot be read, or when it is longer than `maxBytes`, in which case it is not fetched in full.
  virtual std::optional<std::vector<std::uint8_t>> data(PasteboardType type, std::size_t maxBytes) = 0;
  // Replaces the whole content with `items` (no items: the clipboard is emptied). When this returns the
  // counter has moved past the change.
  virtual void write(std::vector<PasteboardItem> items) = 0;
};

}  // namespace kelvarin::platform
