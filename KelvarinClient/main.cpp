// kelvarin-client: connects to a host, shows its screen in a window and sends this machine's input.

#include <SDL2/SDL.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "KelvarinClient/ClientAppCoordinator.h"
#include "KelvarinClient/ClientAudioServices.h"
#include "KelvarinClient/ClientMicrophoneSwitch.h"
#include "KelvarinClient/ClientLauncherWiring.h"
#include "KelvarinClient/ClientOptions.h"
#include "KelvarinClient/ClientRelayServices.h"
#include "KelvarinClient/ClientSession.h"
#include "KelvarinClient/ClientSessionServices.h"
#include "KelvarinClient/FilePicker.h"
#include "KelvarinClient/NullClientServices.h"
#include "KelvarinCore/ControlConnection.h"
#include "KelvarinCore/LibraryLog.h"
#include "KelvarinCore/Log.h"
#include "KelvarinCore/WakeOnLan.h"
#include "KelvarinPlatform/DispatchQueue.h"
#include "KelvarinPlatform/Linux/LinuxAudioCodecFactory.h"
#include "KelvarinPlatform/Linux/AvCodecImageConverter.h"
#include "KelvarinPlatform/Linux/CodecLibraryLog.h"
#include "KelvarinPlatform/Linux/LinuxVideoDecoderFactory.h"
#include "KelvarinPlatform/Linux/PulseAudioSink.h"
#include "KelvarinPlatform/Linux/PulseMicrophoneSource.h"
#include "KelvarinPlatform/Linux/SDLEventLoop.h"
#include "KelvarinPlatform/Linux/SDLGameControllerSource.h"
#include "KelvarinClient/HUDWiring.h"
#include "KelvarinPlatform/Linux/SDLSessionWindow.h"
#include "KelvarinPlatform/Linux/SessionBus.h"
#include "KelvarinPlatform/Linux/X11Pasteboard.h"
#include "KelvarinPlatform/Linux/X11Threads.h"
#include "KelvarinPlatform/TerminationSignals.h"
#include "KelvarinPlatform/TaskScheduler.h"

namespace {

using namespace kelvarin;

constexpr std::string_view kWakeBroadcastHost = "255.255.255.255";
constexpr std::uint16_t kWakePort = 9;
// After the window closes, the session's queues and the decoder finish within this.
constexpr auto kReleaseLimit = std::chrono::seconds(5);

// The name this machine introduces itself by.
std::string deviceName() {
  char name[256] = {};
  if (gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return std::string(ClientSession::defaultDeviceName);
  return name;
}

bool hasDisplay() {
  const char* x11 = std::getenv("DISPLAY");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  return (x11 != nullptr && *x11 != '\0') || (wayland != nullptr && *wayland != '\0');
}

// Whether SDL's video reaches a real display rather than one of its off-screen stand-ins, which it picks
// when the display named in the environment cannot be opened. One the user asked for by name is taken.
bool videoReachesADisplay() {
  if (SDL_InitSubSystem(SDL_INIT_VIDEO) != 0) return false;
  const char* chosen = SDL_getenv("SDL_VIDEODRIVER");
  const char* driver = SDL_GetCurrentVideoDriver();
  const std::string name = driver != nullptr ? driver : "";
  return (chosen != nullptr && *chosen != '\0') || (name != "offscreen" && name != "dummy");
}

// The desktop's clipboard and game controllers, shared by the program's sessions; none where this
// machine has no X display or SDL cannot watch controllers (that service then stays off).
ClientSessionServicePorts openSessionServicePorts() {
  ClientSessionServicePorts ports;
  ports.imageConverter = std::make_shared<platform::AvCodecImageConverter>();
  try {
    ports.pasteboard = std::make_shared<platform::X11Pasteboard>();
  } catch (const std::exception& error) {
    Log::warn(std::string("clipboard synchronisation unavailable: ") + error.what());
  }
  try {
    ports.gameControllers = std::make_shared<platform::SDLGameControllerSource>();
  } catch (const std::exception& error) {
    Log::warn(std::string("game controllers unavailable: ") + error.what());
  }
  return ports;
}

int wakeOnLan(const std::string& mac) {
  try {
    WakeOnLan::sendMagicPacket(mac, kWakeBroadcastHost, kWakePort);
  } catch (const WakeOnLan::Error& error) {
    Log::error("Wake-on-LAN failed: " + error.description());
    return 1;
  }
  std::printf("Sent Wake-on-LAN magic packet to %s\n", mac.c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Before any thread exists, so that every thread inherits the mask.
  TerminationSignals::blockInEveryThread();
  // Without a session bus the libraries (SDL's, the keyring's) would each start one that outlives the program.
  platform::SessionBus::keepLibrariesFromStartingOne();
  platform::enableX11Threads();
  // The codec libraries' warnings and errors, as this program's own log lines.
  platform::CodecLibraryLog::route(LibraryLog::sink<platform::CodecLibraryLog::Severity>());

  const ClientOptions options = ClientOptions::parse(std::vector<std::string>(argv + 1, argv + argc));
  if (options.wolMAC) return wakeOnLan(*options.wolMAC);
  // Signals are ours to read; SDL must not install handlers of its own.
  SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
  SDL_SetHint(SDL_HINT_QUIT_ON_LAST_WINDOW_CLOSE, "0");

  // Both the session and the launcher live in a window: without a display to show it on, say so and stop
  // (SDL would otherwise fall back to drawing off screen, and a whole session would run unseen).
  if (!hasDisplay() || !videoReachesADisplay()) {
    Log::error("no X display: set DISPLAY, or run under a desktop session");
    if (!options.hasTarget()) std::printf("%s\n", ClientOptions::usage().c_str());
    SDL_Quit();
    return 1;
  }

  MainQueue& mainQueue = MainQueue::shared();
  platform::LinuxVideoDecoderFactory decoderFactory;
  platform::SDLEventLoop loop(mainQueue);
  // Made and released on the main thread, which pumps the SDL events that move the controllers.
  ClientSessionServicePorts servicePorts = openSessionServicePorts();

  std::unique_ptr<ClientLauncherWiring> launcherWiring;
  // The latest session, whose release the program waits for at the end.
  std::weak_ptr<ClientSession> session;
  ClientAppCoordinator coordinator(
      options,
      [&decoderFactory, &servicePorts, &launcherWiring, &session](const ClientOptions& sessionOptions) {
        ClientSessionEnvironment environment;
        environment.mainQueue = sharedMainQueue();
        environment.scheduler = &QueueTaskScheduler::shared();
        environment.decoderFactory = &decoderFactory;
        environment.makeWindow = [](const std::string& title, int width, int height) {
          return std::unique_ptr<platform::SessionWindow>(platform::SDLSessionWindow::create(title, width, height));
        };
        environment.services = NullClientServices::make();
        wireRelayServices(environment.services);
        wireClientAudio(environment.services, {std::make_shared<platform::LinuxAudioEncoderFactory>(),
                                               std::make_shared<platform::LinuxAudioDecoderFactory>(),
                                               std::make_shared<platform::PulseAudioSink>(),
                                               std::make_shared<platform::PulseMicrophoneSource>()});
        wireSessionServices(environment.services, servicePorts);
        environment.services.recentHosts = launcherWiring->recentHosts;
        auto picker = std::make_shared<FilePicker>();
        environment.services.filePicker = picker;
        environment.deviceName = deviceName();
        auto made = ClientSession::create(sessionOptions, std::move(environment));
        if (microphoneRequestedByEnvironment()) turnMicrophoneOnWhenLive(made, sharedMainQueue());
        if (made) wireHUD(made, sharedMainQueue(), picker);
        session = made;
        return made;
      },
      [](const std::string& title, const std::string& description) {
        if (hasDisplay()) SDL_ShowSimpleMessageBox(SDL_MESSAGEBOX_ERROR, title.c_str(), description.c_str(), nullptr);
      });
  coordinator.onLastWindowClosed = [&loop] { loop.stop(); };
  launcherWiring = wireLauncher(coordinator);

  if (!coordinator.applicationDidFinishLaunching()) {
    if (!options.hasTarget()) {
      Log::error("the connection launcher is not in this build: name a host, or a relay with a device ID");
      std::printf("%s\n", ClientOptions::usage().c_str());
    }
    SDL_Quit();
    return 1;
  }

  // A termination signal closes the session window, which ends the program; with only the launcher
  // on screen the program ends at once.
  TerminationSignals signals(mainQueue, [&coordinator, &loop](int signal) {
    Log::info("closing the session (signal " + std::to_string(signal) + ")");
    if (coordinator.activeSession()) {
      coordinator.closeActiveSession();
    } else {
      loop.stop();
    }
  });

  loop.run();

  // Let the session go on the main thread, where its window and renderer live, and wait until every
  // queue of it has finished.
  const auto deadline = std::chrono::steady_clock::now() + kReleaseLimit;
  while (!session.expired() && std::chrono::steady_clock::now() < deadline) {
    mainQueue.runFor(std::chrono::milliseconds(10));
  }
  mainQueue.poll();
  // The host has the session's last frames before the connection closes.
  ControlConnection::finishOrderlyEnds(2 * ControlConnection::maxOrderlyEndWait);
  servicePorts = {};
  SDL_Quit();
  std::fflush(stdout);
  return 0;
}
