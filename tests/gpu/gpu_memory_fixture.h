#pragma once
// GPU memory tests: the guest reservation with one mapped arena, an empty GPU
// address space and no renderer; guest releases reach GPU memory as they do
// in the running program.
#include <gtest/gtest.h>

#include <cstring>

#include "core/memory.h"
#include "gpu/gpu.h"
#include "gpu/gpu_memory.h"

inline constexpr u64 arena_base = 0x10000000;
inline constexpr u64 arena_size = 0x1000000;  // 16 MiB of mapped guest memory

class GpuMemoryTest : public testing::Test {
 protected:
  void SetUp() override {
    mem_reserve_guest_space();
    mem_reset_for_test();
    gpu_memory_reset_for_test();
    gpu_set_renderer_hooks({});
    mem_set_gpu_release_hook(gpu_mmu_release_guest);
    ASSERT_EQ(mem_map(arena_base, arena_size, mem_state_normal, mem_perm_rw), 0);
  }
  void TearDown() override {
    gpu_set_renderer_hooks({});
    gpu_memory_reset_for_test();
    mem_reset_for_test();
  }

  static u8* guest(u64 address) { return mem_host_pointer(address); }
  // Fills a guest page with bytes derived from `seed`.
  static void fill_page(u64 address, u8 seed) {
    for (u64 i = 0; i < gpu_page_size; i++) guest(address)[i] = static_cast<u8>(seed + i);
  }
};
