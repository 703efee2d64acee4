/*
 * Plays a shortcut into an input sink as nested presses; without a keyCode the modifiers are
 * simply tapped.
 */
#include "KelvarinHostKit/SystemShortcut.h"

namespace kelvarin {

void SystemShortcut::post(platform::InputSink& sink) const {
  for (const auto modifier : modifiers) sink.modifier(modifier, true);
  if (keyCode) {
    sink.key(*keyCode, true);
    sink.key(*keyCode, false);
  }
  for (auto modifier = modifiers.rbegin(); modifier != modifiers.rend(); ++modifier) sink.modifier(*modifier, false);
}

}  // namespace kelvarin
