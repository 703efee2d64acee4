#include "KelvarinPlatform/Linux/SDLDisplayLoss.h"

#include <SDL2/SDL.h>
#include <SDL2/SDL_syswm.h>
#include <X11/Xlib.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace kelvarin::platform {

namespace {

// Xlib's default handler prints and exits by itself, before any per-display exit handler runs; this one
// leaves the decision to those handlers.
int ignoreIOError(Display*) { return 0; }

void displayLost(Display*, void*) {
  static constexpr char line[] = "lost the connection to the display; ending\n";
  [[maybe_unused]] const auto written = ::write(STDERR_FILENO, line, sizeof line - 1);
  std::_Exit(1);
}

}  // namespace

void endProcessWhenDisplayIsLost(SDL_Window* window) {
  SDL_SysWMinfo info;
  SDL_VERSION(&info.version);
  if (window == nullptr || SDL_GetWindowWMInfo(window, &info) != SDL_TRUE || info.subsystem != SDL_SYSWM_X11) return;
  XSetIOErrorHandler(ignoreIOError);
  XSetIOErrorExitHandler(info.info.x11.display, displayLost, nullptr);
}

}  // namespace kelvarin::platform
