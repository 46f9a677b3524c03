#pragma once
// The queue's own interface: recording into the ring, the waiting calls and
// the GL thread's start. The wrappers build on it; tests start the queue
// through glq_start_with, with a small ring and a start-up of their own.
#include <GL/glcorearb.h>

#include <atomic>

#include "host/types.h"

using GlqReplayFn = void (*)(void* payload);
using GlqSyncFn = void (*)(void* arg);
using GlqPredicate = i32 (*)(void* arg);

// One recorded call: 24 bytes, the payload behind it or in a heap block.
struct GlqRecord {
  u32 size;  // bytes to the next record
  u32 heap;  // 1: the payload is a heap block freed after the replay
  GlqReplayFn replay;
  void* payload;
};
static_assert(sizeof(GlqRecord) == 24);

inline constexpr u64 glq_ring_capacity = 64ull << 20;
inline constexpr u64 glq_ring_slack = 256;
inline constexpr u64 glq_heap_payload_above = 8ull << 20;

// Reserves a record and returns its payload with the producer lock held;
// fill it, then glq_commit. Nothing else may be recorded in between.
void* glq_alloc_record(u64 argument_bytes, u64 copied_bytes, GlqReplayFn replay);
void glq_commit();
// fn(arg) on the GL thread behind every earlier record; at once on a direct
// thread or while the queue is off.
void glq_call_sync(GlqSyncFn fn, void* arg);
// The same, the wait counted under the name (matched by pointer).
void glq_call_sync_named(GlqSyncFn fn, void* arg, const char* name);
void glq_wait_until(GlqPredicate predicate, void* arg);
void glq_nop_callback(void* payload);

// The queue with a ring of `capacity` bytes (a multiple of 16) and the GL
// thread's start-up: 1 running, 0 off, -1 the start-up answered 0.
// glq_start uses 64 MiB and the window's context.
i32 glq_start_with(u64 capacity, i32 (*gl_startup)());
// Tests only: ends the GL thread after what is queued, frees the ring and
// clears every counter, so the next test starts a fresh queue.
void glq_stop_for_test();
// The committed head and the tail (byte counters that only grow).
void glq_ring_counters(u64* committed_head, u64* tail);
// Counts a wait as glq_call_sync_named does.
void glq_account_wait(const char* name, u64 ns);
// The window's lookup, swap and shared context (null when not set).
void* glq_window_proc(const char* name);
void glq_window_swap();

// What the queued glFenceSync hands out in place of the driver's sync
// object; the GL thread polls it and sets signalled once, for good.
struct GlqFenceProxy {
  GLsync sync;  // null until the GL thread made the fence
  std::atomic<u32> signalled;
  GlqFenceProxy* next;
};

// GL-thread side, for the table's start-up and the fence wrappers.
void glq_fence_list_push(GlqFenceProxy* proxy);
void glq_fence_list_remove(GlqFenceProxy* proxy);
i32 glq_fence_list_empty();
