#include "core/memory.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <new>
#include <vector>

#include "core/recompiled_code.h"
#include "core/settings.h"
#include "host/crash.h"
#include "host/format.h"
#include "host/log.h"
#include "host/paths.h"

static constexpr GuestLayout layout_39bit = {
    .is_36bit = 0,
    .code_region_base = 0x8000000,
    .code_region_size = 0x1FF8000000,
    .heap_region_base = heap_region_base,
    .heap_region_size = heap_region_size,
    .alias_region_base = alias_region_base,
    .alias_size = 0x1000000000,
    .stack_region_base = 0x1300000000,
    .kmem_start = 0x1400000000,
    .kmem_end = 0x1800000000,
};
static constexpr GuestLayout layout_36bit = {
    .is_36bit = 1,
    .code_region_base = 0x8000000,
    .code_region_size = 0xFF8000000,
    .heap_region_base = heap_region_base,
    .heap_region_size = heap_region_size,
    .alias_region_base = alias_region_base,
    .alias_size = 0xA00000000,
    .stack_region_base = 0xD00000000,
    .kmem_start = 0xE00000000,
    .kmem_end = 0x1000000000,
};

GuestLayout guest_layout = layout_39bit;
u8* guest_memory_base = nullptr;
HostLock mem_region_lock = {PTHREAD_MUTEX_INITIALIZER};
u64 mem_heap_size = 0;
u64 mem_physical_mapped_size = 0;
PageWrittenHook write_tracking_page_written = nullptr;

static std::vector<MemoryRegion> regions;
static MemoryReleaseHooks release_hooks = {};
static GpuReleaseHook gpu_release_hook = nullptr;
static std::atomic<u64> code_size_cache{0};

u64 mem_region_end(const MemoryRegion& r) {
  // The Inaccessible region above the guest space reaches 2^64: saturate.
  return r.size > ~0ull - r.base ? ~0ull : r.base + r.size;
}

// [*start, *end) = the address rounded down and the size rounded up to pages
// (each on its own); false when the rounded range wraps.
static bool page_range(u64 address, u64 size, u64* start, u64* end) {
  if (size > ~0ull - (guest_page_size - 1)) return false;
  u64 rounded = mem_page_round_up(size);
  *start = address & ~(guest_page_size - 1);
  if (rounded > ~0ull - *start) return false;
  *end = *start + rounded;
  return true;
}

// On the crash thread the lock is only tried: without it every address
// reads as inaccessible, so the report shows no guest memory.
static bool take_region_lock() {
  if (host_crash_lock(&mem_region_lock)) return true;
  static std::atomic<bool> told{false};
  if (!told.exchange(true)) log_printf(0, "  (the memory map is busy: guest memory is not shown)\n");
  return false;
}

// ---- Guest words ----

u32 mem_read32(u64 address) {
  u32 v = 0;
  if (u8* p = mem_guest_pointer(address, 4)) std::memcpy(&v, p, 4);
  return v;
}

u64 mem_read64(u64 address) {
  u64 v = 0;
  if (u8* p = mem_guest_pointer(address, 8)) std::memcpy(&v, p, 8);
  return v;
}

void mem_write32(u64 address, u32 value) {
  if (u8* p = mem_guest_pointer(address, 4)) std::memcpy(p, &value, 4);
}

void mem_write64(u64 address, u64 value) {
  if (u8* p = mem_guest_pointer(address, 8)) std::memcpy(p, &value, 8);
}

u8* mem_mapped_pointer(u64 address, u64 size) {
  if (!mem_guest_range_ok(address, size)) return nullptr;
  if (size == 0) return guest_memory_base + address;
  if (!take_region_lock()) return nullptr;
  const i32 mapped = mem_range_is_mapped(address, size);
  host_unlock(&mem_region_lock);
  return mapped ? guest_memory_base + address : nullptr;
}

// ---- Start-up ----

void mem_use_36bit_layout() { guest_layout = layout_36bit; }

void mem_reserve_guest_space() {
  if (guest_memory_base) return;
  void* base = host_reserve_memory(guest_space_size);
  if (!base) fatal_error("Could not reserve %llu GB of virtual memory for the game.", 128ull);
  host_set_guest_reservation(base, guest_space_size);
  guest_memory_base = static_cast<u8*>(base);
  // Guest null reads return 0.
  host_commit_memory(base, guest_low_commit_size);
}

void mem_protect_null_page() {
  if (guest_memory_base) host_protect_readonly(guest_memory_base, guest_low_commit_size);
}

// ---- Region map primitives ----

i32 mem_region_count() { return static_cast<i32>(regions.size()); }
const MemoryRegion* mem_regions() { return regions.data(); }

void mem_region_insert(i32 index, const MemoryRegion& region) {
  try {
    if (regions.capacity() == 0) regions.reserve(256);
    regions.insert(regions.begin() + index, region);
  } catch (const std::bad_alloc&) {
    fatal_error("Out of memory while growing the game's memory map (%zu regions).", regions.size());
  }
}

void mem_region_remove(i32 index) { regions.erase(regions.begin() + index); }

// Index of the first region whose base lies above the address.
i32 mem_region_index_above(u64 address) {
  auto it = std::upper_bound(regions.begin(), regions.end(), address,
                             [](u64 a, const MemoryRegion& r) { return a < r.base; });
  return static_cast<i32>(it - regions.begin());
}

// Index of the first region whose base is at or above the address.
static i32 first_at_or_above(u64 address) {
  auto it = std::lower_bound(regions.begin(), regions.end(), address,
                             [](const MemoryRegion& r, u64 a) { return r.base < a; });
  return static_cast<i32>(it - regions.begin());
}

// Index of the first region whose end lies above the address.
static i32 first_ending_above(u64 address) {
  auto it = std::upper_bound(regions.begin(), regions.end(), address,
                             [](u64 a, const MemoryRegion& r) { return a < mem_region_end(r); });
  return static_cast<i32>(it - regions.begin());
}

void mem_region_split(u64 address) {
  i32 i = mem_region_index_above(address) - 1;
  if (i < 0) return;
  MemoryRegion& r = regions[i];
  if (!(r.base < address && address < mem_region_end(r))) return;
  MemoryRegion upper = r;
  upper.base = address;
  upper.size = mem_region_end(r) - address;
  r.size = address - r.base;
  mem_region_insert(i + 1, upper);
}

static bool same_fields(const MemoryRegion& a, const MemoryRegion& b) {
  return a.state == b.state && a.permission == b.permission && a.attribute == b.attribute &&
         a.ipc_refcount == b.ipc_refcount && a.device_refcount == b.device_refcount;
}

void mem_region_merge() {
  size_t out = 0;
  for (size_t i = 1; i < regions.size(); i++) {
    MemoryRegion& last = regions[out];
    if (mem_region_end(last) == regions[i].base && same_fields(last, regions[i])) {
      last.size += regions[i].size;
    } else {
      regions[++out] = regions[i];
    }
  }
  if (!regions.empty()) regions.resize(out + 1);
}

i32 mem_range_is_free(u64 address, u64 size) {
  if (address < guest_map_start || address > guest_space_size || size > guest_space_size - address) return 0;
  i32 i = first_ending_above(address);
  return i == mem_region_count() || regions[i].base >= address + size;
}

i32 mem_range_is_mapped(u64 address, u64 size) {
  if (size == 0 || !mem_guest_range_ok(address, size)) return 0;
  u64 end = address + size;
  for (i32 i = first_ending_above(address); i < mem_region_count() && address < end; i++) {
    if (regions[i].base > address) return 0;
    address = mem_region_end(regions[i]);
  }
  return address >= end;
}

// Applies fn to every region wholly inside [start, end) after splitting at
// both ends, then merges.
template <typename Fn>
static void update_regions(u64 start, u64 end, Fn fn) {
  mem_region_split(start);
  mem_region_split(end);
  for (i32 i = first_at_or_above(start); i < mem_region_count() && mem_region_end(regions[i]) <= end; i++)
    fn(regions[i]);
  mem_region_merge();
}

// ---- Mapping (the *_locked forms expect mem_region_lock held) ----

// Commits guest pages; a refusal (no memory, or the host's limit on the
// number of mappings) is logged, and the caller answers out of memory.
bool mem_commit(u64 address, u64 size) {
  if (guest_memory_base && host_commit_memory(guest_memory_base + address, size) == 0) return true;
  log_printf(0, "guest memory: the host refused to commit %llx bytes at %010llx\n",
             static_cast<unsigned long long>(size), static_cast<unsigned long long>(address));
  return false;
}

i32 mem_map_locked(u64 address, u64 size, u32 state, u32 permission) {
  if (size == 0) return 0;
  u64 start, end;
  if (!page_range(address, size, &start, &end)) return -1;
  if (!mem_range_is_free(start, end - start)) return -1;
  if (!mem_commit(start, end - start)) return -2;
  mem_region_insert(mem_region_index_above(start), {start, end - start, state, permission, 0, 0, 0});
  mem_region_merge();
  return 0;
}

i32 mem_map(u64 address, u64 size, u32 state, u32 permission) {
  host_lock(&mem_region_lock);
  i32 r = mem_map_locked(address, size, state, permission);
  host_unlock(&mem_region_lock);
  return r;
}

void mem_unmap_locked(u64 address, u64 size) {
  u64 start, end;
  if (!page_range(address, size, &start, &end)) return;  // wraps: refused
  // Never below the first mappable address (the first 64 KiB stay
  // committed) nor past the reservation.
  start = std::max(start, guest_map_start);
  end = std::min(end, guest_space_size);
  if (start >= end) return;
  mem_region_split(start);
  mem_region_split(end);
  i32 i = first_at_or_above(start);
  i32 j = i;
  while (j < mem_region_count() && mem_region_end(regions[j]) <= end) j++;
  regions.erase(regions.begin() + i, regions.begin() + j);
  u64 length = end - start;
  if (gpu_release_hook) gpu_release_hook(start, length);
  if (release_hooks.begin) release_hooks.begin(start, length);
  if (guest_memory_base) host_decommit_memory(guest_memory_base + start, length);
  if (release_hooks.end) release_hooks.end(start, length, 1);
  if (PageWrittenHook hook = write_tracking_page_written) {
    for (u64 offset = 0; offset < length; offset += 0x10000) hook(start + offset);
    hook(start + length - 1);
  }
}

i32 mem_unmap(u64 address, u64 size) {
  host_lock(&mem_region_lock);
  mem_unmap_locked(address, size);
  host_unlock(&mem_region_lock);
  return 0;
}

void mem_set_state_perm_locked(u64 address, u64 size, i64 state, i64 permission) {
  u64 start, end;
  if (!page_range(address, size, &start, &end) || start >= end) return;
  update_regions(start, end, [&](MemoryRegion& r) {
    if (state != mem_keep) r.state = static_cast<u32>(state);
    if (permission != mem_keep) r.permission = static_cast<u32>(permission);
  });
}

i32 mem_set_state_perm(u64 address, u64 size, i64 state, i64 permission) {
  host_lock(&mem_region_lock);
  mem_set_state_perm_locked(address, size, state, permission);
  host_unlock(&mem_region_lock);
  return 0;
}

void mem_set_attribute_locked(u64 address, u64 size, u32 mask, u32 value) {
  if (size == 0 || size > ~0ull - address) return;
  update_regions(address, address + size,
                 [&](MemoryRegion& r) { r.attribute = (r.attribute & ~mask) | (mask & value); });
}

i32 mem_set_attribute(u64 address, u64 size, u32 mask, u32 value) {
  host_lock(&mem_region_lock);
  mem_set_attribute_locked(address, size, mask, value);
  host_unlock(&mem_region_lock);
  return 0;
}

MemoryRegion mem_query_locked(u64 address) {
  if (address >= guest_space_size)
    return {guest_space_size, 0 - guest_space_size, mem_state_inaccessible, 0, 0, 0, 0};
  i32 next = mem_region_index_above(address);
  u64 gap_start = 0;
  if (next > 0) {
    const MemoryRegion& prev = regions[next - 1];
    if (address < mem_region_end(prev)) return prev;
    gap_start = mem_region_end(prev);
  }
  u64 gap_end = next < mem_region_count() ? regions[next].base : guest_space_size;
  if (address >= guest_map_start) {
    gap_start = std::max(gap_start, guest_map_start);
    return {gap_start, gap_end - gap_start, mem_state_free, 0, 0, 0, 0};
  }
  return {0, std::min(gap_end, guest_map_start), mem_state_inaccessible, 0, 0, 0, 0};
}

MemoryRegion mem_query(u64 address) {
  if (!take_region_lock()) return {address & ~(guest_page_size - 1), guest_page_size, mem_state_inaccessible, 0, 0, 0, 0};
  MemoryRegion r = mem_query_locked(address);
  host_unlock(&mem_region_lock);
  return r;
}

u64 mem_read_checked(u64 address, void* out, u64 size) {
  u64 done = 0;
  while (done < size) {
    const u64 at = address + done;
    if (at < address || at >= guest_space_size) break;
    const MemoryRegion r = mem_query(at);
    if (!mem_region_readable(r)) break;
    const u64 end = std::min(mem_region_end(r), guest_space_size);
    const u64 n = std::min(size - done, end - at);
    std::memcpy(static_cast<u8*>(out) + done, guest_memory_base + at, n);
    done += n;
  }
  return done;
}

// value rounded up to the alignment; false when that wraps.
static bool align_up(u64 value, u64 alignment, u64* out) {
  u64 rest = value % alignment;
  if (rest == 0) {
    *out = value;
    return true;
  }
  if (alignment - rest > ~0ull - value) return false;
  *out = value + (alignment - rest);
  return true;
}

static u64 find_free_locked(u64 low, u64 high, u64 size, u64 alignment) {
  if (alignment == 0) alignment = guest_page_size;
  u64 candidate;
  if (!align_up(low, alignment, &candidate) || size > ~0ull - candidate || candidate + size > high) return 0;
  for (const MemoryRegion& r : regions) {
    if (mem_region_end(r) <= candidate) continue;
    if (r.base >= candidate + size) break;
    if (!align_up(mem_region_end(r), alignment, &candidate) || size > ~0ull - candidate || candidate + size > high)
      return 0;
  }
  return candidate;
}

u64 mem_find_free(u64 low, u64 high, u64 size, u64 alignment) {
  host_lock(&mem_region_lock);
  u64 r = find_free_locked(low, high, size, alignment);
  host_unlock(&mem_region_lock);
  return r;
}

u64 kmem_alloc(u64 size, u32 state, u32 permission) {
  u64 start, end;
  u64 rounded = page_range(0, size, &start, &end) ? end : ~0ull;
  // The search and the map happen under one hold of the lock, so the range
  // found cannot be taken in between.
  host_lock(&mem_region_lock);
  u64 address = rounded < ~0ull - guest_page_size
                    ? find_free_locked(guest_layout.kmem_start, guest_layout.kmem_end, rounded + guest_page_size,
                                       guest_page_size)
                    : 0;
  i32 r = address ? mem_map_locked(address, rounded, state, permission) : -1;
  host_unlock(&mem_region_lock);
  if (r != 0) fatal_error("kmem_alloc: out of memory (%llx)", static_cast<unsigned long long>(rounded));
  return address;
}

void mem_set_release_hooks(const MemoryReleaseHooks& hooks) { release_hooks = hooks; }
void mem_set_gpu_release_hook(GpuReleaseHook hook) { gpu_release_hook = hook; }

// ---- Sizes ----

u64 mem_total_size_for(i32 memory_gb, u64 game_program_id, const char* title, const char* name) {
  constexpr u64 console = 0xCD500000;   // 3285 MiB
  constexpr u64 extended = 0x14D500000;  // 5333 MiB
  if (memory_gb >= 8) return 0x1CD500000;  // 7381 MiB
  if (memory_gb >= 6) return extended;
  if (memory_gb >= 4 || memory_gb < 0) return console;
  bool needs_more = game_program_id == 0x0100F2C0115B6000ull || (title && std::strstr(title, "Xenoblade")) ||
                    (name && (std::strstr(name, "Xenoblade") || std::strstr(name, "xenoblade")));
  return needs_more ? extended : console;
}

u64 mem_total_size() {
  return mem_total_size_for(settings.memory_gb, code_module_program_id, module_descriptor ? module_descriptor->title : nullptr,
                            exe_name);
}

u64 mem_total_size_query() { return mem_total_size(); }

u64 mem_code_size() {
  u64 cached = code_size_cache.load(std::memory_order_relaxed);
  if (cached || !module_descriptor) return cached;
  const ModuleDescriptor* d = module_descriptor;
  u64 total = 0;
  if (d->modules)
    for (u32 i = 0; i < d->module_count; i++) total += mem_page_round_up(d->modules[i].size);
  total += mem_page_round_up(code_module_main_stack_size(*d));
  code_size_cache.store(total, std::memory_order_relaxed);
  return total;
}

u64 mem_used_size() { return mem_code_size() + mem_load_size(mem_heap_size) + mem_load_size(mem_physical_mapped_size); }

void mem_summary(char* buffer, u64 capacity) {
  if (!buffer || capacity == 0) return;
  // The crash report's line: the formatter that allocates nothing.
  host_format(buffer, capacity, "heap %llu MB, mapped physical memory %llu MB, used %llu MB of %llu MB",
                static_cast<unsigned long long>(mem_load_size(mem_heap_size) >> 20),
                static_cast<unsigned long long>(mem_load_size(mem_physical_mapped_size) >> 20),
                static_cast<unsigned long long>(mem_used_size() >> 20),
                static_cast<unsigned long long>(mem_total_size() >> 20));
}

void mem_reset_for_test() {
  host_lock(&mem_region_lock);
  release_hooks = {};
  gpu_release_hook = nullptr;
  write_tracking_page_written = nullptr;
  mem_unmap_locked(guest_map_start, guest_space_size - guest_map_start);
  mem_store_size(mem_heap_size, 0);
  mem_store_size(mem_physical_mapped_size, 0);
  code_size_cache.store(0);
  host_unlock(&mem_region_lock);
}
