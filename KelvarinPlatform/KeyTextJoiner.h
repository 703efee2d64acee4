#pragma once

#include <functional>
#include <optional>
#include <string>

#include "KelvarinPlatform/SessionWindow.h"

namespace kelvarin::platform {

// Pairs each key press with the characters it typed, and passes on characters that came with no key. A
// window system reports a press and its characters apart: the characters read from the key event itself
// just before the press (`characters`), text that an input method or a composition produced just after the
// press that ended it, or with no press at all (`text`). A press without announced characters waits for the
// next report to see whether its text follows: the window system took it into a composition (a dead key and
// its letter, the Compose key and what follows). A composition's keys type nothing of their own: only its
// last press goes out, with the composed text, and the others are reported as composing. Nothing else is
// lost and nothing goes out twice: every other press goes out once, with at most one text, and every text
// either with a press or on its own. Main thread.
class KeyTextJoiner {
 public:
  // Each key press (with its text) and each text typed without a key, in the order typed.
  std::function<void(const LocalInputEvent&)> onEvent;
  // A press that went into a composition and goes nowhere (so its release should go nowhere either).
  std::function<void(const LocalInputEvent&)> onComposing;

  // The characters the key press reported next typed (empty: none). Characters announced for a press that
  // does not come next were typed without a key.
  void characters(std::string text);
  // A key press, without its text. With characters announced for it, it goes out at once with them;
  // otherwise it waits for text that may follow, and a press that waited for text before it was one key of
  // a composition.
  void keyDown(LocalInputEvent event);
  // Text the window system produced: the text of the waiting press, else text typed without a key.
  void text(const std::string& text);
  // The press reported next goes elsewhere (something over the picture takes the keyboard): the characters
  // announced for it go with it.
  void keyTaken();
  // The waiting press began a composition (its key was let go as one that begins them): it goes nowhere.
  void composing();
  // Anything else was reported: what waits goes out.
  void flush();
  // A batch of reports ended: characters announced for a press that did not come go out as text; a press
  // the window system took keeps waiting for its composition's text or its release.
  void endBatch();
  // Forgets what waits (the window is gone).
  void clear();

 private:
  void deliver(const LocalInputEvent& event);

  std::optional<std::string> announced_;
  std::optional<LocalInputEvent> pendingKeyDown_;
};

}  // namespace kelvarin::platform
