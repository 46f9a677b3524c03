#pragma once
// A flat GPU address space for renderer tests: guest memory reserved with one
// mapped arena, and GPU addresses [flat_va, + flat_size) mapped onto it one
// to one. Past that lie a "hole": a page whose successor is mapped elsewhere
// in guest memory (so ranges across it are not contiguous), then an unmapped
// page.
#include <cstring>

#include "core/memory.h"
#include "gpu/gpu.h"
#include "gpu/gpu_memory.h"

namespace flatmem {

inline constexpr u64 arena = 0x10000000;       // guest
inline constexpr u64 arena_size = 0x2000000;   // 32 MiB
inline constexpr u64 flat_va = 0x4000000;      // GPU
inline constexpr u64 flat_size = 0x1000000;    // 16 MiB onto arena
inline constexpr u64 hole_va = flat_va + flat_size;  // two pages, apart in guest memory
inline constexpr u64 unmapped_va = hole_va + 2 * gpu_page_size;

// Sets the space up afresh (any earlier mappings are dropped).
inline bool setup() {
  mem_reserve_guest_space();
  mem_reset_for_test();
  gpu_memory_reset_for_test();
  if (mem_map(arena, arena_size, mem_state_normal, mem_perm_rw) != 0) return false;
  std::memset(mem_host_pointer(arena), 0, arena_size);
  if (gpu_mmu_map(flat_va, arena, flat_size) != 0) return false;
  if (gpu_mmu_map(hole_va, arena + flat_size + 0x100000, gpu_page_size) != 0) return false;
  return gpu_mmu_map(hole_va + gpu_page_size, arena + flat_size + 0x10000, gpu_page_size) == 0;
}

inline void teardown() {
  gpu_memory_reset_for_test();
  mem_reset_for_test();
}

// Host bytes of a GPU address in the flat part.
inline u8* host(u64 va) { return mem_host_pointer(arena + (va - flat_va)); }

}  // namespace flatmem
