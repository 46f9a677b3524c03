// Game controllers on SDL: up to four in connection order, each snapshotted
// into its pad slot on every event it sends.
#include "frontend/input.h"
#include "frontend/window_sdl.h"
#include "host/log.h"

namespace {

// A slot is taken exactly while `controller` is non-null. `id` is the instance id that a pad's
// later events carry, which differs from the device index it was opened with.
struct PadSlot {
  SDL_GameController* controller;
  SDL_JoystickID id;
};
PadSlot slots[input_pad_count] = {};  // window thread only

int slot_of(SDL_JoystickID id) {
  // The handle is tested before the id because an empty slot's id is 0, which a real pad can have
  // too.
  for (int i = 0; i < input_pad_count; ++i)
    if (slots[i].controller && slots[i].id == id) return i;
  return -1;
}

// SDL's Y grows downwards; -(-32768) does not fit, so it stops at 32767.
i16 upwards(Sint16 v) {
  // Widened to 32 bits before negating: -32768 gives 32768 and is cut to 32767, while 32767 gives
  // -32767.
  const i32 up = -static_cast<i32>(v);
  return static_cast<i16>(up > 32767 ? 32767 : up);
}

// SDL's triggers are 0..32767; the pad layout's are 8-bit.
u8 trigger(Sint16 v) { return v <= 0 ? 0 : static_cast<u8>(v >> 7); }

// Reads the whole pad again instead of applying the one event, so a slot never depends on earlier
// events. Pads without a slot are ignored.
void snapshot(SDL_JoystickID id) {
  const int slot = slot_of(id);
  if (slot >= 0) input_store_pad(slot, input_read_pad(slots[slot].controller));
}

void connect(int device_index) {
  const SDL_JoystickID id = SDL_JoystickGetDeviceInstanceID(device_index);
  // A pad announced twice keeps its slot; opening it again would take a second one.
  if (slot_of(id) >= 0) return;
  int free_slot = -1;
  // The lowest gap is filled first: when the pad in slot 0 leaves while 1 and 2 stay, the next one
  // to connect gets slot 0.
  for (int i = 0; i < input_pad_count && free_slot < 0; ++i)
    if (!slots[i].controller) free_slot = i;
  if (free_slot < 0) return;  // a fifth pad plays no part
  SDL_GameController* c = SDL_GameControllerOpen(device_index);
  if (!c) return;
  // Filled before `snapshot`, which finds the pad through this id.
  slots[free_slot] = {c, id};
  if (SDL_GameControllerGetVendor(c) == 0x045E && SDL_GameControllerGetProduct(c) == 0x0B13)
    log_printf(1, "Bluetooth Xbox 045e:0b13 connected\n");
  // Puts buttons already held at connection into the slot without waiting for an event.
  snapshot(id);
}

void disconnect(SDL_JoystickID id) {
  const int slot = slot_of(id);
  if (slot < 0) return;
  SDL_GameControllerClose(slots[slot].controller);
  slots[slot] = {};
  // The zero state releases whatever the pad held; without it the last buttons and stick positions
  // would stay in force.
  input_store_pad(slot, PadState{});
}

}  // namespace

PadState input_read_pad(SDL_GameController* c) {
  struct Pair {
    SDL_GameControllerButton button;
    u16 bit;
  };
  // SDL names the face buttons by position, as the pad layout does.
  static constexpr Pair map[] = {
      {SDL_CONTROLLER_BUTTON_A, pad_a},
      {SDL_CONTROLLER_BUTTON_B, pad_b},
      {SDL_CONTROLLER_BUTTON_X, pad_x},
      {SDL_CONTROLLER_BUTTON_Y, pad_y},
      {SDL_CONTROLLER_BUTTON_BACK, pad_back},
      {SDL_CONTROLLER_BUTTON_START, pad_start},
      {SDL_CONTROLLER_BUTTON_LEFTSTICK, pad_left_thumb},
      {SDL_CONTROLLER_BUTTON_RIGHTSTICK, pad_right_thumb},
      {SDL_CONTROLLER_BUTTON_LEFTSHOULDER, pad_left_shoulder},
      {SDL_CONTROLLER_BUTTON_RIGHTSHOULDER, pad_right_shoulder},
      {SDL_CONTROLLER_BUTTON_DPAD_UP, pad_dpad_up},
      {SDL_CONTROLLER_BUTTON_DPAD_DOWN, pad_dpad_down},
      {SDL_CONTROLLER_BUTTON_DPAD_LEFT, pad_dpad_left},
      {SDL_CONTROLLER_BUTTON_DPAD_RIGHT, pad_dpad_right},
  };
  PadState p{};
  for (const Pair& m : map)
    if (SDL_GameControllerGetButton(c, m.button)) p.buttons = static_cast<u16>(p.buttons | m.bit);
  // The shift by 7 maps 32767 to 255 and 128 to 1; values below 128 come out as 0.
  p.left_trigger = trigger(SDL_GameControllerGetAxis(c, SDL_CONTROLLER_AXIS_TRIGGERLEFT));
  p.right_trigger = trigger(SDL_GameControllerGetAxis(c, SDL_CONTROLLER_AXIS_TRIGGERRIGHT));
  p.left_x = SDL_GameControllerGetAxis(c, SDL_CONTROLLER_AXIS_LEFTX);
  p.left_y = upwards(SDL_GameControllerGetAxis(c, SDL_CONTROLLER_AXIS_LEFTY));
  p.right_x = SDL_GameControllerGetAxis(c, SDL_CONTROLLER_AXIS_RIGHTX);
  p.right_y = upwards(SDL_GameControllerGetAxis(c, SDL_CONTROLLER_AXIS_RIGHTY));
  return p;
}

void input_pad_event(const SDL_Event& e) {
  switch (e.type) {
    case SDL_CONTROLLERDEVICEADDED:
      // The index is only meaningful at this moment, so `connect` turns it into an instance id at
      // once.
      connect(e.cdevice.which);  // a device index
      break;
    case SDL_CONTROLLERDEVICEREMOVED:
      disconnect(e.cdevice.which);  // an instance id
      break;
    case SDL_CONTROLLERDEVICEREMAPPED:
      snapshot(e.cdevice.which);
      break;
    case SDL_CONTROLLERAXISMOTION:
      snapshot(e.caxis.which);
      break;
    case SDL_CONTROLLERBUTTONDOWN:
    case SDL_CONTROLLERBUTTONUP:
      snapshot(e.cbutton.which);
      break;
    default:
      break;
  }
}
