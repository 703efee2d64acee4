// kelvarin-fake-login1: a stand-in for the session manager, for tests that must never reach a real
// power call. It owns org.freedesktop.login1 on the system bus that DBUS_SYSTEM_BUS_ADDRESS names,
// prints "ready", and then one line per call it receives:
//   "GetSessionByPID <pid>" (answered with session "7"), "LockSession <id>", "Suspend <interactive>",
//   "Reboot <interactive>", "PowerOff <interactive>", "Inhibit <what>|<who>|<why>|<mode>",
// and "InhibitorClosed" when every copy of a descriptor handed out by Inhibit has been closed.

#include <fcntl.h>
#include <systemd/sd-bus.h>
#include <systemd/sd-event.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

constexpr const char* sessionPathPrefix = "/org/freedesktop/login1/session";

int printedBoolean(sd_bus_message* message, const char* method) {
  int interactive = 0;
  const int read = sd_bus_message_read(message, "b", &interactive);
  if (read < 0) return read;
  std::printf("%s %s\n", method, interactive ? "true" : "false");
  return sd_bus_reply_method_return(message, nullptr);
}

int onSuspend(sd_bus_message* m, void*, sd_bus_error*) { return printedBoolean(m, "Suspend"); }
int onReboot(sd_bus_message* m, void*, sd_bus_error*) { return printedBoolean(m, "Reboot"); }
int onPowerOff(sd_bus_message* m, void*, sd_bus_error*) { return printedBoolean(m, "PowerOff"); }

int onGetSessionByPID(sd_bus_message* message, void*, sd_bus_error*) {
  std::uint32_t pid = 0;
  const int read = sd_bus_message_read(message, "u", &pid);
  if (read < 0) return read;
  std::printf("GetSessionByPID %u\n", pid);
  char* path = nullptr;
  if (sd_bus_path_encode(sessionPathPrefix, "7", &path) < 0) return -ENOMEM;
  const int result = sd_bus_reply_method_return(message, "o", path);
  std::free(path);
  return result;
}

int onLockSession(sd_bus_message* message, void*, sd_bus_error*) {
  const char* id = nullptr;
  const int read = sd_bus_message_read(message, "s", &id);
  if (read < 0) return read;
  std::printf("LockSession %s\n", id);
  return sd_bus_reply_method_return(message, nullptr);
}

int onInhibitorClosed(sd_event_source* source, int fd, uint32_t, void*) {
  std::printf("InhibitorClosed\n");
  sd_event_source_disable_unref(source);
  ::close(fd);
  return 0;
}

int onInhibit(sd_bus_message* message, void* userdata, sd_bus_error*) {
  const char *what = nullptr, *who = nullptr, *why = nullptr, *mode = nullptr;
  const int read = sd_bus_message_read(message, "ssss", &what, &who, &why, &mode);
  if (read < 0) return read;
  std::printf("Inhibit %s|%s|%s|%s\n", what, who, why, mode);
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return -errno;
  // The reply carries a copy of the write end; once the caller closes every copy, the read end hangs up.
  const int result = sd_bus_reply_method_return(message, "h", fds[1]);
  ::close(fds[1]);
  sd_event_add_io(static_cast<sd_event*>(userdata), nullptr, fds[0], EPOLLHUP, onInhibitorClosed, nullptr);
  return result;
}

const sd_bus_vtable managerVTable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("GetSessionByPID", "u", "o", onGetSessionByPID, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("LockSession", "s", "", onLockSession, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("Suspend", "b", "", onSuspend, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("Reboot", "b", "", onReboot, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("PowerOff", "b", "", onPowerOff, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("Inhibit", "ssss", "h", onInhibit, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_VTABLE_END,
};

}  // namespace

int main() {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  sd_event* event = nullptr;
  sd_bus* bus = nullptr;
  if (sd_event_default(&event) < 0 || sd_bus_open_system(&bus) < 0) {
    std::fprintf(stderr, "kelvarin-fake-login1: no bus\n");
    return 1;
  }
  if (sd_bus_add_object_vtable(bus, nullptr, "/org/freedesktop/login1", "org.freedesktop.login1.Manager", managerVTable,
                               event) < 0 ||
      sd_bus_request_name(bus, "org.freedesktop.login1", 0) < 0 || sd_bus_attach_event(bus, event, 0) < 0) {
    std::fprintf(stderr, "kelvarin-fake-login1: cannot serve\n");
    return 1;
  }
  std::printf("ready\n");
  return sd_event_loop(event) < 0 ? 1 : 0;
}
