#pragma once
// Guest memory: one 128 GiB host reservation holds the whole guest address
// space (guest address A lives at guest_memory_base + A), the kernel's region
// map of what is mapped with which state, permission and attribute, the heap,
// kernel memory for TLS pages, and the memory kernel calls.
//
// The memory kernel calls themselves are the kernel's (kernel/kernel_memory.cpp).
//
// Guest permissions are bookkeeping only: every committed page is host
// read-write (except the optional read-only null trap on the first 64 KiB).
#include <atomic>

#include "host/host.h"
#include "host/types.h"

// The guest space and its fixed places.
inline constexpr u64 guest_space_size = 0x2000000000ull;  // 128 GiB, exclusive end
inline constexpr u64 guest_map_start = 0x8000000ull;      // nothing maps below
inline constexpr u64 guest_page_size = 0x1000;
inline constexpr u64 guest_low_commit_size = 0x10000;  // first 64 KiB, committed at reservation
inline constexpr u64 heap_region_base = 0x100000000ull;
inline constexpr u64 heap_region_size = 0x200000000ull;
inline constexpr u64 heap_size_max = 0x200000000ull;  // 8 GiB, whatever the limit says
inline constexpr u64 alias_region_base = 0x300000000ull;
inline constexpr u64 stack_region_size = 0x100000000ull;
inline constexpr u64 low_map_end = 0x80000000ull;  // MapMemory's "low 2 GiB" place

// The address-space layout, 39-bit by default; start-up switches to the
// 36-bit one (before the reservation) when the game's npdm asks for it.
struct GuestLayout {
  i32 is_36bit;
  u64 code_region_base;  // where the modules load; reported by GetInfo
  u64 code_region_size;
  u64 heap_region_base;
  u64 heap_region_size;
  u64 alias_region_base;
  u64 alias_size;
  u64 stack_region_base;  // stack_region_size bytes long
  u64 kmem_start;         // kernel memory: TLS pages, the exception page
  u64 kmem_end;           // exclusive
};
extern GuestLayout guest_layout;
// The heap limit itself is the setting `heap_limit` (key heap_max_mb).

// Horizon memory states; the low 8 bits are the type QueryMemory reports.
inline constexpr u32 mem_state_free = 0x00000000;
inline constexpr u32 mem_state_code = 0x04DC7E03;
inline constexpr u32 mem_state_code_data = 0x07FEBD04;
inline constexpr u32 mem_state_normal = 0x077EBD05;
inline constexpr u32 mem_state_shared = 0x04402006;
inline constexpr u32 mem_state_stack = 0x045C3C0B;
inline constexpr u32 mem_state_thread_local = 0x0400000C;
inline constexpr u32 mem_state_inaccessible = 0x00000010;

// Permissions: bit 0 read, bit 1 write, bit 2 execute.
inline constexpr u32 mem_perm_none = 0;
inline constexpr u32 mem_perm_r = 1;
inline constexpr u32 mem_perm_rw = 3;
inline constexpr u32 mem_perm_rx = 5;

// Attribute bit 0: the source of a MapMemory is locked.
inline constexpr u32 mem_attr_locked = 1;

// Kernel result codes of the memory calls (Horizon's, module 1).
inline constexpr u32 result_invalid_address = 0xCC01;
inline constexpr u32 result_out_of_memory = 0xD001;
inline constexpr u32 result_invalid_current_memory = 0xD401;
inline constexpr u32 result_invalid_memory_region = 0xDC01;
inline constexpr u32 result_invalid_pointer = 0xE601;

struct MemoryRegion {
  u64 base;
  u64 size;
  u32 state;
  u32 permission;
  u32 attribute;
  u32 ipc_refcount;     // always 0 here
  u32 device_refcount;  // always 0 here
};

// What QueryMemory writes into guest memory (a guest ABI, little-endian).
struct MemoryInfo {
  u64 base;
  u64 size;
  u32 type;  // state & 0xFF
  u32 attribute;
  u32 permission;  // & 7
  u32 ipc_refcount;
  u32 device_refcount;
  u32 padding;
};
static_assert(sizeof(MemoryInfo) == 40);

// Host address of guest address 0; set once by mem_reserve_guest_space.
extern u8* guest_memory_base;
// Guards the region map, mem_heap_size and mem_physical_mapped_size.
extern HostLock mem_region_lock;
extern u64 mem_heap_size;             // bytes, starts at 0
extern u64 mem_physical_mapped_size;  // bytes mapped by MapPhysicalMemory
// The two sizes change under mem_region_lock; the crash report reads them
// without it (the crashing thread may hold the lock).
inline u64 mem_load_size(u64& size) { return std::atomic_ref<u64>(size).load(std::memory_order_relaxed); }
inline void mem_store_size(u64& size, u64 value) { std::atomic_ref<u64>(size).store(value, std::memory_order_relaxed); }

// The size rounded up to whole guest pages. Sizes in the last page below
// 2^64 wrap: callers round only sizes they have bounded.
inline constexpr u64 mem_page_round_up(u64 size) { return (size + guest_page_size - 1) & ~(guest_page_size - 1); }

// ---- Guest ranges named by the guest ----

// The one bounds test for every range that comes from the guest: the range
// lies inside the guest space and does not wrap. A bounds test only: an
// in-range address that is not mapped still faults when touched.
inline bool mem_guest_range_ok(u64 address, u64 size) {
  return size <= guest_space_size && address <= guest_space_size - size;
}
// [base, base + length) wholly holds [address, address + size).
inline bool mem_range_inside(u64 address, u64 size, u64 base, u64 length) {
  return address >= base && size <= length && address - base <= length - size;
}
// The checked accessor: the host pointer of [address, address + size), or
// null when the range fails mem_guest_range_ok.
inline u8* mem_guest_pointer(u64 address, u64 size) {
  return mem_guest_range_ok(address, size) ? guest_memory_base + address : nullptr;
}
// The host pointer of a range that passes mem_guest_range_ok and is wholly
// mapped (takes mem_region_lock; on the crash thread only tries it), else null: for copies out of and into
// guest memory at guest-given places, which must not fault in the host.
// Size 0 needs only the bounds.
u8* mem_mapped_pointer(u64 address, u64 size);
// guest_memory_base + address, for addresses the runtime computed itself.
inline u8* mem_host_pointer(u64 address) { return guest_memory_base + address; }

// Guest words (little-endian host). Reads outside the guest space give 0 and
// writes there are dropped, so a wild address never reaches host memory.
u32 mem_read32(u64 address);
u64 mem_read64(u64 address);
void mem_write32(u64 address, u32 value);
void mem_write64(u64 address, u64 value);

// ---- Start-up ----

// Switches guest_layout to the 36-bit values; before the reservation.
void mem_use_36bit_layout();
// Reserves the 128 GiB (fatal_error when it cannot), sets guest_memory_base
// and commits the first 64 KiB read-write.
void mem_reserve_guest_space();
// The null trap: the first 64 KiB become read-only, so a write through a
// null pointer faults where it happens. Nothing before the reservation.
void mem_protect_null_page();

// ---- Mapping (these take mem_region_lock) ----

// Maps [address, address + size) (address rounded down, size rounded up to
// pages) with a state and permission. 0; -1 not free or outside
// [0x8000000, 0x2000000000); -2 the host commit failed. Size 0: 0, nothing mapped.
i32 mem_map(u64 address, u64 size, u32 state, u32 permission);
// Removes every region inside the page-rounded range (partly covered regions
// keep their outer parts) and decommits it, with the renderer's notifications
// around. Only the part inside [0x8000000, 0x2000000000) is touched; a range
// that wraps is refused. Always 0.
i32 mem_unmap(u64 address, u64 size);
inline constexpr i64 mem_keep = -1;  // mem_set_state_perm: leave this field
// New state and/or permission (mem_keep leaves one) on the mapped parts of
// the page-rounded range; free gaps stay free. Always 0.
i32 mem_set_state_perm(u64 address, u64 size, i64 state, i64 permission);
// attribute := (attribute & ~mask) | (mask & value) on the mapped parts of
// the range as given (no rounding). Always 0.
i32 mem_set_attribute(u64 address, u64 size, u32 mask, u32 value);
// The region holding the address, or the gap around it (Free at or above
// 0x8000000, Inaccessible below and at or above 0x2000000000). On the crash
// thread, while another holds mem_region_lock, an inaccessible page.
MemoryRegion mem_query(u64 address);
// A region whose host pages hold the guest's bytes (any state but free and
// inaccessible).
inline bool mem_region_readable(const MemoryRegion& r) {
  return r.state != mem_state_free && r.state != mem_state_inaccessible;
}
// The dumps' one reader: copies the part of [address, address + size) that
// lies in readable regions from its start on, and answers its length (a
// read stops at the first gap). Takes mem_region_lock per region.
u64 mem_read_checked(u64 address, void* out, u64 size);
// Lowest free address in [low, high) for size bytes at the alignment (0 means
// 4096); 0 when there is none.
u64 mem_find_free(u64 low, u64 high, u64 size, u64 alignment);
// A new mapping in the kernel memory range; fatal_error when none can be had.
u64 kmem_alloc(u64 size, u32 state, u32 permission);

// ---- Region map primitives (caller holds mem_region_lock) ----

// The locked forms of the mapping calls above, for callers that must do
// several steps under one hold of the lock.
i32 mem_map_locked(u64 address, u64 size, u32 state, u32 permission);
void mem_unmap_locked(u64 address, u64 size);
void mem_set_state_perm_locked(u64 address, u64 size, i64 state, i64 permission);
void mem_set_attribute_locked(u64 address, u64 size, u32 mask, u32 value);
MemoryRegion mem_query_locked(u64 address);
// Commits guest pages; a refusal (no memory, or the host's limit on the
// number of mappings) is logged and answers false.
bool mem_commit(u64 address, u64 size);
// Index of the first region whose base lies above the address.
i32 mem_region_index_above(u64 address);
// base + size, held at 2^64 for the Inaccessible region above the space.
u64 mem_region_end(const MemoryRegion& region);

// 1 when the range lies in [0x8000000, 0x2000000000) without wrapping and
// overlaps no region.
i32 mem_range_is_free(u64 address, u64 size);
// 1 when every byte of the range (non-empty, in the guest space) is mapped.
i32 mem_range_is_mapped(u64 address, u64 size);
i32 mem_region_count();
const MemoryRegion* mem_regions();  // sorted by base; valid until the next change
void mem_region_insert(i32 index, const MemoryRegion& region);
void mem_region_remove(i32 index);
// Splits the region strictly containing the address in two.
void mem_region_split(u64 address);
// Joins touching neighbours whose five fields are equal.
void mem_region_merge();

// ---- Sizes ----

// What the game is told it has, by the setting `memory_gb` and the game's
// identity (module_descriptor's title and program id, exe_name).
u64 mem_total_size();
u64 mem_total_size_query();
// The policy itself, for a given setting and identity (title and name may be null).
u64 mem_total_size_for(i32 memory_gb, u64 program_id, const char* title, const char* exe_name);
// Page-rounded sizes of every guest module plus the main stack; computed once.
u64 mem_code_size();
// mem_code_size + mem_heap_size + mem_physical_mapped_size.
u64 mem_used_size();
// "heap %llu MB, mapped physical memory %llu MB, used %llu MB of %llu MB".
void mem_summary(char* buffer, u64 capacity);

// ---- The renderer's hooks (null until the renderer fills them at start-up) ----

struct MemoryReleaseHooks {
  void (*begin)(u64 guest_address, u64 size);          // before the decommit
  void (*end)(u64 guest_address, u64 size, i32 flag);  // after it, flag 1
};
void mem_set_release_hooks(const MemoryReleaseHooks& hooks);
// GPU memory's hook: every GPU page onto [guest_address, + size) must go
// before the range is decommitted. Called under mem_region_lock.
using GpuReleaseHook = void (*)(u64 guest_address, u64 size);
void mem_set_gpu_release_hook(GpuReleaseHook hook);
// The renderer's write tracking: stamps the 64 KiB page holding the address.
// Stays null while write watch is unavailable; callers test it.
using PageWrittenHook = void (*)(u64 guest_address);
extern PageWrittenHook write_tracking_page_written;

// Tests only: unmaps everything, zeroes the sizes, forgets the code size and
// the hooks. The reservation stays.
void mem_reset_for_test();
