#pragma once

#include <memory>
#include <optional>
#include <string>

#include "KelvarinPlatform/Pasteboard.h"

namespace kelvarin::platform {

// The X11 CLIPBOARD selection as a pasteboard. It has its own display connection and thread, so selection
// requests from other programs are answered while the caller's thread is busy; callers wait for that
// thread. The change counter rises with every XFixes notice of a new CLIPBOARD owner, and at once when this
// object takes the selection itself.
//
// Reading asks the owner for TARGETS and then for the wanted target; a size over the caller's limit is seen
// before the data is fetched, and an INCR transfer is dropped as soon as it passes the limit. What this
// object owns is answered from its own copy. Writing takes the selection and serves TARGETS, TIMESTAMP and
// each type written (PNG "image/png", TIFF "image/tiff", RTF "text/rtf" and "application/rtf", text as
// UTF8_STRING, "text/plain;charset=utf-8", TEXT and, when it fits Latin-1, STRING), large ones by INCR.
// X11 keeps no copy of its own: what this object owns is gone when it is destroyed.
class X11Pasteboard final : public Pasteboard {
 public:
  // Opens `displayName` ($DISPLAY when absent). Throws std::runtime_error when the server cannot be reached
  // or has no XFixes.
  explicit X11Pasteboard(const std::optional<std::string>& displayName = std::nullopt);
  ~X11Pasteboard() override;
  X11Pasteboard(const X11Pasteboard&) = delete;
  X11Pasteboard& operator=(const X11Pasteboard&) = delete;

  std::int64_t changeCount() override;
  std::optional<std::vector<std::uint8_t>> data(PasteboardType type, std::size_t maxBytes) override;
  void write(std::vector<PasteboardItem> items) override;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace kelvarin::platform
