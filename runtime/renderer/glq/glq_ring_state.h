#pragma once
// The one ring and the GL thread's flags, shared by the queue's own files.
#include <atomic>

#include "host/host.h"
#include "renderer/glq/glq_queue.h"

struct GlqRing {
  u8* buffer = nullptr;  // capacity + slack bytes
  u64 capacity = 0;
  u64 heap_above = glq_heap_payload_above;
  // Each side's counters on a cache line of their own.
  alignas(64) std::atomic<u64> committed_head{0};
  u64 pending_head = 0;  // under the producer lock
  std::atomic<u32> producer_lock{0};
  alignas(64) std::atomic<u64> tail{0};
  alignas(64) std::atomic<u32> sleeping{0};
  HostLock wake_lock;
  HostCond wake_cond;
  HostLock waiter_lock;
  HostCond waiter_cond;
  std::atomic<u32> waiter_count{0};
  std::atomic<u32> active{0};
  std::atomic<u32> ready{0};
  std::atomic<u32> gl_ok{0};
  std::atomic<u32> stop{0};
  std::atomic<u32> ended{0};
  i32 (*gl_startup)() = nullptr;
  std::atomic<u64> batch_start{0};
  std::atomic<GlqReplayFn> current_replay{nullptr};
  std::atomic<u64> sync_wait_start{0};
  std::atomic<const char*> sync_wait_name{nullptr};
  u64 idle_spin_ns = 0;
  std::atomic<u64> swap_requests{0};
  std::atomic<u64> swaps_done{0};
  std::atomic<u64> gl_thread_cpu_ns{0};
  std::atomic<i32> unknown_names{0};
};
extern GlqRing glq_ring;
