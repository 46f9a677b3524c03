// hid's shared memory: the rings, npad 0's configuration and the per-tick
// sample.
#include <atomic>
#include <cstring>

#include "services/hid/hid.h"
#include "services/hid/hid_internal.h"

HidState hid_state;

namespace {

// std::atomic_ref needs an aligned u64, so a ring's offset in the block must stay a multiple of 8,
// as all those in hid.h are.
std::atomic_ref<u64> lifo_word(u8* lifo, u32 offset) { return std::atomic_ref<u64>(*reinterpret_cast<u64*>(lifo + offset)); }

void put32(u8* at, u32 value) { std::memcpy(at, &value, 4); }

// Idle devices carry only the sampling number; the largest is the touch
// screen's state.
struct IdleState {
  u64 sampling_number;
  // Makes the struct 0x290 bytes, exactly a touch entry without its sequence word.
  u8 rest[hid_touch_entry - 16];
};

// Smaller rings take just the front of the idle state: a keyboard entry of 0x38 bytes gets the
// number and 40 zero bytes.
void push_idle(u8* lifo, u32 entry_size, u64 n) {
  IdleState idle{};
  idle.sampling_number = n;
  hid_lifo_push(lifo, entry_size, &idle, entry_size - 8, n);
}

// The caller holds hid_state.lock and has checked `npad`. The rings are left alone, so
// reconfiguring keeps the samples already written.
void npad_init_locked(u8* memory, u32 npad, u32 style, u32 device_type) {
  u8* p = memory + hid_npad_offset_of(npad);
  put32(p + hid_npad_style_field, style);
  put32(p + hid_npad_joy_mode_field, 0);
  // These 12 bytes end at 0x14, where the joy colours start, and those 20 end at 0x28, where the
  // first ring starts; a longer array would overwrite it.
  const u32 full_key_colour[] = {1, 0xFF323232, 0xFF0A0A0A};
  const u32 joy_colour[] = {1, 0xFF3C3C3C, 0xFF0A0A0A, 0xFF3C3C3C, 0xFF0A0A0A};
  std::memcpy(p + hid_npad_full_key_colour, full_key_colour, sizeof full_key_colour);
  std::memcpy(p + hid_npad_joy_colour, joy_colour, sizeof joy_colour);
  put32(p + hid_npad_device_type_field, device_type);
  const u64 properties = 0x180F;
  std::memcpy(p + hid_npad_properties_field, &properties, 8);
  const u32 batteries[] = {4, 4, 4, 0};  // dual, left, right, then the word before the footer
  std::memcpy(p + hid_npad_battery_field, batteries, sizeof batteries);
  p[hid_npad_footer_field] = 3;
}

}  // namespace

void hid_lifo_push(u8* lifo, u32 entry_size, const void* state, u32 state_size, u64 sampling_number) {
  // The index is the game's memory too: whatever it holds, the next entry
  // stays inside the ring.
  const u64 next = (lifo_word(lifo, hid_lifo_index_offset).load(std::memory_order_relaxed) + 1) % hid_lifo_entries;
  // Index 16 wraps to entry 0. In a zeroed ring the first push lands in entry 1, because the
  // stored index is 0.
  u8* entry = lifo + hid_lifo_header_size + next * entry_size;
  const u64 sequence = 2 * sampling_number;
  std::memcpy(entry, &sequence, 8);
  // Capped so that an oversized state cannot run into the next entry; a shorter one leaves the
  // entry's tail as it was.
  std::memcpy(entry + 8, state, state_size < entry_size - 8 ? state_size : entry_size - 8);
  // A reader that sees the new index (acquire) sees the whole entry.
  lifo_word(lifo, hid_lifo_capacity_offset).store(hid_lifo_entries, std::memory_order_relaxed);
  lifo_word(lifo, hid_lifo_index_offset).store(next, std::memory_order_release);
  std::atomic_ref<u64> count = lifo_word(lifo, hid_lifo_count_offset);
  const u64 n = count.load(std::memory_order_relaxed);
  // Stops at 16 of the 17 entries, so the slot the next push overwrites is never among those
  // counted. A larger value found in the memory is brought back to 16.
  count.store(n < hid_lifo_max_count ? n + 1 : hid_lifo_max_count, std::memory_order_release);
}

// Stick values are passed on unscaled, and the state always says connected, whatever the
// controller holds.
HidNpadState hid_npad_state(const ControllerState& c, u64 sampling_number) {
  HidNpadState s{};
  s.sampling_number = sampling_number;
  s.buttons = c.buttons | controller_direction_bits(c);
  s.left_x = c.left_x;
  s.left_y = c.left_y;
  s.right_x = c.right_x;
  s.right_y = c.right_y;
  s.attributes = 1;
  return s;
}

void hid_npad_init(u32 npad, u32 style, u32 device_type) {
  // The last valid block, npad 9, spans 0x36A00 to 0x3BA00, inside the 0x40000 bytes; a larger
  // index could write past them.
  if (npad >= hid_npad_count) return;
  host_lock(&hid_state.lock);
  if (hid_state.shmem) npad_init_locked(kernel_shmem_data(hid_state.shmem), npad, style, device_type);
  host_unlock(&hid_state.lock);
}

void hid_configure_npad() {
  host_lock(&hid_state.lock);
  const u32 styles = hid_state.style_set;
  // Sets 0x7F and 5 give full key, 4 gives joy dual, and a set with neither bit, such as 0 or 2,
  // falls back to full key.
  const bool full_key = (styles & hid_style_full_key) || !(styles & hid_style_joy_dual);
  if (hid_state.shmem)
    npad_init_locked(kernel_shmem_data(hid_state.shmem), 0, full_key ? hid_style_full_key : hid_style_joy_dual,
                     full_key ? hid_device_full_key : hid_device_joy_dual);
  KernelEvent* event = hid_state.style_events[0];
  host_unlock(&hid_state.lock);
  // Signaled after the unlock so the kernel call does not run under hid's lock. The pointer stays
  // valid because the event was retained when it was created.
  if (event) kernel_event_signal(event);
}

void hid_update(const ControllerState& controller) {
  host_lock(&hid_state.lock);
  if (!hid_state.shmem) {
    host_unlock(&hid_state.lock);
    return;
  }
  u8* memory = kernel_shmem_data(hid_state.shmem);
  const u64 n = ++hid_state.samples;

  const HidNpadState pad = hid_npad_state(controller, n);
  u8* npad0 = memory + hid_npad_offset_of(0);
  // All three rings get the same sample, so the game finds it whichever style npad 0 is configured
  // as.
  for (const u32 lifo : {hid_npad_full_key_lifo, hid_npad_joy_dual_lifo, hid_npad_handheld_lifo})
    hid_lifo_push(npad0 + lifo, hid_npad_entry, &pad, sizeof pad, n);

  // Attributes stay 0, so these npads read as not connected while their sampling numbers still
  // advance.
  HidNpadState absent{};
  absent.sampling_number = n;
  for (const u32 npad : {1u, 2u, 3u, 4u, 5u, 6u, 7u, 9u})
    hid_lifo_push(memory + hid_npad_offset_of(npad) + hid_npad_full_key_lifo, hid_npad_entry, &absent, sizeof absent,
                  n);

  HidSixAxisState still{};
  still.delta_time = n;
  still.sampling_number = n;
  still.acceleration[2] = -1.0f;
  // The diagonal of a 3 by 3 identity matrix: no rotation.
  still.direction[0] = still.direction[4] = still.direction[8] = 1.0f;
  still.attributes = 1;
  for (const u32 lifo :
       {hid_npad_full_key_six_axis_lifo, hid_npad_joy_left_six_axis_lifo, hid_npad_joy_right_six_axis_lifo})
    hid_lifo_push(npad0 + lifo, hid_six_axis_entry, &still, sizeof still, n);

  push_idle(memory + hid_touch_offset, hid_touch_entry, n);
  push_idle(memory + hid_keyboard_offset, hid_keyboard_entry, n);
  push_idle(memory + hid_mouse_offset, hid_mouse_entry, n);
  push_idle(memory + hid_debug_pad_offset, hid_debug_pad_entry, n);
  host_unlock(&hid_state.lock);
}

SharedMemory* hid_shared_memory() { return hid_state.shmem; }
u8* hid_memory() { return hid_state.shmem ? kernel_shmem_data(hid_state.shmem) : nullptr; }
u32 hid_supported_style_set() { return hid_state.style_set; }
