#pragma once

// A test's own connection to an X desktop: finds a top-level window by its title, reads the screen's
// pixels with XGetImage and drives the pointer and keyboard with XTest, as a user at that desktop would.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

using Display = struct _XDisplay;

namespace kelvarin::testing {

struct ScreenColour {
  double r = 0, g = 0, b = 0;
};

class XDesktop {
 public:
  // Throws std::runtime_error when the display cannot be opened.
  explicit XDesktop(const std::string& display);
  ~XDesktop();
  XDesktop(const XDesktop&) = delete;
  XDesktop& operator=(const XDesktop&) = delete;

  Display* display() const { return display_; }

  // A window's content area in root coordinates.
  struct Place {
    unsigned long window = 0;
    int x = 0, y = 0, width = 0, height = 0;
    std::string title;
  };
  // The first mapped window whose title (_NET_WM_NAME, else WM_NAME) starts with `prefix`.
  std::optional<Place> findWindow(const std::string& prefix);
  // The same, waiting at most `limit` for it to appear.
  std::optional<Place> waitForWindow(const std::string& prefix, std::chrono::milliseconds limit);
  // Where the window is now; none when it has gone.
  std::optional<Place> place(unsigned long window);

  // The mean colour of the size × size block whose top-left corner is (x, y) in root coordinates.
  ScreenColour averageColour(int x, int y, int size);
  // The pixels of a rectangle in root coordinates as 8-bit RGBA rows (alpha 255).
  std::vector<std::uint8_t> readRGBA(int x, int y, int width, int height);

  // The size in pixels of the cursor the desktop shows now (where the pointer is); none when XFixes cannot say.
  std::optional<std::pair<int, int>> cursorSize();

  void movePointer(int x, int y);
  // Presses and releases pointer button `button` (4 and 5: one wheel notch up or down).
  void click(int button);
  void pressButton(int button, bool down);
  // Presses the modifiers in order, taps the key, releases the modifiers in reverse order.
  void tapKey(unsigned long keysym, const std::vector<unsigned long>& modifiers = {});
  // Presses and releases the key of an X keycode, whatever the layout has on it.
  void tapKeycode(unsigned keycode);
  // Presses (`down`) or releases the key of an X keycode.
  void pressKeycode(unsigned keycode, bool down);
  void setKeyboardFocus(unsigned long window);
  // The keys of the server's keymap now that give a keysym from `first` to `last`: keycode → that keysym.
  std::map<unsigned, unsigned long> keysGiving(unsigned long first, unsigned long last);

 private:
  Display* display_ = nullptr;
};

// The test pattern's eight colour bars as a window shows them: a 16 × 16 mean at each bar's centre (away
// from the edges, where 4:2:0 chroma bleeds), each channel within ±24 of the bar's 8-bit value; `mirrored`
// expects them right to left.
struct BarsReading {
  bool matches = false;
  double aspect = 0;        // the window's width ÷ height
  std::string description;  // size, place and the colours read, for messages
};
BarsReading readBars(XDesktop& desktop, const XDesktop::Place& window, bool mirrored = false);

}  // namespace kelvarin::testing
