#pragma once
// The command processor: GPFIFO entries, the method-header parser, channel
// methods (semaphores, syncpoint operations) and the routing of every other
// method to the engine bound to its subchannel.
//
// Everything here except gpu_submit runs under the command-processor lock,
// which gpu_process_gpfifo holds for a whole submission.
#include "host/host.h"
#include "host/types.h"
#include "gpu/gpu_channel.h"

extern HostLock gpu_command_lock;

// A GPFIFO entry: bits 2-39 the GPU address of the words, bits 42-62 their count.
inline constexpr u64 gpfifo_entry(u64 va, u32 words) { return (va & 0xFFFFFFFFFCull) | (static_cast<u64>(words) << 42); }

// Header words: mode 1 incrementing, 3 non-incrementing, 4 immediate (the
// value in the count field), 5 increment-once.
inline constexpr u32 gpu_method_header(u32 mode, u32 subchannel, u32 method, u32 count) {
  return mode << 29 | (count & 0x1FFF) << 16 | (subchannel & 7) << 13 | (method & 0x1FFF);
}

// Runs the entries to completion on the channel of `key`, then hands on the
// pending draw. Takes the command-processor lock.
void gpu_process_gpfifo(const u64* entries, u32 count, u32 key);
// The channel of `key`, created (and preset) on first use; from the 65th key
// on, every key shares the 64th channel.
GpuChannel* gpu_channel_get(u32 key);
void gpu_parse_commands(GpuChannel* channel, const u32* words, u32 count);
// One method write; last is 1 for the final word of a batch and for immediates.
void gpu_write_method(GpuChannel* channel, u32 subchannel, u32 method, u32 value, u32 last);
void gpu_channel_method(GpuChannel* channel, u32 method, u32 value);

// A 32-bit reduction in GPU memory: 0 min, 1 max (signed or not), 2 xor,
// 3 and, 4 or, 5 add, 6 increment (wraps to 0 at the operand), 7 decrement
// (wraps to the operand below 1); 8-15 leave the value.
void gpu_semaphore_reduce(u64 va, u32 operation, u32 operand, i32 is_signed);
// One step of a wait: 64 pauses, 32 yields, then 100 us sleeps.
void gpu_spin_backoff(u32* counter);
// The u32 a semaphore wait polls (another thread may be writing it).
u32 gpu_semaphore_read(u64 va);
// GPU ticks (ns x 384 / 625), never decreasing.
u64 gpu_timestamp();

// Where the command stream meets the renderer's read-back of compute output;
// each takes the path for no renderer when its hook is missing. The
// increment may be held behind the read-back; the wait finishes it first.
void gpu_command_syncpoint_increment(u32 id);
void gpu_command_before_wait();
// Writes `size` bytes (4, 8 or 16) unless the renderer holds them.
void gpu_semaphore_write(u64 va, const void* bytes, u32 size);
// The reduction unless the renderer holds it.
void gpu_semaphore_reduce_or_hold(u64 va, u32 operation, u32 operand, i32 is_signed);

// The batched draw: hand it on, test it.
void gpu_flush_pending_draw();
inline i32 gpu_draw_pending() { return gpu_pending_draw.pending; }

// One-time log lines: true for the first `limit` calls with this counter
// (counters live under the command-processor lock).
inline bool gpu_log_first(u32& counter, u32 limit) {
  if (counter >= limit) return false;
  counter++;
  return true;
}

// Tests only: no channels, no pending draw, counters, timestamps and one-time
// log lines back at their start.
void gpu_command_reset_for_test();
