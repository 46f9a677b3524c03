#pragma once
// Input: the keyboard, the mouse as the right stick, up to four game
// controllers and the input script, turned into the one controller the game
// sees. The window thread keeps the raw state; the main thread builds the
// ControllerState from it once per tick.
#include <atomic>

#include "core/controller.h"
#include "host/types.h"

// Main thread, once per tick, right before hid: one shared lock, no
// allocation, no SDL call.
ControllerState input_poll();

// The bits of one key (an SDL keycode); 0 for an unmapped key. Bits 40..47
// are the stick keys: 40 A, 41 W, 42 D, 43 S (left stick left, up, right,
// down), 44 J, 45 I, 46 L, 47 K (the right stick's).
u64 input_key_mask(i32 key);
// 32767 x (positive bit set) - 32767 x (negative bit set).
i32 input_key_axis(u64 mask, int negative_bit, int positive_bit);
// 0 inside -7000..7000 (exclusive), else the value.
i32 input_dead_zone(i32 value);

// One pad in the layout of an Xbox pad's report: its button bits below,
// triggers 0..255, sticks with up positive.
struct PadState {
  u16 buttons;
  u8 left_trigger, right_trigger;
  i16 left_x, left_y, right_x, right_y;
};
inline constexpr u16 pad_dpad_up = 0x0001;
inline constexpr u16 pad_dpad_down = 0x0002;
inline constexpr u16 pad_dpad_left = 0x0004;
inline constexpr u16 pad_dpad_right = 0x0008;
inline constexpr u16 pad_start = 0x0010;
inline constexpr u16 pad_back = 0x0020;
inline constexpr u16 pad_left_thumb = 0x0040;
inline constexpr u16 pad_right_thumb = 0x0080;
inline constexpr u16 pad_left_shoulder = 0x0100;
inline constexpr u16 pad_right_shoulder = 0x0200;
inline constexpr u16 pad_a = 0x1000;  // the bottom face button
inline constexpr u16 pad_b = 0x2000;  // the right one
inline constexpr u16 pad_x = 0x4000;  // the left one
inline constexpr u16 pad_y = 0x8000;  // the top one
inline constexpr int input_pad_count = 4;

// The mouse stick's state between updates (main thread).
struct InputMouse {
  u64 last_ns = 0;
  i32 stick_x = 0, stick_y = 0;
};

// Everything one tick's controller is built from.
struct InputSources {
  u64 keys;     // the key mask
  bool active;  // the window has the focus and the controls window is closed
  i32 mouse_right_stick;
  i32 mouse_sensitivity_percent;  // 10..500
  i32 mouse_invert;               // bit 0 horizontal, bit 1 vertical
  // Motion not yet consumed, taken (exchanged with 0) by an update.
  std::atomic<i32>* mouse_x;
  std::atomic<i32>* mouse_y;
  const PadState* pads;  // in connection order
  int pad_count;
  const char* script;  // "start:mask,..."
  u64 script_ms;       // milliseconds since the window started
  u64 now_ns;
};

// The core of input_poll: keys, then the mouse stick, then the pads where
// keys left a stick at rest, the direction bits and the script.
ControllerState input_build(const InputSources& in, InputMouse& mouse);

// The buttons the script holds at `t_ms`: each entry presses its mask for
// 300 ms from its start.
u64 input_script_buttons(const char* script, u64 t_ms);

// 5 at 10 %, 1250 at 500 %.
double input_mouse_gain(i32 sensitivity_percent);

// Window thread.
extern std::atomic<u64> key_mask;
extern std::atomic<i32> mouse_accum_x, mouse_accum_y;
// Replaces one pad's state (exclusive pad_lock); slot 0..3.
void input_store_pad(int slot, const PadState& state);
// Zeroes every pad (focus loss).
void input_clear_pads();
// Drops motion not yet read.
void input_drop_mouse_motion();
