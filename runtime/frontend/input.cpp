/*
 * Merges keyboard, mouse, game controllers and scripted presses into one ControllerState. Key
 * bits, mouse counts and pad states wait in shared variables; input_poll gathers them into an
 * InputSources, and input_build combines them using only that and the InputMouse it is given. Keys
 * set the sticks first, the mouse then replaces the right stick when it is enabled, and pads fill
 * a stick that is still at rest. Without focus, or with the controls page open, only scripted
 * presses get through.
 */
#include "frontend/input.h"

#include <SDL_keycode.h>
#include <pthread.h>

#include <cmath>
#include <cstdlib>

#include "core/settings.h"
#include "frontend/controls.h"
#include "frontend/window.h"
#include "frontend/window_settings.h"
#include "host/host.h"

// The low 16 bits are buttons and bits 40 to 47 are stick directions, as input_key_mask assigns
// them.
std::atomic<u64> key_mask{0};
// Counts add up here until mouse_stick takes them or input_drop_mouse_motion discards them.
std::atomic<i32> mouse_accum_x{0}, mouse_accum_y{0};

namespace {

// Written by the window thread on each controller event, read by input_poll.
pthread_rwlock_t pad_lock = PTHREAD_RWLOCK_INITIALIZER;
PadState pads[input_pad_count] = {};

InputMouse mouse;  // main thread

constexpr i32 stick_max = 32767;
constexpr u8 trigger_threshold = 60;
constexpr u64 mouse_update_ns = 8'000'000;
constexpr u64 script_press_ms = 300;

int bit(u64 mask, int n) { return static_cast<int>((mask >> n) & 1); }

// Limits the value before the cast, since converting a double outside the range of i32 is
// undefined.
i32 clamp_stick(double v) {
  if (v > stick_max) v = stick_max;
  if (v < -stick_max) v = -stick_max;
  return static_cast<i32>(v);  // toward zero
}

u64 pad_buttons(const PadState& p) {
  struct Pair {
    u16 pad;
    u64 console;
  };
  // The face buttons go by position: the pad's right button is the console's A.
  static constexpr Pair map[] = {
      {pad_b, controller_a},
      {pad_a, controller_b},
      {pad_y, controller_x},
      {pad_x, controller_y},
      {pad_left_thumb, controller_left_stick_press},
      {pad_right_thumb, controller_right_stick_press},
      {pad_left_shoulder, controller_l},
      {pad_right_shoulder, controller_r},
      {pad_start, controller_plus},
      {pad_back, controller_minus},
      {pad_dpad_left, controller_dpad_left},
      {pad_dpad_up, controller_dpad_up},
      {pad_dpad_right, controller_dpad_right},
      {pad_dpad_down, controller_dpad_down},
  };
  u64 buttons = 0;
  for (const Pair& m : map)
    if (p.buttons & m.pad) buttons |= m.console;
  // The threshold itself does not count: 60 is released, 61 is pressed.
  if (p.left_trigger > trigger_threshold) buttons |= controller_zl;
  if (p.right_trigger > trigger_threshold) buttons |= controller_zr;
  return buttons;
}

// Turns mouse speed into a stick position that is held between updates. Less than 8 ms after the
// last update nothing changes, and the counts go on adding up for the next one.
void mouse_stick(const InputSources& in, InputMouse& m) {
  const u64 elapsed = in.now_ns - m.last_ns;
  if (!in.active) {
    m.stick_x = m.stick_y = 0;
    // Keeps the clock current, so the first update after a pause is not averaged over the whole
    // pause.
    m.last_ns = in.now_ns;
  } else if (elapsed >= mouse_update_ns) {
    // Reads and clears in one step, so motion arriving at the same moment is kept for the next
    // update.
    const i32 dx = in.mouse_x->exchange(0);
    const i32 dy = in.mouse_y->exchange(0);
    // Counts per nanosecond, so the stick follows the speed, not the tick rate.
    const double scale = input_mouse_gain(in.mouse_sensitivity_percent) * 16'383'500'000.0 / static_cast<double>(elapsed);
    m.stick_x = clamp_stick(dx * scale);
    m.stick_y = clamp_stick(-dy * scale);  // mouse down is stick down
    m.last_ns = in.now_ns;
  }
}

template <class T>
T relaxed(const T& v) {
  return std::atomic_ref<const T>(v).load(std::memory_order_relaxed);
}

}  // namespace

u64 input_key_mask(i32 key) {
  switch (key) {
    case SDLK_SPACE:
    case SDLK_x:
      return controller_a;
    case SDLK_z:
      return controller_b;
    case SDLK_c:
      return controller_x;
    case SDLK_v:
      return controller_y;
    case SDLK_q:
      return controller_l;
    case SDLK_e:
      return controller_r;
    case SDLK_1:
      return controller_zl;
    case SDLK_3:
      return controller_zr;
    case SDLK_RETURN:
    case SDLK_KP_ENTER:
      return controller_plus;
    case SDLK_BACKSPACE:
      return controller_minus;
    case SDLK_LEFT:
      return controller_dpad_left;
    case SDLK_UP:
      return controller_dpad_up;
    case SDLK_RIGHT:
      return controller_dpad_right;
    case SDLK_DOWN:
      return controller_dpad_down;
    case SDLK_a:
      // Bits 40 to 43 are left, up, right and down of the left stick, and 44 to 47 are the same
      // for the right. input_build names these numbers directly, so they must change together.
      return 1ull << 40;
    case SDLK_w:
      return 1ull << 41;
    case SDLK_d:
      return 1ull << 42;
    case SDLK_s:
      return 1ull << 43;
    case SDLK_j:
      return 1ull << 44;
    case SDLK_i:
      return 1ull << 45;
    case SDLK_l:
      return 1ull << 46;
    case SDLK_k:
      return 1ull << 47;
    default:
      return 0;
  }
}

i32 input_key_axis(u64 mask, int negative_bit, int positive_bit) {
  // Opposite keys held together cancel out to 0.
  return stick_max * bit(mask, positive_bit) - stick_max * bit(mask, negative_bit);
}

// Values from -6999 to 6999 count as rest. Beyond that the value passes unscaled, so the stick
// jumps straight to 7000.
i32 input_dead_zone(i32 value) { return value > -7000 && value < 7000 ? 0 : value; }

double input_mouse_gain(i32 sensitivity_percent) {
  // Exponential, so equal steps multiply the gain by an equal factor: 10 % gives 5, 255 % about 79
  // and 500 % gives 1250.
  return 5.0 * std::pow(250.0, (sensitivity_percent - 10) / 490.0);
}

// Entries are a decimal start in milliseconds, a colon and a hexadecimal button mask, separated by
// commas. "1000:1,1200:2" gives 1 at 1100, 3 at 1250 and 2 at 1300, as each press lasts 300 ms.
// Reading stops at the first malformed entry.
u64 input_script_buttons(const char* script, u64 t_ms) {
  u64 buttons = 0;
  const char* p = script;
  while (*p) {
    char* end;
    const u64 start = std::strtoull(p, &end, 10);
    if (end == p || *end != ':') break;  // an entry starts with a number and a colon
    p = end + 1;
    const u64 mask = std::strtoull(p, &end, 16);
    p = end;
    // The first comparison protects the second: the numbers are unsigned, and a start in the
    // future would wrap round.
    if (t_ms >= start && t_ms - start < script_press_ms) buttons |= mask;
    if (*p == ',') ++p;
  }
  return buttons;
}

ControllerState input_build(const InputSources& in, InputMouse& m) {
  ControllerState s{};
  const u64 keys = in.active ? in.keys : 0;
  u64 buttons = keys & 0xFFFF;
  s.left_x = input_key_axis(keys, 40, 42);
  s.left_y = input_key_axis(keys, 43, 41);
  s.right_x = input_key_axis(keys, 44, 46);
  s.right_y = input_key_axis(keys, 47, 45);

  if (in.mouse_right_stick) {
    mouse_stick(in, m);
    // The mouse owns the right stick, even at rest.
    s.right_x = in.mouse_invert & 1 ? -m.stick_x : m.stick_x;
    // Bit 1 of the setting flips up and down, bit 0 left and right. Negating cannot overflow,
    // because the stick is held to 32767 either way.
    s.right_y = in.mouse_invert & 2 ? -m.stick_y : m.stick_y;
  }

  if (in.active) {
    for (int i = 0; i < in.pad_count; ++i) {
      const PadState& p = in.pads[i];
      buttons |= pad_buttons(p);
      // A pad moves a stick only while both axes are zero, so two sources never mix on one stick;
      // the first pad off centre wins. Buttons, in contrast, add up across all pads.
      if (s.left_x == 0 && s.left_y == 0) {
        s.left_x = input_dead_zone(p.left_x);
        s.left_y = input_dead_zone(p.left_y);
      }
      if (s.right_x == 0 && s.right_y == 0) {
        s.right_x = input_dead_zone(p.right_x);
        s.right_y = input_dead_zone(p.right_y);
      }
    }
  }

  // Derived from the final sticks, so it has to follow the keys, the mouse and the pads.
  buttons |= controller_direction_bits(s);
  if (in.script && in.script[0]) buttons |= input_script_buttons(in.script, in.script_ms);
  s.buttons = buttons;
  return s;
}

// Call it from the main thread only: the mouse state it passes on has no lock.
ControllerState input_poll() {
  const u64 now = host_time_ns();
  InputSources in{};
  in.active = window_focused.load(std::memory_order_relaxed) && !controls_open.load(std::memory_order_relaxed);
  in.keys = key_mask.load(std::memory_order_relaxed);
  in.mouse_right_stick = relaxed(mouse_right_stick);
  in.mouse_sensitivity_percent = relaxed(mouse_sensitivity_percent);
  in.mouse_invert = relaxed(mouse_invert);
  in.mouse_x = &mouse_accum_x;
  in.mouse_y = &mouse_accum_y;
  // Filled only when input is active; otherwise the pad count stays 0 and the array is not read.
  // Copying under the lock keeps the window thread's wait short and gives input_build a steady
  // picture.
  PadState snapshot[input_pad_count];
  if (in.active) {
    pthread_rwlock_rdlock(&pad_lock);
    for (int i = 0; i < input_pad_count; ++i) snapshot[i] = pads[i];
    pthread_rwlock_unlock(&pad_lock);
    in.pads = snapshot;
    in.pad_count = input_pad_count;
  }
  in.script = input_script.get();
  in.script_ms = (now - window_start_ns) / 1'000'000;
  in.now_ns = now;
  return input_build(in, mouse);
}

void input_store_pad(int slot, const PadState& state) {
  // A slot outside the array is ignored.
  if (slot < 0 || slot >= input_pad_count) return;
  pthread_rwlock_wrlock(&pad_lock);
  pads[slot] = state;
  pthread_rwlock_unlock(&pad_lock);
}

// Resets all pads under one lock, so input_poll sees either the old states or every pad at rest.
void input_clear_pads() {
  pthread_rwlock_wrlock(&pad_lock);
  for (PadState& p : pads) p = PadState{};
  pthread_rwlock_unlock(&pad_lock);
}

void input_drop_mouse_motion() {
  mouse_accum_x.exchange(0);
  mouse_accum_y.exchange(0);
}
