/*
 * Feeds guest constant banks and global-memory ranges to GL draws. Register writes land in a table
 * per channel, and uploads read the active table, a copy of the selected channel's, so a channel
 * must be selected before its draws bind. Constants go into a mapped ring when its set-up
 * succeeded, otherwise into one buffer per stage and bank; both paths skip the copy while address,
 * size, submit and write generation show the bytes unchanged. Storage buffers follow a cycle per
 * draw: empty the write-back list, bind the stages, draw, then queue the written buffers for
 * readback.
 */
#include "renderer/draw/constbuf.h"

#include <GL/glcorearb.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "gl/gl_api.h"
#include "gpu/gpu_memory.h"
#include "host/log.h"
#include "renderer/cache/buffer_cache.h"
#include "renderer/cache/compute_output.h"
#include "renderer/cache/counters.h"
#include "renderer/cache/gl_shared.h"
#include "renderer/draw/compute.h"
#include "renderer/glq/glq.h"
#include "shaders/cache.h"

ConstBufBindings gpu_cb_bindings = {{}, -1, {}};
ConstRingApi gpu_ring_api = {};

namespace {

i32 shared_mode = -1, no_ring = -1, no_ssbo_cache = -1, no_writeback = -1;
i32 channels_logged = 0, demoted_logged = 0;

// -1 means not read yet. The variable only has to exist: a value of "0" still switches the option
// on. Later changes to the environment go unseen until the test reset puts -1 back.
i32 env_once(i32& cached, const char* name) {
  if (cached < 0) cached = std::getenv(name) ? 1 : 0;
  return cached;
}

// ---- The ring ----

constexpr u32 ring_slots = 4096;
// Three stage groups of 18 banks each, the whole range gpu_constbuf_ubo_binding can return.
constexpr u32 ubo_points = 54;
constexpr u32 ssbo_points = 48;

// Remembers the slice that last received a bank. ring_total is the ring's running total just after
// that allocation, so the difference to the current total tells how many bytes were handed out
// since. capacity counts the zero padding, size only the guest bytes.
struct ConstRingSlot {
  u64 address;
  u64 generation;
  u64 ring_total;
  u32 capacity;
  u32 size;
  u32 submit;
  u32 offset;
};

// offset is the head within the ring and goes back to 0 on a wrap, while total only grows and
// serves to age slices. Entry q of fences belongs to quarter q.
struct ConstRing {
  i32 on;
  u32 buffer;
  u8* mapped;
  u32 alignment;
  u32 offset;
  u64 total;
  void* fences[4];
  ConstRingSlot slots[ring_slots];
  u32 ubo_memo[ubo_points];    // ring offset + 1 bound there
  u32 ssbo_memo[ssbo_points];
};
ConstRing ring = {};

// ---- Per-bank buffers ----

struct UboShadow {
  u8* shadow;  // 64 KiB, zeroed on first use
  // How many leading bytes of the shadow match the GL buffer; 0 forces the first upload.
  u32 uploaded;
  u64 address;
  u32 size;
  u64 generation;
  u32 submit;
};
UboShadow shadows[cb_stages][cb_banks] = {};
// Holds one bank with its padding. That fits because gpu_constbuf_bank_size keeps size plus pad
// within 64 KiB.
alignas(16) u8 compose_scratch[cb_bank_max];

// ---- Storage buffers ----

u32 slot_buffers[3][storage_per_stage] = {};
WritebackEntry writeback[writeback_max];
u32 writeback_count = 0;
u32 mask_buffers[3] = {};
i32 mask_off[3] = {};
std::vector<u8> storage_scratch;

// The mask gives 0 to 4095, one value per ring slot, so it must change together with ring_slots.
// For example 0x12340 gives 0x1234 ^ 0x1 = 0x1235, masked to 0x235. Addresses that collide replace
// each other, which costs a new copy but no wrong data, since the full address is compared.
u32 slot_of(u64 address) { return static_cast<u32>((address >> 4) ^ (address >> 16) ^ (address >> 28)) & 0xFFF; }

// The words of a bank into `dst`: host memory when contiguous, else a copy;
// zeros for an unbound bank.
void read_bank(u64 address, u32 size, u8* dst) {
  if (!address) {
    std::memset(dst, 0, size);
  } else if (const u8* p = gpu_pointer(address, size)) {
    std::memcpy(dst, p, size);
  } else {
    gpu_read(address, dst, size);
  }
}

// Skips the GL call when the point already has this offset. Memos hold offset + 1 so that 0 can
// mean unknown, as offset 0 is a valid slice. The range is 64 KiB whatever the bank's size, so the
// offset alone identifies a binding.
void bind_ring_range(u32 target, u32 binding, u32 offset) {
  u32* memo = nullptr;
  if (target == GL_UNIFORM_BUFFER && binding < ubo_points) memo = &ring.ubo_memo[binding];
  if (target == GL_SHADER_STORAGE_BUFFER && binding < ssbo_points) memo = &ring.ssbo_memo[binding];
  if (memo && *memo == offset + 1) return;
  gl_api.glBindBufferRange(target, binding, ring.buffer, offset, cb_bank_max);
  if (memo) *memo = offset + 1;
}

// Where bank i of the stage goes: 1 with target and binding, 0 when it stays
// unbound (past the demoted limit).
i32 bank_binding(u32 stage, const ShaderInfo& info, u32 bank, u32* target, u32* binding) {
  if (info.demoted_cbufs & (1u << bank)) {
    const i32 b = gpu_constbuf_ssbo_binding(stage, info, bank);
    if (b < 0) {
      if (!demoted_logged) {
        demoted_logged = 1;
        log_printf(1, "gpu: a shader reads %d constant buffers as storage buffers; those past %u stay unbound\n",
                   __builtin_popcount(info.demoted_cbufs), shaders_max_demoted);
      }
      return 0;
    }
    *target = GL_SHADER_STORAGE_BUFFER;
    *binding = static_cast<u32>(b);
  } else {
    *target = GL_UNIFORM_BUFFER;
    *binding = gpu_constbuf_ubo_binding(stage, bank);
  }
  return 1;
}

void upload_stage_ring(u32 stage, const ShaderInfo& info) {
  const u32 submit = gpu_buffer_cache_submit();
  for (u32 bank = 0; bank < cb_banks; bank++) {
    if (!(info.used_cbufs & (1u << bank))) continue;
    u32 target, binding;
    if (!bank_binding(stage, info, bank, &target, &binding)) continue;
    const u64 address = gpu_cb_bindings.active.address[stage][bank];
    const BankSize bs = gpu_constbuf_bank_size(gpu_cb_bindings.active.size[stage][bank], info.used_sizes[bank]);
    ConstRingSlot& slot = ring.slots[slot_of(address)];
    u32 offset;
    // Reuse needs room for this program's padding too: a slice made for 256 bytes without padding
    // cannot serve a program that declares 1024. The age limit of half the ring ensures the head
    // has not come round and overwritten the slice.
    if (address && slot.address == address && slot.submit == submit && slot.size == bs.size &&
        slot.capacity >= bs.size + bs.pad && ring.total - slot.ring_total < cb_ring_size / 2 &&
        !gpu_written_since(slot.generation, address, bs.size)) {
      renderer_counters.constants_reused++;
      offset = slot.offset;
    } else {
      renderer_counters.constant_bytes_copied += bs.size;
      // Taken before the bytes are read, so a write recorded during the copy counts as newer than
      // the slice.
      const u64 generation = gpu_write_generation();
      offset = gpu_constbuf_ring_alloc(bs.size + bs.pad);
      read_bank(address, bs.size, ring.mapped + offset);
      std::memset(ring.mapped + offset + bs.size, 0, bs.pad);
      // Unbound banks are not remembered: address 0 marks an empty slot, and each such bind gets a
      // new slice of zeros.
      if (address) slot = {address, generation, ring.total, bs.size + bs.pad, bs.size, submit, offset};
    }
    bind_ring_range(target, binding, offset);
  }
}

void upload_stage_banks(u32 stage, const ShaderInfo& info) {
  const u32 submit = gpu_buffer_cache_submit();
  for (u32 bank = 0; bank < cb_banks; bank++) {
    if (!(info.used_cbufs & (1u << bank))) continue;
    u32 target, binding;
    if (!bank_binding(stage, info, bank, &target, &binding)) continue;
    UboShadow& u = shadows[stage][bank];
    if (!u.shadow) {
      u.shadow = static_cast<u8*>(std::calloc(1, cb_bank_max));
      if (!u.shadow) fatal_error("Out of memory for the constant buffers.");
    }
    const u64 address = gpu_cb_bindings.active.address[stage][bank];
    BankSize bs = gpu_constbuf_bank_size(gpu_cb_bindings.active.size[stage][bank], info.used_sizes[bank]);
    const u32 buffer = gpu_objects.uniform_buffers[stage][bank];
    // uploaded can exceed what this program needs, since a shorter bank with an equal prefix is
    // not uploaded again. The equality then fails and the bytes are compared with the shadow
    // below, which is slower but gives the same result.
    if (address && address == u.address && bs.size == u.size && submit == u.submit &&
        u.uploaded == bs.size + bs.pad && !gpu_written_since(u.generation, address, bs.size)) {
      renderer_counters.constants_reused++;
    } else {
      u.address = address;
      u.size = bs.size;
      u.generation = gpu_write_generation();
      u.submit = submit;
      renderer_counters.constant_bytes_copied += bs.size;
      // Guest memory is used in place only when it is contiguous and needs no padding; otherwise
      // the bank is put together in the scratch first.
      const u8* data = address && !bs.pad ? gpu_pointer(address, bs.size) : nullptr;
      const u32 total = bs.size + bs.pad;
      if (!data) {
        read_bank(address, bs.size, compose_scratch);
        std::memset(compose_scratch + bs.size, 0, bs.pad);
        data = compose_scratch;
      }
      if (u.uploaded < total || std::memcmp(u.shadow, data, total) != 0) {
        std::memcpy(u.shadow, data, total);
        u.uploaded = total;
        gl_api.glBindBuffer(GL_UNIFORM_BUFFER, buffer);
        // Passing null gives the buffer a new 64 KiB store, so earlier draws still reading the old
        // contents are not disturbed or waited for.
        gl_api.glBufferData(GL_UNIFORM_BUFFER, cb_bank_max, nullptr, GL_STREAM_DRAW);
        gl_api.glBufferSubData(GL_UNIFORM_BUFFER, 0, total, data);
      }
    }
    // Runs even when nothing was uploaded, since the point may hold another buffer. A buffer
    // filled through the uniform target can also be bound as a storage buffer.
    gl_api.glBindBufferBase(target, binding, buffer);
  }
}

ConstBufTable& shared_or_channel_table(GpuChannel* channel) {
  return gpu_shared_cb_mode() ? gpu_cb_bindings.active : *gpu_cb_channel_table(channel);
}

}  // namespace

// ---- Bindings ----

i32 gpu_shared_cb_mode() { return env_once(shared_mode, "ABL_SHARED_CB"); }

ConstBufTable* gpu_cb_channel_table(GpuChannel* channel) {
  for (ConstBufChannelTable& t : gpu_cb_bindings.channels)
    if (t.used && t.channel_key == channel->key) return &t.table;
  // A second pass, so that a free table is taken only once no table has the key.
  for (ConstBufChannelTable& t : gpu_cb_bindings.channels) {
    if (t.used) continue;
    t = {};
    t.used = 1;
    t.channel_key = channel->key;
    return &t.table;
  }
  return &gpu_cb_bindings.channels[cb_channel_tables - 1].table;
}

void gpu_constbuf_bind(GpuChannel* channel, u32 stage, u32 word) {
  // Bits 4 to 8 select the bank and bit 0 binds it: 0x31 binds bank 3 and 0x30 unbinds it. The
  // field reaches 31, so banks from 18 up are ignored.
  const u32 slot = (word >> 4) & 0x1F;
  if (stage >= cb_stages || slot >= cb_banks) return;
  const u32* r = channel->maxwell3d;
  const u64 address = word & 1 ? static_cast<u64>(r[0x8E1]) << 32 | r[0x8E2] : 0;
  const u32 size = word & 1 ? r[0x8E0] : 0;
  ConstBufTable& table = shared_or_channel_table(channel);
  table.address[stage][slot] = address;
  table.size[stage][slot] = size;
  if (gpu_shared_cb_mode()) return;
  const i32 key = static_cast<i32>(channel->key);
  // The first channel to bind becomes the owner. After that the owner's binds go to both tables,
  // while another channel's binds wait in its own table until it is selected.
  if (gpu_cb_bindings.owner < 0) {
    gpu_cb_bindings.active = table;
    gpu_cb_bindings.owner = key;
  } else if (gpu_cb_bindings.owner == key) {
    gpu_cb_bindings.active.address[stage][slot] = address;
    gpu_cb_bindings.active.size[stage][slot] = size;
  }
}

void gpu_cb_select_channel(GpuChannel* channel) {
  const i32 key = static_cast<i32>(channel->key);
  if (gpu_cb_bindings.owner == key) return;
  if (gpu_cb_bindings.owner >= 0 && !channels_logged) {
    channels_logged = 1;
    log_printf(1, "gpu: several channels draw with 3D state; constant buffer bindings are kept per channel\n");
  }
  // Nothing has to be saved for the previous owner, because its binds were already written to its
  // own table.
  gpu_cb_bindings.active = *gpu_cb_channel_table(channel);
  gpu_cb_bindings.owner = key;
}

i32 gpu_cb_active_binding(u32 row, u32 index, u64* address, u32* size) {
  // An unbound bank returns 0 and leaves both outputs untouched.
  if (row >= cb_stages || index >= cb_banks || !gpu_cb_bindings.active.address[row][index]) return 0;
  *address = gpu_cb_bindings.active.address[row][index];
  *size = gpu_cb_bindings.active.size[row][index];
  return 1;
}

// ---- Sizes and binding points ----

BankSize gpu_constbuf_bank_size(u32 table_size, u32 program_size) {
  // A declared size past 64 KiB would overrun the compose scratch.
  program_size = std::min(program_size, cb_bank_max);
  // Examples, as table and program size: 256 and 100 upload 100 bytes; 256 and 1024 upload 256
  // bytes and 768 zeros; 0 and 64 upload 16 bytes and 48 zeros.
  u32 size = table_size ? std::min(table_size, cb_bank_max) : 16;
  if (program_size && program_size < size) size = program_size;
  return {size, program_size > size ? program_size - size : 0};
}

u32 gpu_stage_group(u32 stage) { return stage == 0 ? 0 : stage == 4 ? 1 : 2; }

i32 gpu_constbuf_ssbo_binding(u32 stage, const ShaderInfo& info, u32 bank) {
  // Demoted banks are numbered by how many demoted banks lie below them: with bits 3 and 5 set,
  // bank 5 has one below and takes index 1.
  const u32 below = static_cast<u32>(__builtin_popcount(info.demoted_cbufs & ((1u << bank) - 1)));
  if (below >= shaders_max_demoted) return -1;
  return static_cast<i32>(shaders_demoted_binding(gpu_stage_group(stage), below));
}

// Each written buffer gets one mask bit per 32-bit word, rounded up to whole mask words. With two
// written buffers of 256 and 16 bytes, the first has 64 words and masks at 32 and 33, the second 4
// words and its mask at 34, for a total of 35. Buffers not written keep 0 in both fields.
WmarkLayout gpu_wmark_layout(const u32* sizes, const u8* written, u32 count) {
  WmarkLayout out = {};
  out.total = wmark_header_words;
  for (u32 i = 0; i < count && i < storage_per_stage; i++) {
    if (!written[i]) continue;
    out.first[i] = out.total;
    out.words[i] = sizes[i] / 4;
    out.total += (out.words[i] + 31) / 32;
  }
  return out;
}

// ---- The ring ----

void gpu_setup_constbuf_ring() {
  if (env_once(no_ring, "ABL_NO_UBO_RING")) return;
  // Entry points that are already set are kept, which lets a test supply its own.
  if (!gpu_ring_api.buffer_storage) {
    gpu_ring_api.buffer_storage = reinterpret_cast<void (*)(u32, i64, const void*, u32)>(
        glq_get_proc_address("glBufferStorage"));
    gpu_ring_api.map_buffer_range =
        reinterpret_cast<void* (*)(u32, i64, i64, u32)>(glq_get_proc_address("glMapBufferRange"));
    gpu_ring_api.fence_sync = reinterpret_cast<void* (*)(u32, u32)>(glq_get_proc_address("glFenceSync"));
    gpu_ring_api.client_wait_sync =
        reinterpret_cast<u32 (*)(void*, u32, u64)>(glq_get_proc_address("glClientWaitSync"));
    gpu_ring_api.delete_sync = reinterpret_cast<void (*)(void*)>(glq_get_proc_address("glDeleteSync"));
  }
  const ConstRingApi& a = gpu_ring_api;
  if (!a.buffer_storage || !a.map_buffer_range || !a.fence_sync || !a.client_wait_sync || !a.delete_sync) return;
  // The lookup answers for any name: the entry points exist only from 4.4
  // or with GL_ARB_buffer_storage.
  GLint major = 0, minor = 0;
  gl_api.glGetIntegerv(GL_MAJOR_VERSION, &major);
  gl_api.glGetIntegerv(GL_MINOR_VERSION, &minor);
  if (major * 10 + minor < 44 && !gl_has_extension("GL_ARB_buffer_storage")) return;
  GLint ubo_align = 256, ssbo_align = 16;
  gl_api.glGetIntegerv(GL_UNIFORM_BUFFER_OFFSET_ALIGNMENT, &ubo_align);
  gl_api.glGetIntegerv(GL_SHADER_STORAGE_BUFFER_OFFSET_ALIGNMENT, &ssbo_align);
  // The largest alignment is used because a slice may be bound to either target, depending on
  // whether its bank is demoted.
  ring.alignment = static_cast<u32>(std::max({ubo_align, ssbo_align, 16}));
  // Clears older errors, so that the check after the allocation sees only its own.
  while (gl_api.glGetError() != GL_NO_ERROR) {
  }
  GLuint buffer = 0;
  gl_api.glGenBuffers(1, &buffer);
  gl_api.glBindBuffer(GL_UNIFORM_BUFFER, buffer);
  const u32 flags = GL_MAP_WRITE_BIT | GL_MAP_PERSISTENT_BIT | GL_MAP_COHERENT_BIT;
  // The extra 64 KiB keeps the fixed-size bind range inside the buffer even for a slice that
  // starts close to the ring's end.
  a.buffer_storage(GL_UNIFORM_BUFFER, cb_ring_size + cb_bank_max, nullptr, flags);
  void* mapped = nullptr;
  if (gl_api.glGetError() == GL_NO_ERROR)
    mapped = a.map_buffer_range(GL_UNIFORM_BUFFER, 0, cb_ring_size + cb_bank_max, flags);
  while (gl_api.glGetError() != GL_NO_ERROR) {
  }
  // On failure ring.on stays 0 and draws use the per-bank buffers.
  if (!mapped) {
    gl_api.glDeleteBuffers(1, &buffer);
    return;
  }
  ring.buffer = buffer;
  ring.mapped = static_cast<u8*>(mapped);
  ring.on = 1;
}

i32 gpu_constbuf_ring_on() { return ring.on; }

u32 gpu_constbuf_ring_alloc(u32 n) {
  // Rounds up so the head stays a multiple of the alignment: with 256, a request of 300 takes 512.
  n = (n + ring.alignment - 1) / ring.alignment * ring.alignment;
  constexpr u32 quarter = cb_ring_size / 4;
  u32 q = std::min(ring.offset / quarter, 3u);
  // A slice is never split. The skipped tail is added to total as well, so slice ages still
  // measure the distance the head has moved.
  if (ring.offset + static_cast<u64>(n) > cb_ring_size) {
    ring.total += cb_ring_size - ring.offset;
    ring.offset = 0;
  }
  const u32 end = std::min((ring.offset + n - 1) / quarter, 3u);
  const ConstRingApi& a = gpu_ring_api;
  // When the slice ends in another quarter than the head stood in, the quarter being left gets a
  // fence and the one entered is waited for. On a wrap q is still the old quarter, so leaving 3
  // leads to 0.
  while (q != end) {
    if (ring.fences[q]) a.delete_sync(ring.fences[q]);
    ring.fences[q] = a.fence_sync(GL_SYNC_GPU_COMMANDS_COMPLETE, 0);
    q = (q + 1) % 4;
    if (void* fence = ring.fences[q]) {
      // A timeout of 0 only polls, so the counter rises just when the GPU is behind. The flush bit
      // gets the fence submitted; without it a wait could last until its timeout. The second wait
      // is limited to two seconds.
      if (a.client_wait_sync(fence, GL_SYNC_FLUSH_COMMANDS_BIT, 0) == GL_TIMEOUT_EXPIRED) {
        renderer_counters.constant_ring_waits++;
        a.client_wait_sync(fence, GL_SYNC_FLUSH_COMMANDS_BIT, 2'000'000'000);
      }
      a.delete_sync(fence);
      ring.fences[q] = nullptr;
    }
  }
  const u32 result = ring.offset;
  ring.offset += n;
  ring.total += n;
  return result;
}

void gpu_bind_uniform_buffers(u32 stage, const ShaderEntry* entry) {
  if (stage >= cb_stages || !entry) return;
  if (ring.on)
    upload_stage_ring(stage, entry->info);
  else
    upload_stage_banks(stage, entry->info);
}

void gpu_constbuf_forget_bindings() {
  std::memset(ring.ubo_memo, 0, sizeof ring.ubo_memo);
  std::memset(ring.ssbo_memo, 0, sizeof ring.ssbo_memo);
}

// ---- Storage buffers ----

void gpu_storage_reset_writeback() { writeback_count = 0; }
u32 gpu_writeback_count() { return writeback_count; }

void gpu_bind_storage_buffers(u32 stage, const ShaderEntry* entry) {
  if (stage >= cb_stages || !entry) return;
  const ShaderInfo& info = entry->info;
  if (!info.global_memory_used || !info.gbuf_count) return;
  const u32 group = gpu_stage_group(stage);
  const u64 bank0 = gpu_cb_bindings.active.address[stage][0];
  // Caps the count at the fixed arrays, which hold eight entries.
  const u32 count = std::min(info.gbuf_count, storage_per_stage);
  u32 sizes[storage_per_stage] = {};
  u8 queued[storage_per_stage] = {};
  for (u32 i = 0; i < count; i++) {
    u64 address = 0;
    u32 size = 16;
    if (bank0) {
      u32 d[3];
      // The descriptor in bank 0 is three words: address low, address high, size in bytes. With
      // bank 0 unbound, the range becomes 16 zero bytes.
      gpu_read(bank0 + info.gbuf_offsets[i], d, sizeof d);
      address = static_cast<u64>(d[1]) << 32 | d[0];
      size = d[2];
    }
    if (size == 0) size = 16;
    // Rounded up to whole words, as the masks count words: 10 becomes 12. The limit is itself a
    // multiple of 4, so rounding cannot pass it.
    size = (std::min(size, storage_size_max) + 3) & ~3u;
    sizes[i] = size;
    const u32 binding = group * 8 + i;
    const bool written = info.gbuf_written & (1u << i);
    // Only ranges the program does not write may come from the shared cache; written ones need a
    // buffer of their own to read back.
    if (!written && address && !env_once(no_ssbo_cache, "ABL_NO_SSBO_CACHE")) {
      if (const u32 b = gpu_buffer_get(GL_SHADER_STORAGE_BUFFER, address, size)) {
        gl_api.glBindBufferBase(GL_SHADER_STORAGE_BUFFER, binding, b);
        continue;
      }
    }
    u32& own = slot_buffers[group][i];
    if (!own) gl_api.glGenBuffers(1, &own);
    u32 source = 0;
    u64 source_offset = 0;
    // Output of a compute job that is still pending is copied on the GPU instead of being read
    // from guest memory.
    if (written && address && gpu_compute_output_pending() &&
        gpu_compute_output_lookup(address, size, &source, &source_offset)) {
      gl_api.glBindBuffer(GL_COPY_WRITE_BUFFER, own);
      gl_api.glBufferData(GL_COPY_WRITE_BUFFER, size, nullptr, GL_DYNAMIC_COPY);
      gl_api.glBindBuffer(GL_COPY_READ_BUFFER, source);
      gl_api.glCopyBufferSubData(GL_COPY_READ_BUFFER, GL_COPY_WRITE_BUFFER, static_cast<GLintptr>(source_offset), 0,
                                 size);
    } else {
      storage_scratch.resize(std::max<size_t>(storage_scratch.size(), size));
      if (address)
        gpu_read(address, storage_scratch.data(), size);
      else
        std::memset(storage_scratch.data(), 0, size);
      gl_api.glBindBuffer(GL_SHADER_STORAGE_BUFFER, own);
      gl_api.glBufferData(GL_SHADER_STORAGE_BUFFER, size, storage_scratch.data(), GL_STREAM_DRAW);
    }
    gl_api.glBindBufferBase(GL_SHADER_STORAGE_BUFFER, binding, own);
    // A range at address 0, or one past the list's limit, is still bound, but what the shader
    // writes there is not carried back.
    if (written && address && writeback_count < writeback_max) {
      queued[i] = 1;
      writeback[writeback_count++] = {own, address, size, 0, group};
    }
  }
  if (!info.gbuf_written) return;
  // The mask table takes the point after the stage's last buffer. With eight buffers in group 0
  // that would be point 8, the first of group 1, so masks are switched off and the readback gets
  // mask buffer 0.
  mask_off[group] = info.gbuf_count >= storage_per_stage;
  if (mask_off[group]) return;
  // Uses queued rather than gbuf_written, so only buffers that will be read back get mask words.
  const WmarkLayout layout = gpu_wmark_layout(sizes, queued, count);
  // The entries just queued take their first mask words.
  for (u32 i = 0, e = writeback_count - std::count(queued, queued + count, 1); i < count; i++)
    if (queued[i]) writeback[e++].mask_first = layout.first[i];
  // Zero-filled, so every mask starts with no word marked.
  std::vector<u32> table(layout.total, 0);
  for (u32 i = 0; i < count; i++) {
    table[i] = layout.first[i];
    table[16 + i] = layout.words[i];
  }
  if (!mask_buffers[group]) gl_api.glGenBuffers(1, &mask_buffers[group]);
  gl_api.glBindBuffer(GL_SHADER_STORAGE_BUFFER, mask_buffers[group]);
  gl_api.glBufferData(GL_SHADER_STORAGE_BUFFER, static_cast<GLsizeiptr>(table.size() * 4), table.data(),
                      GL_DYNAMIC_COPY);
  gl_api.glBindBufferBase(GL_SHADER_STORAGE_BUFFER, group * 8 + info.gbuf_count, mask_buffers[group]);
}

void gpu_draw_writeback() {
  if (!writeback_count || env_once(no_writeback, "ABL_NO_DRAW_WRITEBACK")) {
    writeback_count = 0;
    return;
  }
  // Makes the shaders' storage writes visible to the buffer copies that follow; without it they
  // could read old contents.
  gl_api.glMemoryBarrier(GL_SHADER_STORAGE_BARRIER_BIT | GL_BUFFER_UPDATE_BARRIER_BIT);
  for (u32 i = 0; i < writeback_count; i++) {
    const WritebackEntry& e = writeback[i];
    gpu_compute_queue_readback(e.buffer, e.size, e.address, mask_off[e.group] ? 0 : mask_buffers[e.group],
                               e.mask_first);
  }
  // Runs after all entries are queued, because it deletes the buffers they name. Clearing the slot
  // makes the next bind generate a new buffer, and a second entry with the same name finds nothing
  // left to delete.
  for (u32 i = 0; i < writeback_count; i++)
    for (u32& b : slot_buffers[writeback[i].group])
      if (b && b == writeback[i].buffer) {
        gl_api.glDeleteBuffers(1, &b);
        b = 0;
      }
  writeback_count = 0;
}

void gpu_constbuf_reset_for_test() {
  gpu_cb_bindings = {{}, -1, {}};
  shared_mode = no_ring = no_ssbo_cache = no_writeback = -1;
  channels_logged = demoted_logged = 0;
  for (auto& row : shadows)
    for (UboShadow& u : row) {
      std::free(u.shadow);
      u = {};
    }
  const u32 buffer = ring.buffer;
  u8* mapped = ring.mapped;
  const i32 on = ring.on;
  const u32 alignment = ring.alignment;
  ring = {};
  ring.buffer = buffer;
  ring.mapped = mapped;
  ring.on = on;
  // The allocator divides by the alignment, so a ring that was never set up gets 256 here instead
  // of 0.
  ring.alignment = alignment ? alignment : 256;
  writeback_count = 0;
  std::memset(slot_buffers, 0, sizeof slot_buffers);
  std::memset(mask_buffers, 0, sizeof mask_buffers);
}
