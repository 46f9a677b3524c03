// Mapping while other threads translate and read: lookups take no lock, so
// a reader must see either the old or the new entry of a page, and tables
// published by the mapper must arrive zeroed. Bounded by an iteration count;
// ctest's time-out bounds it too.
#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include "gpu_memory_fixture.h"

namespace {

using GpuMemoryStress = GpuMemoryTest;

TEST_F(GpuMemoryStress, TranslationSeesOldOrNewEntriesWhileMapping) {
  // The mapper moves 64 KiB windows over spans that have no table yet, onto
  // two guest places whose first words say which one they are.
  constexpr u64 first_va = 0x1000000000;
  constexpr u64 window = 0x10000;
  constexpr int spans = 24;
  constexpr u64 place_a = arena_base, place_b = arena_base + window;
  for (u64 o = 0; o < 2 * window; o += 4) {
    const u32 tag = o < window ? 0xA : 0xB;
    std::memcpy(guest(arena_base + o), &tag, 4);
  }

  std::atomic<bool> done{false};
  std::atomic<u64> bad{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 3; t++)
    readers.emplace_back([&, t] {
      u64 i = t;
      while (!done.load(std::memory_order_relaxed)) {
        const u64 span = i % spans;
        const u64 offset = (i * 0x1004) % window;
        const u64 va = first_va + span * 0x1000000 + offset;
        const u64 g = gpu_mmu_translate(va);
        if (g != 0 && g != place_a + offset && g != place_b + offset) bad.fetch_add(1);
        const u32 tag = gpu_read32(va & ~3ull);
        if (tag != 0 && tag != 0xA && tag != 0xB) bad.fetch_add(1);
        i += 7;
      }
    });

  for (int round = 0; round < 300; round++) {
    for (int span = 0; span < spans; span++) {
      const u64 va = first_va + span * 0x1000000;
      ASSERT_EQ(gpu_mmu_map(va, (round + span) % 2 ? place_a : place_b, window), 0);
      if (round % 3 == 2) gpu_mmu_unmap(va, window);
    }
  }
  done = true;
  for (std::thread& r : readers) r.join();
  EXPECT_EQ(bad.load(), 0u);
}

TEST_F(GpuMemoryStress, ConcurrentAllocationsNeverOverlap) {
  constexpr int threads = 4, per_thread = 500;
  std::vector<std::vector<u64>> got(threads);
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; t++)
    workers.emplace_back([&, t] {
      for (int i = 0; i < per_thread; i++) got[t].push_back(gpu_mmu_alloc_va(0x10000, 0));
    });
  for (std::thread& w : workers) w.join();
  std::vector<u64> all;
  for (const auto& g : got) all.insert(all.end(), g.begin(), g.end());
  std::sort(all.begin(), all.end());
  EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end());
  EXPECT_EQ(all.back(), gpu_va_first + (threads * per_thread - 1) * 0x10000ull);
}

}  // namespace
