// The memory kernel calls, the memory-size policy and the 36-bit layout.
#include <cstring>
#include <string>

#include "core/memory_fixture.h"
#include "kernel/kernel_calls.h"

namespace {

using MemoryCallsTest = MemoryTest;

constexpr u64 heap = heap_region_base;

// Writes through the host mapping, so it also proves that the whole range is mapped and writable;
// a page without access would fault.
void fill(u64 address, u8 value, u64 size) { std::memset(mem_host_pointer(address), value, size); }
u8 byte_at(u64 address) { return *mem_host_pointer(address); }

TEST_F(MemoryCallsTest, SetHeapSizeGrowsAndShrinks) {
  u64 address = 0;
  ASSERT_EQ(SetHeapSize(0x200000, &address), 0u);
  EXPECT_EQ(address, heap);
  // Asking for the size the heap already has must change nothing: still one region, not a second
  // one beside it.
  ASSERT_EQ(SetHeapSize(0x200000, &address), 0u);
  ASSERT_EQ(mem_region_count(), 1);
  EXPECT_EQ(mem_regions()[0].base, heap);
  EXPECT_EQ(mem_regions()[0].size, 0x200000u);
  EXPECT_EQ(mem_regions()[0].state, mem_state_normal);
  EXPECT_EQ(mem_regions()[0].permission, mem_perm_rw);
  EXPECT_EQ(mem_heap_size, 0x200000u);

  // Growing extends the one region; the pages are writable.
  ASSERT_EQ(SetHeapSize(0x600000, &address), 0u);
  ASSERT_EQ(mem_region_count(), 1);
  EXPECT_EQ(mem_regions()[0].size, 0x600000u);
  fill(heap, 0x11, 0x600000);

  // Shrink then grow: the kept part keeps its bytes, the part given back
  // comes back zeroed.
  ASSERT_EQ(SetHeapSize(0x200000, &address), 0u);
  ASSERT_EQ(SetHeapSize(0x600000, &address), 0u);
  // 0x1FFFFF is the last byte that was kept and 0x200000 the first that was given back, so these
  // two reads sit on either side of the cut.
  EXPECT_EQ(byte_at(heap + 0x1FFFFF), 0x11);
  EXPECT_EQ(byte_at(heap + 0x200000), 0);
  EXPECT_EQ(byte_at(heap + 0x5FFFFF), 0);

  // Cleared so that the check sees the call write the heap's base even for size 0.
  address = 0;
  ASSERT_EQ(SetHeapSize(0, &address), 0u);
  EXPECT_EQ(address, heap);
  EXPECT_EQ(mem_region_count(), 0);
  EXPECT_EQ(mem_query(heap).state, mem_state_free);
}

struct HeapLimitCase {
  const char* name;
  i32 memory_gb;
  u64 heap_limit;
  u64 size;
  u32 result;
};

TEST_F(MemoryCallsTest, SetHeapSizeLimit) {
  // Setting 8 tells the game 7381 MiB, which is 0x1CD500000 and beats the 1 GiB heap_limit: that
  // size passes and one page more is refused. The first size, 0x200000001, is also off the page
  // grid, yet it answers 0xD001, so the limit is checked before the alignment.
  const HeapLimitCase cases[] = {
      // limit = max(heap_limit, total memory), at most 8 GiB
      {"above 8 GiB whatever the setting", 0, 0x400000000, 0x200000001, 0xD001},
      {"8 GiB exactly", 0, 0x400000000, 0x200000000, 0},
      {"above the 6 GiB default", 0, 0x180000000, 0x180001000, 0xD001},
      {"the told size when it is larger", 8, 0x40000000, 0x1CD500000, 0},
      {"above the told size and the limit", 8, 0x40000000, 0x1CD501000, 0xD001},
      {"off the page grid", 0, 0x180000000, 0x200001, 0xCC01},
  };
  for (const HeapLimitCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts without a heap, so the size expected after a refusal is 0 and not that of
    // the case before.
    mem_reset_for_test();
    settings.memory_gb = c.memory_gb;
    settings.heap_limit = c.heap_limit;
    u64 address = 0;
    EXPECT_EQ(SetHeapSize(c.size, &address), c.result);
    EXPECT_EQ(mem_heap_size, c.result ? 0 : c.size);
  }
}

TEST_F(MemoryCallsTest, SetHeapSizeRefusesAMappingInTheHeapWindow) {
  u64 address = 0;
  ASSERT_EQ(SetHeapSize(0x200000, &address), 0u);
  // MapPhysicalMemory takes any free range, also one inside the heap window.
  ASSERT_EQ(MapPhysicalMemory(heap + 0x400000, 0x1000), 0u);
  // Growing to 0x800000 would run over the page mapped at 0x400000. The refusal leaves the old
  // heap as it was, and the other mapping still counts as the second region. Growth to 0x400000
  // ends exactly where that page begins.
  EXPECT_EQ(SetHeapSize(0x800000, &address), 0xD001u);
  EXPECT_EQ(mem_heap_size, 0x200000u);
  EXPECT_EQ(mem_region_count(), 2);
  // Below the mapping the heap still grows.
  EXPECT_EQ(SetHeapSize(0x400000, &address), 0u);
}

TEST_F(MemoryCallsTest, HeapGrowthIsNormalReadWriteAfterAPermissionChange) {
  u64 address = 0;
  ASSERT_EQ(SetHeapSize(0x200000, &address), 0u);
  // Makes the heap's last page read-only, right next to where the growth begins. The new pages
  // must not take over their neighbour's permission.
  SetMemoryPermission(heap + 0x1FF000, 0x1000, mem_perm_r);
  ASSERT_EQ(SetHeapSize(0x400000, &address), 0u);
  MemoryInfo grown = query_info(heap + 0x200000);
  EXPECT_EQ(grown.type, mem_state_normal & 0xFF);
  EXPECT_EQ(grown.permission, mem_perm_rw);
  // The differing permissions keep the regions apart, so the new part begins at the old end of the
  // heap instead of merging backwards.
  EXPECT_EQ(grown.base, heap + 0x200000);
  EXPECT_EQ(query_info(heap + 0x1FF000).permission, mem_perm_r);
}

// Shared by the MapMemory and UnmapMemory tables; the unmap cases leave destination_type at 0 and
// don't read it.
struct MapMemoryCase {
  const char* name;
  u64 destination;
  u64 source;
  u64 size;
  u32 result;
  u32 destination_type;  // when the call succeeds
};

TEST_F(MemoryCallsTest, MapMemoryPlaces) {
  const u64 stack = guest_layout.stack_region_base;
  const u64 alias = guest_layout.alias_region_base;
  // 0xCC01 answers bad alignment or size 0, 0xDC01 a destination outside the permitted places,
  // 0xD401 a source that isn't wholly mapped, and 0xE601 a source beyond the guest space. For
  // example, 0x7FFFF000 plus 0x2000 ends at 0x80001000, past 2 GiB, while one page from there ends
  // exactly at the limit and passes. A destination in the alias region becomes Normal, and one in
  // the low 2 GiB or the stack region becomes Stack.
  const MapMemoryCase cases[] = {
      {"unaligned destination", alias + 0x800, heap, 0x1000, 0xCC01, 0},
      {"unaligned source", alias, heap + 4, 0x1000, 0xCC01, 0},
      {"unaligned size", alias, heap, 0x1800, 0xCC01, 0},
      {"size 0", alias, heap, 0, 0xCC01, 0},
      {"ends above 2 GiB", 0x7FFFF000, heap, 0x2000, 0xDC01, 0},
      {"below the mappable start", 0x7FFF000, heap, 0x1000, 0xDC01, 0},
      {"heap region is no place", heap + 0x10000000, heap, 0x1000, 0xDC01, 0},
      {"past the alias region", alias + guest_layout.alias_size - 0x1000, heap, 0x2000, 0xDC01, 0},
      {"wrapping destination", 0xFFFFFFFFFFFFF000ull, heap, 0x2000, 0xDC01, 0},
      {"alias region", alias, heap, 0x2000, 0, mem_state_normal & 0xFF},
      {"low 2 GiB", 0x10000000, heap, 0x2000, 0, mem_state_stack & 0xFF},
      {"last page of the low 2 GiB", 0x7FFFF000, heap, 0x1000, 0, mem_state_stack & 0xFF},
      {"stack region", stack, heap, 0x2000, 0, mem_state_stack & 0xFF},
      {"last pages of the stack region", stack + stack_region_size - 0x2000, heap, 0x2000, 0,
       mem_state_stack & 0xFF},
      {"source not mapped", alias, heap + 0x200000, 0x1000, 0xD401, 0},
      {"source partly mapped", alias, heap + 0x1000, 0x200000, 0xD401, 0},
      {"source past the guest space", alias, 0x1FFFFFF000, 0x2000, 0xE601, 0},
      {"hostile source", alias, 0xFFFFFFFFFFFFF000ull, 0x2000, 0xE601, 0},
  };
  for (const MapMemoryCase& c : cases) {
    SCOPED_TRACE(c.name);
    mem_reset_for_test();
    u64 address = 0;
    // A 2 MiB heap is the only mapping in each case. It serves as the source, and it is the single
    // region that must remain after a refusal.
    ASSERT_EQ(SetHeapSize(0x200000, &address), 0u);
    EXPECT_EQ(MapMemory(c.destination, c.source, c.size), c.result);
    if (c.result == 0) {
      MemoryInfo d = query_info(c.destination);
      EXPECT_EQ(d.type, c.destination_type);
      EXPECT_EQ(d.permission, mem_perm_rw);
    } else {
      // A refused call changes nothing, the destination included.
      EXPECT_EQ(mem_region_count(), 1);
      EXPECT_EQ(query_info(heap).attribute, 0u);
    }
  }
}

TEST_F(MemoryCallsTest, MapMemoryDestinationTaken) {
  const u64 alias = guest_layout.alias_region_base;
  u64 address = 0;
  ASSERT_EQ(SetHeapSize(0x200000, &address), 0u);
  // Takes only the second of the two pages asked for, so a check of the first page alone would let
  // the call through.
  ASSERT_EQ(mem_map(alias + 0x1000, 0x1000, mem_state_normal, mem_perm_rw), 0);
  EXPECT_EQ(MapMemory(alias, heap, 0x2000), 0xD401u);
  // The source must not stay locked after the refusal, or the heap would lose that page for good.
  EXPECT_EQ(query_info(heap).attribute, 0u);
}

TEST_F(MemoryCallsTest, MapMemoryRoundTrip) {
  const u64 alias = guest_layout.alias_region_base;
  u64 address = 0;
  ASSERT_EQ(SetHeapSize(0x200000, &address), 0u);
  // Fills one page more than is mapped below, so the source pages lie in the middle of the heap
  // and the region has to split around them.
  fill(heap, 0x42, 0x3000);
  ASSERT_EQ(MapMemory(alias, heap + 0x1000, 0x2000), 0u);
  EXPECT_EQ(byte_at(alias), 0x42);
  EXPECT_EQ(byte_at(alias + 0x1FFF), 0x42);
  // The source is locked and without access until UnmapMemory.
  MemoryInfo source = query_info(heap + 0x1000);
  EXPECT_EQ(source.attribute, mem_attr_locked);
  EXPECT_EQ(source.permission, 0u);
  // The source shows as a region of exactly two pages, cut out of the heap by its lock and its
  // permission.
  EXPECT_EQ(source.size, 0x2000u);
  EXPECT_EQ(source.type, mem_state_normal & 0xFF);

  // Change a byte through the alias; unmapping copies it back.
  *mem_host_pointer(alias + 0x10) = 0x99;
  ASSERT_EQ(UnmapMemory(alias, heap + 0x1000, 0x2000), 0u);
  // Offset 0x10 in the alias is offset 0x1010 in the heap, because the source began at heap +
  // 0x1000.
  EXPECT_EQ(byte_at(heap + 0x1010), 0x99);
  EXPECT_EQ(mem_query(alias).state, mem_state_free);
  // The heap is one Normal read-write region again.
  ASSERT_EQ(mem_region_count(), 1);
  EXPECT_EQ(mem_regions()[0].attribute, 0u);
  EXPECT_EQ(mem_regions()[0].permission, mem_perm_rw);
}

TEST_F(MemoryCallsTest, UnmapMemoryRefusals) {
  const u64 alias = guest_layout.alias_region_base;
  u64 address = 0;
  ASSERT_EQ(SetHeapSize(0x200000, &address), 0u);
  // One real mapping serves all the cases without a reset, so a refused call that undid it would
  // also spoil the cases after it.
  ASSERT_EQ(MapMemory(alias, heap, 0x1000), 0u);
  const MapMemoryCase cases[] = {
      {"unaligned", alias + 1, heap, 0x1000, 0xCC01, 0},
      {"size 0", alias, heap, 0, 0xCC01, 0},
      {"destination past the guest space", 0x1FFFFFF000, heap, 0x2000, 0xE601, 0},
      {"hostile source", alias, 0xFFFFFFFFFFFFF000ull, 0x2000, 0xE601, 0},
      {"destination not mapped", alias + 0x100000, heap, 0x1000, 0xD401, 0},
      {"source not mapped", alias, heap + 0x200000, 0x1000, 0xD401, 0},
  };
  for (const MapMemoryCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(UnmapMemory(c.destination, c.source, c.size), c.result);
    // The alias must still be mapped after each refusal, even where only the source was wrong.
    EXPECT_EQ(mem_query(alias).state, mem_state_normal);
  }
}

TEST_F(MemoryCallsTest, QueryMemoryWritesTheRecord) {
  u64 address = 0;
  ASSERT_EQ(SetHeapSize(0x200000, &address), 0u);
  // A pattern wider than the 40-byte record, so that a write before or after it can be seen.
  std::memset(mem_host_pointer(heap), 0xEE, 64);
  u32 page_info = 7;
  // The record goes to an address aligned to 4 but not to 8. The address asked about lies inside
  // the heap, and the answer describes the whole region around it.
  ASSERT_EQ(QueryMemory(heap + 4, heap + 0x1234, &page_info), 0u);
  EXPECT_EQ(page_info, 0u);
  const u8 want[40] = {
      0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00,  // base 0x100000000
      0x00, 0x00, 0x20, 0x00, 0x00, 0x00, 0x00, 0x00,  // size 0x200000
      0x05, 0x00, 0x00, 0x00,                          // type
      0x00, 0x00, 0x00, 0x00,                          // attribute
      0x03, 0x00, 0x00, 0x00,                          // permission
      0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // refcounts
      0x00, 0x00, 0x00, 0x00,                          // padding
  };
  EXPECT_EQ(std::memcmp(mem_host_pointer(heap + 4), want, 40), 0);
  // The record covers offsets 4 to 43, so 3 and 44 are the nearest bytes that must stay untouched.
  EXPECT_EQ(byte_at(heap + 3), 0xEE);
  EXPECT_EQ(byte_at(heap + 44), 0xEE);
}

TEST_F(MemoryCallsTest, QueryMemoryRefusesHostilePointers) {
  // Maps the last page of the guest space, so the first pointer fails neither for lack of a
  // mapping nor for its range. The pointers near 2^64 would wrap if 40 were simply added to them.
  ASSERT_EQ(mem_map(0x1FFFFFF000, 0x1000, mem_state_normal, mem_perm_rw), 0);
  struct {
    u64 pointer;
    u32 result;
  } cases[] = {
      {0x2000000000 - 40, 0},  // the record fits exactly
      {0x2000000000 - 39, 0xE601},
      {0x2000000000, 0xE601},
      {~0ull - 8, 0xE601},
      {~0ull, 0xE601},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pointer);
    u32 page_info = 7;
    EXPECT_EQ(QueryMemory(c.pointer, 0, &page_info), c.result);
  }
  // The size field is 8 bytes into the record, which began 40 bytes before the end. Address 0 lies
  // in the free gap that reaches up to the mappable start at 0x8000000.
  EXPECT_EQ(mem_read64(0x2000000000 - 32), 0x8000000u);  // the size of the record at 0
}

TEST_F(MemoryCallsTest, MapPhysicalMemoryMapsOnlyTheFreeParts) {
  const u64 base = guest_layout.alias_region_base;
  // Code takes the first half of the range, so only the other 0x4000 bytes can be mapped and
  // counted.
  ASSERT_EQ(mem_map(base, 0x4000, mem_state_code, mem_perm_r), 0);
  ASSERT_EQ(MapPhysicalMemory(base, 0x8000), 0u);
  EXPECT_EQ(mem_physical_mapped_size, 0x4000u);
  EXPECT_EQ(mem_query(base).state, mem_state_code);
  MemoryRegion mapped = mem_query(base + 0x4000);
  EXPECT_EQ(mapped.state, mem_state_normal);
  EXPECT_EQ(mapped.base, base + 0x4000);
  EXPECT_EQ(mapped.size, 0x4000u);
  // Again: nothing is free, nothing counts.
  ASSERT_EQ(MapPhysicalMemory(base, 0x8000), 0u);
  EXPECT_EQ(mem_physical_mapped_size, 0x4000u);

  // Parts below the mappable start are never mapped.
  ASSERT_EQ(MapPhysicalMemory(0x7FF0000, 0x20000), 0u);
  // The request runs from 0x7FF0000 to 0x8010000. Only the 0x10000 bytes from 0x8000000 up are
  // mapped, which brings the count from 0x4000 to 0x14000.
  EXPECT_EQ(mem_query(0x8000000).size, 0x10000u);
  EXPECT_EQ(mem_physical_mapped_size, 0x14000u);

  EXPECT_EQ(MapPhysicalMemory(base + 1, 0x1000), 0xCC01u);
  EXPECT_EQ(MapPhysicalMemory(base, 0x1001), 0xCC01u);

  // A range that wraps past 2^64 is refused: nothing up to the end of the
  // guest space gets mapped or counted.
  ASSERT_EQ(MapPhysicalMemory(0x1000000000, 0 - 0x1000000000ull + 0x1000), 0xCC01u);
  EXPECT_EQ(mem_physical_mapped_size, 0x14000u);
  EXPECT_EQ(mem_query(0x1000000000).state, mem_state_free);
}

TEST_F(MemoryCallsTest, UnmapPhysicalMemoryCountsNormalPiecesOnly) {
  const u64 base = guest_layout.alias_region_base;
  ASSERT_EQ(MapPhysicalMemory(base, 0x4000), 0u);
  ASSERT_EQ(mem_map(base + 0x4000, 0x4000, mem_state_code, mem_perm_r), 0);
  // The range covers the last 0x2000 bytes of the Normal part and the first 0x2000 of the code.
  // Both are unmapped, but only the Normal half comes off the count, so 0x4000 becomes 0x2000.
  ASSERT_EQ(UnmapPhysicalMemory(base + 0x2000, 0x4000), 0u);
  EXPECT_EQ(mem_physical_mapped_size, 0x2000u);
  // Every region in the range went, whatever its state; the outer parts stay.
  EXPECT_EQ(mem_query(base + 0x1000).state, mem_state_normal);
  EXPECT_EQ(mem_query(base + 0x3000).state, mem_state_free);
  EXPECT_EQ(mem_query(base + 0x5000).state, mem_state_free);
  EXPECT_EQ(mem_query(base + 0x7000).state, mem_state_code);
  // A range that wraps is refused whole: nothing unmapped, nothing uncounted.
  ASSERT_EQ(UnmapPhysicalMemory(base, 0 - base + 0x1000), 0u);
  // The refused call still answers 0, unlike MapPhysicalMemory, which answers 0xCC01 for a
  // wrapping range. Only the unchanged state shows the refusal.
  EXPECT_EQ(mem_physical_mapped_size, 0x2000u);
  EXPECT_EQ(mem_query(base + 0x1000).state, mem_state_normal);
  // The count never goes below 0.
  ASSERT_EQ(mem_map(base + 0x10000, 0x10000, mem_state_normal, mem_perm_rw), 0);
  // The range now holds 0x12000 bytes of Normal memory, but 0x10000 of them came from mem_map and
  // were never counted. Taking all of it from a count of 0x2000 has to stop at 0.
  ASSERT_EQ(UnmapPhysicalMemory(base, 0x20000), 0u);
  EXPECT_EQ(mem_physical_mapped_size, 0u);
  EXPECT_EQ(mem_region_count(), 0);
}

TEST_F(MemoryCallsTest, PermissionAndAttributeCallsAlwaysSucceed) {
  ASSERT_EQ(mem_map(0x10000000, 0x2000, mem_state_normal, mem_perm_rw), 0);
  EXPECT_EQ(SetMemoryPermission(0x10001000, 0x1000, mem_perm_r), 0u);
  EXPECT_EQ(SetMemoryAttribute(0x10000000, 0x1000, 8, 8), 0u);
  EXPECT_EQ(SetMemoryPermission(0x30000000, 0x1000, mem_perm_r), 0u);  // a gap
  EXPECT_EQ(SetMemoryAttribute(~0ull - 0x10, 0x1000, 8, 8), 0u);       // wraps
  // The calls that name mapped pages do take effect; it is only their answer that says nothing
  // about success.
  EXPECT_EQ(query_info(0x10001000).permission, mem_perm_r);
  EXPECT_EQ(query_info(0x10000000).attribute, 8u);
  EXPECT_EQ(mem_query(0x30000000).state, mem_state_free);
}

// One row of the size policy: the setting, the three things the automatic choice looks at, and the
// expected size in MiB.
struct PolicyCase {
  const char* name;
  i32 memory_gb;
  u64 program_id;
  const char* title;
  const char* exe_name;
  u64 mib;
};

TEST_F(MemoryCallsTest, MemorySizePolicy) {
  // Settings 0 to 3 are automatic: a match in the title, the program id or the exe name gives
  // 5333, anything else 3285. 4, 5 and negative values give 3285 whatever the game is, 6 and 7
  // give 5333, and 8 or more gives 7381. The null entries show that a missing title or exe name is
  // accepted.
  const PolicyCase cases[] = {
      {"automatic", 0, 0x0100000000010000, "Some Game", "game", 3285},
      {"automatic, title", 2, 0, "Xenoblade Chronicles", "game", 5333},
      {"automatic, program id", 3, 0x0100F2C0115B6000, nullptr, "", 5333},
      {"automatic, exe name", 0, 0, nullptr, "xenoblade3", 5333},
      {"automatic, exe name capital", 1, 0, nullptr, "MyXenoblade", 5333},
      {"title match is case-sensitive", 0, 0, "xenoblade", "game", 3285},
      {"console", 4, 0x0100F2C0115B6000, "Xenoblade", "xenoblade", 3285},
      {"five is the console", 5, 0, "Xenoblade", "game", 3285},
      {"negative is the console", -1, 0, "Xenoblade", "game", 3285},
      {"six", 6, 0, nullptr, nullptr, 5333},
      {"seven", 7, 0, nullptr, nullptr, 5333},
      {"eight", 8, 0, nullptr, nullptr, 7381},
      {"more", 64, 0, nullptr, nullptr, 7381},
  };
  for (const PolicyCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(mem_total_size_for(c.memory_gb, c.program_id, c.title, c.exe_name), c.mib << 20);
  }
}

TEST_F(MemoryCallsTest, SizesFromTheDescriptor) {
  // Static, like the descriptor below, because module_descriptor still points at them after the
  // test body has returned.
  static GuestModule modules[2] = {};
  // One byte over a page, so it counts as two pages, 0x2000, in the code size.
  modules[0].size = 0x1001;
  modules[1].size = 0x2000;
  static ModuleDescriptor descriptor = {};
  descriptor.module_count = 2;
  descriptor.modules = modules;
  descriptor.title = "Xenoblade X";
  module_descriptor = &descriptor;
  // With no program id and the automatic setting, only the descriptor's title can lead to the
  // larger size.
  code_module_program_id = 0;
  settings.memory_gb = 0;
  EXPECT_EQ(mem_total_size(), 5333ull << 20);
  EXPECT_EQ(mem_total_size_query(), 5333ull << 20);
  EXPECT_EQ(mem_code_size(), 0x2000u + 0x2000u + 0x100000u);  // stack size 0 is 1 MiB
  // Computed once.
  modules[1].size = 0x100000;
  // The second module has grown since the first call, so the old sum shows that the stored value
  // is used. Whoever changes the modules later must not expect the size to follow.
  EXPECT_EQ(mem_code_size(), 0x104000u);

  u64 address = 0;
  ASSERT_EQ(SetHeapSize(0x400000, &address), 0u);
  ASSERT_EQ(MapPhysicalMemory(guest_layout.alias_region_base, 0x200000), 0u);
  // The parts add up to 0x704000, 7 MiB and 16 KiB, which the summary below rounds down to 7 MB.
  EXPECT_EQ(mem_used_size(), 0x104000u + 0x400000u + 0x200000u);
  char text[128];
  mem_summary(text, sizeof text);
  EXPECT_STREQ(text, "heap 4 MB, mapped physical memory 2 MB, used 7 MB of 5333 MB");
  // Ten bytes hold nine characters and the terminator, so the text is cut cleanly after the first
  // item.
  mem_summary(text, 10);
  EXPECT_STREQ(text, "heap 4 MB");
}

TEST_F(MemoryCallsTest, Layout36Bit) {
  // Switched before anything is mapped, so every address below is judged by the new layout.
  mem_use_36bit_layout();
  EXPECT_EQ(guest_layout.is_36bit, 1);
  EXPECT_EQ(guest_layout.code_region_size, 0xFF8000000u);
  // The alias region thus begins at 0x300000000 and meets the stack region at 0xD00000000, where
  // kernel memory follows from 0xE00000000.
  EXPECT_EQ(guest_layout.alias_size, 0xA00000000u);
  EXPECT_EQ(guest_layout.stack_region_base, 0xD00000000u);
  EXPECT_EQ(guest_layout.kmem_start, 0xE00000000u);
  EXPECT_EQ(guest_layout.kmem_end, 0x1000000000u);
  EXPECT_EQ(guest_layout.heap_region_base, heap);

  u64 address = 0;
  ASSERT_EQ(SetHeapSize(0x200000, &address), 0u);
  EXPECT_EQ(address, heap);
  // The 36-bit stack region takes a Stack mapping; the 39-bit one is no place.
  EXPECT_EQ(MapMemory(0xD00000000, heap, 0x1000), 0u);
  EXPECT_EQ(mem_query(0xD00000000).state, mem_state_stack);
  // The first heap page is locked as the source of the mapping above, so the calls from here on
  // use the second.
  EXPECT_EQ(MapMemory(0x1300000000, heap + 0x1000, 0x1000), 0xDC01u);
  // The alias region ends at 0xD00000000.
  EXPECT_EQ(MapMemory(0xCFFFFF000, heap + 0x1000, 0x1000), 0u);
  EXPECT_EQ(mem_query(0xCFFFFF000).state, mem_state_normal);
  // Kernel memory stays below 64 GiB.
  u64 tls = kmem_alloc(0x200, mem_state_thread_local, mem_perm_rw);
  // The first allocation lands exactly at the start of the kernel range.
  EXPECT_EQ(tls, 0xE00000000u);
}

}  // namespace
