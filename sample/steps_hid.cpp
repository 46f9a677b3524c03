// The controller as a game reads it: "hid", its applet resource and the
// shared memory mapped into the game's space, the first samples in npad 0's
// rings, and a change of the supported styles with its event.
#include <atomic>
#include <cstring>

#include "guest_calls.h"
#include "steps.h"
#include "steps_hid.h"

namespace sample {

// Stays 0 when the steps are skipped or the mapping fails, so a reader must test it before
// touching the memory.
u64 hid_mapped = 0;

namespace {

constexpr u64 hid_size = 0x40000;
constexpr u64 npad0 = 0x9A00;
// These are offsets from the start of hid's memory, so each read adds hid_shared_address.
constexpr u64 full_key_lifo = npad0 + 0x28;
constexpr u64 device_type = npad0 + 0x4188;
constexpr u64 one_second = 1000000000;

// Opened by the first step and used again by the second, which therefore cannot run alone.
u32 hid_handle = 0;
u32 sm_handle = 0;

// Declared ahead because the first step needs the length of a table that itself names that step.
u32 step_count();

// The memory can change while it is read; acquire keeps later reads from moving ahead of this one.
// The address must be aligned to 8 bytes.
u64 read64(GuestContext* ctx, u64 address) {
  return std::atomic_ref<u64>(*reinterpret_cast<u64*>(guest(ctx, address))).load(std::memory_order_acquire);
}
u32 read32(GuestContext* ctx, u64 address) {
  u32 v;
  std::memcpy(&v, guest(ctx, address), 4);
  return v;
}

void step_hid_memory(GuestContext* ctx, u64 pc) {
  ctx->pc = pc;
  if (!connect_sm(ctx, &sm_handle)) {
    say(ctx, "ok no \"sm:\" port: the hid steps are skipped");
    // Jumps over both steps of this group, since the second has no session to use either.
    ctx->pc = pc + step_stride * step_count();
    return;
  }
  // Each reply supplies the handle for the next request. The results are judged together
  // afterwards, so a failed request still lets the following calls run.
  const Sent hid = get_service(ctx, sm_handle, "hid");
  hid_handle = hid.reply.move_handles[0];
  const Sent resource = send(ctx, hid_handle, cmif(0));
  const u32 resource_handle = resource.reply.move_handles[0];
  const Sent shared = send(ctx, resource_handle, cmif(0));
  const u32 memory = shared.reply.copy_handles[0];
  const bool mapped = call(ctx, svc_map_shared_memory, memory, hid_shared_address, hid_size, 1) == 0;
  if (!check(ctx, {{answered_handle(hid) && answered_handle(resource), "hid: CreateAppletResource"},
                   {answered(shared, 0x80000008) && shared.reply.copy_count == 1, "hid: GetSharedMemoryHandle"},
                   {mapped, "hid: MapSharedMemory of 256 KiB"}}))
    return;
  // Set as soon as the mapping is known to be good, even if the ring checks below fail.
  hid_mapped = hid_shared_address;
  // The main loop may have added samples since start-up's two.
  const u64 index = read64(ctx, hid_shared_address + full_key_lifo + 16);
  const u64 count = read64(ctx, hid_shared_address + full_key_lifo + 24);
  // The ring has a 32-byte header and 17 entries of 0x30 bytes: index 3 lies 0xB0 bytes in. The
  // modulo keeps the read inside the ring even for a bad index, which the check then reports.
  const u64 entry = hid_shared_address + full_key_lifo + 32 + (index % 17) * 0x30;
  const u64 sequence = read64(ctx, entry);
  const u64 sampling = read64(ctx, entry + 8);
  if (!check(ctx, {{count >= 2 && count <= 16 && index < 17 && read64(ctx, hid_shared_address + full_key_lifo + 8) == 17,
                    "hid: npad 0's full-key ring has its first samples"},
                   {sampling >= 2 && sequence == 2 * sampling, "hid: the newest entry's sequence word is 2 x its sample"},
                   {read32(ctx, hid_shared_address + npad0) == 1 && read32(ctx, hid_shared_address + device_type) == 1,
                    "hid: npad 0 is a full-key controller"}}))
    return;
  next_step(ctx, pc);
}

void step_hid_styles(GuestContext* ctx, u64 pc) {
  ctx->pc = pc;
  const u32 npad_id = 0;
  const Sent event = send(ctx, hid_handle, cmif(106, &npad_id, 4));
  const u32 style_event = event.reply.copy_handles[0];
  // A timeout of 0 only polls. The event is cleared next, so that the later wait can be satisfied
  // only by a new signal, not by the one from its creation.
  const bool first_signaled = wait_one(ctx, style_event, 0);
  call(ctx, svc_clear_event, style_event);
  const u32 joy_dual = 4, all = 0x7F;
  const Sent set = send(ctx, hid_handle, cmif(100, &joy_dual, 4));
  const bool signaled = wait_one(ctx, style_event, one_second);
  // Both words must be read before all styles are restored, which changes them back.
  const u32 joy_device = read32(ctx, hid_shared_address + device_type);
  const u32 joy_style = read32(ctx, hid_shared_address + npad0);
  send(ctx, hid_handle, cmif(100, &all, 4));
  const Sent get = send(ctx, hid_handle, cmif(101));
  // Checking comes after the restore, so a failure here does not leave the controller in the joy
  // dual style.
  if (!check(ctx, {{answered(event, 0x80000008) && event.reply.copy_count == 1 && first_signaled,
                    "hid: the npad style event is signaled from its creation"},
                   {answered(set, 10) && signaled && joy_device == 0x30 && joy_style == 4,
                    "hid: SetSupportedNpadStyleSet(4): joy dual, device type 0x30, style event signaled"},
                   {get.data0 == 0x7F && read32(ctx, hid_shared_address + device_type) == 1,
                    "hid: back to every style: full key again"}}))
    return;
  next_step(ctx, pc);
}

const GuestFunction steps[] = {step_hid_memory, step_hid_styles};

// Defined below the table, because sizeof needs the complete array.
u32 step_count() { return sizeof steps / sizeof steps[0]; }

}  // namespace

constinit const StepGroup hid_steps = step_group(steps);

}  // namespace sample
