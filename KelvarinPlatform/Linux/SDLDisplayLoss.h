#pragma once

struct SDL_Window;

namespace kelvarin::platform {

// When the X server behind `window` goes away, Xlib's default is exit(), which runs static destructors
// while the session's queues and decoder threads still use them. This makes the loss end the process at
// once with status 1 and one line on standard error. Does nothing for a window on another video driver.
void endProcessWhenDisplayIsLost(SDL_Window* window);

}  // namespace kelvarin::platform
