#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>

#include "KelvarinPlatform/SessionWindow.h"

namespace kelvarin::platform {

// Pairs each key press with the characters it typed, passes on characters that came with no key, and keeps
// the keys of a composition here. A window system reports a press and its characters apart: the characters
// read from the key event itself just before the press (`characters`), and text that a composition or an
// input method produced with no press of its own (`text`). A press the window system took into a composition
// (a dead key, the Compose key, and every key after it until the sequence ends in a character or in
// nothing) types nothing of its own: it goes nowhere, and what the sequence makes comes as text. A release
// goes out only for a key whose press went out and that is still down, so the other side never sees a
// release without its press, and no key stays down there. Nothing goes out twice: every press that goes out
// carries at most one text, and every text goes either with a press or on its own. Main thread.
class KeyTextJoiner {
 public:
  // Each key press (with its text) and release, and each text typed without a key, in the order typed.
  std::function<void(const LocalInputEvent&)> onEvent;

  // The characters the key press reported next typed (empty: none). Characters announced for a press that
  // does not come next were typed without a key.
  void characters(std::string text);
  // A key press the window system passed on, without its text: it goes out at once, with the characters
  // announced for it.
  void keyDown(LocalInputEvent event);
  // A key press the window system took into a composition: it goes nowhere, nor does its release.
  void composingKeyDown();
  // A key release: it goes out when the key's press went out.
  void keyUp(const LocalInputEvent& event);
  // Text the window system produced with no press of its own (a composition's result, an input method's
  // commit): it goes out on its own.
  void text(const std::string& text);
  // The press reported next goes elsewhere (something over the picture takes the keyboard): the characters
  // announced for it go with it.
  void keyTaken();
  // Anything else was reported, or a batch of reports ended: characters announced for a press that did not
  // come go out as text.
  void flush();
  // Forgets what waits and which keys are down (the window is gone).
  void clear();

 private:
  void deliver(const LocalInputEvent& event);

  std::optional<std::string> announced_;
  std::set<std::uint32_t> keysDown_;  // usages whose press went out and whose release did not yet
};

}  // namespace kelvarin::platform
