#pragma once

// A client session on the test's private X desktop against a scripted host: what the window tests share.
#include <chrono>
#include <memory>
#include <string>

#include "Client/ClientTestSupport.h"
#include "DesktopEnvironment.h"
#include "KelvarinClient/ClientSession.h"
#include "KelvarinClient/NullClientServices.h"
#include "KelvarinPlatform/Linux/LinuxVideoDecoderFactory.h"
#include "KelvarinPlatform/Linux/SDLEventLoop.h"
#include "KelvarinPlatform/Linux/SDLSessionWindow.h"
#include "KelvarinPlatform/TaskScheduler.h"

namespace kelvarin::test {

// The test's private desktop (Xvfb with openbox), made the one this process's windows open on, with
// software GL.
inline std::unique_ptr<testing::DesktopEnvironment> openLiveDesktop(int width, int height) {
  auto desktop = std::make_unique<testing::DesktopEnvironment>(
      testing::DesktopEnvironment::Options{.width = width, .height = height, .windowManager = true});
  setenv("DISPLAY", desktop->display().c_str(), 1);
  setenv("SDL_VIDEODRIVER", "x11", 1);
  setenv("LIBGL_ALWAYS_SOFTWARE", "1", 1);
  return desktop;
}

// A session with real SDL windows and no services (but the file chooser, when given), connecting to `host`
// with its code, without audio.
inline std::shared_ptr<ClientSession> makeLiveSession(ScriptedHost& host, const std::shared_ptr<SerialQueue>& mainQueue,
                                                      platform::LinuxVideoDecoderFactory& decoders,
                                                      std::shared_ptr<FilePickerService> picker = nullptr) {
  ClientSessionEnvironment environment;
  environment.mainQueue = mainQueue;
  environment.scheduler = &QueueTaskScheduler::shared();
  environment.decoderFactory = &decoders;
  environment.makeWindow = [](const std::string& title, int width, int height) {
    return std::unique_ptr<platform::SessionWindow>(platform::SDLSessionWindow::create(title, width, height));
  };
  environment.services = NullClientServices::make();
  if (picker) environment.services.filePicker = std::move(picker);
  environment.deviceName = "integration-client";
  ClientOptions options;
  options.host = "127.0.0.1";
  options.controlPort = host.controlPort();
  options.mediaPort = host.mediaPort();
  options.accessCode = "482913";
  options.enableAudio = false;
  options.frameRate = 30;
  return ClientSession::create(options, std::move(environment));
}

// Closes the session's window and lets the main loop run until the session is gone.
inline void releaseLiveSession(std::shared_ptr<ClientSession>& session, platform::SDLEventLoop& loop) {
  if (!session) return;
  session->closeWindow();
  std::weak_ptr<ClientSession> weak = session;
  session.reset();
  loop.runUntil([&] { return weak.expired(); }, std::chrono::seconds(10));
}

}  // namespace kelvarin::test
