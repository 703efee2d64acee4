/*
 * Turns on Xlib's internal locking through a single library call.
 */
#include "KelvarinPlatform/Linux/X11Threads.h"

#include <X11/Xlib.h>

namespace kelvarin::platform {

void enableX11Threads() { XInitThreads(); }

}  // namespace kelvarin::platform
