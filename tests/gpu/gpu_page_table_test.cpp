// The GPU address space: the range list and its splits, the accessors over
// holes, pointers over contiguous pages, buffers shorter than their mapping,
// guest ranges that are refused, guest releases and sizes from the game.
#include <algorithm>
#include <chrono>
#include <vector>

#include "gpu_memory_fixture.h"

namespace {

// Calls gpu_mmu_ranges twice: with no buffer it only gives the count, then it fills a vector of
// that size. The list must not change between the two calls. Sorting by GPU address lets tests
// name their ranges in address order, whatever order the list keeps.
std::vector<GpuMappedRange> sorted_ranges() {
  std::vector<GpuMappedRange> r(gpu_mmu_ranges(nullptr, 0));
  gpu_mmu_ranges(r.data(), r.size());
  std::sort(r.begin(), r.end(), [](const GpuMappedRange& a, const GpuMappedRange& b) { return a.va < b.va; });
  return r;
}

// The size check comes first because the loop indexes both vectors with the same i. A fatal
// assertion leaves only this helper, so the calling test runs on after a mismatch.
void expect_ranges(const std::vector<GpuMappedRange>& want) {
  const std::vector<GpuMappedRange> got = sorted_ranges();
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); i++) {
    EXPECT_EQ(got[i].va, want[i].va) << "range " << i;
    EXPECT_EQ(got[i].guest_address, want[i].guest_address) << "range " << i;
    EXPECT_EQ(got[i].size, want[i].size) << "range " << i;
  }
}

using GpuPageTable = GpuMemoryTest;

// The new range covers 0x10000-0x2FFFF of a 0x40000 range, so a piece is left on each side. The
// right one starts 0x30000 further on in both GPU and guest addresses; keeping the old guest start
// would make it translate to the wrong memory.
TEST_F(GpuPageTable, MapOverTheMiddleOfARangeSplitsIt) {
  const u64 g = arena_base, h = arena_base + 0x100000;
  ASSERT_EQ(gpu_mmu_map(0, g, 0x40000), 0);
  ASSERT_EQ(gpu_mmu_map(0x10000, h, 0x20000), 0);
  expect_ranges({{0, g, 0x10000}, {0x10000, h, 0x20000}, {0x30000, g + 0x30000, 0x10000}});
  // Probes the last byte before and the first byte after each seam, where an end that is off by
  // one would show.
  EXPECT_EQ(gpu_mmu_translate(0x0FFFF), g + 0x0FFFF);
  EXPECT_EQ(gpu_mmu_translate(0x10000), h);
  EXPECT_EQ(gpu_mmu_translate(0x2FFFF), h + 0x1FFFF);
  EXPECT_EQ(gpu_mmu_translate(0x30000), g + 0x30000);
  EXPECT_EQ(gpu_mmu_translate(0x40000), 0u);

  // Unmapping across two ranges keeps their outer parts.
  gpu_mmu_unmap(0x8000, 0x10000);
  // The hole is 0x8000-0x17FFF. The first range keeps its lower 0x8000 bytes. The second loses its
  // first 0x8000, so its guest start moves to h + 0x8000 and 0x20000 shrinks to 0x18000.
  expect_ranges({{0, g, 0x8000}, {0x18000, h + 0x8000, 0x18000}, {0x30000, g + 0x30000, 0x10000}});
  EXPECT_EQ(gpu_mmu_translate(0x8000), 0u);
  EXPECT_EQ(gpu_mmu_translate(0x17FFF), 0u);
  EXPECT_EQ(gpu_mmu_translate(0x18000), h + 0x8000);
}

TEST_F(GpuPageTable, AccessorsOverAHole) {
  // One page mapped at 0x500000000, the next one a hole.
  constexpr u64 va = 0x500000000;
  fill_page(arena_base, 1);
  ASSERT_EQ(gpu_mmu_map(va, arena_base, gpu_page_size), 0);
  // Filled with 0xAA so that zeros in the second half prove gpu_read wrote them and did not just
  // skip the hole.
  std::vector<u8> out(0x2000, 0xAA);
  gpu_read(va, out.data(), out.size());
  EXPECT_EQ(std::memcmp(out.data(), guest(arena_base), gpu_page_size), 0);
  EXPECT_EQ(std::count(out.begin() + gpu_page_size, out.end(), 0), static_cast<long>(gpu_page_size));

  // A write over both lands in the mapped page only; the guest page after it
  // (mapped guest memory, but not onto the hole) stays as it was.
  fill_page(arena_base + gpu_page_size, 9);
  std::vector<u8> in(0x2000, 0x5C);
  // Starts in the middle of the mapped page, so byte 0x7FF must keep its fill value while
  // 0x800-0xFFF change.
  gpu_write(va + 0x800, in.data(), in.size());
  EXPECT_EQ(guest(arena_base)[0x7FF], static_cast<u8>(1 + 0x7FF));
  EXPECT_EQ(guest(arena_base)[0x800], 0x5C);
  EXPECT_EQ(guest(arena_base)[0xFFF], 0x5C);
  EXPECT_EQ(guest(arena_base + gpu_page_size)[0], 9);

  gpu_write32(va + 4, 0x11223344);
  gpu_write64(va + 8, 0x5566778899AABBCCull);
  EXPECT_EQ(gpu_read32(va + 4), 0x11223344u);
  // Guest memory is little-endian, so the upper half of the 64-bit value written at va + 8 is read
  // back at va + 12.
  EXPECT_EQ(gpu_read32(va + 12), 0x55667788u);
  EXPECT_EQ(gpu_read32(va + gpu_page_size), 0u);
  gpu_write32(va + gpu_page_size, 1);  // dropped
  EXPECT_EQ(gpu_read32(va + gpu_page_size), 0u);
}

TEST_F(GpuPageTable, PointerOnlyOverPagesThatFollowEachOtherInGuestMemory) {
  constexpr u64 adjacent = 0x600000000, apart = 0x610000000;
  ASSERT_EQ(gpu_mmu_map(adjacent, arena_base, 2 * gpu_page_size), 0);
  ASSERT_EQ(gpu_mmu_map(apart, arena_base, gpu_page_size), 0);
  // Neighbours in GPU space but guest pages 0 and 3 of the arena, so no single host pointer can
  // cover both.
  ASSERT_EQ(gpu_mmu_map(apart + gpu_page_size, arena_base + 3 * gpu_page_size, gpu_page_size), 0);

  EXPECT_EQ(gpu_pointer(adjacent, 2 * gpu_page_size), guest(arena_base));
  EXPECT_EQ(gpu_pointer(adjacent + 0x10, 2 * gpu_page_size - 0x10), guest(arena_base + 0x10));
  // 0x10 bytes on each side of a page boundary: crossing it is fine as long as the guest pages are
  // adjacent.
  EXPECT_EQ(gpu_pointer(adjacent + 0xFF0, 0x20), guest(arena_base + 0xFF0));
  EXPECT_EQ(gpu_pointer(adjacent, 2 * gpu_page_size + 1), nullptr) << "runs into the unmapped third page";
  // A size of 0 still needs its address to be mapped: this one gives a pointer, the next one, just
  // past the mapping, gives null.
  EXPECT_EQ(gpu_pointer(adjacent + 8, 0), guest(arena_base + 8));
  EXPECT_EQ(gpu_pointer(adjacent + 2 * gpu_page_size, 0), nullptr);

  EXPECT_EQ(gpu_pointer(apart, gpu_page_size), guest(arena_base));
  EXPECT_EQ(gpu_pointer(apart, gpu_page_size + 1), nullptr);
  EXPECT_EQ(gpu_pointer(apart + 0xFFC, 8), nullptr);
}

TEST_F(GpuPageTable, BufferShorterThanItsMapping) {
  struct Case {
    const char* name;
    u64 buffer_size;
    u64 offset;
    u64 size;
    u64 mapped;  // bytes from the start of the mapping that reach the buffer
  };
  // The bytes that reach the buffer are its size rounded up to a page, less the offset, and at
  // most the mapping size. For example 0x3000 - 0x1000 leaves 0x2000 of a 0x4000 mapping. In the
  // last case rounding up overflows to 0, so no page may be mapped.
  const Case cases[] = {
      {"size rounds up to a page", 0x1800, 0, 0x4000, 0x2000},
      {"offset inside the buffer", 0x3000, 0x1000, 0x4000, 0x2000},
      {"offset at the rounded end", 0x1800, 0x2000, 0x4000, 0},
      {"offset past the end", 0x1000, 0x9000, 0x4000, 0},
      {"buffer covers the mapping", 0x10000, 0x1000, 0x4000, 0x4000},
      {"buffer size wraps when rounded", ~0ull - 0x10, 0, 0x4000, 0},
  };
  constexpr u64 va = 0x700000000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // What was there before must go where the buffer does not reach.
    ASSERT_EQ(gpu_mmu_map(va, arena_base + 0x800000, 0x4000), 0);
    // Returns 0 even when the buffer reaches no page at all; a short buffer is not an error.
    ASSERT_EQ(gpu_mmu_map_handle(va, arena_base, c.buffer_size, c.offset, c.size), 0);
    for (u64 o = 0; o < c.size; o += gpu_page_size)
      EXPECT_EQ(gpu_mmu_translate(va + o), o < c.mapped ? arena_base + c.offset + o : 0) << "page " << o / gpu_page_size;
    // Starts as all ones so that a zero can only come from the read of the last word.
    u32 word = 0xFFFFFFFF;
    gpu_read(va + c.size - 4, &word, 4);
    if (c.mapped < c.size) {
      EXPECT_EQ(word, 0u) << "the tail reads as zeros";
    }
  }
}

TEST_F(GpuPageTable, GuestRangesOutsideMappedGuestMemoryAreRefused) {
  constexpr u64 va = 0x800000000;
  ASSERT_EQ(gpu_mmu_map(va, arena_base, 0x4000), 0);
  struct Case {
    const char* name;
    u64 guest_address;
    u64 size;
  };
  // The arena ends at 0x11000000. The first case has one good page followed by a bad one, and the
  // last asks for a single byte beyond the arena; both must fail as a whole, with no good part
  // mapped. In the wrapping case address plus size comes to 0x1000, which looks small and valid
  // unless overflow is checked.
  const Case cases[] = {
      {"runs past the arena", arena_base + arena_size - 0x1000, 0x2000},
      {"unmapped guest memory", 0x40000000, 0x1000},
      {"first 64 KiB", 0, 0x1000},
      {"past the guest space", guest_space_size, 0x1000},
      {"wraps", ~0ull - 0xFFF, 0x2000},
      {"partial last page past the arena", arena_base + arena_size - 0x1000, 0x1001},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(gpu_mmu_map(va, c.guest_address, c.size), -1);
    EXPECT_EQ(gpu_mmu_translate(va), arena_base) << "the old mapping stays";
  }
  // The buffer is long enough here: 0x2000 less the offset covers the 0x1000 asked for. Only the
  // sum of address and offset is bad, as it wraps to exactly 0.
  EXPECT_EQ(gpu_mmu_map_handle(va, ~0ull - 0xFFF, 0x2000, 0x1000, 0x1000), -1) << "address + offset wraps";
  // Still one whole range, so a refused map neither split nor removed anything before it failed.
  expect_ranges({{va, arena_base, 0x4000}});
}

TEST_F(GpuPageTable, ReleasedGuestMemoryLeavesTheGpuSpace) {
  // Two GPU ranges onto the arena and one onto a guest range that stays.
  constexpr u64 va = 0x900000000, other = 0x910000000, kept = 0x920000000;
  ASSERT_EQ(gpu_mmu_map(va, arena_base, 0x10000), 0);
  ASSERT_EQ(gpu_mmu_map(other, arena_base + 0x4000, 0x2000), 0);
  ASSERT_EQ(gpu_mmu_map(kept, arena_base + 0x100000, 0x1000), 0);

  // Reaches the GPU tables through the release hook that the fixture's SetUp installs. The
  // released bytes 0x3000-0x6FFF cut the middle out of the first range and contain the whole
  // second one, at 0x4000-0x5FFF.
  ASSERT_EQ(mem_unmap(arena_base + 0x3000, 0x4000), 0);
  expect_ranges({{va, arena_base, 0x3000}, {va + 0x7000, arena_base + 0x7000, 0x9000},
                 {kept, arena_base + 0x100000, 0x1000}});
  for (u64 o = 0x3000; o < 0x7000; o += gpu_page_size) EXPECT_EQ(gpu_mmu_translate(va + o), 0u);
  EXPECT_EQ(gpu_mmu_translate(other), 0u);
  EXPECT_EQ(gpu_mmu_translate(va + 0x2FFF), arena_base + 0x2FFF);
  EXPECT_EQ(gpu_mmu_translate(kept), arena_base + 0x100000);

  // The released guest pages are inaccessible now: the GPU reads zeros
  // instead of faulting, and its writes go nowhere.
  std::vector<u8> out(0x10000, 0xAA);
  gpu_read(va, out.data(), out.size());
  EXPECT_EQ(std::count(out.begin() + 0x3000, out.begin() + 0x7000, 0), 0x4000);
  gpu_write32(va + 0x4000, 7);
  // A pointer over the hole would let the caller touch inaccessible pages directly, past the
  // checks in gpu_read and gpu_write.
  EXPECT_EQ(gpu_pointer(va, 0x10000), nullptr);
}

TEST_F(GpuPageTable, RangesAreCutAtTheEndOfTheAddressSpace) {
  std::vector<std::pair<u64, u64>> hooks_seen;
  // The hook lambda captures nothing, so it finds the test's local vector through this static
  // pointer. The vector dies with the test body; TearDown clears the hooks before it resets GPU
  // memory.
  static std::vector<std::pair<u64, u64>>* seen;
  seen = &hooks_seen;
  GpuRendererHooks hooks{};
  hooks.map_begin = [](u64 va, u64 size) { seen->push_back({va, size}); };
  gpu_set_renderer_hooks(hooks);

  constexpr u64 last_page = gpu_va_space_size - gpu_page_size;
  // Asks for three pages where one is left. The call succeeds with the range cut to that page, and
  // the hook below is told the cut size.
  ASSERT_EQ(gpu_mmu_map(last_page, arena_base, 0x3000), 0);
  expect_ranges({{last_page, arena_base, gpu_page_size}});
  EXPECT_EQ(gpu_mmu_translate(last_page), arena_base);
  EXPECT_EQ(gpu_mmu_translate(0), 0u) << "nothing wrapped around to page 0";
  ASSERT_EQ(gpu_mmu_map(gpu_va_space_size, arena_base, 0x1000), 0);
  // Address plus size wraps to 0 here, so an end computed without care would lie below the start.
  ASSERT_EQ(gpu_mmu_map(~0ull - 0xFFF, arena_base, 0x1000), 0);
  expect_ranges({{last_page, arena_base, gpu_page_size}});
  EXPECT_EQ(gpu_mmu_translate(0), 0u);
  ASSERT_EQ(hooks_seen.size(), 1u) << "a range wholly outside changes nothing";
  EXPECT_EQ(hooks_seen[0], std::make_pair(last_page, gpu_page_size));
}

TEST_F(GpuPageTable, HugeSizesFromTheGameEndAtOnce) {
  constexpr u64 va = 0xA00000000;
  ASSERT_EQ(gpu_mmu_map(va, arena_base, 0x2000), 0);
  const auto start = std::chrono::steady_clock::now();
  // Refused because 2^40 bytes from the arena run far beyond mapped guest memory; the next call
  // adds a size that wraps the end to 0.
  EXPECT_EQ(gpu_mmu_map(0, arena_base, 1ull << 40), -1);
  EXPECT_EQ(gpu_mmu_map(0x1000, arena_base, ~0ull - 0xFFF), -1);
  // Accepted although the size is nearly 2^64, since only the buffer's one page needs guest memory
  // and the rest is just unmapped.
  EXPECT_EQ(gpu_mmu_map_handle(va + 0x10000, arena_base, 0x1000, 0, ~0ull - 0xFFF), 0);
  EXPECT_EQ(gpu_mmu_translate(va + 0x10000), arena_base);
  EXPECT_EQ(gpu_mmu_translate(va), arena_base) << "a tail unmap starts where the buffer ends";
  gpu_mmu_unmap(0x1000, 1ull << 40);
  gpu_mmu_unmap(0, ~0ull - 0xFFF);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(gpu_mmu_translate(va), 0u);
  expect_ranges({});
  // A walk of every 4 KiB of 2^40 bytes would take minutes.
  EXPECT_LT(elapsed, std::chrono::seconds(5));
}

TEST_F(GpuPageTable, AllocatorHandsOutAlignedRangesInTurn) {
  // Expects the allocator to start afresh from the fixture's reset. Although only 0x1000 bytes are
  // asked for, the next address is 0x10000 further on.
  EXPECT_EQ(gpu_mmu_alloc_va(0x1000, 0), 0x400000000u);
  EXPECT_EQ(gpu_mmu_alloc_va(0x10001, 0x1000), 0x400010000u) << "at least 64 KiB apart and aligned";
  // The request for 0x10001 bytes takes 0x20000 and ends at 0x400030000, which is not a multiple
  // of 0x20000, so this one moves up to 0x400040000. Adding 0x3C0000 gives the 0x400400000
  // expected next.
  EXPECT_EQ(gpu_mmu_alloc_va(0x3C0000, 0x20000), 0x400040000u) << "128 KiB alignment";
  EXPECT_EQ(gpu_mmu_alloc_va(0, 0), 0x400400000u);
  EXPECT_EQ(gpu_mmu_alloc_va(0x10000, 0), 0x400400000u) << "size 0 takes nothing";
}

TEST_F(GpuPageTable, WritesTellTheWriteTrackingAndTheWriteLog) {
  static std::vector<u64> pages;
  pages.clear();
  // A global callback, set back to null straight after the write so that later writes do not reach
  // this test's list.
  write_tracking_page_written = [](u64 guest_address) { pages.push_back(guest_address); };
  constexpr u64 va = 0xB00000000;
  ASSERT_EQ(gpu_mmu_map(va, arena_base, gpu_page_size), 0);
  ASSERT_EQ(gpu_mmu_map(va + 2 * gpu_page_size, arena_base + 0x10000, gpu_page_size), 0);
  // Must be taken before the write, as the log is asked what was written since this mark.
  const u64 mark = gpu_write_generation();
  // Starting 0x100 into the first page, this ends exactly with the third page and so spans mapped,
  // hole, mapped. The callback gets the guest address where each piece starts, not the page start,
  // hence arena_base + 0x100.
  std::vector<u8> in(3 * gpu_page_size - 0x100, 1);
  gpu_write(va + 0x100, in.data(), in.size());
  write_tracking_page_written = nullptr;
  EXPECT_EQ(pages, (std::vector<u64>{arena_base + 0x100, arena_base + 0x10000})) << "the hole is no piece";
  EXPECT_EQ(gpu_written_since(mark, va + gpu_page_size, 4), 1) << "the log records the whole range";
}

TEST_F(GpuPageTable, ReadsWaitForComputeOutputOnlyWhileItIsPending) {
  static i32 pending;
  static std::vector<std::pair<u64, u64>> waits;
  pending = 0;
  waits.clear();
  GpuRendererHooks hooks{};
  hooks.compute_output_pending = [] { return pending; };
  hooks.compute_wait_overlap = [](u64 va, u64 size) { waits.push_back({va, size}); };
  gpu_set_renderer_hooks(hooks);
  constexpr u64 va = 0xC00000000;
  ASSERT_EQ(gpu_mmu_map(va, arena_base, gpu_page_size), 0);
  u32 word;
  gpu_read(va, &word, 4);
  pending = 1;
  gpu_read(va + 8, &word, 4);
  // Asking for a pointer waits like a read, because the caller may read through it later without
  // another call. The first read, made while nothing was pending, must leave no entry.
  gpu_pointer(va, 16);
  gpu_write32(va, 1);
  EXPECT_EQ(waits, (std::vector<std::pair<u64, u64>>{{va + 8, 4}, {va, 16}})) << "writes never wait";
}

}  // namespace
