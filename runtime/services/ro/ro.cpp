// ro: run-time NRO loading. The image is the game's data: its sizes and
// segments are checked before anything is mapped.
#include "services/ro/ro.h"

#include <cstring>
#include <vector>

#include "core/game_modules.h"
#include "core/memory.h"
#include "core/recompiled_code.h"
#include "host/log.h"

namespace {

// Copies a module image out of the game's memory into a new code mapping, and removes it again on
// request. ro_load_nro checks the sizes, reads the header and checks the segments before it maps
// anything. It tries the base of a matching translated module first and free space second, then
// moves the image, clears the bss and sets the segments. A module is recorded in ro_modules, under
// ro_lock, once all that has worked, and ro_unload_nro finds it there by its address.
constexpr u64 page = 0x1000;
constexpr u64 placement_alignment = 0x200000;
constexpr u64 placement_slack = 0x2000;
constexpr u64 placement_top = 0x100000000;
constexpr u32 placement_tries = 8;
constexpr u64 nro_min_size = 128;

// `size` covers image and bss together, so one mem_unmap removes the whole mapping.
struct RoModule {
  u64 address;
  u64 size;
};
HostLock ro_lock = {PTHREAD_MUTEX_INITIALIZER};
std::vector<RoModule> ro_modules;

// 0x1234 becomes 0x2000, while 0x1000 stays as it is.
u64 round_page(u64 v) { return (v + page - 1) & ~(page - 1); }

// Each segment inside [0, total) and text, rodata, data in that order.
bool segments_fit(const LoaderNroHeader& h, u64 total) {
  // Sums are taken in 64 bits so they cannot wrap. Ends are rounded to pages, so no two segments
  // share one: text at 0 with size 0x1800 ends at 0x2000, and rodata at 0x1800 is refused.
  const u64 text_end = round_page(u64{h.text_offset} + h.text_size);
  const u64 rodata_end = round_page(u64{h.rodata_offset} + h.rodata_size);
  return text_end <= total && rodata_end <= total && h.data_offset <= total && text_end <= h.rodata_offset &&
         rodata_end <= h.data_offset;
}

const GuestModule* translated_module(const u8 build_id[32], u64 total) {
  if (!module_descriptor) return nullptr;
  for (u32 i = 0; i < module_descriptor->module_count; i++) {
    const GuestModule* m = &module_descriptor->modules[i];
    // The module's size must cover the bss too, and all 32 bytes of the build id must match.
    if (m->kind == 2 && m->size >= total && std::memcmp(m->build_id, build_id, 32) == 0) return m;
  }
  return nullptr;
}

// Finding a range and mapping it are separate steps, so the mapping can still fail; the search
// then resumes 2 MiB further on, for eight tries at most. With code_end at 0x8123000 it starts at
// 0x8200000.
u64 place_in_free_space(u64 total) {
  u64 start = (code_end + placement_alignment - 1) & ~(placement_alignment - 1);
  for (u32 i = 0; i < placement_tries; i++) {
    // The slack is part of the range searched for but not of the mapping, so 8 KiB beyond the
    // module was free when it was chosen.
    const u64 at = mem_find_free(start, placement_top, total + placement_slack, placement_alignment);
    if (!at) return 0;
    if (mem_map(at, total, mem_state_code, mem_perm_rw) == 0) return at;
    start = at + placement_alignment;
  }
  return 0;
}

// Lets ipc_with_guest_buffer serve purely as a check of the range.
void no_op(u8*, u64, void*) {}

}  // namespace

IpcService* ro_open_service() { return ipc_service_create("ldr:ro", ro_handler, 0); }

u64 ro_load_nro(u64 address, u64 size, u64 bss_size) {
  // Zero is a multiple of the page size, so the minimum is what turns away an empty image.
  if (size < nro_min_size || address % page || size % page || bss_size % page) return 0;
  const u64 total = size + bss_size;
  // Catches a wrapped sum: 0x1000 plus 0xfffffffffffff000 gives 0.
  if (total < size) return 0;
  // The whole image must be the game's mapped memory.
  if (!ipc_with_guest_buffer(address, size, no_op, nullptr)) return 0;
  // The checks and loader_set_segments both use this local copy, so a game writing to its image
  // meanwhile cannot change the values in between.
  u8 bytes[nro_header_read_size];
  LoaderNroHeader header;
  if (!ipc_copy_from_guest(bytes, address, sizeof bytes) || !loader_read_nro_header(bytes, sizeof bytes, &header) ||
      !segments_fit(header, total))
    return 0;

  const GuestModule* module = translated_module(header.build_id, total);
  u64 target = 0;
  // If the translated base cannot be mapped, the module still loads in free space, but is then
  // interpreted.
  if (module && mem_map(module->base, total, mem_state_code, mem_perm_rw) == 0) target = module->base;
  const bool recompiled = target != 0;
  if (!target) target = place_in_free_space(total);
  if (!target) return 0;
  // Needs the mapping still writable, so it comes before the segments are set. On failure the
  // mapping is undone and nothing is recorded.
  if (!ipc_move_in_guest(target, address, size) || !ipc_fill_guest(target + size, bss_size, 0)) {
    mem_unmap(target, total);
    return 0;
  }
  loader_set_segments(target, total, header.text_offset, header.text_size, header.rodata_offset, header.rodata_size,
                      header.data_offset);
  host_lock(&ro_lock);
  ro_modules.push_back({target, total});
  host_unlock(&ro_lock);
  log_printf(1, "ro: module %02x%02x%02x%02x... mapped at %llx (%.1f MB, %s)\n", header.build_id[0],
             header.build_id[1], header.build_id[2], header.build_id[3], static_cast<unsigned long long>(target),
             total / 1048576.0, recompiled ? "recompiled" : "interpreted, not in the recompiled code");
  return target;
}

bool ro_unload_nro(u64 address) {
  host_lock(&ro_lock);
  for (auto it = ro_modules.begin(); it != ro_modules.end(); ++it) {
    if (it->address != address) continue;
    // Copied first, because erase invalidates the iterator.
    const RoModule m = *it;
    ro_modules.erase(it);
    // Unmapped under the lock, so a load cannot take the range before the
    // record is gone.
    mem_unmap(m.address, m.size);
    host_unlock(&ro_lock);
    return true;
  }
  host_unlock(&ro_lock);
  return false;
}

u32 ro_handler(IpcService* service, IpcRequest* r) {
  switch (r->command) {
    case 0: {
      // Address, size and bss size are read at offsets 8, 16 and 32 of the request.
      const u64 at = ro_load_nro(hle_read_u64(r, 8), hle_read_u64(r, 16), hle_read_u64(r, 32));
      if (!at) return ro_result_refused;
      hle_push_u64(r, at);
      return 0;
    }
    case 1:
      ro_unload_nro(hle_read_u64(r, 8));
      return 0;
    case 2:
    case 3:
    case 4:
    case 10:
      return 0;
    default:
      return ipc_stub_handler(service, r);
  }
}

// The mappings stay, but ro_unload_nro no longer finds them and returns false.
void ro_reset_for_test() {
  host_lock(&ro_lock);
  ro_modules.clear();
  host_unlock(&ro_lock);
}
