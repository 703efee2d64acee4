#pragma once

namespace kelvarin::platform {

// Makes Xlib safe for a program that uses it from several threads. Connections are opened on several
// threads, and some are used from more than one (one at a time, under their owner's lock); Xlib asks
// for this before any other of its calls, so a program calls it first thing in main, before any thread
// or connection exists. Without it only builds of Xlib that switch threading on by themselves are safe.
void enableX11Threads();

}  // namespace kelvarin::platform
