/*
 * Carries out session, power and desktop actions over two independent connections, sd-bus to
 * logind and Xlib to the X server. Public calls take the mutex of their half first and hold it to
 * the end, because bus() and desktop() may replace the connection they hand out. A slow logind
 * call therefore does not hold up Caps Lock or screen saver calls. Failures to connect or to call
 * come back as false or null.
 */
#include "KelvarinPlatform/Linux/LinuxPowerControl.h"

#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/dpms.h>
#include <X11/extensions/scrnsaver.h>
#include <fcntl.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>

#include "KelvarinPlatform/Linux/X11Connection.h"

namespace kelvarin::platform {

namespace {

constexpr const char* loginService = "org.freedesktop.login1";
constexpr const char* loginPath = "/org/freedesktop/login1";
constexpr const char* loginManager = "org.freedesktop.login1.Manager";
constexpr const char* sessionPathPrefix = "/org/freedesktop/login1/session";
// A bus that does not answer within this is treated as absent, so the fallbacks still run.
constexpr std::uint64_t methodCallLimitMicros = 5'000'000;

// Frees the error on every return path. It must start as SD_BUS_ERROR_NULL, since sd-bus expects
// an initialised error to fill in.
struct BusError {
  sd_bus_error value = SD_BUS_ERROR_NULL;
  ~BusError() { sd_bus_error_free(&value); }
};

// Owns one reply. Strings and descriptors read from it are borrowed, so it has to outlive their
// use; a null value is fine to unref.
struct BusMessage {
  sd_bus_message* value = nullptr;
  ~BusMessage() { sd_bus_message_unref(value); }
};

// Holds the descriptor logind gave; closing it ends the inhibitor.
class DescriptorInhibitor final : public SleepInhibitor {
 public:
  // Takes over `fd`, which must be open and owned by nobody else.
  explicit DescriptorInhibitor(int fd) : fd_(fd) {}
  ~DescriptorInhibitor() override { ::close(fd_); }

 private:
  int fd_;
};

}  // namespace

LinuxPowerControl::LinuxPowerControl(std::optional<std::string> displayName) : displayName_(std::move(displayName)) {}

LinuxPowerControl::~LinuxPowerControl() { dropBus(); }

sd_bus* LinuxPowerControl::bus() {
  // A positive result alone means open; zero or a negative error leads to the old connection being
  // released and a new one made, which needs its own call timeout.
  if (bus_ && sd_bus_is_open(bus_) > 0) return bus_;
  if (bus_) {
    sd_bus_flush_close_unref(bus_);
    bus_ = nullptr;
  }
  sd_bus* opened = nullptr;
  if (sd_bus_open_system(&opened) < 0) return nullptr;
  sd_bus_set_method_call_timeout(opened, methodCallLimitMicros);
  bus_ = opened;
  return bus_;
}

void LinuxPowerControl::dropBus() {
  // Takes the lock itself, and std::mutex is not recursive, so a method already holding `busLock_`
  // must not call this.
  std::lock_guard guard(busLock_);
  if (bus_) sd_bus_flush_close_unref(bus_);
  bus_ = nullptr;
}

bool LinuxPowerControl::lockSession() {
  std::lock_guard guard(busLock_);
  sd_bus* system = bus();
  if (!system) return false;
  // The session this process belongs to; logind's own "lock" asks the desktop's locker to act.
  BusError error;
  BusMessage reply;
  if (sd_bus_call_method(system, loginService, loginPath, loginManager, "GetSessionByPID", &error.value, &reply.value,
                         "u", static_cast<std::uint32_t>(::getpid())) < 0) {
    return false;
  }
  // Points into `reply`, so it is valid only while that message lives.
  const char* path = nullptr;
  if (sd_bus_message_read(reply.value, "o", &path) < 0 || !path) return false;
  char* id = nullptr;
  // Undoes the bus's path escaping: ".../session/_32" gives "2", as "_32" is the hex code of that
  // digit. Zero means the path lies outside the prefix. The id is allocated with malloc, hence the
  // free below.
  if (sd_bus_path_decode(path, sessionPathPrefix, &id) <= 0 || !id) return false;
  BusError lockError;
  const int result =
      sd_bus_call_method(system, loginService, loginPath, loginManager, "LockSession", &lockError.value, nullptr, "s", id);
  std::free(id);
  return result >= 0;
}

bool LinuxPowerControl::callWithoutPrompt(const char* method) {
  std::lock_guard guard(busLock_);
  sd_bus* system = bus();
  if (!system) return false;
  BusError error;
  // The "b" argument is read from the varargs as an int, so a plain 0 fits. Success means logind
  // accepted the request.
  return sd_bus_call_method(system, loginService, loginPath, loginManager, method, &error.value, nullptr, "b", 0) >= 0;
}

bool LinuxPowerControl::suspend() { return callWithoutPrompt("Suspend"); }
bool LinuxPowerControl::reboot() { return callWithoutPrompt("Reboot"); }
bool LinuxPowerControl::powerOff() { return callWithoutPrompt("PowerOff"); }

// The inhibitor lasts as long as its descriptor is open and does not depend on `bus_`, so it
// survives a reconnect and even this object. Null means that nothing is inhibited.
std::unique_ptr<SleepInhibitor> LinuxPowerControl::inhibit(const std::string& what, const std::string& who,
                                                           const std::string& why, const std::string& mode) {
  std::lock_guard guard(busLock_);
  sd_bus* system = bus();
  if (!system) return nullptr;
  BusError error;
  BusMessage reply;
  if (sd_bus_call_method(system, loginService, loginPath, loginManager, "Inhibit", &error.value, &reply.value, "ssss",
                         what.c_str(), who.c_str(), why.c_str(), mode.c_str()) < 0) {
    return nullptr;
  }
  int fd = -1;
  if (sd_bus_message_read(reply.value, "h", &fd) < 0 || fd < 0) return nullptr;
  // The reply owns its descriptor: keep a copy of our own.
  const int kept = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  // The copy is numbered 3 or higher, clear of the standard streams, and close-on-exec, so a
  // program started later cannot inherit it and prolong the inhibitor.
  if (kept < 0) return nullptr;
  return std::make_unique<DescriptorInhibitor>(kept);
}

// The pointer is good only while `displayLock_` is held: a later call may destroy a dead
// connection and open another.
X11Connection* LinuxPowerControl::desktop() {
  if (desktop_ && desktop_->isAlive()) return desktop_.get();
  desktop_ = X11Connection::open(displayName_);
  return desktop_.get();
}

bool LinuxPowerControl::toggleCapsLock() {
  std::lock_guard guard(displayLock_);
  X11Connection* connection = desktop();
  if (!connection) return false;
  XkbStateRec state{};
  if (XkbGetState(connection->display(), XkbUseCoreKbd, &state) != Success) return false;
  // Only the Lock bit is tested and changed. With locked_mods 0x12 (Lock 0x02, Mod2 0x10) `on` is
  // true and Lock is cleared, while Mod2 stays locked.
  const bool on = (state.locked_mods & LockMask) != 0;
  if (!XkbLockModifiers(connection->display(), XkbUseCoreKbd, LockMask, on ? 0 : LockMask)) return false;
  // Xlib queues requests and learns of errors later, so the outcome is known only after a sync.
  return connection->syncAndTakeError() == 0;
}

// False also covers a server that cannot be reached or queried.
bool LinuxPowerControl::capsLockOn() {
  std::lock_guard guard(displayLock_);
  X11Connection* connection = desktop();
  if (!connection) return false;
  XkbStateRec state{};
  if (XkbGetState(connection->display(), XkbUseCoreKbd, &state) != Success) return false;
  return (state.locked_mods & LockMask) != 0;
}

bool LinuxPowerControl::wakeDisplay() {
  std::lock_guard guard(displayLock_);
  X11Connection* connection = desktop();
  if (!connection) return false;
  Display* display = connection->display();
  XForceScreenSaver(display, ScreenSaverReset);
  int eventBase = 0, errorBase = 0;
  // A server without DPMS is no failure; the saver reset above still counts.
  if (DPMSQueryExtension(display, &eventBase, &errorBase) && DPMSCapable(display)) DPMSForceLevel(display, DPMSModeOn);
  return connection->syncAndTakeError() == 0;
}

// The server counts suspensions per client: two calls with true need two with false before the
// saver may run again.
bool LinuxPowerControl::setScreenSaverSuspended(bool suspended) {
  std::lock_guard guard(displayLock_);
  X11Connection* connection = desktop();
  if (!connection) return false;
  Display* display = connection->display();
  int eventBase = 0, errorBase = 0;
  if (!XScreenSaverQueryExtension(display, &eventBase, &errorBase)) return false;
  // The suspension lasts while this connection does (or until lifted), so it is kept open.
  XScreenSaverSuspend(display, suspended ? True : False);
  // Suspending does not light a monitor that is already off, so it is switched on here. Lifting
  // the suspension leaves its power state alone.
  if (suspended && DPMSQueryExtension(display, &eventBase, &errorBase) && DPMSCapable(display)) {
    DPMSForceLevel(display, DPMSModeOn);
  }
  return connection->syncAndTakeError() == 0;
}

bool LinuxPowerControl::toggleShowingDesktop() {
  std::lock_guard guard(displayLock_);
  X11Connection* connection = desktop();
  if (!connection) return false;
  Display* display = connection->display();
  const auto current = connection->cardinalProperty(connection->root(), "_NET_SHOWING_DESKTOP");
  // A missing or empty property counts as not showing, so the request below then asks to show the
  // desktop.
  const bool showing = current && !current->empty() && (*current)[0] != 0;
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = connection->root();
  event.xclient.message_type = connection->atom("_NET_SHOWING_DESKTOP");
  event.xclient.format = 32;
  event.xclient.data.l[0] = showing ? 0 : 1;
  // These masks deliver the event to the window manager, which listens for them on the root
  // window. Success means the message was sent, not that the manager acted on it.
  XSendEvent(display, connection->root(), False, SubstructureRedirectMask | SubstructureNotifyMask, &event);
  return connection->syncAndTakeError() == 0;
}

}  // namespace kelvarin::platform
