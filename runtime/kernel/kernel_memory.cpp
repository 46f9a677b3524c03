// The memory kernel calls: the heap, permissions and attributes, MapMemory,
// QueryMemory and physical memory, over core's region map.
#include <algorithm>
#include <cstring>

#include "core/memory.h"
#include "core/settings.h"
#include "kernel/kernel_calls.h"

namespace {

bool page_aligned(u64 value) { return (value & (guest_page_size - 1)) == 0; }

}  // namespace

u32 SetHeapSize(u64 size, u64* out_address) {
  u64 limit = std::min(std::max(settings.heap_limit, mem_total_size()), heap_size_max);
  if (size > limit) return result_out_of_memory;
  // Sizes off the page grid would leave regions that are not whole pages.
  if (!page_aligned(size)) return result_invalid_address;
  host_lock(&mem_region_lock);
  u64 current = mem_heap_size;
  if (size > current) {
    u64 start = heap_region_base + current, grow = size - current;
    // Something else mapped inside the heap window would give overlapping
    // regions: refuse and change nothing.
    if (!mem_range_is_free(start, grow) || !mem_commit(start, grow)) {
      host_unlock(&mem_region_lock);
      return result_out_of_memory;
    }
    // New heap pages are always Normal read-write; the merge joins them to
    // the heap below when its fields match.
    mem_region_insert(mem_region_index_above(start), {start, grow, mem_state_normal, mem_perm_rw, 0, 0, 0});
    mem_region_merge();
  } else if (size < current) {
    mem_unmap_locked(heap_region_base + size, current - size);
  }
  mem_store_size(mem_heap_size, size);
  host_unlock(&mem_region_lock);
  if (out_address) *out_address = heap_region_base;
  return 0;
}

u32 SetMemoryPermission(u64 address, u64 size, u32 permission) {
  mem_set_state_perm(address, size, mem_keep, permission);
  return 0;
}

u32 SetMemoryAttribute(u64 address, u64 size, u32 mask, u32 value) {
  mem_set_attribute(address, size, mask, value);
  return 0;
}

u32 MapMemory(u64 destination, u64 source, u64 size) {
  if (!page_aligned(destination) || !page_aligned(source) || !page_aligned(size) || size == 0)
    return result_invalid_address;
  bool in_stack = mem_range_inside(destination, size, guest_layout.stack_region_base, stack_region_size);
  bool in_alias = mem_range_inside(destination, size, guest_layout.alias_region_base, guest_layout.alias_size);
  bool in_low = !in_alias && destination >= guest_map_start && mem_range_inside(destination, size, 0, low_map_end);
  if (!in_stack && !in_alias && !in_low) return result_invalid_memory_region;
  if (!mem_guest_range_ok(source, size)) return result_invalid_pointer;
  // One hold of the lock, so the source cannot be unmapped under the copy.
  host_lock(&mem_region_lock);
  u32 result = 0;
  if (!mem_range_is_mapped(source, size)) {
    result = result_invalid_current_memory;
  } else {
    i32 r = mem_map_locked(destination, size, in_alias ? mem_state_normal : mem_state_stack, mem_perm_rw);
    if (r == -1) result = result_invalid_current_memory;
    if (r == -2) result = result_out_of_memory;
  }
  if (result == 0) {
    std::memcpy(guest_memory_base + destination, guest_memory_base + source, size);
    mem_set_attribute_locked(source, size, mem_attr_locked, mem_attr_locked);
    mem_set_state_perm_locked(source, size, mem_keep, mem_perm_none);
  }
  host_unlock(&mem_region_lock);
  return result;
}

u32 UnmapMemory(u64 destination, u64 source, u64 size) {
  if (!page_aligned(destination) || !page_aligned(source) || !page_aligned(size) || size == 0)
    return result_invalid_address;
  if (!mem_guest_range_ok(destination, size) || !mem_guest_range_ok(source, size)) return result_invalid_pointer;
  host_lock(&mem_region_lock);
  // Copying from or into pages that are not mapped would fault in the host.
  if (!mem_range_is_mapped(destination, size) || !mem_range_is_mapped(source, size)) {
    host_unlock(&mem_region_lock);
    return result_invalid_current_memory;
  }
  std::memmove(guest_memory_base + source, guest_memory_base + destination, size);
  mem_unmap_locked(destination, size);
  mem_set_attribute_locked(source, size, mem_attr_locked, 0);
  mem_set_state_perm_locked(source, size, mem_keep, mem_perm_rw);
  host_unlock(&mem_region_lock);
  return 0;
}

u32 QueryMemory(u64 info_address, u64 address, u32* out_page_info) {
  if (out_page_info) *out_page_info = 0;
  if (!mem_guest_range_ok(info_address, sizeof(MemoryInfo))) return result_invalid_pointer;
  MemoryRegion r = mem_query(address);
  mem_write64(info_address + 0, r.base);
  mem_write64(info_address + 8, r.size);
  mem_write32(info_address + 16, r.state & 0xFF);
  mem_write32(info_address + 20, r.attribute);
  mem_write32(info_address + 24, r.permission & 7);
  mem_write32(info_address + 28, r.ipc_refcount);
  mem_write32(info_address + 32, r.device_refcount);
  mem_write32(info_address + 36, 0);
  return 0;
}

namespace {

// Calls fn(region, piece start, piece end) for each region or gap piece of
// [address, address + size), in order. A range that wraps is empty, as
// mem_unmap refuses it: the walk must not count pieces it leaves mapped.
template <typename Fn>
void walk_pieces(u64 address, u64 size, Fn fn) {
  if (size > ~0ull - address) return;
  const u64 end = address + size;
  for (u64 cursor = address; cursor < end;) {
    MemoryRegion r = mem_query_locked(cursor);
    u64 piece_end = std::min(mem_region_end(r), end);
    if (piece_end <= cursor) break;
    if (!fn(r, cursor, piece_end)) break;
    cursor = piece_end;
  }
}

}  // namespace

u32 MapPhysicalMemory(u64 address, u64 size) {
  // A range that wraps names no memory: refused rather than answered as done.
  if (!page_aligned(address) || !page_aligned(size) || address + size < address) return result_invalid_address;
  u32 result = 0;
  host_lock(&mem_region_lock);
  walk_pieces(address, size, [&](const MemoryRegion& r, u64 start, u64 end) {
    if (r.state != mem_state_free) return true;
    if (mem_map_locked(start, end - start, mem_state_normal, mem_perm_rw) != 0) {
      result = result_out_of_memory;  // pieces mapped before stay mapped and counted
      return false;
    }
    mem_store_size(mem_physical_mapped_size, mem_physical_mapped_size + (end - start));
    return true;
  });
  host_unlock(&mem_region_lock);
  return result;
}

u32 UnmapPhysicalMemory(u64 address, u64 size) {
  host_lock(&mem_region_lock);
  walk_pieces(address, size, [&](const MemoryRegion& r, u64 start, u64 end) {
    if (r.state == mem_state_normal)
      mem_store_size(mem_physical_mapped_size, mem_physical_mapped_size - std::min(mem_physical_mapped_size, end - start));
    return true;
  });
  mem_unmap_locked(address, size);
  host_unlock(&mem_region_lock);
  return 0;
}

