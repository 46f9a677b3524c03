#include "gpu/gpu_memory.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <new>
#include <vector>

#include "host/log.h"
#include "core/memory.h"
#include "gpu/gpu.h"

namespace {

constexpr u64 directory_entries = 65536;  // GPU VA bits 24-39
constexpr u64 table_entries = 4096;       // GPU VA bits 12-23
constexpr u64 span_size = table_entries * gpu_page_size;  // 16 MiB per table

using PageEntry = std::atomic<u64>;  // 0, or guest address | 1

// A table is published with release and read with acquire, so a lookup that
// finds it also sees it zeroed. Tables are never freed.
std::atomic<PageEntry*> directory[directory_entries];

// Guards the range list, the table allocation and the VA cursor. Taken after
// the region lock when both are held.
HostLock map_lock = {PTHREAD_MUTEX_INITIALIZER};
std::vector<GpuMappedRange> ranges;
u64 va_cursor = gpu_va_first;

u64 round_up(u64 value, u64 align) { return (value + align - 1) & ~(align - 1); }

PageEntry* table_of(u64 va) { return directory[(va >> 24) & 0xFFFF].load(std::memory_order_acquire); }

PageEntry* table_for_map(u64 va) {
  std::atomic<PageEntry*>& slot = directory[(va >> 24) & 0xFFFF];
  PageEntry* table = slot.load(std::memory_order_relaxed);
  if (!table) {
    table = new (std::nothrow) PageEntry[table_entries]();
    if (!table) fatal_error("Out of memory for the GPU page tables.");
    slot.store(table, std::memory_order_release);
  }
  return table;
}

// [va, *end) is the part of [va, va + size) inside the 40-bit space.
bool clip(u64 va, u64 size, u64* end) {
  if (va >= gpu_va_space_size) return false;
  *end = va + std::min(size, gpu_va_space_size - va);
  return true;
}

void push_range(const GpuMappedRange& range) {
  try {
    if (ranges.capacity() == 0) ranges.reserve(256);
    ranges.push_back(range);
  } catch (const std::bad_alloc&) {
    fatal_error("Out of memory for the GPU address space.");
  }
}

// Removes what the ranges cover of [a, a + n), keeping their outer parts.
void drop_ranges(u64 a, u64 n) {
  const u64 end = a + n;
  for (size_t i = 0; i < ranges.size();) {
    const GpuMappedRange r = ranges[i];
    const u64 d = r.va;
    const u64 e = r.va + r.size;
    if (a >= e || d >= end) {
      i++;
      continue;
    }
    // The last range moves into this slot and is looked at next; the parts
    // appended lie outside [a, end) and are passed over.
    ranges[i] = ranges.back();
    ranges.pop_back();
    if (d < a) push_range({d, r.guest_address, a - d});
    if (end < e) push_range({end, r.guest_address + (end - d), e - end});
  }
}

void clear_entries(u64 va, u64 size) {
  for (u64 o = 0; o < size;) {
    const u64 v = va + o;
    PageEntry* table = table_of(v);
    if (!table) {
      // Nothing to clear in this 16 MiB span: go on at the first step past it.
      const u64 next_span = (v | (span_size - 1)) + 1;
      o += round_up(next_span - v, gpu_page_size);
      continue;
    }
    table[(v >> 12) & 0xFFF].store(0, std::memory_order_relaxed);
    o += gpu_page_size;
  }
}

void unmap_locked(u64 va, u64 size) {
  drop_ranges(va, size);
  clear_entries(va, size);
}

// What a page entry of the range can reach: whole pages from its guest address.
bool guest_range_mapped(u64 guest_address, u64 size) {
  return mem_range_is_mapped(guest_address, round_up(size, gpu_page_size));
}

void wait_for_compute_output(u64 va, u64 size) {
  const GpuRendererHooks& hooks = gpu_renderer_hooks();
  if (hooks.compute_output_pending && hooks.compute_output_pending() && hooks.compute_wait_overlap)
    hooks.compute_wait_overlap(va, size);
}

void map_begin(u64 va, u64 size) {
  if (auto hook = gpu_renderer_hooks().map_begin) hook(va, size);
}
void map_end(u64 va, u64 size) {
  if (auto hook = gpu_renderer_hooks().map_end) hook(va, size);
}

}  // namespace

u64 gpu_mmu_translate(u64 va) {
  const PageEntry* table = table_of(va);
  if (!table) return 0;
  const u64 entry = table[(va >> 12) & 0xFFF].load(std::memory_order_relaxed);
  if (!(entry & 1)) return 0;
  return (entry & ~1ull) + (va & 0xFFF);
}

i32 gpu_mmu_map(u64 va, u64 guest_address, u64 size) {
  u64 end;
  if (!clip(va, size, &end)) return 0;
  size = end - va;
  map_begin(va, size);
  // The region lock stays held until the entries are in, so guest memory
  // cannot be released between the check and the map.
  host_lock(&mem_region_lock);
  i32 result = 0;
  if (size && !guest_range_mapped(guest_address, size)) {
    result = -1;
  } else {
    host_lock(&map_lock);
    drop_ranges(va, size);
    if (size) push_range({va, guest_address, size});
    for (u64 o = 0; o < size; o += gpu_page_size) {
      const u64 v = va + o;
      table_for_map(v)[(v >> 12) & 0xFFF].store((guest_address + o) | 1, std::memory_order_relaxed);
    }
    host_unlock(&map_lock);
  }
  host_unlock(&mem_region_lock);
  map_end(va, size);
  return result;
}

void gpu_mmu_unmap(u64 va, u64 size) {
  u64 end;
  if (!clip(va, size, &end)) return;
  size = end - va;
  map_begin(va, size);
  host_lock(&map_lock);
  unmap_locked(va, size);
  host_unlock(&map_lock);
  map_end(va, size);
}

i32 gpu_mmu_map_handle(u64 va, u64 buffer_address, u64 buffer_size, u64 offset, u64 size) {
  const u64 rounded = round_up(buffer_size, gpu_page_size);  // 0 when it wraps
  const u64 available = offset < rounded ? rounded - offset : 0;
  const u64 mapped = std::min(available, size);
  const u64 guest_address = buffer_address + offset;
  if (mapped && guest_address < buffer_address) return -1;  // wraps
  if (gpu_mmu_map(va, guest_address, mapped) != 0) return -1;
  if (mapped < size) gpu_mmu_unmap(va + mapped, size - mapped);
  return 0;
}

u64 gpu_mmu_alloc_va(u64 size, u64 align) {
  align = std::max(align, gpu_va_min_align);
  host_lock(&map_lock);
  const u64 va = round_up(va_cursor, align);
  va_cursor = va + round_up(size, gpu_va_min_align);
  host_unlock(&map_lock);
  return va;
}

void gpu_mmu_release_guest(u64 guest_address, u64 size) {
  const u64 release_end = guest_address + size;
  std::vector<GpuMappedRange> doomed;  // GPU ranges, guest_address unused
  host_lock(&map_lock);
  for (const GpuMappedRange& r : ranges) {
    const u64 reach_end = r.guest_address + round_up(r.size, gpu_page_size);
    const u64 lo = std::max(r.guest_address, guest_address);
    const u64 hi = std::min(reach_end, release_end);
    if (lo >= hi) continue;
    const u64 va_lo = (r.va + (lo - r.guest_address)) & ~(gpu_page_size - 1);
    const u64 va_hi = round_up(r.va + (hi - r.guest_address), gpu_page_size);
    doomed.push_back({va_lo, 0, va_hi - va_lo});
  }
  host_unlock(&map_lock);
  // The caller holds the region lock, so nothing maps onto the range meanwhile.
  for (const GpuMappedRange& d : doomed) gpu_mmu_unmap(d.va, d.size);
}

u64 gpu_mmu_ranges(GpuMappedRange* out, u64 capacity) {
  host_lock(&map_lock);
  const u64 n = ranges.size();
  std::copy_n(ranges.begin(), std::min(n, capacity), out);
  host_unlock(&map_lock);
  return n;
}

void gpu_read(u64 va, void* dst, u64 size) {
  wait_for_compute_output(va, size);
  u8* out = static_cast<u8*>(dst);
  while (size) {
    const u64 piece = std::min(gpu_page_size - (va & 0xFFF), size);
    if (const u64 g = gpu_mmu_translate(va))
      std::memcpy(out, mem_host_pointer(g), piece);
    else
      std::memset(out, 0, piece);
    va += piece;
    out += piece;
    size -= piece;
  }
}

void gpu_write(u64 va, const void* src, u64 size) {
  const u64 start = va;
  const u64 total = size;
  const u8* in = static_cast<const u8*>(src);
  while (size) {
    const u64 piece = std::min(gpu_page_size - (va & 0xFFF), size);
    if (const u64 g = gpu_mmu_translate(va)) {
      std::memcpy(mem_host_pointer(g), in, piece);
      if (PageWrittenHook hook = write_tracking_page_written) hook(g);
    }
    va += piece;
    in += piece;
    size -= piece;
  }
  gpu_mark_written(start, total);
}

u8* gpu_pointer(u64 va, u64 size) {
  wait_for_compute_output(va, size);
  const u64 g = gpu_mmu_translate(va);
  if (!g) return nullptr;
  for (u64 o = gpu_page_size - (va & 0xFFF); o < size; o += gpu_page_size)
    if (gpu_mmu_translate(va + o) != g + o) return nullptr;
  return mem_host_pointer(g);
}

u32 gpu_read32(u64 va) {
  u32 value;
  gpu_read(va, &value, sizeof value);
  return value;
}

void gpu_write32(u64 va, u32 value) { gpu_write(va, &value, sizeof value); }
void gpu_write64(u64 va, u64 value) { gpu_write(va, &value, sizeof value); }

void gpu_memory_reset_for_test() {
  host_lock(&map_lock);
  for (auto& slot : directory) {
    if (PageEntry* table = slot.load(std::memory_order_relaxed))
      for (u64 i = 0; i < table_entries; i++) table[i].store(0, std::memory_order_relaxed);
  }
  ranges.clear();
  va_cursor = gpu_va_first;
  host_unlock(&map_lock);
  gpu_write_log_reset_for_test();
}
