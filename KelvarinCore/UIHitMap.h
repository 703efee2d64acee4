#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "KelvarinCore/UIGeometry.h"

namespace kelvarin::ui {

// What one frame drew where: every control with its label (and every text) with its rectangle in the
// window's pixels. Tests find controls here to click them; the views record into it as they draw.
class HitMap {
 public:
  enum class Kind { button, toggle, textField, text };
  struct Entry {
    Kind kind = Kind::text;
    std::string id;     // the control's identity within its window
    std::string label;  // the text it shows or is named by
    Rect rect;          // pixels
    bool enabled = true;  // a control that takes clicks (a disabled one is drawn but does nothing)
  };

  void clear() { entries_.clear(); }
  void add(Entry entry) { entries_.push_back(std::move(entry)); }
  const std::vector<Entry>& entries() const { return entries_; }

  // The first control (not text) labelled `label`, or with that id.
  std::optional<Entry> control(std::string_view labelOrID) const;
  // The first entry of any kind showing `label`.
  std::optional<Entry> find(std::string_view label) const;
  // All entries showing `label`.
  std::vector<Entry> all(std::string_view label) const;

 private:
  std::vector<Entry> entries_;
};

}  // namespace kelvarin::ui
