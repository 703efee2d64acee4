#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

namespace kelvarin::platform {

// A point or rectangle in the global display space: points, origin at the top-left corner of the main
// display, y downward.
struct InputPoint {
  double x = 0;
  double y = 0;
  bool operator==(const InputPoint&) const = default;
};
struct InputRect {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  bool empty() const { return !(width > 0) || !(height > 0); }
  double maxX() const { return x + width; }
  double maxY() const { return y + height; }
  bool operator==(const InputRect&) const = default;
};

// Modifier keys, pressed and released on their own so the desktop's modifier state can be made to
// match what a controller holds.
enum class ModifierKey { shift, control, option, super };

// What became of a key press or a character handed to a sink.
struct Posting {
  enum class Outcome {
    posted,  // on the desktop
    noKey,   // nothing on this desktop posts it
    later,   // not now, nothing posted: hand it over again at `retryAt`
  };
  Outcome outcome = Outcome::posted;
  std::chrono::steady_clock::time_point retryAt{};

  static Posting posted() { return {}; }
  static Posting noKey() { return {Outcome::noKey}; }
  static Posting later(std::chrono::steady_clock::time_point when) { return {Outcome::later, when}; }
  bool wasPosted() const { return outcome == Outcome::posted; }
};

// Posts pointer and keyboard input into the local desktop as if from real devices. Every call acts
// at once or not at all (a key or character the desktop cannot take yet is handed back with a time to try
// again); the sink serialises calls from several threads.
class InputSink {
 public:
  virtual ~InputSink() = default;

  // Whether posted input reaches the desktop (the injection interface is present and allowed).
  virtual bool isTrusted() = 0;

  // The bounds of a display in global points; absent or empty when the display is unknown.
  virtual std::optional<InputRect> displayBounds(std::uint32_t displayID) = 0;
  virtual std::uint32_t mainDisplayID() = 0;
  // Where the pointer is now, when it can be read.
  virtual std::optional<InputPoint> cursorLocation() = 0;

  virtual void moveTo(InputPoint global) = 0;
  // Desktop buttons: 1 left, 2 middle, 3 right, 4/5 wheel up/down, 6/7 wheel left/right.
  virtual void button(int number, bool down) = 0;
  // A key by its macOS virtual key code (the code a controller sends). `noKey` when no key of this
  // desktop corresponds.
  virtual Posting key(std::uint16_t macKeyCode, bool down) = 0;
  virtual void modifier(ModifierKey key, bool down) = 0;
  // Types one Unicode code point (press and release), whatever keyboard layout is active; modifiers or
  // Caps Lock held at the time do not change the character (those in the way are let go of around the
  // keystroke and held again after it).
  virtual Posting typeCodePoint(char32_t codePoint) = 0;
  // The characters `typist` is about to type: a sink that has to prepare keys for characters its layouts
  // lack may prepare them all at once, rather than one change of the keyboard for each, and share what it
  // has between the typists waiting.
  virtual void expectCharacters(const std::vector<char32_t>& upcoming, std::uint64_t typist) {
    (void)upcoming;
    (void)typist;
  }

  // The process of the active application window, and bringing a process's window forward.
  virtual std::optional<std::int32_t> frontmostProcessID() = 0;
  virtual bool activateProcess(std::int32_t pid) = 0;
  // The desktop's double-click interval.
  virtual std::chrono::duration<double> doubleClickInterval() = 0;
};

}  // namespace kelvarin::platform
