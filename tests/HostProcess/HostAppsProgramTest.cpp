// kelvarin-host's running apps on a private X desktop: a program of an installed app that runs outside the
// shared desktop (in a session of its own, with another display or none) is no app of it, nor is the process
// of this machine whose number a window shown from another machine carries.

#include <limits.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "DesktopEnvironment.h"
#include "DesktopWaits.h"
#include "Host/ScriptedController.h"
#include "HostProcess/HostProgram.h"
#include "BuildPaths.h"
#include "TestFiles.h"
#include "KelvarinPlatform/Linux/ProcFsProcessTable.h"

// Last: Xlib's macros would rename words of the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

extern char** environ;

namespace kelvarin::test {
namespace {

using Kind = ControlKind;
constexpr const char* kAppsCode = "271828";

// `program` with `arguments` in a session of its own, as a login on another seat or a service would start it:
// DISPLAY set to `display`, or left out when empty. Killed and reaped by its process ID when this goes.
class ProgramElsewhere {
 public:
  ProgramElsewhere(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                   const std::string& display) {
    std::vector<std::string> environment;
    for (char** entry = environ; *entry; ++entry) {
      if (std::strncmp(*entry, "DISPLAY=", 8) != 0) environment.emplace_back(*entry);
    }
    if (!display.empty()) environment.push_back("DISPLAY=" + display);
    std::vector<std::string> words{program.string()};
    words.insert(words.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv, envp;
    for (auto& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    for (auto& entry : environment) envp.push_back(entry.data());
    envp.push_back(nullptr);
    const pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::getppid() != parent) ::_exit(127);
      ::setsid();
      ::execve(argv[0], argv.data(), envp.data());
      ::_exit(127);
    }
  }
  ~ProgramElsewhere() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  ProgramElsewhere(const ProgramElsewhere&) = delete;
  ProgramElsewhere& operator=(const ProgramElsewhere&) = delete;

  pid_t pid() const { return pid_; }
  // Not ended (nor waiting to be reaped).
  bool running() {
    if (pid_ <= 0) return false;
    int status = 0;
    const pid_t ended = ::waitpid(pid_, &status, WNOHANG);
    if (ended == pid_) pid_ = -1;
    return ended == 0;
  }

 private:
  pid_t pid_ = -1;
};

// Whether `pid` was sent SIGKILL, also when it has not been scheduled to end yet: the signal is pending,
// or it is on its way out.
bool killed(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("SigPnd:", 0) != 0 && line.rfind("ShdPnd:", 0) != 0) continue;
    if (std::stoull(line.substr(7), nullptr, 16) & (1ull << (SIGKILL - 1))) return true;
  }
  const auto fields = testing::processStatFields(pid);
  if (fields.size() < 7) return true;  // gone
  constexpr unsigned long exiting = 0x4;  // PF_EXITING
  return (std::stoul(fields[6]) & exiting) != 0;
}

// The processes of this machine that run `program`.
std::set<std::int32_t> processesRunning(const std::filesystem::path& program) {
  platform::ProcFsProcessTable table;
  std::set<std::int32_t> found;
  for (const auto pid : table.processIDs()) {
    if (table.isRunning(pid) && table.executable(pid) == program) found.insert(pid);
  }
  return found;
}

const RemoteAppInfo* findApp(const AppListPayload& list, const std::string& appID) {
  for (const auto& app : list.apps) {
    if (app.appID.str() == appID) return &app;
  }
  return nullptr;
}

TEST(HostAppsProgramTest, AnAppsProgramRunningOffTheDesktopIsNotListedNotQuitAndLaunchStartsItHere) {
  kelvarin::testing::DesktopEnvironment desktop{kelvarin::testing::DesktopEnvironment::Options{.width = kWidth, .height = kHeight}};
  // An installed app whose program is this test's own copy of sleep, so no other process runs it.
  const kelvarin::testing::TemporaryFolder data;
  const auto program = std::filesystem::canonical(data.path()) / "kelvarin-idle";
  std::filesystem::copy_file("/usr/bin/sleep", program);
  std::filesystem::permissions(program, std::filesystem::perms::owner_all);
  std::filesystem::create_directories(data.path() / "applications");
  std::ofstream(data.path() / "applications" / "kelvarin-idle.desktop")
      << "[Desktop Entry]\nType=Application\nName=Idle\nExec=" << program.string() << " 600\n";
  // What the host starts lives on after it: ended here, found by the program only this test runs.
  struct EndLaunched {
    std::filesystem::path program;
    ~EndLaunched() {
      for (const auto pid : processesRunning(program)) ::kill(pid, SIGKILL);
    }
  } endLaunched{program};

  // One without a display, one on another display: neither is on the desktop the host shares.
  const std::string otherDisplay = desktop.display() + "1";
  ProgramElsewhere headless(program, {"600"}, "");
  ProgramElsewhere onOtherDisplay(program, {"600"}, otherDisplay);
  ASSERT_TRUE(eventually([&] { return processesRunning(program).size() == 2; }, hostWait));
  const std::set<std::int32_t> elsewhere{headless.pid(), onOtherDisplay.pid()};

  HostProgram host(KELVARIN_HOST_PROGRAM, headlessHostArguments(kAppsCode), desktop.display(),
                   {"XDG_DATA_DIRS=" + data.path().string() + ":/usr/share"});
  const HostPorts ports = waitForPorts(host);
  ASSERT_NE(ports.control, 0);
  ScriptedController controller(ports.control, {.accessCode = kAppsCode, .deviceName = "Apps"});
  const auto result = controller.waitFor(Kind::authResult);
  ASSERT_TRUE(result && result->get<Kind::authResult>().accepted);

  controller.send(ControlMessage::requestAppList({.subscribe = false}));
  const auto before = controller.waitFor(Kind::appList);
  ASSERT_TRUE(before);
  EXPECT_EQ(findApp(before->get<Kind::appList>(), "kelvarin-idle"), nullptr) << "listed although off the desktop";

  // Quitting the app ends nothing off the desktop; launching it starts it on the desktop.
  controller.send(ControlMessage::appAction({.action = AppAction::quit, .appID = Text("kelvarin-idle")}));
  controller.send(ControlMessage::appAction({.action = AppAction::launch, .appID = Text("kelvarin-idle")}));
  std::optional<std::int32_t> launched;
  EXPECT_TRUE(eventually(
      [&] {
        for (const auto pid : processesRunning(program)) {
          if (!elsewhere.count(pid)) launched = pid;
        }
        return launched.has_value();
      },
      hostWait))
      << "nothing started: " << host.text(HostProgram::Stream::out);
  EXPECT_TRUE(headless.running());
  EXPECT_TRUE(onOtherDisplay.running());

  controller.send(ControlMessage::requestAppList({.subscribe = false}));
  const auto after = controller.waitFor(Kind::appList, 1);
  ASSERT_TRUE(after);
  const auto* listed = findApp(after->get<Kind::appList>(), "kelvarin-idle");
  ASSERT_NE(listed, nullptr);
  EXPECT_EQ(listed->pid, launched);
}

TEST(HostAppsProgramTest, AWindowShownFromAnotherMachineMakesNoProcessHereAnAppNorEndsIt) {
  kelvarin::testing::DesktopEnvironment desktop{kelvarin::testing::DesktopEnvironment::Options{.width = kWidth, .height = kHeight}};
  // Two programs only this test runs: one whose number a window of another machine carries, and one whose
  // window says it runs here.
  const kelvarin::testing::TemporaryFolder data;
  const auto folder = std::filesystem::canonical(data.path());
  const auto unrelated = folder / "kelvarin-unrelated", here = folder / "kelvarin-here";
  for (const auto& program : {unrelated, here}) {
    std::filesystem::copy_file("/usr/bin/sleep", program);
    std::filesystem::permissions(program, std::filesystem::perms::owner_all);
  }
  ProgramElsewhere unrelatedProcess(unrelated, {"600"}, "");
  ProgramElsewhere hereProcess(here, {"600"}, "");
  ASSERT_TRUE(eventually([&] { return processesRunning(unrelated).size() == 1 && processesRunning(here).size() == 1; },
                         hostWait));

  char name[HOST_NAME_MAX + 1] = {};
  ASSERT_EQ(::gethostname(name, sizeof name - 1), 0);
  struct DisplayCloser {
    void operator()(Display* d) const { XCloseDisplay(d); }
  };
  const std::unique_ptr<Display, DisplayCloser> x(XOpenDisplay(desktop.display().c_str()));
  ASSERT_TRUE(x);
  // As a program on `machine` names its window's process (Xlib's own properties, and the EWMH one).
  const auto showWindow = [&](const std::string& machine, pid_t pid, const char* title) {
    const Window window = XCreateSimpleWindow(x.get(), DefaultRootWindow(x.get()), 100, 100, 300, 200, 0, 0, 0);
    XChangeProperty(x.get(), window, XA_WM_CLIENT_MACHINE, XA_STRING, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(machine.data()), static_cast<int>(machine.size()));
    const unsigned long number = static_cast<unsigned long>(pid);
    XChangeProperty(x.get(), window, XInternAtom(x.get(), "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&number), 1);
    XStoreName(x.get(), window, title);
    XMapWindow(x.get(), window);
    return window;
  };
  const Window fromElsewhere = showWindow("elsewhere.example.org", unrelatedProcess.pid(), "From elsewhere");
  const Window fromHere = showWindow(name, hereProcess.pid(), "From here");
  XSync(x.get(), False);
  // Both managed before the host looks.
  ASSERT_TRUE(eventually(
      [&] {
        Atom type = None;
        int format = 0;
        unsigned long count = 0, left = 0;
        unsigned char* data = nullptr;
        XGetWindowProperty(x.get(), DefaultRootWindow(x.get()), XInternAtom(x.get(), "_NET_CLIENT_LIST", False), 0,
                           1024, False, XA_WINDOW, &type, &format, &count, &left, &data);
        std::set<Window> managed;
        if (data && format == 32) managed.insert(reinterpret_cast<Window*>(data), reinterpret_cast<Window*>(data) + count);
        if (data) XFree(data);
        return managed.count(fromElsewhere) && managed.count(fromHere);
      },
      hostWait, std::chrono::milliseconds(50)));

  HostProgram host(KELVARIN_HOST_PROGRAM, headlessHostArguments(kAppsCode), desktop.display());
  const HostPorts ports = waitForPorts(host);
  ASSERT_NE(ports.control, 0);
  ScriptedController controller(ports.control, {.accessCode = kAppsCode, .deviceName = "Apps"});
  const auto result = controller.waitFor(Kind::authResult);
  ASSERT_TRUE(result && result->get<Kind::authResult>().accepted);

  // The window from here makes its program an app; the other machine's window makes no process here one.
  controller.send(ControlMessage::requestAppList({.subscribe = false}));
  const auto list = controller.waitFor(Kind::appList);
  ASSERT_TRUE(list);
  ASSERT_NE(findApp(list->get<Kind::appList>(), here.string()), nullptr) << "the window from here made no app";
  EXPECT_EQ(findApp(list->get<Kind::appList>(), unrelated.string()), nullptr)
      << "another machine's process number taken for this one's";

  // Force quit of the other machine's app, then of the one here: once the one here has ended, the host has
  // dealt with both.
  controller.send(ControlMessage::appAction({.action = AppAction::forceQuit, .appID = Text(unrelated.string())}));
  controller.send(ControlMessage::appAction({.action = AppAction::forceQuit, .appID = Text(here.string())}));
  EXPECT_TRUE(eventually([&] { return !hereProcess.running(); }, hostWait));
  EXPECT_TRUE(unrelatedProcess.running() && !killed(unrelatedProcess.pid()))
      << "a process of this machine was ended for another machine's window";
}

}  // namespace
}  // namespace kelvarin::test
