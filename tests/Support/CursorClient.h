#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace kelvarin::testing {

// An X client that makes cursors and shows them in a 400 × 400 override-redirect window at the screen's
// top-left corner: a test puts the pointer there and sees the cursor it shows. Throws std::runtime_error when
// the display cannot be opened.
class CursorClient {
 public:
  using CursorID = unsigned long;
  static constexpr int kSize = 16;

  explicit CursorClient(const std::string& display);
  ~CursorClient();
  CursorClient(const CursorClient&) = delete;
  CursorClient& operator=(const CursorClient&) = delete;

  // A 16 × 16 two-colour cursor made from bitmaps: pure red where `isForeground`, pure blue elsewhere inside
  // `isInside`, transparent outside it.
  CursorID pixmapCursor(const std::function<bool(int x, int y)>& isForeground,
                        const std::function<bool(int x, int y)>& isInside, int hotX, int hotY);
  // A `size` × `size` cursor from premultiplied ARGB pixels (row by row), through XRender.
  CursorID argbCursor(const std::vector<std::uint32_t>& premultiplied, int size, int hotX, int hotY);
  // Names a cursor (XFixes), as cursor themes name theirs.
  void name(CursorID cursor, const std::string& name);
  // Shows the cursor in the window and waits until the server has done it.
  void show(CursorID cursor);

 private:
  void* display_;
  unsigned long window_ = 0;
  std::vector<CursorID> cursors_;
};

}  // namespace kelvarin::testing
