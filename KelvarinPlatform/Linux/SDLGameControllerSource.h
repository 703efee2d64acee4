#pragma once

#include <map>
#include <mutex>

#include "KelvarinPlatform/GameControllerSource.h"
#include "KelvarinPlatform/ObserverList.h"

union SDL_Event;
struct _SDL_GameController;

namespace kelvarin::platform {

// Game controllers through SDL2's GameController API. A joystick SDL knows as a game controller is a full
// gamepad; any other joystick is listed without one. Axes are scaled to -1…1 with y pointing up, triggers
// to 0…1; BACK is the options button and the stick clicks the thumbstick buttons, each only where the pad
// has it; START is the menu button.
//
// SDL updates controller state and reports connects and disconnects while the program pumps SDL events on
// its main thread (the client's window loop does); observers are called there. Readings are taken under
// SDL's joystick lock, from any thread. Construct and destroy it on the main thread.
class SDLGameControllerSource final : public GameControllerSource {
 public:
  // Starts SDL's game-controller subsystem; throws std::runtime_error with SDL's reason when it cannot.
  SDLGameControllerSource();
  ~SDLGameControllerSource() override;
  SDLGameControllerSource(const SDLGameControllerSource&) = delete;
  SDLGameControllerSource& operator=(const SDLGameControllerSource&) = delete;

  std::vector<GameControllerInfo> controllers() override;
  std::optional<ExtendedGamepadReading> readFirstController() override;
  std::uint64_t addObserver(Observer observer) override { return observers_.add(std::move(observer)); }
  void removeObserver(std::uint64_t key) override { observers_.remove(key); }

 private:
  static int watchEvents(void* self, ::SDL_Event* event);

  ObserverList observers_;
  // Controllers opened for reading, by joystick instance; under SDL's joystick lock.
  std::map<std::int32_t, ::_SDL_GameController*> opened_;
};

}  // namespace kelvarin::platform
