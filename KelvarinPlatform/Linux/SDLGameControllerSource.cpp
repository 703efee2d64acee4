/*
 * Lists the joysticks SDL knows and reads the one at device index 0 as a gamepad. An SDL event
 * watch closes handles of unplugged devices and tells observers about changes, while readings open
 * handles on demand and keep them in opened_. Both sides touch that map only under SDL's joystick
 * lock. The watch holds a raw pointer to this object, so it lives exactly from the end of
 * construction to the start of destruction.
 */
#include "KelvarinPlatform/Linux/SDLGameControllerSource.h"

#include <SDL.h>

#include <algorithm>
#include <stdexcept>
#include <string>

namespace kelvarin::platform {

namespace {

// The raw range is lopsided: -32768 / 32767 is just below -1 and is clamped to -1, while 16384
// gives about 0.5.
float stickValue(Sint16 raw) { return std::clamp(static_cast<float>(raw) / 32767.0f, -1.0f, 1.0f); }

// Holds SDL's joystick lock for one scope.
struct JoystickLock {
  // SDL's joystick lock is recursive, so SDL calls that take it themselves can be made while it is
  // held.
  JoystickLock() { SDL_LockJoysticks(); }
  ~JoystickLock() { SDL_UnlockJoysticks(); }
};

}  // namespace

SDLGameControllerSource::SDLGameControllerSource() {
  // A throw here skips the destructor, which is why the event watch is added only after the
  // subsystem has started.
  if (SDL_InitSubSystem(SDL_INIT_GAMECONTROLLER) != 0) {
    throw std::runtime_error(std::string("SDL game controllers unavailable: ") + SDL_GetError());
  }
  SDL_AddEventWatch(&SDLGameControllerSource::watchEvents, this);
}

SDLGameControllerSource::~SDLGameControllerSource() {
  // The order matters: first no more callbacks can reach this object, then the handles are closed,
  // and only then is the subsystem released.
  SDL_DelEventWatch(&SDLGameControllerSource::watchEvents, this);
  {
    JoystickLock lock;
    for (const auto& [instance, controller] : opened_) SDL_GameControllerClose(controller);
    opened_.clear();
  }
  SDL_QuitSubSystem(SDL_INIT_GAMECONTROLLER);
}

int SDLGameControllerSource::watchEvents(void* self, SDL_Event* event) {
  auto* source = static_cast<SDLGameControllerSource*>(self);
  if (event->type == SDL_JOYDEVICEREMOVED) {
    JoystickLock lock;
    // For a removal, `which` is the instance ID, the key of opened_; for an addition it is a
    // device index, so it must not be looked up here.
    if (const auto found = source->opened_.find(event->jdevice.which); found != source->opened_.end()) {
      SDL_GameControllerClose(found->second);
      source->opened_.erase(found);
    }
  }
  // Observers are notified after the lock's scope has ended, so they do not run under the lock
  // taken here.
  if (event->type == SDL_JOYDEVICEADDED || event->type == SDL_JOYDEVICEREMOVED) source->observers_.notify();
  // SDL ignores the result of an event watch.
  return 0;
}

std::vector<GameControllerInfo> SDLGameControllerSource::controllers() {
  // Held for the whole listing so that the device indexes stay valid between the count and the
  // name lookups.
  JoystickLock lock;
  std::vector<GameControllerInfo> list;
  const int count = SDL_NumJoysticks();
  for (int i = 0; i < count; ++i) {
    const bool gamepad = SDL_IsGameController(i) == SDL_TRUE;
    const char* name = gamepad ? SDL_GameControllerNameForIndex(i) : SDL_JoystickNameForIndex(i);
    // A null or empty name becomes nullopt.
    list.push_back(GameControllerInfo{.name = name && *name ? std::optional<std::string>(name) : std::nullopt,
                                      .hasExtendedProfile = gamepad});
  }
  return list;
}

std::optional<ExtendedGamepadReading> SDLGameControllerSource::readFirstController() {
  JoystickLock lock;
  // Only index 0 counts: with a plain joystick there and a gamepad at index 1, the result is
  // nullopt.
  if (SDL_NumJoysticks() < 1 || SDL_IsGameController(0) != SDL_TRUE) return std::nullopt;
  // Device indexes shift as joysticks come and go; the instance ID stays with one connection, so
  // it is the key for the open handle.
  const SDL_JoystickID instance = SDL_JoystickGetDeviceInstanceID(0);
  SDL_GameController* controller = nullptr;
  if (const auto found = opened_.find(instance); found != opened_.end()) {
    controller = found->second;
  } else {
    controller = SDL_GameControllerOpen(0);
    if (!controller) return std::nullopt;
    // The handle stays open for later readings until the device is removed or this object is
    // destroyed.
    opened_[instance] = controller;
  }
  const auto pressed = [&](SDL_GameControllerButton button) {
    return SDL_GameControllerGetButton(controller, button) == 1;
  };
  // Tells a button the pad lacks (nullopt) from one that is merely not pressed (false).
  const auto optionalButton = [&](SDL_GameControllerButton button) -> std::optional<bool> {
    if (SDL_GameControllerHasButton(controller, button) != SDL_TRUE) return std::nullopt;
    return pressed(button);
  };
  const auto axis = [&](SDL_GameControllerAxis a) { return SDL_GameControllerGetAxis(controller, a); };
  ExtendedGamepadReading reading;
  reading.buttonA = pressed(SDL_CONTROLLER_BUTTON_A);
  reading.buttonB = pressed(SDL_CONTROLLER_BUTTON_B);
  reading.buttonX = pressed(SDL_CONTROLLER_BUTTON_X);
  reading.buttonY = pressed(SDL_CONTROLLER_BUTTON_Y);
  reading.leftShoulder = pressed(SDL_CONTROLLER_BUTTON_LEFTSHOULDER);
  reading.rightShoulder = pressed(SDL_CONTROLLER_BUTTON_RIGHTSHOULDER);
  reading.dpadUp = pressed(SDL_CONTROLLER_BUTTON_DPAD_UP);
  reading.dpadDown = pressed(SDL_CONTROLLER_BUTTON_DPAD_DOWN);
  reading.dpadLeft = pressed(SDL_CONTROLLER_BUTTON_DPAD_LEFT);
  reading.dpadRight = pressed(SDL_CONTROLLER_BUTTON_DPAD_RIGHT);
  reading.buttonMenu = pressed(SDL_CONTROLLER_BUTTON_START);
  reading.buttonOptions = optionalButton(SDL_CONTROLLER_BUTTON_BACK);
  reading.leftThumbstickButton = optionalButton(SDL_CONTROLLER_BUTTON_LEFTSTICK);
  reading.rightThumbstickButton = optionalButton(SDL_CONTROLLER_BUTTON_RIGHTSTICK);
  // SDL's y axes point down; the gamepad's point up.
  reading.leftThumbstickX = stickValue(axis(SDL_CONTROLLER_AXIS_LEFTX));
  // Negated after clamping, so a stick pushed fully up, raw -32768, becomes exactly 1.
  reading.leftThumbstickY = -stickValue(axis(SDL_CONTROLLER_AXIS_LEFTY));
  reading.rightThumbstickX = stickValue(axis(SDL_CONTROLLER_AXIS_RIGHTX));
  reading.rightThumbstickY = -stickValue(axis(SDL_CONTROLLER_AXIS_RIGHTY));
  // SDL reports triggers from 0 at rest to 32767, so they need no shift, unlike a full-range axis;
  // 16384 gives about 0.5.
  reading.leftTrigger = std::clamp(static_cast<float>(axis(SDL_CONTROLLER_AXIS_TRIGGERLEFT)) / 32767.0f, 0.0f, 1.0f);
  reading.rightTrigger = std::clamp(static_cast<float>(axis(SDL_CONTROLLER_AXIS_TRIGGERRIGHT)) / 32767.0f, 0.0f, 1.0f);
  return reading;
}

}  // namespace kelvarin::platform
