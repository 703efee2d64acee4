#pragma once

#include <string>

struct SDL_Window;

namespace kelvarin::platform {

// Names an SDL window, in UTF-8 for the window manager: _NET_WM_NAME and _NET_WM_ICON_NAME as UTF8_STRING, and
// WM_NAME as the ICCCM text for window managers that read only that (SDL alone writes the UTF-8 bytes there as
// Latin-1 text, so "—" reads "â€”"). Main thread.
void setWindowTitle(SDL_Window* window, const std::string& title);

}  // namespace kelvarin::platform
