// A module loaded at run time through "ldr:ro": the game writes the NRO into
// its heap and asks ro to map it. Its build id is the code module's kind-2
// module's, so it lands at the base it was translated for and its function
// runs as translated code; a second copy goes to free memory above the
// translated code. Unloads, a reload and a refused size follow.
#include <cstring>

#include "guest_calls.h"
#include "nro_writer.h"
#include "steps.h"

namespace sample {
namespace {

constexpr u32 refused = 2070;
constexpr u64 heap_size = 0x200000;
constexpr u64 image_address = heap_address;  // the game's copy of the NRO
constexpr u64 free_space_base = 0x8400000;   // the first 2 MiB boundary past the translated code
static_assert(ro_image_size == ((nro_image_size + 0xFFF) & ~0xFFFu));
static_assert(ro_module_base + ro_module_size <= free_space_base);

u32 sm_handle = 0, ro = 0;
u32 function_calls = 0;
u64 function_pc = 0;

// The ro module's one translated function, at the start of its text: it
// notes the call and returns to x30.
void ro_module_function(GuestContext* ctx, u64 pc) {
  function_calls++;
  function_pc = pc;
  ctx->pc = ctx->x[30];
}

// LoadNro: the address where it was mapped (0 on failure) and the result.
u64 load(GuestContext* ctx, u64 size, u32* result) {
  const u64 args[5] = {0, image_address, size, 0, ro_bss_size};
  guest_ipc::Request q = cmif(0, args, sizeof args);
  q.send_pid = true;
  const Sent s = send(ctx, ro, q);
  *result = s.x0 == 0 && s.reply.magic == guest_ipc::sfco && s.reply.token == s.token ? s.reply.result : 0xFFFFFFFF;
  u64 at = 0;
  if (*result == 0 && s.reply.data_size >= 8) std::memcpy(&at, s.reply.data, 8);
  return at;
}
bool unload(GuestContext* ctx, u64 address) {
  const u64 args[2] = {0, address};
  guest_ipc::Request q = cmif(1, args, sizeof args);
  q.send_pid = true;
  return succeeded(send(ctx, ro, q));
}

// Goes to the translated function at `address`; it comes back to the next step.
void call_module(GuestContext* ctx, u64 pc, u64 address) {
  ctx->x[30] = pc + step_stride;
  ctx->pc = address;
}

bool image_at(GuestContext* ctx, u64 address) {
  return std::memcmp(guest(ctx, address), guest(ctx, image_address), ro_image_size) == 0 &&
         all_zero(ctx, address + ro_image_size, ro_bss_size);
}
bool segments_at(GuestContext* ctx, u64 address) {
  return query_is(ctx, address + nro_text_offset, type_code, perm_rx) &&
         query_is(ctx, address + nro_rodata_offset, type_code, perm_r) &&
         query_is(ctx, address + nro_data_offset, type_code_data, perm_rw) &&
         query_is(ctx, address + ro_image_size, type_code_data, perm_rw);
}

u32 step_count();

void step_ro_load(GuestContext* ctx, u64 pc) {
  ctx->pc = pc;
  if (!connect_sm(ctx, &sm_handle)) {
    say(ctx, "ok no \"sm:\" port: the ro steps are skipped");
    ctx->pc = pc + step_stride * step_count();
    return;
  }
  const Sent service = get_service(ctx, sm_handle, "ldr:ro");
  ro = service.reply.move_count ? service.reply.move_handles[0] : 0;
  guest_ipc::Request initialise = cmif(4);
  initialise.copy_handles[initialise.copy_count++] = 0xFFFF8001;  // the current process
  const bool initialised = ro && succeeded(send(ctx, ro, initialise));
  const bool heap = call(ctx, svc_set_heap_size, 0, heap_size) == 0 && ctx->x[1] == heap_address;
  const bool written =
      heap && nro_write_paged(guest(ctx, image_address), heap_size, ro_bss_size, ro_build_id_byte) == ro_image_size;
  u32 result = 0;
  const u64 at = written ? load(ctx, ro_image_size, &result) : 0;
  if (!check(ctx, {{answered_handle(service) && initialised, "ro: ldr:ro initialised"},
                   {written, "ro: the NRO written into the heap"},
                   {result == 0 && at == ro_module_base, "ro: LoadNro maps it at its translated base 8200000"},
                   {at == ro_module_base && image_at(ctx, at) && segments_at(ctx, at), "ro: its bytes, its zeroed bss and its segments there"}}))
    return;
  call_module(ctx, pc, at);
}

void step_ro_second(GuestContext* ctx, u64 pc) {
  ctx->pc = pc;
  const bool called = function_calls == 1 && function_pc == ro_module_base;
  u32 result = 0;
  const u64 second = load(ctx, ro_image_size, &result);
  const bool placed = result == 0 && second == free_space_base;
  const bool as_written = placed && image_at(ctx, second) && segments_at(ctx, second);
  const bool unloaded = unload(ctx, ro_module_base) && unload(ctx, second);
  const bool gone = query_is(ctx, ro_module_base, type_free, perm_none) && query_is(ctx, second, type_free, perm_none);
  const u64 again = load(ctx, ro_image_size, &result);
  if (!check(ctx, {{called, "ro: the module's translated function ran at 8200000 and returned"},
                   {placed, "ro: the same NRO again lands in free space at 8400000"},
                   {as_written, "ro: its bytes, its zeroed bss and its segments there"},
                   {unloaded && gone, "ro: both unloaded, their ranges free"},
                   {result == 0 && again == ro_module_base, "ro: loaded again, it is back at 8200000"}}))
    return;
  call_module(ctx, pc, again);
}

void step_ro_refused(GuestContext* ctx, u64 pc) {
  ctx->pc = pc;
  const bool called = function_calls == 2;
  u32 result = 0;
  const u64 odd = load(ctx, 0x1001, &result);
  const u32 odd_result = result;
  const bool unloaded = unload(ctx, ro_module_base) && query_is(ctx, ro_module_base, type_free, perm_none);
  const bool released = call(ctx, svc_set_heap_size, 0, 0) == 0;
  for (const u32 h : {ro, sm_handle}) call(ctx, svc_close_handle, h);
  if (!check(ctx, {{called, "ro: the function runs again after the reload"},
                   {odd == 0 && odd_result == refused, "ro: a size of 0x1001 is refused with 2070"},
                   {unloaded && released, "ro: unloaded, the heap given back"}}))
    return;
  next_step(ctx, pc);
}

const GuestFunction steps[] = {step_ro_load, step_ro_second, step_ro_refused};

u32 step_count() { return sizeof steps / sizeof steps[0]; }

const GuestFunction entries[] = {ro_module_function};

}  // namespace

constinit const StepGroup ro_steps = step_group(steps);
constinit const EntryGroup ro_entries = entry_group(ro_module_base + nro_text_offset, entries);

}  // namespace sample
