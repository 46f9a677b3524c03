#pragma once
// The shader cache over real GPU memory: the GPU memory tests' arena behind a
// GPU range with one hole page, programs from the test assembler, the cache's memory
// reads counted, and a submit number the test moves.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "gpu/gpu_memory_fixture.h"
#include "shaders/cache.h"
#include "support/maxwell_asm.h"

namespace cachetest {

inline constexpr u64 arena = arena_base;
inline constexpr u64 mapped_size = 0x200000;
inline constexpr u64 va = 0x500000000ull;
inline constexpr u64 hole = 0x40000;  // offset of the one unmapped page

struct Counts {
  int reads = 0;
  int pointers = 0;
  int translates = 0;
  int any() const { return reads + pointers; }
};
inline Counts counts;
inline u32 submit = 1;
inline i32 tracking_state = 0;
inline i32 pages_written = 0;

inline const ShaderMemoryOps counting_memory = {
    [](u64 a, void* dst, u64 size) {
      counts.reads++;
      gpu_read(a, dst, size);
    },
    [](u64 a, u64 size) {
      counts.pointers++;
      return gpu_pointer(a, size);
    },
    [](u64 a) {
      counts.translates++;
      return gpu_mmu_translate(a);
    },
};

// A vertex program whose one move makes its bytes (and key) differ by value.
inline std::vector<uint8_t> program(uint32_t value) {
  mxasm::Program p;
  p.emit(MX_MOV32I, {{"rd", 1}, {"imm32", value}});
  p.emit(MX_EXIT, {{"cc", 0xF}});
  return p.bytes();
}

class ShaderCacheTest : public GpuMemoryTest {
 protected:
  void SetUp() override {
    GpuMemoryTest::SetUp();
    ASSERT_EQ(gpu_mmu_map(va, arena, mapped_size), 0);
    gpu_mmu_unmap(va + hole, gpu_page_size);
    shaders_cache_reset_for_test();
    shaders_set_memory_ops_for_test(&counting_memory);
    counts = {};
    submit = 1;
    tracking_state = 0;
    pages_written = 0;
    services = {};
    services.submit_number = [] { return submit; };
    services.write_tracking_state = [] { return tracking_state; };
    services.gpu_pages_written_since = [](u64, u64, u32) { return pages_written; };
    shaders_set_renderer_services(services);
    shaders_set_draw_context(nullptr, 0);
  }
  void TearDown() override {
    shaders_set_memory_ops_for_test(nullptr);
    shaders_set_renderer_services({});
    shaders_set_draw_context(nullptr, 0);
    shaders_cache_reset_for_test();
    GpuMemoryTest::TearDown();
  }

  // Puts bytes at GPU offset `at` (mapped pages only).
  static void put(u64 at, const std::vector<uint8_t>& bytes) {
    std::memcpy(mem_host_pointer(arena + at), bytes.data(), bytes.size());
  }
  void use_services() { shaders_set_renderer_services(services); }

  ShaderRendererServices services = {};
};

}  // namespace cachetest
