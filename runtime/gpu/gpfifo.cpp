// The command processor: submissions, GPFIFO entries, the method-header
// parser, the channel table and the channel methods.
#include "gpu/gpfifo.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "host/log.h"
#include "core/guest_clock.h"
#include "core/settings.h"
#include "gpu/engines/engines.h"
#include "gpu/gpu.h"
#include "gpu/gpu_memory.h"
#include "gpu/syncpoints.h"

HostLock gpu_command_lock = {PTHREAD_MUTEX_INITIALIZER};
GpuCounters gpu_counters;
// A single held draw serves all channels, so a 3D method from a different channel flushes it
// first.
PendingDraw gpu_pending_draw;

namespace {

// Two seconds, the longest that a semaphore or syncpoint wait may hold up a command stream.
constexpr i64 wait_limit_ns = 2'000'000'000;

GpuChannel* channels[gpu_channel_max];
u32 channel_count = 0;
std::vector<u32> entry_copy;  // command words of an entry that is not contiguous

struct LogCounters {
  u32 shared_channel;
  u32 batch_continues;
  u32 odd_header;
  u32 channel_semaphore;
};
LogCounters logged = {};

GpuChannel* channel_new(u32 key) {
  GpuChannel* channel = new (std::nothrow) GpuChannel();
  if (!channel) fatal_error("Out of memory for a GPU channel.");
  channel->key = key;
  // In subchannel order, 0 to 4. These bindings hold until method 0 names another class.
  const u32 classes[] = {gpu_class_3d, gpu_class_compute, gpu_class_i2m, gpu_class_2d, gpu_class_dma};
  std::memcpy(channel->classes, classes, sizeof classes);
  // Render enables and sRGB writes on; every colour component written.
  channel->maxwell3d[0x4E] = 1;
  channel->maxwell3d[0x4B8] = 1;
  channel->maxwell3d[0x556] = 1;
  for (u32 i = 0x680; i <= 0x687; i++) channel->maxwell3d[i] = 0x1111;
  return channel;
}

void log_odd_header(const GpuChannel* channel, const u32* words, u32 i, u32 n) {
  char text[512];
  int length = std::snprintf(text, sizeof text,
                             "gpu: odd command header %08x (mode %u) at word %u of %u in channel %u; words around:",
                             words[i], words[i] >> 29, i, n, channel->key);
  // Shows up to four words before the header and five after it, clipped to the entry, with the
  // header marked by an asterisk.
  for (u32 j = i < 4 ? 0 : i - 4; j < i + 6 && j < n; j++)
    length += std::snprintf(text + length, sizeof text - length, " %s%08x", j == i ? "*" : "", words[j]);
  log_printf(1, "%s\n", text);
}

// Continues the open batch with the words from *i on.
void run_batch(GpuChannel* channel, const u32* words, u32 n, u32* i) {
  GpuParserState& batch = channel->parser;
  // Takes what the batch still needs or what the entry still has, whichever is less; the rest is
  // left for the next entry.
  const u32 take = std::min(batch.count - batch.done, n - *i);
  const u32* in = words + *i;
  for (u32 k = 0; k < take; k++) {
    const u32 done = ++batch.done;
    // The mode decides how the method moves. Three words starting at 0x100 go to 0x100, 0x101,
    // 0x102 in mode 1, to 0x100, 0x101, 0x101 in mode 5, and all to 0x100 in mode 3.
    u32 method = batch.method;
    if (batch.mode == 1)
      method += done - 1;
    else if (batch.mode == 5 && done > 1)
      method += 1;
    // The final word of the batch is flagged as last, which is what launches a macro after its
    // parameters.
    gpu_write_method(channel, batch.subchannel, method, in[k], done == batch.count);
  }
  *i += take;
}

// Runs the semaphore operation in the value just written to method 0x07. Address and payload come
// from methods 0x04 to 0x06, which must have been written before.
void channel_semaphore(GpuChannel* channel, u32 value) {
  const u32* methods = channel->channel_methods;
  const u64 va = static_cast<u64>(methods[0x04] & 0xFF) << 32 | methods[0x05];
  const u32 payload = methods[0x06];
  const u32 op = value & 0x1F;
  if (gpu_log_first(logged.channel_semaphore, 24))
    log_printf(1, "gpu: channel semaphore op %u at %llx payload %x (word %x, now %x)\n", op,
               static_cast<unsigned long long>(va), payload, value, gpu_semaphore_read(va));
  switch (op) {
    case 16:
      // The operation number is used directly, without the translation that the 3D engine's
      // reports need. A clear bit 31 selects signed comparison.
      gpu_semaphore_reduce_or_hold(va, (value >> 27) & 0xF, payload, (value >> 31) == 0);
      break;
    // Waits until at least one payload bit is set in memory; at the deadline it carries on without
    // a message.
    case 8: {
      gpu_command_before_wait();
      const u64 deadline = host_time_ns() + wait_limit_ns;
      u32 spins = 0;
      while ((gpu_semaphore_read(va) & payload) == 0 && host_time_ns() < deadline) gpu_spin_backoff(&spins);
      break;
    }
    case 2:
      // Bit 24 leaves out the timestamp. The long form is the payload at byte 0, zeros at 4 and
      // the timestamp at 8.
      if (value & (1u << 24)) {
        gpu_semaphore_write(va, &payload, 4);
      } else {
        u8 bytes[16] = {};
        const u64 stamp = gpu_timestamp();
        std::memcpy(bytes, &payload, 4);
        std::memcpy(bytes + 8, &stamp, 8);
        gpu_semaphore_write(va, bytes, 16);
      }
      break;
    case 1:
    case 4: {
      gpu_command_before_wait();
      const u64 deadline = host_time_ns() + wait_limit_ns;
      u32 spins = 0;
      for (;;) {
        const u32 now = gpu_semaphore_read(va);
        // Operation 1 wants the exact value, operation 4 one that has reached the payload. The
        // signed difference survives wrap-around: 2 against 0xFFFFFFFE is 4 ahead and ends the
        // wait.
        if (op == 1 ? now == payload : static_cast<i32>(now - payload) >= 0) break;
        // Checked after the value, so a semaphore that arrives just in time is not reported. Past
        // the deadline the stream goes on as if it had been released.
        if (host_time_ns() >= deadline) {
          log_printf(0, "gpu: semaphore %llx waits for %x (has %x)\n", static_cast<unsigned long long>(va), payload,
                     now);
          break;
        }
        gpu_spin_backoff(&spins);
      }
      break;
    }
    default:
      break;
  }
}

}  // namespace

void gpu_init() { host_lock_init(&gpu_command_lock); }

void gpu_submit(const u64* entries, u32 count, u32 syncpoint_id, u32 increments, i32 wait_id, u32 wait_value) {
  gpu_count(gpu_counters.submits);
  const GpuRendererHooks& hooks = gpu_renderer_hooks();
  // A hook that returns nonzero has taken over the whole submission, including its wait and its
  // increments.
  if (hooks.queue_submit && hooks.queue_submit(entries, count, syncpoint_id, increments, wait_id, wait_value)) return;
  // A wait id of -1 means there is nothing to wait for. The wait comes before gpu_process_gpfifo
  // takes the command lock, so other submissions can proceed meanwhile.
  if (wait_id != -1) nvdrv_syncpoint_wait(static_cast<u32>(wait_id), wait_value, wait_limit_ns);
  gpu_process_gpfifo(entries, count, syncpoint_id);
  // Raised after the commands have been processed, since waiters take the new value as a sign that
  // the work is finished.
  for (u32 i = 0; i < increments; i++) nvdrv_syncpoint_increment(syncpoint_id);
}

void gpu_process_gpfifo(const u64* entries, u32 count, u32 key) {
  // Held for the whole list, so entries of two submissions do not interleave.
  host_lock(&gpu_command_lock);
  GpuChannel* channel = gpu_channel_get(key);
  for (u32 e = 0; e < count; e++) {
    // The word count sits in 21 bits from bit 42 and the address in the low 40 bits, rounded down
    // to a word: 0xC0000010000 means 3 words at 0x10000.
    const u32 words = static_cast<u32>(entries[e] >> 42) & 0x1FFFFF;
    if (words == 0) continue;
    const u64 va = entries[e] & 0xFFFFFFFFFCull;
    const u64 bytes = static_cast<u64>(words) * 4;
    if (const u8* in_place = gpu_pointer(va, bytes)) {
      gpu_parse_commands(channel, reinterpret_cast<const u32*>(in_place), words);
    } else {
      // Unmapped words read as zeros: a run of no-ops.
      if (entry_copy.size() < words) entry_copy.resize(words);
      gpu_read(va, entry_copy.data(), bytes);
      gpu_parse_commands(channel, entry_copy.data(), words);
    }
  }
  // A held draw must not outlive the submission, whose syncpoint increments follow; it is handed
  // on while the lock is still held.
  gpu_flush_pending_draw();
  host_unlock(&gpu_command_lock);
}

// Finds the channel by key and creates it on first use. The table has no lock of its own, so
// callers hold the command lock.
GpuChannel* gpu_channel_get(u32 key) {
  for (u32 i = 0; i < channel_count; i++)
    if (channels[i]->key == key) return channels[i];
  if (channel_count < gpu_channel_max) {
    GpuChannel* channel = channel_new(key);
    channels[channel_count++] = channel;
    return channel;
  }
  if (gpu_log_first(logged.shared_channel, 1)) log_printf(0, "gpu: more than 64 channels, sharing the last one\n");
  return channels[gpu_channel_max - 1];
}

// Alternates between reading a header and running the batch it opens. The batch is kept in the
// channel, so the words of one header may be spread over several entries.
void gpu_parse_commands(GpuChannel* channel, const u32* words, u32 n) {
  GpuParserState& batch = channel->parser;
  u32 i = 0;
  for (;;) {
    // Tested before reading a header, so an entry can start in the middle of a batch. A header
    // with a count of 0 opens nothing and the loop moves on.
    if (batch.done < batch.count) {
      run_batch(channel, words, n, &i);
      if (batch.done < batch.count) {
        if (gpu_log_first(logged.batch_continues, 6))
          log_printf(1,
                     "gpu: method batch continues in the next GPFIFO entry (sub %u method %x mode %u, %u of %u words "
                     "done)\n",
                     batch.subchannel, batch.method, batch.mode, batch.done, batch.count);
        return;
      }
    }
    if (i >= n) return;
    // For example, 0x20030100 is mode 1 with three words for method 0x100 on subchannel 0.
    const u32 header = words[i];
    const u32 mode = header >> 29;
    const u32 subchannel = (header >> 13) & 7;
    const u32 method = header & 0x1FFF;
    const u32 field = (header >> 16) & 0x1FFF;
    switch (mode) {
      case 1:
      case 3:
      case 5:
        batch = {mode, subchannel, method, field, 0};
        break;
      case 4:
        // In mode 4 the count field is itself the value, so no data words follow.
        gpu_write_method(channel, subchannel, method, field, 1);
        break;
      default:
        // A zero word is a plain no-op and passes silently. Other unknown headers are skipped one
        // word at a time, with no attempt to find their data.
        if (header != 0 && gpu_log_first(logged.odd_header, 6)) log_odd_header(channel, words, i, n);
        break;
    }
    i++;
  }
}

void gpu_write_method(GpuChannel* channel, u32 subchannel, u32 method, u32 value, u32 last) {
  // Methods below 0x40 belong to the channel, whichever class is bound. They can signal or wait,
  // so the draw issued before them has to go out first.
  if (method < 0x40) {
    gpu_flush_pending_draw();
    gpu_channel_method(channel, method, value);
    if (method == 0) channel->classes[subchannel] = value & 0xFFFF;
    return;
  }
  const u32 bound = channel->classes[subchannel];
  // Work for another engine must follow the held draw. An unknown class on subchannel 0 is exempt
  // because it ends up at the 3D engine, which makes its own finer check.
  if (gpu_pending_draw.pending && bound != gpu_class_3d &&
      (subchannel != 0 || bound == gpu_class_compute || bound == gpu_class_i2m || bound == gpu_class_2d ||
       bound == gpu_class_dma))
    gpu_flush_pending_draw();
  u32 engine = bound;
  if (bound != gpu_class_3d && bound != gpu_class_compute && bound != gpu_class_i2m && bound != gpu_class_2d &&
      bound != gpu_class_dma) {
    // An unknown class: the engine a new channel has on that subchannel.
    static constexpr u32 by_subchannel[8] = {gpu_class_3d, gpu_class_compute, gpu_class_i2m, gpu_class_2d,
                                             gpu_class_dma, 0, 0, 0};
    // Subchannels 5 to 7 have no default engine; the 0 matches no case and the method is dropped.
    engine = by_subchannel[subchannel];
  }
  switch (engine) {
    case gpu_class_3d:
      gpu_maxwell3d_method(channel, method, value, last);
      break;
    case gpu_class_compute:
      gpu_compute_method(channel, method, value, last);
      break;
    case gpu_class_i2m:
      gpu_i2m_method(channel, method, value);
      break;
    case gpu_class_2d:
      gpu_fermi2d_method(channel, method, value);
      break;
    case gpu_class_dma:
      dma_method(channel, method, value);
      break;
    default:
      break;
  }
}

void gpu_channel_method(GpuChannel* channel, u32 method, u32 value) {
  // Stored first, as channel_semaphore and the syncpoint wait read their operands back from here.
  channel->channel_methods[method & 0x3F] = value;
  if (method == 0x07) {
    channel_semaphore(channel, value);
  } else if (method == 0x1D) {
    // 0x501 increments syncpoint 5, while 0x500 waits for it to reach the value in method 0x1C.
    const u32 id = (value >> 8) & 0xFFF;
    if (value & 1) {
      gpu_command_syncpoint_increment(id);
    } else {
      gpu_command_before_wait();
      nvdrv_syncpoint_wait(id, channel->channel_methods[0x1C], wait_limit_ns);
    }
  }
}

void gpu_semaphore_reduce(u64 va, u32 operation, u32 operand, i32 is_signed) {
  u32 x = gpu_read32(va);
  switch (operation) {
    case 0:
      // Signedness matters here: with 1 in memory and an operand of 0xFFFFFFFF, the signed minimum
      // is the operand and the unsigned minimum stays 1.
      if (is_signed ? static_cast<i32>(operand) < static_cast<i32>(x) : operand < x) x = operand;
      break;
    case 1:
      if (is_signed ? static_cast<i32>(operand) > static_cast<i32>(x) : operand > x) x = operand;
      break;
    case 2:
      x ^= operand;
      break;
    case 3:
      x &= operand;
      break;
    case 4:
      x |= operand;
      break;
    case 5:
      x += operand;
      break;
    case 6:
      // Counts up and wraps after the operand: with operand 3 the values run 1, 2, 3, 0.
      x = x < operand ? x + 1 : 0;
      break;
    case 7:
      // Counts down and reloads the operand from 0 or from above it: with operand 3 the values run
      // 3, 2, 1, 0, 3.
      x = (x != 0 && x <= operand) ? x - 1 : operand;
      break;
    default:
      break;
  }
  gpu_write32(va, x);
}

void gpu_spin_backoff(u32* counter) {
  // Short waits stay cheap and long ones give up the processor: 64 pauses, then 32 yields, then
  // sleeps of 100 microseconds. The caller starts a new wait with its counter at 0.
  const u32 k = (*counter)++;
  if (k < 64)
    __builtin_ia32_pause();
  else if (k < 96)
    host_yield();
  else
    host_sleep_ns(100'000);
}

u32 gpu_semaphore_read(u64 va) {
  // The acquire load keeps later reads from moving ahead of the semaphore, so data published
  // before it is visible. It needs an aligned host pointer; otherwise the plain read serves.
  if (const u8* p = gpu_pointer(va, 4); p && (reinterpret_cast<uintptr_t>(p) & 3) == 0)
    return __atomic_load_n(reinterpret_cast<const u32*>(p), __ATOMIC_ACQUIRE);
  return gpu_read32(va);
}

u64 gpu_timestamp() {
  u64 t;
  if (std::atomic_ref<i32>(settings.game_dynamic_resolution).load(std::memory_order_relaxed)) {
    t = clock_now_ns();
  } else {
    // Frozen per frame: the game's own timing then sees an idle GPU.
    const u64 base = gpu_counters.time_base.load(std::memory_order_relaxed);
    // A frame base of 0 means none has been set, and the clock is used instead.
    t = (base ? base : clock_now_ns()) >> 8;
  }
  const u64 last = gpu_counters.last_timestamp.load(std::memory_order_relaxed);
  // Timestamps must keep rising even while the base stands still. The step of 16 is still at least
  // 9 after the scaling below, so two reports do not come out equal.
  if (t <= last) t = last + 16;
  gpu_counters.last_timestamp.store(t, std::memory_order_relaxed);
  // Scales 625 units to 384 ticks, multiplying first so that precision is not lost.
  return t * 384 / 625;
}

void gpu_command_syncpoint_increment(u32 id) {
  if (auto hook = gpu_renderer_hooks().syncpoint_increment)
    hook(id);
  else
    nvdrv_syncpoint_increment(id);
}

// Called ahead of the waits in the command stream, giving the renderer a chance to act before the
// thread blocks.
void gpu_command_before_wait() {
  if (auto hook = gpu_renderer_hooks().compute_finish_before_wait) hook();
}

void gpu_semaphore_write(u64 va, const void* bytes, u32 size) {
  auto hold = gpu_renderer_hooks().hold_semaphore_write;
  // A nonzero answer means the renderer has taken charge of the write, so memory is left as it is.
  // The bytes belong to the caller and are valid just for this call.
  if (hold && hold(va, bytes, size)) return;
  gpu_write(va, bytes, size);
}

void gpu_semaphore_reduce_or_hold(u64 va, u32 operation, u32 operand, i32 is_signed) {
  auto hold = gpu_renderer_hooks().hold_semaphore_reduce;
  if (hold && hold(va, operation, operand, is_signed)) return;
  gpu_semaphore_reduce(va, operation, operand, is_signed);
}

void gpu_flush_pending_draw() {
  if (!gpu_pending_draw.pending) return;
  // Cleared and copied before the draw is issued, so a flush reached from within it finds nothing
  // pending and does not draw twice.
  gpu_pending_draw.pending = 0;
  const PendingDraw d = gpu_pending_draw;
  gpu_draw_flush(d.channel, d.indexed, d.topology, d.first, d.count, d.base_vertex, d.base_instance, d.instances);
}

void gpu_command_reset_for_test() {
  host_lock(&gpu_command_lock);
  for (u32 i = 0; i < channel_count; i++) {
    // The upload buffer comes from realloc and is owned by the channel, so it is freed here before
    // the channel itself goes.
    std::free(channels[i]->upload.data);
    delete channels[i];
    channels[i] = nullptr;
  }
  channel_count = 0;
  gpu_pending_draw = {};
  gpu_instance_counter = 0;
  for (std::atomic<u64>* c : {&gpu_counters.submits, &gpu_counters.merged_draws, &gpu_counters.compute_launches,
                              &gpu_counters.dma_launches, &gpu_counters.time_base,
                              &gpu_counters.last_timestamp})
    c->store(0, std::memory_order_relaxed);
  logged = {};
  // Done with the lock still held, as the engines' state is guarded by it too.
  gpu_engines_reset_for_test();
  host_unlock(&gpu_command_lock);
}
