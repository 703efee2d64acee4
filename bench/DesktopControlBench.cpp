// The app list's snapshot and one text-focus poll against real parts: 40 managed windows on a private
// Xvfb desktop with openbox, this machine's process table (topped up to 300 processes), and a GTK 3
// client on a private session bus.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include <filesystem>
#include <thread>

#include "KelvarinHostKit/RemoteAppCatalog.h"
#include "KelvarinHostKit/TextFocusWatcher.h"
#include "KelvarinPlatform/Linux/AtspiTextFocusSource.h"
#include "KelvarinPlatform/Linux/ProcFsProcessTable.h"
#include "KelvarinPlatform/Linux/X11WindowSystem.h"
#include "KelvarinPlatform/Linux/XdgDesktopEntries.h"
#include "DesktopEnvironment.h"
#include "BuildPaths.h"

namespace kelvarin {
namespace {

using namespace std::chrono_literals;

// Idle child processes that bring the process table up to `total` entries while they live.
class ProcessFiller {
 public:
  explicit ProcessFiller(std::size_t total) {
    platform::ProcFsProcessTable table;
    for (std::size_t count = table.processIDs().size(); count < total; ++count) {
      const pid_t child = ::fork();
      if (child == 0) {
        ::pause();
        ::_exit(0);
      }
      if (child < 0) break;
      children_.push_back(child);
    }
  }
  ~ProcessFiller() {
    for (const pid_t child : children_) ::kill(child, SIGKILL);
    for (const pid_t child : children_) ::waitpid(child, nullptr, 0);
  }

 private:
  std::vector<pid_t> children_;
};

// 40 managed windows, spread over the desktop so that they overlap, each ready before measuring.
struct ManagedWindows {
  ManagedWindows() {
    for (int i = 0; i < 40; ++i) {
      clients.push_back(desktop.spawn(KELVARIN_TEST_PATTERN_PROGRAM,
                                      {"--geometry", "300x200+" + std::to_string(20 * i) + "+40", "--managed",
                                       "--name", "window " + std::to_string(i)}));
    }
    for (auto& client : clients) client.waitForLine("ready ", 30s);
  }

  testing::DesktopEnvironment desktop;
  std::vector<testing::ChildProcess> clients;
};

void BM_AppListSnapshot(benchmark::State& state) {
  ManagedWindows managed;
  const ProcessFiller filler(300);
  auto windows = platform::X11WindowSystem::open(managed.desktop.display());
  platform::XdgDesktopEntries entries;
  platform::ProcFsProcessTable processes;
  platform::SystemProcessLauncher launcher;
  RemoteAppCatalog catalog(*windows, entries, processes, launcher);
  const platform::InputRect display{0, 0, 1600, 600};
  std::size_t listed = 0;
  for (auto _ : state) {
    const auto payload = catalog.snapshot(display);
    listed = 0;
    for (const auto& app : payload.apps) listed += app.windows.size();
    benchmark::DoNotOptimize(payload);
  }
  state.counters["windows"] = static_cast<double>(listed);
  state.counters["processes"] = static_cast<double>(processes.processIDs().size());
}
BENCHMARK(BM_AppListSnapshot)->Unit(benchmark::kMillisecond)->UseRealTime();

// The window list alone, the part of the snapshot that waits on the X server.
void BM_WindowList(benchmark::State& state) {
  ManagedWindows managed;
  auto windows = platform::X11WindowSystem::open(managed.desktop.display());
  windows->windows();
  std::size_t listed = 0;
  for (auto _ : state) {
    const auto list = windows->windows();
    listed = list ? list->size() : 0;
    benchmark::DoNotOptimize(list);
  }
  state.counters["windows"] = static_cast<double>(listed);
}
BENCHMARK(BM_WindowList)->Unit(benchmark::kMillisecond)->UseRealTime();

// The first list on a new connection, which also reads what each window says about itself once.
void BM_FirstWindowList(benchmark::State& state) {
  ManagedWindows managed;
  std::size_t listed = 0;
  for (auto _ : state) {
    auto windows = platform::X11WindowSystem::open(managed.desktop.display());
    const auto list = windows->windows();
    listed = list ? list->size() : 0;
    benchmark::DoNotOptimize(list);
  }
  state.counters["windows"] = static_cast<double>(listed);
}
BENCHMARK(BM_FirstWindowList)->Unit(benchmark::kMillisecond)->UseRealTime();

// Set up once per process: Google Benchmark runs a function several times, and the accessibility
// library keeps its first bus for the life of the process.
struct FocusedEntry {
  FocusedEntry() {
    std::string pattern = (std::filesystem::temp_directory_path() / "kelvarin-focus-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp");
    folder = pattern;
    std::vector<std::string> environment{"HOME=" + pattern, "XDG_RUNTIME_DIR=" + pattern};
    bus = testing::spawnProcess("/usr/bin/dbus-daemon", {"--session", "--nofork", "--print-address"}, "", true,
                                environment);
    const std::string address = bus.waitForLine("unix:", 10s);
    environment.push_back("DBUS_SESSION_BUS_ADDRESS=" + address);
    ::setenv("HOME", pattern.c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", pattern.c_str(), 1);
    ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
    client = testing::spawnProcess("/usr/bin/python3", {KELVARIN_TEXT_FOCUS_CLIENT, "entry"}, desktop.display(), true,
                                   environment);
    client.waitForLine("ready", 20s);
  }
  ~FocusedEntry() {
    client.stop();
    bus.stop();
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
  }

  testing::DesktopEnvironment desktop;
  std::filesystem::path folder;
  testing::ChildProcess bus;
  testing::ChildProcess client;
  // A generous answer time, so a busy machine still measures a real poll instead of a time-out.
  platform::AtspiTextFocusSource source{1000ms};
};

void BM_TextFocusPoll(benchmark::State& state) {
  static FocusedEntry setup;
  TextFocusWatcher watcher(setup.source);
  const platform::InputRect display{0, 0, 1600, 600};
  // The accessibility bus starts on the first request and the entry registers a little later.
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!watcher.current(display).active && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(50ms);
  }
  bool active = false;
  for (auto _ : state) {
    const auto payload = watcher.current(display);
    active = payload.active;
    benchmark::DoNotOptimize(payload);
  }
  state.counters["active"] = active ? 1 : 0;
}
BENCHMARK(BM_TextFocusPoll)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace kelvarin
