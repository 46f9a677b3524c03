#pragma once
// The one controller the game sees: built by the frontend once per main-loop
// tick and handed by the main loop to hid, both on the main thread.
#include "host/types.h"

// Button bits in the console's layout.
inline constexpr u64 controller_a = 1ull << 0;
inline constexpr u64 controller_b = 1ull << 1;
inline constexpr u64 controller_x = 1ull << 2;
inline constexpr u64 controller_y = 1ull << 3;
inline constexpr u64 controller_left_stick_press = 1ull << 4;
inline constexpr u64 controller_right_stick_press = 1ull << 5;
inline constexpr u64 controller_l = 1ull << 6;
inline constexpr u64 controller_r = 1ull << 7;
inline constexpr u64 controller_zl = 1ull << 8;
inline constexpr u64 controller_zr = 1ull << 9;
inline constexpr u64 controller_plus = 1ull << 10;
inline constexpr u64 controller_minus = 1ull << 11;
inline constexpr u64 controller_dpad_left = 1ull << 12;
inline constexpr u64 controller_dpad_up = 1ull << 13;
inline constexpr u64 controller_dpad_right = 1ull << 14;
inline constexpr u64 controller_dpad_down = 1ull << 15;
// Stick directions, from the final stick values: left stick bits 16..19
// (left, up, right, down), right stick 20..23.
inline constexpr u64 controller_left_stick_left = 1ull << 16;
inline constexpr u64 controller_left_stick_up = 1ull << 17;
inline constexpr u64 controller_left_stick_right = 1ull << 18;
inline constexpr u64 controller_left_stick_down = 1ull << 19;
inline constexpr u64 controller_right_stick_left = 1ull << 20;
inline constexpr u64 controller_right_stick_up = 1ull << 21;
inline constexpr u64 controller_right_stick_right = 1ull << 22;
inline constexpr u64 controller_right_stick_down = 1ull << 23;

struct ControllerState {
  u64 buttons;
  // -32767..32767 from keys and the mouse (a pad can give -32768); right and
  // up are positive.
  i32 left_x, left_y, right_x, right_y;
  // No touch source yet: always 0.
  u32 touch_active;
  i32 touch_x, touch_y;
};

// The direction bits of the four stick values: each set when its axis lies
// strictly beyond 16000 that way. The frontend adds them to the controller
// it builds, and hid to each sample it writes.
inline constexpr i32 controller_direction_threshold = 16000;
inline u64 controller_direction_bits(const ControllerState& s) {
  constexpr i32 t = controller_direction_threshold;
  u64 b = 0;
  if (s.left_x < -t) b |= controller_left_stick_left;
  if (s.left_y > t) b |= controller_left_stick_up;
  if (s.left_x > t) b |= controller_left_stick_right;
  if (s.left_y < -t) b |= controller_left_stick_down;
  if (s.right_x < -t) b |= controller_right_stick_left;
  if (s.right_y > t) b |= controller_right_stick_up;
  if (s.right_x > t) b |= controller_right_stick_right;
  if (s.right_y < -t) b |= controller_right_stick_down;
  return b;
}
