/*
 * Finds or makes the GL buffer for a guest range and decides how much checking its contents need
 * before a draw uses them. gpu_buffer_get tries cheap proofs first: a copy from pending compute
 * output, an entry already used in this submit, then write tracking or unchanged streaks. Last
 * comes a hash of the whole range, the one path that uploads from guest memory. Submit numbers
 * measure the age of each proof, so the submit counter has to be set before buffers are requested.
 * Entries stay in their hash chains until the test reset.
 */
#include "renderer/cache/buffer_cache.h"

#include <GL/glcorearb.h>

#include <cstdlib>

#include "core/memory.h"
#include "gl/gl_api.h"
#include "gpu/gpu_hash.h"
#include "gpu/gpu_memory.h"
#include "host/log.h"
#include "renderer/cache/compute_output.h"
#include "renderer/cache/counters.h"
#include "renderer/cache/scratch.h"

BufferCacheEntry* gpu_buffer_chains[buffer_chain_count] = {};

namespace {

const std::atomic<u32>* submits = nullptr;
u8* bounce = nullptr;
u64 bounce_size = 0;
i32 no_sample_check = -1;
i32 reuse_logged = 0;

u32 submit_now() { return gpu_buffer_cache_submit_now(); }

BufferCacheEntry* find(u64 address, u64 size) {
  // Address and size must both match, so two sizes at one address are two entries with separate
  // buffers.
  for (BufferCacheEntry* e = gpu_buffer_chains[gpu_buffer_chain(address, size)]; e; e = e->next)
    if (e->gpu_address == address && e->size == size) return e;
  return nullptr;
}

BufferCacheEntry* create(u64 address, u64 size) {
  BufferCacheEntry* e = static_cast<BufferCacheEntry*>(std::calloc(1, sizeof(BufferCacheEntry)));
  if (!e) fatal_error("Out of memory for a buffer cache entry (%llu bytes).", static_cast<unsigned long long>(size));
  e->gpu_address = address;
  e->size = size;
  e->submits_used = 1;
  e->compute_epoch = gpu_compute_epoch();
  gl_api.glGenBuffers(1, &e->gl_buffer);
  if (!e->gl_buffer) fatal_error("The graphics driver gave no buffer name.");
  BufferCacheEntry*& chain = gpu_buffer_chains[gpu_buffer_chain(address, size)];
  e->next = chain;
  chain = e;
  renderer_counters.buffer_bytes += size;
  renderer_counters.buffer_count++;
  return e;
}

u32 bind(u32 target, const BufferCacheEntry* e) {
  gl_api.glBindBuffer(target, e->gl_buffer);
  return e->gl_buffer;
}

// Trusted without reading memory: the entry is used in this submit.
u32 reuse(u32 target, BufferCacheEntry* e, u32 submit) {
  // verified_submit is left alone, so reusing an entry does not put off its next full check.
  e->used_submit = submit;
  return bind(target, e);
}

}  // namespace

u32 gpu_buffer_cache_submit() { return submit_now(); }

void gpu_buffer_cache_set_submit_counter(const std::atomic<u32>* counter) { submits = counter; }
u32 gpu_buffer_cache_submit_now() { return submits ? submits->load(std::memory_order_relaxed) : 0; }

u32 gpu_buffer_chain(u64 address, u64 size) {
  // The mask needs a power-of-two chain count. Address 0x100040 with size 0x100 gives 0x4001 ^ 1 ^
  // 0x100 = 0x4100, which the mask 0x7FF cuts to chain 0x100.
  return static_cast<u32>(((address >> 6) ^ (address >> 20) ^ size) & (buffer_chain_count - 1));
}

u32 gpu_buffer_get(u32 target, u64 address, u64 size) {
  const GlApi& gl = gl_api;
  const u32 submit = submit_now();
  const u32 epoch = gpu_compute_epoch();
  if (gpu_compute_output_pending()) {
    u32 staging = 0;
    u64 offset = 0;
    if (gpu_compute_output_lookup(address, size, &staging, &offset)) {
      BufferCacheEntry* e = find(address, size);
      if (!e) e = create(address, size);
      else if (e->used_submit != submit && e->submits_used != -1) e->submits_used++;
      gl.glBindBuffer(GL_COPY_WRITE_BUFFER, e->gl_buffer);
      gl.glBufferData(GL_COPY_WRITE_BUFFER, static_cast<GLsizeiptr>(size), nullptr, GL_STATIC_DRAW);
      gl.glBindBuffer(GL_COPY_READ_BUFFER, staging);
      gl.glCopyBufferSubData(GL_COPY_READ_BUFFER, GL_COPY_WRITE_BUFFER, static_cast<GLintptr>(offset), 0,
                             static_cast<GLsizeiptr>(size));
      // The data came from the staging buffer, so nothing is known about guest memory: all ones
      // stands in for its hash, and guest_address 0 keeps tracked reuse off until a full check.
      e->content_hash = ~0ull;
      e->unchanged_count = 0;
      e->used_submit = e->verified_submit = submit;
      e->compute_epoch = epoch;
      e->guest_address = 0;
      renderer_counters.gpu_reuse_count++;
      if (!reuse_logged) {
        reuse_logged = 1;
        log_printf(1, "gpu: compute results reused on the GPU (no wait for the readback)\n");
      }
      return bind(target, e);
    }
    // Guest memory is read further down, so output still on its way into this range has to arrive
    // first.
    gpu_compute_output_wait_overlap(address, size);
  }

  BufferCacheEntry* e = find(address, size);
  if (e) {
    if (e->compute_epoch != epoch) {
      if (gpu_compute_pages_written_since(address, size, e->compute_epoch)) {
        e->used_submit = 0;
        // Makes the age computed below come out as 100000, beyond each of the reuse windows.
        e->verified_submit = submit - 100000;
        e->unchanged_count = 0;
      }
      e->compute_epoch = epoch;
    }
    if (e->used_submit != submit && e->submits_used != -1) e->submits_used++;
    if (e->used_submit == submit) return bind(target, e);
    // Unsigned subtraction keeps the age right when the submit number wraps.
    const u32 since = submit - e->verified_submit;
    if (gpu_write_tracking_active()) {
      // The address must still translate to the same place, because a remapped range can show
      // other data without any page being written.
      if (e->guest_address && since < 240 && gpu_mmu_translate(address) == e->guest_address &&
          !gpu_pages_written_since(e->guest_address, size, e->verified_submit)) {
        renderer_counters.tracked_reuse_count++;
        return reuse(target, e, submit);
      }
    } else {
      // Large ranges cost more to hash, so they need a shorter streak and get a longer window. 128
      // KB verified at submit 100 with a streak of 16 is reused through 107 and hashed again if
      // used at 108.
      if (e->unchanged_count >= 16 && size >= 65536 && since < 8) return reuse(target, e, submit);
      if (e->unchanged_count >= 32 && size < 65536 && since < 4) return reuse(target, e, submit);
      if (no_sample_check < 0) no_sample_check = std::getenv("ABL_NO_SAMPLE_CHECK") ? 1 : 0;
      if (!no_sample_check && e->unchanged_count >= 64 && size >= 4096 &&
          since < (e->unchanged_count < 256 ? 64u : 240u)) {
        // A sample less than 4 submits old still counts. Otherwise a new one is taken, and a
        // mismatch falls through to the full hash.
        if (submit - e->sampled_submit < 4) return reuse(target, e, submit);
        const u64 sampled = gpu_memory_sample_hash(address, size);
        e->sampled_submit = submit;
        renderer_counters.hashed_bytes += 2048;
        if (sampled == e->sampled_hash) return reuse(target, e, submit);
      }
    }
  }

  const u8* data = gpu_pointer(address, size);
  u64 guest_address = 0;
  if (data) {
    guest_address = static_cast<u64>(data - guest_memory_base);
  } else {
    // The bounce buffer only grows. If that fails, the old buffer and its size stay in place.
    if (size > bounce_size) {
      u8* grown = static_cast<u8*>(gpu_scratch_realloc(bounce, size));
      if (!grown) return 0;
      bounce = grown;
      bounce_size = size;
    }
    gpu_read(address, bounce, size);
    data = bounce;
  }
  const u64 h = gpu_hash64(data, size, 0);
  renderer_counters.hashed_bytes += size;
  if (!e) {
    e = create(address, size);
    // Differs from h in one bit, so the comparison below fails and the new buffer gets its first
    // upload.
    e->content_hash = h ^ 1;
  }
  bind(target, e);
  if (h != e->content_hash) {
    e->content_hash = h;
    gl.glBufferData(target, static_cast<GLsizeiptr>(size), data, GL_STATIC_DRAW);
    renderer_counters.uploaded_bytes += size;
    e->unchanged_count = 0;
  } else if (e->unchanged_count < 100000) {
    e->unchanged_count++;
  }
  // Starts one step before the streak of 64 that the sampled check asks for, so a sample of the
  // verified data is there when that check first runs.
  if (e->unchanged_count >= 63 && size >= 4096) {
    e->sampled_hash = gpu_memory_sample_hash(address, size);
    e->sampled_submit = submit;
  }
  // Stays 0 for a bounced range, which has no single guest address to track.
  e->guest_address = guest_address;
  e->used_submit = e->verified_submit = submit;
  return e->gl_buffer;
}

void gpu_buffer_cache_reset_for_test() {
  for (BufferCacheEntry*& chain : gpu_buffer_chains) {
    while (BufferCacheEntry* e = chain) {
      chain = e->next;
      std::free(e);
    }
  }
  gpu_scratch_free(bounce);
  bounce = nullptr;
  bounce_size = 0;
  no_sample_check = -1;
  reuse_logged = 0;
  renderer_counters.buffer_bytes = renderer_counters.buffer_count = 0;
  renderer_counters.hashed_bytes = renderer_counters.uploaded_bytes = 0;
  renderer_counters.gpu_reuse_count = renderer_counters.tracked_reuse_count = 0;
}
