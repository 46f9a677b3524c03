// Texture handles from the constant banks, their repair, and the per-frame
// memo in front of the texture cache.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "gpu/gpu_memory.h"
#include "host/log.h"
#include "renderer/cache/counters.h"
#include "renderer/cache/surface.h"
#include "renderer/draw/binding.h"
#include "renderer/draw/binding_state.h"
#include "renderer/draw/constbuf.h"
#include "shaders/translate.h"

namespace {

// -2 not learned yet, -1 given up, else stage x 32 + bank; stage 9 stands
// for the caller's own stage.
constexpr i32 repair_unlearned = -2;
constexpr i32 repair_given_up = -1;
constexpr u32 repair_own_stage = 9;
constexpr u32 repair_attempts_max = 64;

// Examples of the encoding: 290 is 9 x 32 + 2, bank 2 of the caller's own stage; 98 is 3 x 32 + 2,
// bank 2 of stage 3.
i32 repair_state = repair_unlearned;
u32 repair_attempts = 0;
// A pool of 0 means none is known, and then no handle counts as valid.
u64 remembered_pool = 0;
u32 remembered_limit = 0;
i32 no_handle_fix = -1;
i32 no_tex_memo = -1;

struct TextureMemoEntry {
  i32 valid;
  u32 epoch;
  u32 frame;
  TicEntry tic;
  Surface* surface;
};
// Each descriptor has exactly one possible place, so two that share an index evict each other.
TextureMemoEntry memo[512];

u64 bank_address(u32 stage, u32 bank) {
  if (stage >= cb_stages || bank >= cb_banks) return 0;
  return gpu_cb_bindings.active.address[stage][bank];
}

void dump_banks(u32 stage, u32 bank, u32 offset, u32 handle) {
  log_printf(1, "gpu: texture handle %x at bank %u+%#x is outside the TIC pool (limit %x); constant banks of stage %d:\n",
             handle, bank, offset, remembered_limit, static_cast<int>(stage));
  for (u32 b = 0; b < cb_banks; b++) {
    const u64 address = bank_address(stage, b);
    if (!address) continue;
    u32 w[24];
    gpu_read(address, w, sizeof w);
    log_printf(1,
               "   bank %2d at %llx: %08x %08x %08x %08x %08x %08x %08x %08x | %08x %08x %08x %08x %08x %08x %08x %08x | "
               "%08x %08x %08x %08x %08x %08x %08x %08x\n",
               static_cast<int>(b), static_cast<unsigned long long>(address), w[0], w[1], w[2], w[3], w[4], w[5], w[6],
               w[7], w[8], w[9], w[10], w[11], w[12], w[13], w[14], w[15], w[16], w[17], w[18], w[19], w[20], w[21],
               w[22], w[23]);
  }
}

}  // namespace

i32 gpu_bank_word(u32 stage, u32 bank, i64 offset, u32* out) {
  const u64 address = bank_address(stage, bank);
  // The whole word must fit, so the last readable offset is cb_bank_max - 4. On failure `out` is
  // left as it was, and callers set their own default.
  if (!address || offset < 0 || offset + 4 > static_cast<i64>(cb_bank_max)) return 0;
  *out = gpu_read32(address + static_cast<u64>(offset));
  return 1;
}

void gpu_texture_pool_set(u64 tic_pool, u32 limit) {
  remembered_pool = tic_pool;
  remembered_limit = limit;
}

i32 gpu_tic_entry_valid(u32 handle) {
  // The low 20 bits of a handle are the texture index, the upper 12 the sampler's. The limit is
  // the last usable index, not a count.
  const u32 index = handle & 0xFFFFF;
  if (!remembered_pool || index > remembered_limit) return 0;
  u32 w[8];
  gpu_read(remembered_pool + u64{index} * 32, w, sizeof w);
  return (w[1] | w[2] | w[4]) != 0;
}

u32 gpu_texture_handle_read(u32 stage, u32 bank_register, const ShaderTextureSlot* slot) {
  // A bindless slot names its own bank; a bound one uses the bank the caller took from the
  // registers.
  const u32 bank = (slot->bindless ? slot->cbuf_index : bank_register) & 0x1F;
  if (bank >= cb_banks) return 0;
  const i64 offset = i64{slot->handle_offset} * 4;
  u32 handle = 0;
  // The result is not checked: an unreadable word leaves the handle at 0.
  gpu_bank_word(stage, bank, offset, &handle);
  if (slot->bindless) {
    const u32 sampler_bank = slot->sampler_buffer & 0x1F;
    u32 sampler = 0;
    // Texture and sampler halves can come from different places and are joined by OR: 0x00000005
    // and 0x00300000 give 0x00300005.
    if (slot->separate_sampler && sampler_bank < cb_banks &&
        gpu_bank_word(stage, sampler_bank, i64{slot->sampler_offset} * 4, &sampler))
      handle |= sampler;
    return handle;
  }
  // Only bound handles whose index is past the limit are repaired; bindless ones returned above.
  if (remembered_pool && remembered_limit && (handle & 0xFFFFF) > remembered_limit && repair_state != repair_given_up)
    handle = gpu_texture_handle_repair(stage, bank, static_cast<u32>(offset), handle);
  return handle;
}

// Looks for a usable handle at the same offset elsewhere: first in the other banks of this stage,
// then in the same bank of the other stages. The first hit is remembered in repair_state, and
// later calls read that place alone. When nothing fits, the handle comes back unchanged.
u32 gpu_texture_handle_repair(u32 stage, u32 bank, u32 offset, u32 handle) {
  if (gpu_binding_switch(no_handle_fix, "ABL_NO_HANDLE_FIX") || !remembered_pool) return handle;
  if (repair_state >= 0) {
    const u32 from_stage = static_cast<u32>(repair_state) >> 5 == repair_own_stage ? stage : repair_state >> 5;
    u32 value = 0;
    // The learned place is checked on each use, since its word may be unreadable or name an empty
    // entry.
    if (gpu_bank_word(from_stage, repair_state & 31, offset, &value) && gpu_tic_entry_valid(value)) return value;
    return handle;
  }
  if (repair_state == repair_given_up) return handle;
  // A remedy is learned only before the first texture was bound: after it,
  // a wrong bank is the game's own doing.
  if (gpu_binding_texture_bound() || repair_attempts >= repair_attempts_max) {
    repair_state = repair_given_up;
    return handle;
  }
  // Only the first attempt dumps the banks, which keeps the log short; each search counts towards
  // the limit.
  if (repair_attempts++ == 0) dump_banks(stage, bank, offset, handle);
  for (u32 b = 0; b < cb_banks; b++) {
    u32 value = 0;
    if (b == bank || !gpu_bank_word(stage, b, offset, &value) || value == handle || !gpu_tic_entry_valid(value))
      continue;
    repair_state = static_cast<i32>(repair_own_stage * 32 + b);
    log_printf(1, "gpu: texture handles found in constant bank %d instead of %u (handle %x): using that bank\n",
               static_cast<int>(b), bank, value);
    return value;
  }
  // A stage whose bank has the same address would yield the same bad word, so it is passed over.
  const u64 own = bank_address(stage, bank);
  for (u32 s = 0; s < cb_stages; s++) {
    u32 value = 0;
    const u64 address = bank_address(s, bank);
    if (s == stage || !address || address == own || !gpu_bank_word(s, bank, offset, &value) || value == handle ||
        !gpu_tic_entry_valid(value))
      continue;
    repair_state = static_cast<i32>(s * 32 + bank);
    log_printf(1, "gpu: texture handles found in bank %u of stage %d instead of stage %d (handle %x): using it\n", bank,
               static_cast<int>(s), static_cast<int>(stage), value);
    return value;
  }
  return handle;
}

// Mixes descriptor words into nine bits, 0 to 511, the size of the memo. Collisions are harmless
// because the lookup compares the full descriptor.
u32 textures_lookup_index(const u32 w[8]) {
  return (w[1] ^ w[0] ^ w[4] ^ (w[1] >> 9) ^ (w[2] << 7) ^ (w[5] << 3)) & 511;
}

Surface* textures_lookup(const TicEntry* tic) {
  TextureMemoEntry& e = memo[textures_lookup_index(tic->words)];
  const bool memo_on = !gpu_binding_switch(no_tex_memo, "ABL_NO_TEX_MEMO");
  // A hit needs the same epoch, the same frame and an identical descriptor, so a surface pointer
  // is not reused after the table changed or a new frame began. Null results are remembered too.
  if (memo_on && e.valid && e.epoch == surface_table.surface_epoch && e.frame == surface_table.frame_counter &&
      std::memcmp(&e.tic, tic, sizeof e.tic) == 0) {
    renderer_counters.texture_lookups_reused++;
    return e.surface;
  }
  renderer_counters.texture_lookups_missed++;
  Surface* s = textures_get_for_tic(tic);
  // The cache may have raised the epoch while it decided: the entry keeps
  // the value its result belongs to.
  e = {1, surface_table.surface_epoch, surface_table.frame_counter, *tic, s};
  return s;
}

void textures_lookup_memo_clear() {
  // Dropping the flag is enough, as it is tested before the other members.
  for (TextureMemoEntry& e : memo) e.valid = 0;
}

void gpu_handles_reset_for_test() {
  repair_state = repair_unlearned;
  repair_attempts = 0;
  remembered_pool = 0;
  remembered_limit = 0;
  no_handle_fix = no_tex_memo = -1;
  textures_lookup_memo_clear();
}
