#pragma once
// hid: the controllers the game reads from a 256 KiB shared memory block in
// the console's layout, and the "hid" and "hid:sys" services that hand it out
// and take the game's controller configuration.
//
// The main thread writes one sample into every ring per tick; guest threads
// read the rings without a lock, so each entry is complete before the index
// that shows it is stored. Reconfiguring npad 0 (a guest thread) and the
// per-tick update share one small lock.
#include "core/controller.h"
#include "host/types.h"
#include "ipc/ipc.h"
#include "kernel/kernel.h"

// ---- The shared memory's layout ----

inline constexpr u64 hid_shared_memory_size = 0x40000;

// Every ring: u64 unused, u64 capacity (17), u64 newest index, u64 count (at
// most 16), then 17 entries of a u64 sequence word (2 x the sampling number)
// and the state.
inline constexpr u32 hid_lifo_header_size = 32;
inline constexpr u32 hid_lifo_capacity_offset = 8;
inline constexpr u32 hid_lifo_index_offset = 16;
inline constexpr u32 hid_lifo_count_offset = 24;
inline constexpr u32 hid_lifo_entries = 17;
inline constexpr u32 hid_lifo_max_count = 16;

inline constexpr u32 hid_debug_pad_offset = 0x0000;
inline constexpr u32 hid_touch_offset = 0x0400;
inline constexpr u32 hid_mouse_offset = 0x3400;
inline constexpr u32 hid_keyboard_offset = 0x3800;
inline constexpr u32 hid_npad_offset = 0x9A00;
inline constexpr u32 hid_npad_size = 0x5000;
inline constexpr u32 hid_npad_count = 10;

// Entry sizes (u64 sequence word + state).
inline constexpr u32 hid_debug_pad_entry = 0x28;
inline constexpr u32 hid_touch_entry = 0x298;
inline constexpr u32 hid_mouse_entry = 0x30;
inline constexpr u32 hid_keyboard_entry = 0x38;
inline constexpr u32 hid_npad_entry = 0x30;
inline constexpr u32 hid_six_axis_entry = 0x68;

// Inside one npad's block.
inline constexpr u32 hid_npad_style_field = 0x0000;
inline constexpr u32 hid_npad_joy_mode_field = 0x0004;
inline constexpr u32 hid_npad_full_key_colour = 0x0008;
inline constexpr u32 hid_npad_joy_colour = 0x0014;
inline constexpr u32 hid_npad_full_key_lifo = 0x0028;
inline constexpr u32 hid_npad_handheld_lifo = 0x0378;
inline constexpr u32 hid_npad_joy_dual_lifo = 0x06C8;
inline constexpr u32 hid_npad_full_key_six_axis_lifo = 0x1758;
inline constexpr u32 hid_npad_joy_left_six_axis_lifo = 0x2568;
inline constexpr u32 hid_npad_joy_right_six_axis_lifo = 0x2C70;
inline constexpr u32 hid_npad_device_type_field = 0x4188;
inline constexpr u32 hid_npad_properties_field = 0x4190;
inline constexpr u32 hid_npad_battery_field = 0x419C;
inline constexpr u32 hid_npad_footer_field = 0x41AC;

inline constexpr u32 hid_npad_offset_of(u32 npad) { return hid_npad_offset + npad * hid_npad_size; }

inline constexpr u32 hid_style_full_key = 1;
inline constexpr u32 hid_style_joy_dual = 4;
inline constexpr u32 hid_device_full_key = 1;
inline constexpr u32 hid_device_joy_dual = 0x30;

// One sample of a controller as the game reads it.
struct HidNpadState {
  u64 sampling_number;
  u64 buttons;
  i32 left_x, left_y, right_x, right_y;
  u32 attributes;  // 1: connected
  u32 reserved;
};
static_assert(sizeof(HidNpadState) == 40);

// Gravity only: the controller lies still.
struct HidSixAxisState {
  u64 delta_time;
  u64 sampling_number;
  float acceleration[3];
  float angular_velocity[3];
  float angle[3];
  float direction[9];
  u32 attributes;
  u32 reserved;
};
static_assert(sizeof(HidSixAxisState) == 96);

// ---- Start-up and the tick ----

// Creates the shared memory, configures npad 0, writes the first two samples
// and registers "hid" and "hid:sys".
void hid_init();
// One sample from the frontend's controller into every ring (main thread).
void hid_update(const ControllerState& controller);

// ---- The pieces ----

// npad 0 from the supported style set: full key unless only joy dual fits.
// Signals npad 0's style event when it exists.
void hid_configure_npad();
// The constant fields of an npad's block.
void hid_npad_init(u32 npad, u32 style, u32 device_type);
// Writes the entry after the newest, then publishes it.
void hid_lifo_push(u8* lifo, u32 entry_size, const void* state, u32 state_size, u64 sampling_number);
// The controller as npad 0's state: the buttons plus the stick directions.
HidNpadState hid_npad_state(const ControllerState& controller, u64 sampling_number);

// The live contents, null before hid_init.
SharedMemory* hid_shared_memory();
u8* hid_memory();

// ---- Services ----

IpcService* hid_open_service();
IpcService* hid_sys_open_service();
u32 hid_handler(IpcService* service, IpcRequest* request);
u32 hid_applet_resource_handler(IpcService* service, IpcRequest* request);
u32 hid_active_vibration_device_list_handler(IpcService* service, IpcRequest* request);
u32 hid_sys_handler(IpcService* service, IpcRequest* request);

// npad style event of an index (0-9), null until the game asked for it.
KernelEvent* hid_npad_style_event(u32 index);
u32 hid_supported_style_set();

// Tests only: no shared memory, no events, the counters at their start.
void hid_reset_for_test();
