#include "KelvarinPlatform/Linux/SDLWindowTitle.h"

#include <SDL2/SDL.h>
#include <SDL2/SDL_syswm.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace kelvarin::platform {

void setWindowTitle(SDL_Window* window, const std::string& title) {
  // SDL keeps the title it is given (SDL_GetWindowTitle) and writes its own properties first.
  SDL_SetWindowTitle(window, title.c_str());
  SDL_SysWMinfo info;
  SDL_VERSION(&info.version);
  if (SDL_GetWindowWMInfo(window, &info) != SDL_TRUE || info.subsystem != SDL_SYSWM_X11) return;
  Display* display = info.info.x11.display;
  const Window xwindow = info.info.x11.window;
  const Atom utf8 = XInternAtom(display, "UTF8_STRING", False);
  const auto* bytes = reinterpret_cast<const unsigned char*>(title.data());
  const int length = static_cast<int>(title.size());
  for (const char* name : {"_NET_WM_NAME", "_NET_WM_ICON_NAME"}) {
    XChangeProperty(display, xwindow, XInternAtom(display, name, False), utf8, 8, PropModeReplace, bytes, length);
  }
  // WM_NAME as ICCCM text (Latin-1 or compound text) when every character converts, else as UTF-8.
  char* list[] = {const_cast<char*>(title.c_str())};
  XTextProperty text{};
  const int status = Xutf8TextListToTextProperty(display, list, 1, XStdICCTextStyle, &text);
  if (status == Success) {
    XSetWMName(display, xwindow, &text);
    XSetWMIconName(display, xwindow, &text);
  } else {
    XChangeProperty(display, xwindow, XA_WM_NAME, utf8, 8, PropModeReplace, bytes, length);
    XChangeProperty(display, xwindow, XA_WM_ICON_NAME, utf8, 8, PropModeReplace, bytes, length);
  }
  if (status >= Success && text.value != nullptr) XFree(text.value);
  XFlush(display);
}

}  // namespace kelvarin::platform
