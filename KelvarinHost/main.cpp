// kelvarin-host: shares this machine's screen and input with the controllers that prove its access code.

#include <sys/resource.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "KelvarinCore/LibraryLog.h"
#include "KelvarinCore/Log.h"
#include "KelvarinHost/DeviceScreenSelfTest.h"
#include "KelvarinHost/HostAgent.h"
#include "KelvarinHost/HostAudioServices.h"
#include "KelvarinHost/HostKitServices.h"
#include "KelvarinHost/HostPhoneScreenWiring.h"
#include "KelvarinHost/HostOptions.h"
#include "KelvarinHost/HostUIPreview.h"
#include "KelvarinHost/HostPersistentSettings.h"
#include "KelvarinHost/HostSessionServices.h"
#include "KelvarinHost/HostWindowSharing.h"
#include "KelvarinHost/HostUIWiring.h"
#include "KelvarinHost/HostPrivacyWiring.h"
#include "KelvarinHost/NullHostServices.h"
#include "KelvarinHostKit/SystemPowerControl.h"
#include "KelvarinPlatform/Linux/LinuxPowerControl.h"
#include "KelvarinPlatform/Linux/LinuxVideoEncoderFactory.h"
#include "KelvarinPlatform/AtomicFile.h"
#include "KelvarinPlatform/Linux/AtspiTextFocusSource.h"
#include "KelvarinPlatform/Linux/ProcFsProcessTable.h"
#include "KelvarinPlatform/Linux/X11DisplayConfig.h"
#include "KelvarinPlatform/Linux/X11Connection.h"
#include "KelvarinPlatform/Linux/X11CursorSource.h"
#include "KelvarinPlatform/Linux/X11Threads.h"
#include "KelvarinPlatform/Linux/X11WindowSystem.h"
#include "KelvarinPlatform/Linux/XdgDesktopEntries.h"
#include "KelvarinPlatform/Linux/LinuxAudioCodecFactory.h"
#include "KelvarinPlatform/Linux/PulseAudioSink.h"
#include "KelvarinPlatform/Linux/PulseSystemAudioSource.h"
#include "KelvarinPlatform/Linux/X11InputSink.h"
#include "KelvarinPlatform/Linux/X11Pasteboard.h"
#include "KelvarinPlatform/Linux/AvCodecImageConverter.h"
#include "KelvarinPlatform/Linux/CodecLibraryLog.h"
#include "KelvarinPlatform/Linux/X11PrivacyCurtain.h"
#include "KelvarinPlatform/Linux/X11ScreenSource.h"
#include "KelvarinPlatform/TerminationSignals.h"
#include "KelvarinProtocol/KelvarinError.h"

using namespace kelvarin;

namespace {

// How often the pointer's shape is looked at for viewers that draw the pointer themselves.
constexpr double cursorMonitorPollHz = 30;

// Without XTest there is no way to post input: nothing is trusted, nothing is posted.
class NoDesktopInputSink final : public platform::InputSink {
 public:
  bool isTrusted() override { return false; }
  std::optional<platform::InputRect> displayBounds(std::uint32_t) override { return std::nullopt; }
  std::uint32_t mainDisplayID() override { return 0; }
  std::optional<platform::InputPoint> cursorLocation() override { return std::nullopt; }
  void moveTo(platform::InputPoint) override {}
  void button(int, bool) override {}
  platform::Posting key(std::uint16_t, bool) override { return platform::Posting::noKey(); }
  void modifier(platform::ModifierKey, bool) override {}
  platform::Posting typeCodePoint(char32_t) override { return platform::Posting::noKey(); }
  std::optional<std::int32_t> frontmostProcessID() override { return std::nullopt; }
  bool activateProcess(std::int32_t) override { return false; }
  std::chrono::duration<double> doubleClickInterval() override { return std::chrono::duration<double>(0.5); }
};

// The desktop's clipboard; none (and the clipboard stays unshared) without an X display.
std::shared_ptr<platform::Pasteboard> openPasteboard() {
  try {
    return std::make_shared<platform::X11Pasteboard>();
  } catch (const std::exception& error) {
    Log::warn(std::string("clipboard sync unavailable: ") + error.what());
    return nullptr;
  }
}

// A desktop session starts programs with a soft limit of 1,024 open files, far below the hard one, and every
// controller, and every peer that merely connects, takes a descriptor: the host takes what it may.
void raiseOpenFilesLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  const rlim_t soft = limit.rlim_cur;
  limit.rlim_cur = limit.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &limit) == 0) return;
  const int error = errno;
  Log::warn("open-files limit stays at " + std::to_string(soft) + ": " + std::strerror(error));
}

std::string describe(const std::exception& error) {
  if (const auto* kelvarin = dynamic_cast<const KelvarinError*>(&error)) return kelvarin->description();
  return error.what();
}

// Carries out the first installation flag that is set; its exit status, or none when no flag is set.
std::optional<int> runInstallation(const HostOptions& options, const HostServices& services) {
  struct Step {
    bool requested;
    std::function<void()> run;
    std::function<std::string()> success;
    const char* failure;
  };
  const auto& agent = services.launchAgent;
  const auto& daemon = services.launchDaemon;
  const Step steps[] = {
      {options.installAgent, [&] { agent->install({}); },
       [&] { return "Installed systemd user unit at " + agent->plistPath(); },
       "Failed to install the systemd user unit: "},
      {options.uninstallAgent, [&] { agent->uninstall(); },
       [&] { return "Removed systemd user unit " + agent->plistPath(); }, "Failed to remove the systemd user unit: "},
      {options.installDaemon, [&] { daemon->installWithAdminPrompt({"--headless", "--auto-accept"}); },
       [&] { return "Installed pre-login systemd unit at " + daemon->plistPath(); },
       "Failed to install the pre-login systemd unit: "},
      {options.uninstallDaemon, [&] { daemon->uninstallWithAdminPrompt(); },
       [&] { return "Removed pre-login systemd unit at " + daemon->plistPath(); },
       "Failed to remove the pre-login systemd unit: "},
  };
  for (const auto& step : steps) {
    if (!step.requested) continue;
    try {
      step.run();
      std::printf("%s\n", step.success().c_str());
      return 0;
    } catch (const std::exception& error) {
      Log::error(step.failure + describe(error));
      return 1;
    }
  }
  return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
  // Before any thread exists, so every thread inherits the mask and only the main loop sees the signals.
  TerminationSignals::blockInEveryThread();
  raiseOpenFilesLimit();
  platform::enableX11Threads();
  // The codec libraries' warnings and errors, as this program's own log lines.
  platform::CodecLibraryLog::route(LibraryLog::sink<platform::CodecLibraryLog::Severity>());

  const std::vector<std::string> arguments(argv, argv + argc);
  const std::vector<std::string> options_arguments(arguments.begin() + (argc > 0 ? 1 : 0), arguments.end());
  HostServices services = makeNullHostServices();
  services.displayModeHelper = makeDisplayModeHelperService(
      [] { return std::shared_ptr<platform::DisplayConfig>(platform::X11DisplayConfig::open()); });

  if (const auto status = services.displayModeHelper->runIfRequested(arguments)) return *status;
  // The administrator step of the pre-login service install, run by the privilege tool.
  const auto launcher = std::make_shared<platform::SystemProcessLauncher>();
  if (const auto status = LaunchDaemonManager::runStepIfRequested(arguments, *launcher)) return *status;
  services.launchAgent = makeLaunchAgentService(LaunchAgentManager());
  services.launchDaemon = makeLaunchDaemonService(launcher);
  if (std::find(arguments.begin(), arguments.end(), "--device-screen-selftest") != arguments.end()) {
    DeviceScreenSelfTest::run();
  }

  HostOptions options = HostOptions::parse(options_arguments);
  if (const auto status = runInstallation(options, services)) return *status;

  if (const auto flag = std::find(arguments.begin(), arguments.end(), "--render-ui-preview");
      flag != arguments.end() && flag + 1 != arguments.end()) {
    const auto failures = renderHostUIPreview(*(flag + 1));
    for (const auto& failure : failures) Log::error(failure);
    std::fflush(stdout);
    return failures.empty() ? 0 : 1;
  }

  // Without an X display there is no screen to share, no input to post and no tray to sit in.
  // On the way out, a server that stops answering must not keep the host from ending: the watch,
  // connected now while the server answers, gives up on it once it leaves a round trip unanswered.
  const std::unique_ptr<platform::X11ExitWatch> exitWatch = platform::X11ExitWatch::open(std::nullopt);
  if (!exitWatch) {
    Log::error("no X display: set DISPLAY, or run under a desktop session");
    std::fflush(stdout);
    return 1;
  }

  platform::X11ScreenSource screenSource;
  services.windowScreenshot = makeWindowScreenshotService(screenSource);
  std::unique_ptr<platform::PulseSystemAudioSource> audioSource;
  if (options.enableAudio) audioSource = std::make_unique<platform::PulseSystemAudioSource>();
  wireHostAudio(services, {std::make_shared<platform::LinuxAudioEncoderFactory>(),
                           std::make_shared<platform::LinuxAudioDecoderFactory>(), std::make_shared<platform::PulseAudioSink>()});
  std::unique_ptr<platform::InputSink> inputSink = platform::X11InputSink::open();
  if (!inputSink) inputSink = std::make_unique<NoDesktopInputSink>();
  platform::LinuxVideoEncoderFactory encoderFactory;
  // Outlives the agent, which holds the monitor reading it.
  const std::unique_ptr<platform::X11CursorSource> cursorSource = platform::X11CursorSource::open();
  if (cursorSource) {
    services.cursorMonitor =
        makeCursorMonitorService(CursorMonitor::create(cursorMonitorPollHz, *cursorSource, MainQueue::shared()));
  }

  // Other apps' windows, the installed apps and the focused text field.
  const std::unique_ptr<platform::X11WindowSystem> windowSystem = platform::X11WindowSystem::open();
  platform::XdgDesktopEntries desktopEntries;
  platform::ProcFsProcessTable processTable;
  platform::SystemProcessLauncher processLauncher;
  platform::AtspiTextFocusSource textFocusSource;
  DesktopControlServices desktopControl;
  if (windowSystem) {
    std::optional<std::filesystem::path> stateFolder;
    try {
      stateFolder = platform::kelvarinStateFolder();
    } catch (const std::exception& error) {
      Log::error("no folder for the window journals: " + describe(error));
    }
    desktopControl = makeDesktopControlServices({windowSystem.get(), &desktopEntries, &processTable,
                                                      &processLauncher, inputSink.get(), &textFocusSource,
                                                      stateFolder});
    services.leftBehindLedger = desktopControl.leftBehindLedger;
    services.windowPlacer = desktopControl.windowPlacer;
    services.appCatalog = desktopControl.appCatalog;
    services.textFocusWatcher = desktopControl.textFocusWatcher;
  }
  // Display modes and the virtual display on the X server's RandR configuration.
  const std::shared_ptr<platform::DisplayConfig> displays = platform::X11DisplayConfig::open();
  if (displays) {
    services.displayModeController =
        makeDisplayModeControllerService(displays, DisplayModeController::defaultJournalURL());
    services.virtualDisplay = makeVirtualDisplayManagerService(displays);
  }
  wirePhoneScreen(services, desktopControl, displays);
  // Black curtains over the local screens, which the capture composes around.
  if (auto curtain = platform::X11PrivacyCurtain::open()) {
    services.privacyScreen = makePrivacyScreenService(std::move(curtain), MainQueue::shared());
  }
  // Power and system commands: logind, then the X desktop, then the service manager's tool.
  const auto power = std::make_shared<platform::LinuxPowerControl>();
  const auto screenLock = std::make_shared<ScreenLock>(power, *inputSink);
  services.powerAssertion = makePowerAssertionService(power);
  services.screenLock = makeScreenLockService(screenLock);

  // Clipboard, received files, printing and the USB/IP tunnel. The control window's copy buttons share
  // the one owner of the clipboard.
  const auto pasteboard = openPasteboard();
  wireSessionServices(services, {.pasteboard = pasteboard,
                                 .imageConverter = std::make_shared<platform::AvCodecImageConverter>()});

  // The tray icon and the host's windows, unless headless or there is no desktop to show them on.
  std::unique_ptr<HostUI> ui;
  if (!options.headless) {
    std::error_code ignored;
    ui = HostUI::create(makeHostUIViews, {.launcher = &processLauncher,
                                          .processes = &processTable,
                                          .windows = windowSystem.get(),
                                          .hostExecutable = std::filesystem::read_symlink("/proc/self/exe", ignored),
                                          .pasteboard = pasteboard});
    if (!ui) Log::info("no desktop for the tray interface; running headless");
    options.headless = !ui;
  }

  HostAgent::Environment environment;
  environment.systemControls = InputInjector::SystemControls{
      .power = std::make_shared<SystemPowerControl>(power, *launcher),
      .screenLock = screenLock,
      .desktop = power,
      .shortcuts = {},
  };
  environment.mainQueue = &MainQueue::shared();
  environment.clock = &MonotonicClock::shared();
  environment.screenSource = &screenSource;
  environment.audioSource = audioSource.get();
  environment.inputSink = inputSink.get();
  environment.encoderFactory = &encoderFactory;
  environment.services = std::move(services);
  environment.settingsPath = HostPersistentSettings::fileURL();
  environment.network = HostAgent::NetworkProbe::system();
  environment.watchSignals = true;
  environment.onShutdownBegins = [watch = exitWatch.get()] { watch->start(); };
  if (ui) ui->prepare(environment);

  auto agent = HostAgent::create(options, std::move(environment));
  if (ui) ui->install(agent);
  int exitStatus = 0;
  agent->onExitRequested = [&exitStatus, &ui](int status) {
    exitStatus = status;
    if (ui) ui->stop();
    else MainQueue::shared().stop();
  };
  try {
    agent->run();
  } catch (const std::exception& error) {
    Log::error("host failed to start: " + describe(error));
    if (!ui) {
      agent->stop();
      agent.reset();
      std::fflush(stdout);
      return 1;
    }
    // With its interface the host stays up and shows what is missing.
    ui->agentFailedToStart();
  }
  if (ui) ui->run();
  else MainQueue::shared().run();

  // Every worker thread ends with the agent, before main returns.
  agent->stop();
  agent.reset();
  ui.reset();
  std::fflush(stdout);
  return exitStatus;
}
