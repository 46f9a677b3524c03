/*
 * Keeps, for each guest page, the number of the submit that last wrote it, and answers whether a
 * range was written after a given submit. The step run at each submit decides once whether writes
 * can be observed, then has the scan stamp changed pages, while the runtime's own writes arrive
 * through the hook. Without a table, queries report everything as written, so callers lose speed
 * but not correctness.
 */
#include "renderer/cache/write_tracking.h"

#include <algorithm>
#include <new>

#include "core/memory.h"
#include "host/log.h"

WriteTracking write_tracking = {-1, nullptr};

namespace {

WriteWatchSource source = {&write_watch_enabled, host_scan_written_pages};
const std::atomic<u32>* submits = nullptr;

u32 current_submit() { return submits ? submits->load(std::memory_order_relaxed) : 0; }

void stamp(u64 guest_address, u32 value) {
  std::atomic<u32>* stamps = write_tracking.page_stamps;
  if (stamps && guest_address < write_tracking_space)
    stamps[guest_address >> write_tracking_page_shift].store(value, std::memory_order_relaxed);
}

}  // namespace

void gpu_write_tracking_set_source(const WriteWatchSource& s) { source = s; }
void gpu_write_tracking_set_submit_counter(const std::atomic<u32>* counter) { submits = counter; }

void gpu_write_tracking_step() {
  if (write_tracking.state == 0) return;
  if (write_tracking.state < 0) {
    // Set to off before the checks, so that each early return below leaves the decision final.
    write_tracking.state = 0;
    if (!source.enabled || !*source.enabled) return;
    write_tracking.page_stamps = new (std::nothrow) std::atomic<u32>[write_tracking_pages]();
    if (!write_tracking.page_stamps) return;
    write_tracking.state = 1;
    write_tracking_page_written = gpu_write_track_mark_written;
    log_printf(1, "gpu: write tracking active (unchanged buffers are not re-read)\n");
  }
  if (!source.scan || source.scan(guest_memory_base, write_tracking_space, gpu_write_track_mark) < 0) {
    // The hook stays harmless: the table is kept, only no one asks it.
    write_tracking.state = 0;
    log_printf(1, "gpu: write watch not available\n");
  }
}

// One more than the current count: a runtime write during submit 7 stamps 8, so a query against 7
// sees it as written. The scan at submit 7 stamps 7, which that query ignores.
void gpu_write_track_mark_written(u64 guest_address) { stamp(guest_address, current_submit() + 1); }
void gpu_write_track_mark(u64 guest_address) { stamp(guest_address, current_submit()); }

i32 gpu_write_tracking_active() { return write_tracking.state == 1; }

i32 gpu_pages_written_since(u64 guest_address, u64 size, u32 submit) {
  const std::atomic<u32>* stamps = write_tracking.page_stamps;
  if (!stamps) return 1;  // nothing known: written
  if (!size || guest_address >= write_tracking_space) return 0;
  const u64 end = guest_address + std::min(size, write_tracking_space - guest_address);
  // The end is exclusive, hence end - 1: 0x10000 bytes from 0x10000 end at 0x20000 and check page
  // 1 alone.
  for (u64 page = guest_address >> write_tracking_page_shift; page <= (end - 1) >> write_tracking_page_shift; page++)
    if (stamps[page].load(std::memory_order_relaxed) > submit) return 1;
  return 0;
}

void gpu_write_tracking_reset_for_test() {
  if (write_tracking_page_written == gpu_write_track_mark_written) write_tracking_page_written = nullptr;
  delete[] write_tracking.page_stamps;
  write_tracking = {-1, nullptr};
  source = {&write_watch_enabled, host_scan_written_pages};
}
