#pragma once
// Write tracking: a stamp per 64 KiB page of the 128 GiB guest space, the
// submit in which the page was last written, by the guest's CPU code (from
// the system's write-watch scan at each submit) or by the runtime itself
// (through the page-written hook). Decided at the first submit; off when
// write watch is not available, which is always so on this platform (the
// caches then validate by hashing). Stamps are written from any thread.
#include <atomic>

#include "host/host.h"
#include "host/types.h"
#include "renderer/cache/compute_output.h"

inline constexpr u64 write_tracking_space = 0x2000000000ull;  // 128 GiB
inline constexpr u32 write_tracking_page_shift = 16;
inline constexpr u64 write_tracking_pages = write_tracking_space >> write_tracking_page_shift;

struct WriteTracking {
  i32 state;  // -1 not decided yet, 0 off, 1 on
  std::atomic<u32>* page_stamps;
};
extern WriteTracking write_tracking;

// What the tracking asks of the platform; start-up leaves the system's.
struct WriteWatchSource {
  const i32* enabled;  // write_watch_enabled
  i32 (*scan)(void* base, u64 size, HostWrittenPageFn callback);  // host_scan_written_pages
};
void gpu_write_tracking_set_source(const WriteWatchSource& source);
// The GPU thread's submit count, which the stamps take.
void gpu_write_tracking_set_submit_counter(const std::atomic<u32>* counter);

// At the start of every submit, right after the count was raised.
void gpu_write_tracking_step();
// The hook: the runtime wrote the page holding this guest address.
void gpu_write_track_mark_written(u64 guest_address);
// The scan's callback: the guest's code wrote it.
void gpu_write_track_mark(u64 guest_address);
// gpu_write_tracking_active and gpu_pages_written_since: compute_output.h.

// Tests: undecided again, the table freed, the hook and the system's
// source back.
void gpu_write_tracking_reset_for_test();
