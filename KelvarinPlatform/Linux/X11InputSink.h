#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "KelvarinPlatform/InputSink.h"

namespace kelvarin::platform {

class X11Connection;

// Posts input into an X display through the XTest extension, on its own connection. Global points
// become root coordinates by the main (primary) monitor's origin. Characters that no key of the
// active layout produces are typed through spare keycodes bound to them on demand; the bindings are
// removed again when the sink goes.
class X11InputSink final : public InputSink {
 public:
  // Null when the display cannot be opened.
  static std::unique_ptr<X11InputSink> open(const std::optional<std::string>& displayName = std::nullopt);
  ~X11InputSink() override;

  bool isTrusted() override;
  std::optional<InputRect> displayBounds(std::uint32_t displayID) override;
  std::uint32_t mainDisplayID() override;
  std::optional<InputPoint> cursorLocation() override;
  void moveTo(InputPoint global) override;
  void button(int number, bool down) override;
  bool key(std::uint16_t macKeyCode, bool down) override;
  void modifier(ModifierKey key, bool down) override;
  void typeCodePoint(char32_t codePoint) override;
  std::optional<std::int32_t> frontmostProcessID() override;
  bool activateProcess(std::int32_t pid) override;
  std::chrono::duration<double> doubleClickInterval() override;

  static constexpr double kDoubleClickSeconds = 0.5;
  static constexpr std::size_t kMaxSpareBindings = 8;
  // How long a read of the monitor layout is trusted.
  static constexpr std::chrono::milliseconds kMonitorCacheLifetime{500};

 private:
  struct Monitor {
    std::uint32_t id = 0;
    InputRect root;
    bool primary = false;
  };
  struct Layout;

  explicit X11InputSink(std::unique_ptr<X11Connection> connection);
  std::vector<Monitor> monitors();
  std::vector<Monitor> readMonitors();
  InputPoint primaryOrigin();
  // A keycode producing `keysym` without Shift, if the layout has one.
  unsigned keycodeForKeysym(unsigned long keysym, bool unshiftedOnly);
  // A key that gives `keysym` with Shift held (its second level, or the upper case of a letter whose
  // second level X leaves to case conversion); 0 when none does.
  unsigned keycodeForShiftedKeysym(unsigned long keysym);
  unsigned bindSpareKeycode(unsigned long keysym);
  void loadLayout();
  void fakeKey(unsigned keycode, bool down);

  std::mutex mutex_;
  std::unique_ptr<X11Connection> connection_;
  std::unique_ptr<Layout> layout_;
  std::map<std::uint16_t, unsigned> pressedKeycodes_;
  std::vector<Monitor> cachedMonitors_;
  std::chrono::steady_clock::time_point monitorsReadAt_{};  // macOS key code → keycode pressed for it
};

}  // namespace kelvarin::platform
