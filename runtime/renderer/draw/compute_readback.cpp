// The read-back of written storage buffers: two staging sets (one collecting,
// one in flight behind a fence), their trip into guest memory with the
// written-bits masks, the page epochs the buffer cache compares, and the
// waits of GPU-thread readers that overlap output still on its way.
#include <GL/glcorearb.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>

#include "core/memory.h"
#include "gl/gl_api.h"
#include "gpu/gpu_memory.h"
#include "host/host.h"
#include "host/log.h"
#include "renderer/cache/compute_output.h"
#include "renderer/cache/counters.h"
#include "renderer/cache/scratch.h"
#include "renderer/draw/compute.h"
#include "renderer/draw/compute_internal.h"
#include "renderer/glq/glq.h"

// Shader output collects in one staging set while the other waits behind a fence. A submit brings
// the older set home, swaps the two and fences the one just filled; finishing a fence copies its
// ranges to guest memory and then lets held fence writes go, in that order. Readers on the GPU
// thread either copy straight from staging or force both sets home, older first. Address bounds
// and a pending flag let them skip all this when no output is near, and page epochs tell caches
// which memory has changed since they last looked.
ComputeSyncApi gpu_compute_sync_api = {};
ComputeReadback compute_readback;

namespace {
// When the set in flight was fenced (host ns), 0 none: for reports from other threads.
std::atomic<u64> in_flight_since{0};
}  // namespace

namespace {

// One slot per 64 KiB page, so the table spans 4 GiB. Addresses 4 GiB apart share a slot, which
// can report a change that did not happen but does not hide one.
constexpr u32 epoch_pages = 65536;
constexpr int max_wait_lines = 6, max_lost_lines = 4, max_late_lines = 4, max_scratch_lines = 4;

u32 page_epochs[epoch_pages];
u8* scratch = nullptr;
u64 scratch_size = 0;
i32 sync_mode = -1;  // decided at the first submit with output
// -1 means not looked up yet; env_once turns it into 0 or 1.
i32 full_copy = -1, no_gpu_copy = -1;
int wait_lines = 0, lost_lines = 0, late_lines = 0, scratch_lines = 0;

// The environment is asked once, so a later change goes unnoticed until the reset. Being set is
// what counts, even to an empty value.
bool env_once(i32& cached, const char* name) {
  if (cached < 0) cached = std::getenv(name) ? 1 : 0;
  return cached != 0;
}

ComputeReadback& rb() { return compute_readback; }
StagingSet& collecting() { return rb().sets[rb().collecting]; }
StagingSet& in_flight() { return rb().sets[rb().collecting ^ 1]; }

u64 round_up(u64 v, u64 to) { return (v + to - 1) / to * to; }

// Both ranges are half open: 0x1000 with size 0x100 does not meet a read that starts at 0x1100.
bool intersects(const ReadbackRange& r, u64 a, u64 n) { return r.address < a + n && a < r.address + r.size; }

// The low bound above the high one is the empty range, so every quick bounds test fails at once.
void clear_bounds() {
  rb().output_low = ~0ull;
  rb().output_high = 0;
}

// The bounds only widen while output is outstanding. They can be cleared just when both sets are
// done, since they are not kept per set.
void update_pending() {
  const bool pending = collecting().count || rb().fence;
  gpu_compute_output_set_pending(pending ? 1 : 0);
  if (!pending) clear_bounds();
}

// Fills only the empty entries, so functions put there beforehand stay in use.
void lookup_sync_api() {
  ComputeSyncApi& a = gpu_compute_sync_api;
  if (!a.fence_sync) a.fence_sync = reinterpret_cast<void* (*)(u32, u32)>(glq_get_proc_address("glFenceSync"));
  if (!a.client_wait_sync)
    a.client_wait_sync = reinterpret_cast<u32 (*)(void*, u32, u64)>(glq_get_proc_address("glClientWaitSync"));
  if (!a.delete_sync) a.delete_sync = reinterpret_cast<void (*)(void*)>(glq_get_proc_address("glDeleteSync"));
}

// The set's bytes into guest memory; a scratch that cannot grow loses them
// with a line rather than the process.
void write_set(StagingSet& s) {
  // Empties the set on every path, also when the bytes are lost, so it can collect again. Its GL
  // buffer and capacity are kept for reuse.
  if (s.count && s.used) {
    u8* data = gpu_scratch(s.used);
    if (!data) {
      if (scratch_lines++ < max_scratch_lines)
        log_printf(0, "gpu: no memory for %llu bytes of compute results: %u ranges not written back\n",
                   static_cast<unsigned long long>(s.used), s.count);
    } else {
      gl_api.glBindBuffer(GL_COPY_READ_BUFFER, s.buffer);
      // Blocks until the GPU has finished the copies into this buffer. Behind a signalled fence
      // that is immediate; for the collecting set it can be a real wait.
      gl_api.glGetBufferSubData(GL_COPY_READ_BUFFER, 0, static_cast<GLsizeiptr>(s.used), data);
      gpu_compute_results_to_memory(data, s.ranges, s.count);
    }
  }
  s.count = 0;
  s.used = 0;
}

// The newest range of the set meeting [a, + n) decides.
i32 lookup_in(const StagingSet& s, u64 a, u64 n, u32* buffer, u64* offset, bool* decided) {
  // Walks from the newest range back, as later output replaces earlier output at the same address.
  // With a range at 0x1000, size 0x100, staging offset 0x200, a read of 0x20 bytes at 0x1040 gives
  // offset 0x240.
  for (u32 i = s.count; i-- > 0;) {
    const ReadbackRange& r = s.ranges[i];
    if (!intersects(r, a, n)) continue;
    *decided = true;
    // Only part of the read is covered. That still counts as decided, because an older range
    // further down would hold outdated bytes.
    if (a < r.address || a + n > r.address + r.size || !s.buffer) return 0;
    *buffer = s.buffer;
    *offset = r.offset + (a - r.address);
    return 1;
  }
  return 0;
}

bool any_intersects(const StagingSet& s, u64 a, u64 n) {
  for (u32 i = 0; i < s.count; i++)
    if (intersects(s.ranges[i], a, n)) return true;
  return false;
}

}  // namespace

// ---- Helpers shared with the dispatch and the held writes ----

i32 compute_on_gpu_thread() { return compute_hooks.on_gpu_thread ? compute_hooks.on_gpu_thread() : 0; }
u64 compute_now_ns() { return compute_hooks.now_ns ? compute_hooks.now_ns() : host_time_ns(); }
u32 compute_collected_count() { return collecting().count; }

// One shared block that only grows. The pointer is good until a larger request moves it, so two
// users must not hold it at the same time. A failed growth returns null and keeps the old block.
u8* gpu_scratch(u64 size) {
  if (size > scratch_size) {
    u8* grown = static_cast<u8*>(gpu_scratch_realloc(scratch, size));
    if (!grown) return nullptr;
    scratch = grown;
    scratch_size = size;
  }
  return scratch;
}

// ---- Queue ----

void gpu_compute_queue_readback(u32 buffer, u32 size, u64 address, u32 mask_buffer, u32 mask_first) {
  // Appends one buffer, and its slice of the write mask, to the collecting set by GPU copies
  // alone; the caller may delete its buffer right after. Data is padded to 16 bytes, the mask
  // follows, and the whole entry is padded to 256: size 100 puts the mask at +112 with 4 bytes and
  // advances `used` by 256.
  if (!address || !size || !buffer) return;
  // One bit per word, rounded up to whole mask words. It must match the layout the dispatch gave
  // the mask table, or the slice copied would belong to another buffer.
  const u64 mask_bytes = mask_buffer ? static_cast<u64>(((size >> 2) + 31) >> 5) * 4 : 0;
  const u64 data_bytes = round_up(size, 16);
  // Another range would overrun the array or the byte limit, so everything collected goes home
  // first.
  if (collecting().count == readback_max_ranges || collecting().used + data_bytes + mask_bytes > readback_max_bytes)
    gpu_compute_readback_sync();
  if (!collecting().buffer || collecting().capacity < collecting().used + data_bytes + mask_bytes) {
    // Giving the GL buffer new storage discards its contents, so the ranges already in it must be
    // written out. Afterwards the set is empty and the new capacity has to hold only this entry.
    gpu_compute_readback_sync();
    StagingSet& s = collecting();
    u64 capacity = s.capacity ? s.capacity * 2 : readback_first_capacity;
    while (capacity < data_bytes + mask_bytes) capacity *= 2;
    if (!s.buffer) gl_api.glGenBuffers(1, &s.buffer);
    gl_api.glBindBuffer(GL_COPY_WRITE_BUFFER, s.buffer);
    gl_api.glBufferData(GL_COPY_WRITE_BUFFER, static_cast<GLsizeiptr>(capacity), nullptr, GL_DYNAMIC_READ);
    s.capacity = capacity;
  }
  StagingSet& s = collecting();
  gl_api.glBindBuffer(GL_COPY_READ_BUFFER, buffer);
  gl_api.glBindBuffer(GL_COPY_WRITE_BUFFER, s.buffer);
  gl_api.glCopyBufferSubData(GL_COPY_READ_BUFFER, GL_COPY_WRITE_BUFFER, 0, static_cast<GLintptr>(s.used), size);
  // 0 can mean "no mask" because a real mask always lies behind at least 16 bytes of data.
  u32 mask_offset = 0;
  if (mask_bytes) {
    mask_offset = static_cast<u32>(s.used + data_bytes);
    gl_api.glBindBuffer(GL_COPY_READ_BUFFER, mask_buffer);
    gl_api.glCopyBufferSubData(GL_COPY_READ_BUFFER, GL_COPY_WRITE_BUFFER, static_cast<GLintptr>(mask_first) * 4,
                               mask_offset, static_cast<GLsizeiptr>(mask_bytes));
  }
  s.ranges[s.count++] = {address, static_cast<u32>(s.used), size, mask_offset};
  rb().output_low = std::min(rb().output_low, address);
  rb().output_high = std::max(rb().output_high, address + size);
  // Raised at once, before any submit, so readers already look for this output while it is still
  // collecting.
  gpu_compute_output_set_pending(1);
  s.used += round_up(data_bytes + mask_bytes, 256);
}

// ---- Submits and fences ----

void gpu_compute_sync() {
  // Called at a submit; with nothing collected no fence is made and a set in flight is left alone.
  if (!collecting().count) return;
  if (sync_mode < 0) {
    lookup_sync_api();
    const ComputeSyncApi& a = gpu_compute_sync_api;
    // All three sync functions are needed. If one is missing, or the variable is set, each submit
    // reads its results back on the spot.
    sync_mode = std::getenv("ABL_CS_SYNC") || !a.fence_sync || !a.client_wait_sync || !a.delete_sync ? 1 : 0;
  }
  if (sync_mode) {
    gpu_compute_readback_sync();
    return;
  }
  // The set in flight becomes the collecting one at the swap below, so it has to be emptied first.
  gpu_compute_readback_finish(1);
  if (rb().fence) {
    // Still not signalled after 4 s: that set is given up.
    if (lost_lines++ < max_lost_lines)
      log_printf(0, "gpu: compute results lost after 4 s (%d ranges)\n", static_cast<int>(in_flight().count));
    gpu_compute_sync_api.delete_sync(rb().fence);
    rb().fence = nullptr;
    in_flight_since.store(0, std::memory_order_relaxed);
    // Emptied without being written: guest memory keeps its old bytes for these ranges, and the
    // set is free for the swap.
    in_flight().count = 0;
    in_flight().used = 0;
    gpu_cs_release_held_writes();
  }
  gl_api.glMemoryBarrier(GL_BUFFER_UPDATE_BARRIER_BIT);
  // Swapped before the fence is made, so that from here on in_flight() names the set the fence
  // stands for.
  rb().collecting ^= 1;
  rb().fence = gpu_compute_sync_api.fence_sync(GL_SYNC_GPU_COMMANDS_COMPLETE, 0);
  rb().fence_start = compute_now_ns();
  in_flight_since.store(rb().fence ? host_time_ns() : 0, std::memory_order_relaxed);
  // Sends the fence to the GPU now, so the work can complete while the CPU goes on.
  gl_api.glFlush();
  gpu_compute_output_set_pending(1);
  // A driver that gave no fence: nothing would ever signal, so now.
  if (!rb().fence) {
    write_set(in_flight());
    update_pending();
  }
}

void gpu_compute_readback_finish(i32 wait) {
  // With wait 0 this is a poll that changes nothing unless the fence has signalled; otherwise it
  // blocks for up to readback_wait_ns. Callers learn of a timeout by the fence still being there.
  if (!rb().fence) return;
  const ComputeSyncApi& a = gpu_compute_sync_api;
  const u32 status = a.client_wait_sync
                         ? a.client_wait_sync(rb().fence, GL_SYNC_FLUSH_COMMANDS_BIT, wait ? readback_wait_ns : 0)
                         : GL_ALREADY_SIGNALED;
  // Only a timeout counts as unfinished. Any other status, an error included, goes on to the read,
  // which waits for the GPU by itself.
  if (status == GL_TIMEOUT_EXPIRED) {
    if (!wait) return;
    if (gpu_cs_held_count()) {
      if (late_lines++ < max_late_lines)
        log_printf(1, "gpu: compute results still not back after 4 s, letting %d held fence write(s) go\n",
                   static_cast<int>(gpu_cs_held_count()));
      // The results are late, but guest code waiting on these fence values would hang if they were
      // held any longer.
      gpu_cs_release_held_writes();
    }
    return;
  }
  if (a.delete_sync) a.delete_sync(rb().fence);
  rb().fence = nullptr;
  in_flight_since.store(0, std::memory_order_relaxed);
  // The results must be in guest memory before the held fence writes go out: a guest that sees the
  // fence value expects to find the data.
  write_set(in_flight());
  update_pending();
  gpu_cs_release_held_writes();
}

void gpu_compute_readback_sync() {
  // The set in flight is older and goes first, so where both wrote the same address the newer
  // bytes end up on top.
  gpu_compute_readback_finish(1);
  if (collecting().count) {
    gl_api.glMemoryBarrier(GL_BUFFER_UPDATE_BARRIER_BIT);
    write_set(collecting());
  }
  // A set still in flight after 4 s stays pending.
  update_pending();
}

void gpu_compute_finish_before_wait() {
  if (compute_on_gpu_thread() && rb().fence) gpu_compute_readback_finish(1);
}

// ---- Into guest memory ----

void gpu_write_back_masked(u64 address, const u8* data, const u32* mask, u32 size) {
  // Copies only the words whose mask bit is set, so values the CPU stored in the other words
  // meanwhile survive. Neighbouring words go as one run: mask[0] = 0x0000000E copies 12 bytes at
  // offset 4. Size is handled in whole words.
  u8* p = gpu_pointer(address, size);
  const u32 words = size / 4;
  for (u32 w = 0; w < words;) {
    // Skips 32 words at once, but only when standing on the first bit of an empty mask word.
    // Large, sparsely written buffers depend on this for speed.
    if ((w & 31) == 0 && mask[w >> 5] == 0) {
      w += 32;
      continue;
    }
    if (!(mask[w >> 5] >> (w & 31) & 1)) {
      w++;
      continue;
    }
    // A run may go on across mask words and ends at the first clear bit or at the end of the
    // buffer.
    u32 end = w + 1;
    while (end < words && (mask[end >> 5] >> (end & 31) & 1)) end++;
    const u64 bytes = static_cast<u64>(end - w) * 4;
    if (p)
      std::memcpy(p + static_cast<u64>(w) * 4, data + static_cast<u64>(w) * 4, bytes);
    else
      gpu_write(address + static_cast<u64>(w) * 4, data + static_cast<u64>(w) * 4, bytes);
    w = end;
  }
}

void gpu_compute_results_to_memory(const u8* data, const ReadbackRange* ranges, u32 count) {
  const bool full = env_once(full_copy, "ABL_CS_FULL_COPY");
  // While this is set, the overlap wait and the staging look-up return at once, so memory access
  // made from here cannot re-enter the read-back.
  rb().writing_back = 1;
  const u32 epoch = ++rb().epoch;
  for (u32 i = 0; i < count; i++) {
    // The last page comes from the last byte, so 0x20 bytes at 0x1FFF0 stamp pages 1 and 2. Sizes
    // must be non-zero, which the queue ensures.
    const u64 first = ranges[i].address >> 16, last = (ranges[i].address + ranges[i].size - 1) >> 16;
    // After 65536 pages every slot has been stamped, so going further would only repeat them.
    for (u64 page = first; page <= last && page - first < epoch_pages; page++) page_epochs[page & 0xFFFF] = epoch;
  }
  for (u32 i = 0; i < count; i++) {
    const ReadbackRange& r = ranges[i];
    u8* p = gpu_pointer(r.address, r.size);
    if (r.mask_offset && !full) {
      // Mask offsets in the staging copy are multiples of 16.
      gpu_write_back_masked(r.address, data + r.offset, reinterpret_cast<const u32*>(data + r.mask_offset), r.size);
    } else if (p) {
      std::memcpy(p, data + r.offset, r.size);
    } else {
      gpu_write(r.address, data + r.offset, r.size);
    }
    if (p) {
      if (const PageWrittenHook hook = write_tracking_page_written) {
        // The hook wants one call per 64 KiB page: the start of the range, then each page boundary
        // inside it. Guest offset 0x1FFF0 with size 0x20 reports 0x1FFF0 and 0x20000.
        const u64 guest = static_cast<u64>(p - guest_memory_base);
        hook(guest);
        for (u64 b = (guest | 0xFFFF) + 1; b < guest + r.size; b += 0x10000) hook(b);
      }
      gpu_mark_written(r.address, r.size);
    }
  }
  rb().writing_back = 0;
}

// ---- Readers ----

void gpu_compute_wait_overlap(u64 a, u64 n) {
  // Guest threads read GPU memory through here: they neither wait nor touch the sets.
  if (!compute_on_gpu_thread()) return;
  // Cheap test against the overall bounds first, as most reads are nowhere near compute output;
  // the walk over single ranges follows only if it passes.
  if (a >= rb().output_high || rb().output_low >= a + n || rb().writing_back) return;
  if (!any_intersects(collecting(), a, n) && !(rb().fence && any_intersects(in_flight(), a, n))) return;
  const u64 start = host_time_ns();
  // Brings everything home, not just the overlapping range, since a set can only be emptied as a
  // whole.
  gpu_compute_readback_sync();
  const u64 ns = host_time_ns() - start;
  compute_counters.waits++;
  compute_counters.wait_ns += ns;
  const double ms = static_cast<double>(ns) / 1e6;
  if (wait_lines++ < max_wait_lines)
    log_printf(1, "gpu: waited %.1f ms for compute output at %llx (%llx bytes read)\n", ms,
               static_cast<unsigned long long>(a), static_cast<unsigned long long>(n));
  gpu_trace_printf("  (waited %.1f ms for compute output at %llx, %llx bytes)\n", ms, static_cast<unsigned long long>(a),
                   static_cast<unsigned long long>(n));
}

i32 gpu_compute_readback_lookup(u64 a, u64 n, u32* buffer, u64* offset) {
  if (!compute_on_gpu_thread() || env_once(no_gpu_copy, "ABL_CS_NO_GPUCOPY")) return 0;
  if (rb().writing_back || !n || a >= rb().output_high || a + n <= rb().output_low) return 0;
  bool decided = false;
  // The collecting set is newer, so its decision stands even when it is a refusal. Going on to the
  // set in flight would then hand out older bytes.
  if (const i32 found = lookup_in(collecting(), a, n, buffer, offset, &decided); decided) return found;
  if (!rb().fence) return 0;
  return lookup_in(in_flight(), a, n, buffer, offset, &decided);
}

i32 gpu_compute_output_overlaps(u64 a, u64 n) { return any_intersects(collecting(), a, n) ? 1 : 0; }

u32 gpu_compute_current_epoch() { return rb().epoch; }

i32 gpu_compute_epoch_pages_written_since(u64 va, u64 size, u32 epoch) {
  // An equal epoch means no results were written since the caller looked. Otherwise one page
  // stamped later is enough: a copy taken at epoch 5 is outdated by a page at 7.
  if (epoch == rb().epoch || !size) return 0;
  const u64 first = va >> 16, last = (va + size - 1) >> 16;
  for (u64 page = first; page <= last && page - first < epoch_pages; page++)
    if (page_epochs[page & 0xFFFF] > epoch) return 1;
  return 0;
}

ComputeOutputHooks gpu_compute_output_hooks() {
  return {.lookup = gpu_compute_readback_lookup,
          .wait_overlap = gpu_compute_wait_overlap,
          .epoch = gpu_compute_current_epoch,
          .pages_written_since = gpu_compute_epoch_pages_written_since};
}

i32 gpu_cs_readback_pending() { return rb().fence ? 1 : 0; }

ComputeStatus gpu_compute_status() {
  // Reads only published values, not the sets themselves, so other threads may ask while the GPU
  // thread works.
  return {gpu_cs_held_published(), in_flight_since.load(std::memory_order_relaxed)};
}

// Back to the state at start-up. GL names and the fence are forgotten, not deleted, and the
// environment switches and sync functions are looked up afresh on next use.
void compute_readback_reset() {
  for (StagingSet& s : rb().sets) s.count = 0, s.used = 0, s.capacity = 0, s.buffer = 0;
  rb().collecting = 0;
  rb().fence = nullptr;
  rb().fence_start = 0;
  in_flight_since.store(0, std::memory_order_relaxed);
  rb().writing_back = 0;
  rb().epoch = 0;
  clear_bounds();
  gpu_compute_output_set_pending(0);
  std::memset(page_epochs, 0, sizeof page_epochs);
  gpu_scratch_free(scratch);
  scratch = nullptr;
  scratch_size = 0;
  sync_mode = full_copy = no_gpu_copy = -1;
  wait_lines = lost_lines = late_lines = scratch_lines = 0;
  gpu_compute_sync_api = {};
}
