#pragma once

#include <memory>

namespace kelvarin {

class ClientSession;
class FilePicker;
class UIFontLibrary;
class HUDHost;
class SerialQueue;
namespace ui {
class HitMap;
}

// With KELVARIN_STATUS_TRACE=<file> in its environment the program appends one line to that file each time
// the status panel over a session's picture comes to say something else, as it is drawn: the headline,
// then " | " and the panel's second line when it has one; "(no panel)" once the picture is live.
inline constexpr const char* statusTraceVariable = "KELVARIN_STATUS_TRACE";

// The program's one font atlas for every interface window, on the installed fonts (fontconfig), with the
// brand fonts registered first. Main thread.
UIFontLibrary& clientUIFonts();

// Puts the HUD over a session's picture in its SDL window: drawn in the window's GL context after the video,
// and each mouse event routed to the HUD or to the remote input view by the HUD's click regions. Does
// nothing for a window that is not an SDL session window. Main thread, right after the session is made.
// The host lives as long as the session's window; the result is for tests that find the HUD's controls.
// `mainQueue` is the session's main-thread queue (the HUD's own redraws and animation frames run there).
// `picker`, when given, is the chooser the session was made with: the HUD draws it as a sheet over the
// window while it is open, and it takes every click then.
std::shared_ptr<HUDHost> wireHUD(const std::shared_ptr<ClientSession>& session, std::shared_ptr<SerialQueue> mainQueue,
                                 std::shared_ptr<FilePicker> picker = nullptr);
// What the HUD's last frame drew where (window pixels).
const ui::HitMap& hudHitMap(const HUDHost& host);
// Whether the HUD has drawn every pointer event it was handed and shows what they did, with nothing of it
// moving: no frame wanted for input or a running animation, none posted. A control found in its hit map is
// then where it stays, and a press or release handed to it has acted.
bool hudSettled(const HUDHost& host);

}  // namespace kelvarin
