#include "PrivateInputMethod.h"

#include <stdlib.h>

#include <chrono>

#include "Eventually.h"
#include "PrivateSecretService.h"

namespace kelvarin::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr const char* kDaemon = "/usr/bin/ibus-daemon";
constexpr const char* kTool = "/usr/bin/ibus";
// The daemon starts its engine on first use; on a busy machine that takes a while.
constexpr auto kStartLimit = 40s;

bool hasFiles(const fs::path& folder) {
  std::error_code error;
  return fs::is_directory(folder, error) && !fs::is_empty(folder, error);
}

}  // namespace

PrivateInputMethod::PrivateInputMethod(const std::string& display, const std::string& engine) : display_(display) {
  if (!fs::exists(kDaemon) || !fs::exists(kTool)) {
    failure_ = "IBus is not installed (scripts/setup installs ibus and ibus-libpinyin)";
    return;
  }
  char pattern[] = "/tmp/kelvarin-input-method-XXXXXX";
  folder_ = ::mkdtemp(pattern);
  // A session bus of this test's own, which activates nothing (SDL finds no portal and reads the address file).
  session_ = std::make_unique<PrivateSecretService>(false);
  if (!session_->busUp()) {
    failure_ = "no private session bus (dbus-daemon)";
    return;
  }
  daemon_ = std::make_unique<ProgramProcess>(
      kDaemon, std::vector<std::string>{"--panel=disable", "--emoji-extension=disable"},
      ProgramProcess::Options{.display = display_, .environment = ibusEnvironment(), .folder = folder_ / "daemon"});
  if (!test::eventually([&] { return hasFiles(folder_ / "config" / "ibus" / "bus"); }, kStartLimit, 50ms)) {
    failure_ = "ibus-daemon wrote no address file:\n" + daemon_->transcript();
    return;
  }
  // The engine can be chosen once the daemon has read its components. The tool's exit status does not
  // tell (it may fail while the engine starts and still select it): what it selected is asked afterwards.
  std::string last;
  const bool selected = test::eventually(
      [&] {
        const ProgramProcess::Options options{.display = display_, .environment = ibusEnvironment(),
                                              .folder = folder_ / "tool"};
        ProgramProcess select(kTool, {"engine", engine}, options);
        select.waitForExit(kStartLimit);
        ProgramProcess current(kTool, {"engine"}, options);
        current.waitForExit(kStartLimit);
        last = current.transcript();
        return current.countLines(ProgramProcess::Stream::out, engine) > 0;
      },
      kStartLimit, 200ms);
  if (!selected) failure_ = "IBus could not select " + engine + ":\n" + last + "\n" + daemon_->transcript();
}

PrivateInputMethod::~PrivateInputMethod() {
  daemon_.reset();
  session_.reset();
  if (!folder_.empty()) {
    std::error_code ignored;
    fs::remove_all(folder_, ignored);
  }
}

std::vector<std::string> PrivateInputMethod::ibusEnvironment() const {
  return {"XDG_CONFIG_HOME=" + (folder_ / "config").string(), "XDG_CACHE_HOME=" + (folder_ / "cache").string(),
          "GSETTINGS_BACKEND=memory"};
}

std::vector<std::string> PrivateInputMethod::environment() const {
  std::vector<std::string> entries = {"XDG_CONFIG_HOME=" + (folder_ / "config").string()};
  if (session_) entries.push_back("DBUS_SESSION_BUS_ADDRESS=" + session_->address());
  return entries;
}

}  // namespace kelvarin::testing
