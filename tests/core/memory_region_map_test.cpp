// The region map: mapping, merging, splitting, queries and the free-range search.
#include <cstring>
#include <vector>

#include "memory_fixture.h"

namespace {

// One row of the expected region map. The two reference counts a region also carries are not part
// of it, so expect_map says nothing about them.
struct Expected {
  u64 base;
  u64 size;
  u32 state;
  u32 permission;
  u32 attribute;
};

// Compares the whole map, so a leftover or missing region fails as surely as a wrong field. Rows
// must come in ascending address order, as the map lists them. The count is an ASSERT because the
// loop indexes by want.size(); it leaves only this helper, and the calling test goes on.
void expect_map(const std::vector<Expected>& want) {
  ASSERT_EQ(mem_region_count(), static_cast<i32>(want.size()));
  for (size_t i = 0; i < want.size(); i++) {
    const MemoryRegion& r = mem_regions()[i];
    EXPECT_EQ(r.base, want[i].base) << "region " << i;
    EXPECT_EQ(r.size, want[i].size) << "region " << i;
    EXPECT_EQ(r.state, want[i].state) << "region " << i;
    EXPECT_EQ(r.permission, want[i].permission) << "region " << i;
    EXPECT_EQ(r.attribute, want[i].attribute) << "region " << i;
  }
}

using MemoryRegionMapTest = MemoryTest;

// A mapped_size of 0 covers two outcomes: a refused call (-1) and a call of size 0, which succeeds
// (0) without adding a region.
struct MapCase {
  const char* name;
  u64 address;
  u64 size;
  i32 result;
  u64 mapped_base;  // the one region expected after the call (size 0: none)
  u64 mapped_size;
};

TEST_F(MemoryRegionMapTest, MapBoundsAndRounding) {
  const MapCase cases[] = {
      {"size 0 maps nothing", 0x10000000, 0, 0, 0, 0},
      {"first mappable page", 0x8000000, 0x1000, 0, 0x8000000, 0x1000},
      {"starts below 0x8000000", 0x7FFF000, 0x2000, -1, 0, 0},
      {"ends above 2 GiB is fine here", 0x7FFFF000, 0x2000, 0, 0x7FFFF000, 0x2000},
      {"ends above the guest space", 0x1FFFFFF000, 0x2000, -1, 0, 0},
      {"last page of the guest space", 0x1FFFFFF000, 0x1000, 0, 0x1FFFFFF000, 0x1000},
      {"at the end of the guest space", 0x2000000000, 0x1000, -1, 0, 0},
      {"wraps", 0xFFFFFFFFFFFFF000ull, 0x2000, -1, 0, 0},
      {"size rounds past 2^64", 0x10000000, ~0ull, -1, 0, 0},
      // The address rounds down and the size up on its own: the part of the
      // first page below the address is not added.
      {"unaligned address and size", 0x10000800, 0x1001, 0, 0x10000000, 0x2000},
      {"unaligned range ending in the next page", 0x10000800, 0x1000, 0, 0x10000000, 0x1000},
  };
  for (const MapCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Cases that succeed leave their region behind, and expect_map wants exactly one region or
    // none, so each case has to start from an empty map.
    mem_reset_for_test();
    EXPECT_EQ(mem_map(c.address, c.size, mem_state_normal, mem_perm_rw), c.result);
    // Refused calls are checked against the empty map as well: a range that crosses a limit must
    // not leave its valid part mapped.
    if (c.mapped_size)
      expect_map({{c.mapped_base, c.mapped_size, mem_state_normal, mem_perm_rw, 0}});
    else
      expect_map({});
  }
}

TEST_F(MemoryRegionMapTest, MapRefusesOverlapAndKeepsTheMap) {
  ASSERT_EQ(mem_map(0x10000000, 0x4000, mem_state_code, mem_perm_rx), 0);
  // The three overlaps differ in shape: this one shares only the region's last page, the next only
  // its first page, and the third encloses the region on both sides.
  EXPECT_EQ(mem_map(0x10003000, 0x2000, mem_state_normal, mem_perm_rw), -1);
  EXPECT_EQ(mem_map(0x0FFFF000, 0x2000, mem_state_normal, mem_perm_rw), -1);
  EXPECT_EQ(mem_map(0x0FFF0000, 0x20000, mem_state_normal, mem_perm_rw), -1);
  // Had a refused call mapped just its free pages, 0x10004000 or 0x0FFFF000 would now show up
  // here.
  expect_map({{0x10000000, 0x4000, mem_state_code, mem_perm_rx, 0}});
  // Touching is not overlapping.
  EXPECT_EQ(mem_map(0x10004000, 0x1000, mem_state_normal, mem_perm_rw), 0);
}

TEST_F(MemoryRegionMapTest, MergeAndSplitOfThreeRegions) {
  // Before: two touching maps with equal fields. After: one region.
  ASSERT_EQ(mem_map(0x10000000, 0x2000, mem_state_normal, mem_perm_rw), 0);
  // Range ends are exclusive: the first map ends at 0x10002000, exactly where this one starts, so
  // the two touch and can merge.
  ASSERT_EQ(mem_map(0x10002000, 0x2000, mem_state_normal, mem_perm_rw), 0);
  expect_map({{0x10000000, 0x4000, mem_state_normal, mem_perm_rw, 0}});

  // A permission change in the middle gives three regions...
  mem_set_state_perm(0x10001000, 0x1000, mem_keep, mem_perm_r);
  // mem_keep leaves the state alone, so only the permission separates the middle page from its
  // neighbours, and that is enough to prevent a merge.
  expect_map({{0x10000000, 0x1000, mem_state_normal, mem_perm_rw, 0},
              {0x10001000, 0x1000, mem_state_normal, mem_perm_r, 0},
              {0x10002000, 0x2000, mem_state_normal, mem_perm_rw, 0}});
  // ...and changing it back one again.
  mem_set_state_perm(0x10001000, 0x1000, mem_keep, mem_perm_rw);
  expect_map({{0x10000000, 0x4000, mem_state_normal, mem_perm_rw, 0}});

  // A different state next door stays a region of its own.
  ASSERT_EQ(mem_map(0x10004000, 0x1000, mem_state_stack, mem_perm_rw), 0);
  // Two regions: the merged 0x4000 bytes and the stack page. They touch and share a permission,
  // but merging needs the state to match too.
  EXPECT_EQ(mem_region_count(), 2);
}

TEST_F(MemoryRegionMapTest, StateChangeRoundsAndSkipsGaps) {
  ASSERT_EQ(mem_map(0x10000000, 0x1000, mem_state_code, mem_perm_rw), 0);
  ASSERT_EQ(mem_map(0x10003000, 0x1000, mem_state_code, mem_perm_rw), 0);
  // [0x10000800, +0x3000) rounds to [0x10000000, 0x10003000): the first
  // region changes, the gap stays free, the second is untouched.
  mem_set_state_perm(0x10000800, 0x3000, mem_state_code_data, mem_keep);
  // The start rounds down and the size rounds up separately, as in mem_map. The size is already
  // whole pages, so the end is 0x10003000 and not 0x10003800 rounded up, which would have changed
  // the second region.
  expect_map({{0x10000000, 0x1000, mem_state_code_data, mem_perm_rw, 0},
              {0x10003000, 0x1000, mem_state_code, mem_perm_rw, 0}});
  // Both fields at once, and a wrapping range does nothing.
  mem_set_state_perm(0x10003000, 0x1000, mem_state_code, mem_perm_rx);
  // The size 0xFFFFFFFFFFFFFEFF lies above the last page boundary below 2^64, so rounding it up
  // overflows. Both regions must survive, although the request names a range starting at the
  // first.
  mem_set_state_perm(0x10000000, ~0ull - 0x100, mem_state_free, mem_perm_none);
  expect_map({{0x10000000, 0x1000, mem_state_code_data, mem_perm_rw, 0},
              {0x10003000, 0x1000, mem_state_code, mem_perm_rx, 0}});
}

TEST_F(MemoryRegionMapTest, AttributeChangeSplitsOffThePageGrid) {
  ASSERT_EQ(mem_map(0x10000000, 0x3000, mem_state_normal, mem_perm_rw), 0);
  // Unlike the state and permission calls, this one does not round to pages: the change covers
  // exactly 0x10000800 to 0x10001800. The third argument is the mask, the fourth the new bits.
  mem_set_attribute(0x10000800, 0x1000, 1, 1);
  expect_map({{0x10000000, 0x800, mem_state_normal, mem_perm_rw, 0},
              {0x10000800, 0x1000, mem_state_normal, mem_perm_rw, 1},
              {0x10001800, 0x1800, mem_state_normal, mem_perm_rw, 0}});
  // Only the masked bits change; clearing the bit joins the map again.
  mem_set_attribute(0x10000000, 0x3000, 4, 0xFF);
  // Mask 4 takes only bit 2 out of 0xFF, so the middle region goes from 1 to 5 and keeps its
  // earlier bit. Clearing with mask 5 then brings every part to 0, which lets them merge.
  EXPECT_EQ(mem_regions()[1].attribute, 5u);
  mem_set_attribute(0x10000000, 0x3000, 5, 0);
  expect_map({{0x10000000, 0x3000, mem_state_normal, mem_perm_rw, 0}});
}

TEST_F(MemoryRegionMapTest, UnmapKeepsOuterParts) {
  ASSERT_EQ(mem_map(0x10000000, 0x4000, mem_state_normal, mem_perm_rw), 0);
  ASSERT_EQ(mem_map(0x10006000, 0x2000, mem_state_stack, mem_perm_rw), 0);
  // [0x10001800, +0x5000) rounds to [0x10001000, 0x10006000) and touches
  // the second region not at all.
  EXPECT_EQ(mem_unmap(0x10001800, 0x5000), 0);
  // The range also runs over the free gap from 0x10004000 to 0x10006000; unmapping free pages is
  // not an error.
  expect_map({{0x10000000, 0x1000, mem_state_normal, mem_perm_rw, 0},
              {0x10006000, 0x2000, mem_state_stack, mem_perm_rw, 0}});
  // A hole in the middle of a region.
  EXPECT_EQ(mem_unmap(0x10006000, 0x1000), 0);
  // The lower of the stack region's two pages goes, so the remaining region starts at 0x10007000.
  expect_map({{0x10000000, 0x1000, mem_state_normal, mem_perm_rw, 0},
              {0x10007000, 0x1000, mem_state_stack, mem_perm_rw, 0}});
  // Wrapping ranges are refused whole.
  EXPECT_EQ(mem_unmap(0x10000000, ~0ull - 0x10000000), 0);
  // The size rounds up to 0xFFFFFFFFF0000000, which added to 0x10000000 gives exactly 2^64. The
  // call returns 0 even when it refuses, so only the map shows that nothing was removed.
  EXPECT_EQ(mem_region_count(), 2);
}

TEST_F(MemoryRegionMapTest, UnmapNotifiesTheRenderer) {
  // Static because the hooks below are lambdas without captures and could not reach an ordinary
  // local. It outlives a run of the test, hence the clear.
  static std::vector<std::string> calls;
  calls.clear();
  mem_set_release_hooks({[](u64 a, u64 s) { calls.push_back("begin " + std::to_string(a) + " " + std::to_string(s)); },
                         [](u64 a, u64 s, i32 f) {
                           calls.push_back("end " + std::to_string(a) + " " + std::to_string(s) + " " +
                                           std::to_string(f));
                         }});
  write_tracking_page_written = [](u64 a) { calls.push_back("page " + std::to_string(a)); };
  ASSERT_EQ(mem_map(0x10000000, 0x30000, mem_state_normal, mem_perm_rw), 0);
  mem_unmap(0x10000000, 0x21000);
  // Comparing vectors checks the order too: begin, end, then the page calls. 0x21000 is 135168
  // bytes; page calls come at steps of 0x10000 from the base, and a last one names the final byte,
  // 268435456 + 135168 - 1 = 268570623.
  const std::vector<std::string> want = {
      "begin 268435456 135168", "end 268435456 135168 1", "page 268435456",
      "page 268500992",         "page 268566528",         "page 268570623",  // + size - 1
  };
  EXPECT_EQ(calls, want);
  calls.clear();
  mem_unmap(0x10000000, 0);
  EXPECT_TRUE(calls.empty());
}

// base and size describe the whole region or gap around the address, not the part from the address
// onwards. type is the low byte of the state.
struct QueryCase {
  const char* name;
  u64 address;
  u64 base;
  u64 size;
  u32 type;
};

// As the guest sees them: the record QueryMemory would write.
template <size_t N>
void expect_queries(const QueryCase (&cases)[N]) {
  for (const QueryCase& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryInfo info = MemoryTest::query_info(c.address);
    EXPECT_EQ(info.base, c.base);
    EXPECT_EQ(info.size, c.size);
    EXPECT_EQ(info.type, c.type);
  }
}

TEST_F(MemoryRegionMapTest, QueryRegionsAndGaps) {
  // Free space that can be mapped reports type 0, while addresses below 0x8000000 or from
  // 0x2000000000 up report 0x10. The upper one runs to the end of the 64-bit space, so its size,
  // 2^64 - 0x2000000000, is written as a subtraction from 0.
  const QueryCase empty_map[] = {
      {"empty map: address 0", 0, 0, 0x8000000, 0x10},
      {"empty map: just below the mappable space", 0x7FFFFFF, 0, 0x8000000, 0x10},
      {"empty map: top of the guest space", 0x1FFFFFFFF0, 0x8000000, 0x2000000000 - 0x8000000, 0},
      {"empty map: end of the guest space", 0x2000000000, 0x2000000000, 0 - 0x2000000000ull, 0x10},
      {"empty map: far above", ~0ull, 0x2000000000, 0 - 0x2000000000ull, 0x10},
  };
  expect_queries(empty_map);
  ASSERT_EQ(mem_map(0x10000000, 0x2000, mem_state_code, mem_perm_rx), 0);
  ASSERT_EQ(mem_map(0x10004000, 0x1000, mem_state_normal, mem_perm_rw), 0);
  // A gap stretches from the end of the region before it, or the mappable start, to the next
  // region: 0x10002000 to 0x10004000 gives 0x2000.
  const QueryCase two_regions[] = {
      {"below, ends at the mappable start", 0x100, 0, 0x8000000, 0x10},
      {"gap before the first region", 0x9000000, 0x8000000, 0x8000000, 0},
      {"inside the first region", 0x10001FFF, 0x10000000, 0x2000, 0x03},
      {"gap between regions", 0x10002000, 0x10002000, 0x2000, 0},
      {"second region", 0x10004000, 0x10004000, 0x1000, 0x05},
      {"gap after the last region", 0x10005000, 0x10005000, 0x2000000000 - 0x10005000, 0},
  };
  expect_queries(two_regions);
  MemoryInfo code = query_info(0x10000000);
  EXPECT_EQ(code.permission, mem_perm_rx);
  EXPECT_EQ(code.attribute, 0u);
  EXPECT_EQ(code.padding, 0u);
}

// low and high bound the search, with high exclusive. A result of 0 means nothing fits; it cannot
// be mistaken for a find, as address 0 is not mappable.
struct FindCase {
  const char* name;
  u64 low;
  u64 high;
  u64 size;
  u64 alignment;
  u64 result;
};

TEST_F(MemoryRegionMapTest, FindFreeFirstFit) {
  ASSERT_EQ(mem_map(0x20000000, 0x3000, mem_state_normal, mem_perm_rw), 0);
  ASSERT_EQ(mem_map(0x20005000, 0x1000, mem_state_normal, mem_perm_rw), 0);
  // With these regions the free places are below 0x20000000, the 0x2000 bytes at 0x20003000, and
  // everything from 0x20006000. In the first case low rounds up to 0x20000000, which is taken, so
  // the search moves to 0x20003000. With alignment 0x10000 that same candidate rounds up to
  // 0x20010000, beyond both regions.
  const FindCase cases[] = {
      {"alignment 0 is 4096", 0x1FFFF001, 0x30000000, 0x1000, 0, 0x20003000},
      {"fits before the first region", 0x1FFFE000, 0x30000000, 0x2000, 0, 0x1FFFE000},
      {"fits in the gap between", 0x20000000, 0x30000000, 0x2000, 0x1000, 0x20003000},
      {"too big for the gap", 0x20000000, 0x30000000, 0x3000, 0x1000, 0x20006000},
      {"end rounded to the alignment", 0x20000000, 0x30000000, 0x1000, 0x10000, 0x20010000},
      {"candidate plus size passes high", 0x20000000, 0x20008000, 0x3000, 0, 0},
      {"ends exactly at high", 0x20000000, 0x20009000, 0x3000, 0, 0x20006000},
      {"low rounds past 2^64", ~0ull - 0x10, ~0ull, 0x1000, 0, 0},
      {"size wraps", 0x20000000, ~0ull, ~0ull - 0x100, 0, 0},
  };
  for (const FindCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(mem_find_free(c.low, c.high, c.size, c.alignment), c.result);
  }
}

TEST_F(MemoryRegionMapTest, KmemAllocInTheKernelRange) {
  const u64 start = guest_layout.kmem_start;
  // A taken first page: the search moves past it.
  ASSERT_EQ(mem_map(start, 0x1000, mem_state_normal, mem_perm_rw), 0);
  // The 0x200 bytes take up a whole page, which is why the next block starts 0x1000 further on.
  u64 a = kmem_alloc(0x200, mem_state_thread_local, mem_perm_rw);
  u64 b = kmem_alloc(0x1000, mem_state_thread_local, mem_perm_rw);
  EXPECT_EQ(a, start + 0x1000);
  // The page after a block is only asked for, not kept free.
  EXPECT_EQ(b, start + 0x2000);
  // The two blocks have equal fields and touch, so the map holds them as one region; the page
  // before them stays apart because of its state.
  expect_map({{start, 0x1000, mem_state_normal, mem_perm_rw, 0},
              {start + 0x1000, 0x2000, mem_state_thread_local, mem_perm_rw, 0}});
  // The pages are committed and writable.
  std::memset(mem_host_pointer(a), 0x5A, 0x2000);
}

TEST_F(MemoryRegionMapTest, KmemAllocEndsInFatalWhenFull) {
  guest_layout.kmem_end = guest_layout.kmem_start + 0x2000;
  // 0x1001 rounds to 0x2000, which would just fill the shortened range, but the extra page asked
  // for after the block no longer fits. The message gives the rounded size in hex. EXPECT_EXIT
  // runs the call in a child process, so the exit does not end the test run.
  EXPECT_EXIT(kmem_alloc(0x1001, mem_state_thread_local, mem_perm_rw), testing::ExitedWithCode(1),
              "kmem_alloc: out of memory \\(2000\\)");
}

TEST_F(MemoryRegionMapTest, RangeIsMapped) {
  ASSERT_EQ(mem_map(0x10000000, 0x2000, mem_state_code, mem_perm_rx), 0);
  ASSERT_EQ(mem_map(0x10002000, 0x1000, mem_state_normal, mem_perm_rw), 0);
  // The checks run with the region lock held. They are EXPECTs so that a failure still reaches the
  // unlock; an ASSERT would return with the lock taken.
  host_lock(&mem_region_lock);
  EXPECT_TRUE(mem_range_is_mapped(0x10000000, 0x3000));  // across two regions
  EXPECT_TRUE(mem_range_is_mapped(0x10001800, 0x10));
  // One byte past the end is enough to fail, as is one byte before the start in the next check. An
  // empty range counts as not mapped, even at a mapped address.
  EXPECT_FALSE(mem_range_is_mapped(0x10000000, 0x3001));
  EXPECT_FALSE(mem_range_is_mapped(0x0FFFFFFF, 2));
  EXPECT_FALSE(mem_range_is_mapped(0x10000000, 0));
  EXPECT_FALSE(mem_range_is_mapped(0x10000000, ~0ull));
  host_unlock(&mem_region_lock);
}

}  // namespace
