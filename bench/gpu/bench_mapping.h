#pragma once
// Guest memory mapped read-write and into the GPU address space once per
// benchmark binary; a failure ends the run.
#include <cstdlib>

#include "core/memory.h"
#include "gpu/gpu_memory.h"

inline void bench_map_gpu(u64 guest_address, u64 size, u64 gpu_address) {
  mem_reserve_guest_space();
  if (mem_map(guest_address, size, mem_state_normal, mem_perm_rw) != 0 ||
      gpu_mmu_map(gpu_address, guest_address, size) != 0)
    std::abort();
}
