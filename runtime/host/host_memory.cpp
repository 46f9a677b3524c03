// Virtual memory on POSIX. Every change of an existing range is limited to the
// guest reservation: madvise or mprotect on a stray range would silently wipe
// or lock host memory, where the original system's calls simply fail.
#include <sys/mman.h>
#include <unistd.h>

#include "host/host.h"

i32 write_watch_enabled = 0;

namespace {

u64 guest_begin = 0;  // page-aligned, as mmap returns it
u64 guest_end = 0;    // exclusive; 0 while no reservation is registered

struct PageRange {
  void* address;
  u64 size;  // 0 when nothing of the range lies in the reservation
  bool whole;
};

u64 page_size() {
  static const u64 size = static_cast<u64>(sysconf(_SC_PAGESIZE));
  return size;
}

// The pages of [address, address + size) that lie inside the reservation.
PageRange clamp_to_reservation(void* address, u64 size) {
  const u64 begin = reinterpret_cast<u64>(address);
  if (size == 0 || guest_end == 0 || begin + size < begin) return {nullptr, 0, false};
  const u64 mask = page_size() - 1;
  const u64 page_begin = begin & ~mask;
  const u64 last = begin + size - 1;
  const u64 page_end = last > ~mask ? 0 : (last | mask) + 1;  // 0: up to the top of the space
  const u64 lo = page_begin > guest_begin ? page_begin : guest_begin;
  const u64 hi = page_end == 0 || page_end > guest_end ? guest_end : page_end;
  if (lo >= hi) return {nullptr, 0, false};
  return {reinterpret_cast<void*>(lo), hi - lo, lo == page_begin && hi == page_end};
}

}  // namespace

void* host_reserve_memory(u64 size) {
  // ABL_WW is not honoured: there is no write watch to reserve with.
  void* base = mmap(nullptr, size, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  return base == MAP_FAILED ? nullptr : base;
}

void host_set_guest_reservation(void* base, u64 size) {
  const u64 begin = reinterpret_cast<u64>(base);
  const bool valid = base && size && begin + size > begin;
  guest_begin = valid ? begin : 0;
  guest_end = valid ? begin + size : 0;
}

void host_get_guest_reservation(void** base, u64* size) {
  *base = reinterpret_cast<void*>(guest_begin);
  *size = guest_end - guest_begin;
}

i32 host_commit_memory(void* address, u64 size) {
  const PageRange range = clamp_to_reservation(address, size);
  if (range.size == 0) return -1;
  const bool ok = mprotect(range.address, range.size, PROT_READ | PROT_WRITE) == 0;
  return ok && range.whole ? 0 : -1;
}

i32 host_protect_readonly(void* address, u64 size) {
  const PageRange range = clamp_to_reservation(address, size);
  if (range.size == 0) return 0;
  return mprotect(range.address, range.size, PROT_READ) == 0 && range.whole;
}

void host_decommit_memory(void* address, u64 size) {
  const PageRange range = clamp_to_reservation(address, size);
  if (range.size == 0) return;
  madvise(range.address, range.size, MADV_DONTNEED);
  mprotect(range.address, range.size, PROT_NONE);
}

i32 host_scan_written_pages(void*, u64, HostWrittenPageFn) { return -1; }
