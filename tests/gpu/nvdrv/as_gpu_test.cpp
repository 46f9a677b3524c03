// The address-space device: reserving GPU addresses, mapping nvmap buffers
// onto them, the regions it reports, big pages and remaps.
#include <array>
#include <chrono>

#include "nvdrv_fixture.h"
#include "support/log_capture.h"

namespace {

// 192 KiB is three 64 KiB big pages but only one and a half of 128 KiB. The remap test relies on
// this to ask for more than the buffer holds.
constexpr u32 buffer_size = 0x30000;

// Each test begins with one nvmap buffer over heap_area and nothing mapped by the GPU. The helpers
// only build and send requests. They don't check the nv result, so a test can expect a refusal as
// easily as a success.
class AsGpuTest : public NvdrvTest {
 protected:
  void SetUp() override {
    NvdrvTest::SetUp();
    nvmap = open("/dev/nvmap");
    as = open("/dev/nvhost-as-gpu");
    // Each word holds its own byte offset in the buffer, so a value read back through the GPU
    // shows which part of the buffer it came from.
    for (u64 i = 0; i < buffer_size; i += 4) std::memcpy(guest(heap_area + i), &i, 4);
    // This is the first buffer after the driver's reset and gets handle 1. The expected log lines
    // rely on that: they name this handle as 1 and the next buffer a test creates as 2.
    handle = nvmap_buffer(nvmap, buffer_size, heap_area);
  }

  // The mapping's GPU address comes back at +32, over the `offset` that was sent. With flags 0 the
  // driver picks the address itself, so callers must read it from the reply.
  NvReply map(u32 flags, u32 h, u32 page_size, u64 buffer_offset, u64 mapping_size, u64 offset) {
    NvArgs a(40);
    a.u32_at(0, flags).u32_at(4, 0xDB).u32_at(8, h).u32_at(12, page_size);
    a.u64_at(16, buffer_offset).u64_at(24, mapping_size).u64_at(32, offset);
    return ioctl_io(as, nv_cmd(3, 0x41, 6, 40), a);
  }
  NvReply initialize(u32 big_page_size) {
    return ioctl_io(as, nv_cmd(1, 0x41, 9, 40), NvArgs(40).u32_at(8, big_page_size));
  }
  // An entry is 20 bytes: a zero word, then e[0] to e[3]. The fifth array element is not sent. The
  // command's size field stays 0 whatever the number of entries, so the length of the buffer is
  // what tells how many there are.
  NvReply remap(const std::vector<std::array<u32, 5>>& entries) {
    NvArgs a(20 * entries.size());
    for (size_t i = 0; i < entries.size(); i++) {
      const auto& e = entries[i];
      a.u32_at(20 * i, 0).u32_at(20 * i + 4, e[0]).u32_at(20 * i + 8, e[1]).u32_at(20 * i + 12, e[2]);
      a.u32_at(20 * i + 16, e[3]);
    }
    return ioctl_io(as, nv_cmd(3, 0x41, 20, 0), a);
  }
  // Every page of [va, va + size) maps onto guest + its offset.
  static bool maps(u64 va, u64 guest_address, u64 size) {
    // An address with no mapping translates to 0, so a single missing or misplaced page is enough
    // to fail the whole range.
    for (u64 o = 0; o < size; o += gpu_page_size)
      if (gpu_mmu_translate(va + o) != guest_address + o) return false;
    return true;
  }

  u32 nvmap = 0, as = 0, handle = 0;
};

// The rows run in order on one address space and can't be swapped. The first takes 0x30000 bytes
// from 0x400000000, which leaves the cursor at 0x400030000; the second aligns that to 0x20000 and
// gets 0x400040000.
TEST_F(AsGpuTest, MapBufferExPlacesAndRecordsMappings) {
  struct Row {
    const char* what;
    u32 flags, page_size;
    u64 buffer_offset, mapping_size, offset;
    u64 va;      // answered at +32 and mapped there
    // Differs from mapping_size in two rows: a size of 0 maps the whole buffer, and 0x20000 bytes
    // asked from offset 0x20000 find only 0x10000 left.
    u64 mapped;  // bytes mapped onto the buffer from buffer_offset
    // Counts all records so far, not those of the row. The 0x100 row leaves it at 3.
    u64 recorded;
  };
  const Row rows[] = {
      {"whole buffer at the cursor", 0, 0, 0, 0, 0, 0x400000000, buffer_size, 1},
      {"128 KiB pages align the address", 0, 0x20000, 0x10000, 0x10000, 0, 0x400040000, 0x10000, 2},
      {"fixed keeps its offset", 1, 0, 0x1000, 0x2000, 0x500000000, 0x500000000, 0x2000, 3},
      {"0x100 remaps part without a record", 0x100, 0, 0x20000, 0x1000, 0x400000000, 0x400000000, 0x1000, 3},
      {"a mapping past the buffer's end", 1, 0, 0x20000, 0x20000, 0x600000000, 0x600000000, 0x10000, 4},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    const NvReply m = map(r.flags, handle, r.page_size, r.buffer_offset, r.mapping_size, r.offset);
    EXPECT_EQ(m.nv, 0u);
    EXPECT_EQ(m.u64_at(32), r.va);
    EXPECT_TRUE(maps(r.va, heap_area + r.buffer_offset, r.mapped));
    EXPECT_EQ(nvdrv_as_mapping_count(), r.recorded);
  }
  // The first mapping's other pages are untouched by the partial remap.
  EXPECT_TRUE(maps(0x400001000, heap_area + 0x1000, 0x2F000));
  // The part past the buffer is left unmapped and reads as zeros.
  EXPECT_EQ(gpu_mmu_translate(0x600010000), 0u);
  u32 tail = 0xFFFFFFFF;
  // The read starts two bytes before the mapping ends at 0x600010000. `tail` is preset to all
  // ones, so its upper half is zero only if the read filled in the unmapped bytes.
  gpu_read(0x60000FFFE, &tail, 4);
  const u32 last_word = 0x2FFFC;
  EXPECT_EQ(tail, last_word >> 16);  // two bytes of the buffer's last word, then zeros

  // 0x100 with handle 0: nothing at all.
  EXPECT_EQ(map(0x100, 0, 0, 0, 0x1000, 0x400000000).nv, 0u);
  // The page still shows what the 0x100 row put there, so the request neither unmapped it nor
  // brought the first mapping back.
  EXPECT_TRUE(maps(0x400000000, heap_area + 0x20000, 0x1000));
}

TEST_F(AsGpuTest, AnInvalidHandleIsRefusedWithTheWholeRequestLogged) {
  LogCapture log;
  const u32 freed = nvmap_buffer(nvmap, 0x1000, heap_area);
  // nvmap ioctl 5 frees the handle, which leaves `freed` as a number that was valid once.
  ioctl_io(nvmap, nv_cmd(3, 1, 5, 24), NvArgs(24).u32_at(0, freed));
  // Handle 0 is refused here because flags is 1; with 0x100 the same handle is accepted and
  // ignored.
  for (const u32 h : {freed, 0u, 9000u}) {
    SCOPED_TRACE(h);
    EXPECT_EQ(map(1, h, 0x10000, 0x20, 0x1000, 0x700000000).nv, nv_result_refused);
  }
  EXPECT_NE(log.text().find("as map: invalid nvmap handle 2 flags=1 kind=db psz=10000 boff=20 msize=1000 "
                            "off=700000000 n=40\n"),
            std::string::npos)
      << log.text();
  EXPECT_EQ(gpu_mmu_translate(0x700000000), 0u);
  EXPECT_EQ(nvdrv_as_mapping_count(), 0u);
}

TEST_F(AsGpuTest, BuffersOutsideMappedGuestMemoryAreRefused) {
  LogCapture log;
  const u32 unmapped = nvmap_buffer(nvmap, 0x2000, 0x60000000);
  // The buffer starts one 4 KiB page below 0x2000000000, the end of the guest space, so its second
  // page lies outside.
  const u32 past_space = nvmap_buffer(nvmap, 0x2000, 0x1FFFFFF000);
  // Create without Alloc gives a handle that has a size but no guest memory behind it.
  const NvReply created = ioctl_io(nvmap, nv_cmd(3, 1, 1, 8), NvArgs(8).u32_at(0, 0x1000));
  const u32 never_allocated = created.u32_at(4);
  // Runs past the mapped arena's end.
  const u32 straddling = nvmap_buffer(nvmap, 0x3000, heap_area + heap_area_size - 0x1000);
  // The straddling buffer has one mapped page followed by two unmapped ones. Even its first page
  // must not show up at 0x700000000, so the whole range has to be checked before anything is
  // mapped.
  for (const u32 h : {unmapped, past_space, never_allocated, straddling}) {
    SCOPED_TRACE(h);
    EXPECT_EQ(map(1, h, 0, 0, 0, 0x700000000).nv, nv_result_refused);
    EXPECT_EQ(gpu_mmu_translate(0x700000000), 0u);
  }
  EXPECT_EQ(nvdrv_as_mapping_count(), 0u);
  EXPECT_NE(log.text().find("as map: nvmap handle 2 (guest 60000000, 2000 bytes, offset 0) is not in mapped guest "
                            "memory\n"),
            std::string::npos)
      << log.text();
}

TEST_F(AsGpuTest, UnmapBufferUndoesTheMappingAtThatAddress) {
  const u64 va = map(0, handle, 0, 0, 0, 0).u64_at(32);
  map(1, handle, 0, 0, 0x1000, 0x500000000);
  // Mappings are found by their start address only. One page further in matches nothing, and the
  // request still succeeds.
  EXPECT_EQ(ioctl_io(as, nv_cmd(1, 0x41, 5, 8), NvArgs(8).u64_at(0, va + 0x1000)).nv, 0u);  // no mapping starts there
  EXPECT_EQ(nvdrv_as_mapping_count(), 2u);
  EXPECT_EQ(ioctl_io(as, nv_cmd(1, 0x41, 5, 8), NvArgs(8).u64_at(0, va)).nv, 0u);
  EXPECT_EQ(nvdrv_as_mapping_count(), 1u);
  EXPECT_EQ(gpu_mmu_translate(va), 0u);
  // The request carries no size, so the last byte is unmapped only if the driver used the size it
  // recorded.
  EXPECT_EQ(gpu_mmu_translate(va + buffer_size - 1), 0u);
  // The same buffer stays mapped here: unmapping goes by GPU address, not by handle.
  EXPECT_EQ(gpu_mmu_translate(0x500000000), heap_area);
}

TEST_F(AsGpuTest, AllocSpaceReservesAndFreeSpaceUnmaps) {
  NvArgs a(24);
  // Four pages of 0x10000 make 256 KiB. With flags 0 the field at +16 is an alignment on the way
  // in and the reserved address on the way out.
  a.u32_at(0, 4).u32_at(4, 0x10000).u32_at(8, 0).u64_at(16, 0x100000);  // aligned to 1 MiB
  const NvReply first = ioctl_io(as, nv_cmd(3, 0x41, 2, 24), a);
  EXPECT_EQ(first.u64_at(16), 0x400000000u);
  const NvReply second = ioctl_io(as, nv_cmd(3, 0x41, 2, 24), a);
  EXPECT_EQ(second.u64_at(16), 0x400100000u);  // past the 256 KiB of the first, aligned
  // With flag 1 the field at +16 is the wanted address itself, and it is answered unchanged.
  a.u32_at(8, 1).u64_at(16, 0x123450000);
  EXPECT_EQ(ioctl_io(as, nv_cmd(3, 0x41, 2, 24), a).u64_at(16), 0x123450000u);
  EXPECT_EQ(gpu_mmu_translate(0x400000000), 0u);  // nothing mapped

  map(1, handle, 0, 0, 0, 0x400100000);
  NvArgs f(16);
  // Frees two pages of 0x10000, the first 0x20000 of the buffer's 0x30000 bytes, so the mapping is
  // cut in the middle and its tail has to survive.
  f.u64_at(0, 0x400100000).u32_at(8, 2).u32_at(12, 0x10000);
  EXPECT_EQ(ioctl_io(as, nv_cmd(1, 0x41, 3, 16), f).nv, 0u);
  EXPECT_EQ(gpu_mmu_translate(0x400100000), 0u);
  EXPECT_EQ(gpu_mmu_translate(0x40011F000), 0u);
  EXPECT_EQ(gpu_mmu_translate(0x400120000), heap_area + 0x20000);
  // The addresses are not handed out again.
  a.u32_at(8, 0).u64_at(16, 0);
  // The second reservation ran from 0x400100000 to 0x400140000, and the cursor is still at its
  // end. Neither the fixed reservation nor the free moved it.
  EXPECT_EQ(ioctl_io(as, nv_cmd(3, 0x41, 2, 24), a).u64_at(16), 0x400140000u);
}

TEST_F(AsGpuTest, HugeSizesEndAtOnce) {
  map(1, handle, 0, 0, 0, 0x400000000);
  const auto start = std::chrono::steady_clock::now();
  NvArgs f(16);
  // The product of the two fields is just under 2^64 bytes. The range starts at 0 and so covers
  // the mapping made above.
  f.u64_at(0, 0).u32_at(8, 0xFFFFFFFF).u32_at(12, 0xFFFFFFFF);
  ioctl_io(as, nv_cmd(1, 0x41, 3, 16), f);
  initialize(0x20000);
  // At 128 KiB a page, 0xFFFFFFFF pages is about 2^49 bytes, and the second entry also starts near
  // the top of the 32-bit page offset.
  remap({{0, 0, 0, 0xFFFFFFFF}, {handle, 0, 0xFFFFFFF0, 0xFFFFFFFF}});
  map(1, handle, 0, 0, ~0ull, 0xFF00000000);  // a mapping size of 2^64 - 1 at the top of the space
  // The limit is loose enough for a slow machine, but visiting such ranges page by page would take
  // far longer.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_EQ(gpu_mmu_translate(0x400000000), 0u);
  EXPECT_EQ(gpu_mmu_translate(0xFF00000000), heap_area);
  // The first address after the buffer's 0x30000 bytes: the huge mapping size was cut to the
  // buffer.
  EXPECT_EQ(gpu_mmu_translate(0xFF00030000), 0u);
}

TEST_F(AsGpuTest, GetVaRegionsReportsTheTwoRegions) {
  // {offset, page size, 0, pages} x 2, little-endian.
  const u8 golden[48] = {
      0x00, 0x00, 0x00, 0x04, 0, 0, 0, 0, 0x00, 0x10, 0x00, 0x00, 0, 0, 0, 0, 0xFF, 0xBF, 0xFF, 0x03, 0, 0, 0, 0,
      0x00, 0x00, 0x00, 0x00, 4, 0, 0, 0, 0x00, 0x00, 0x01, 0x00, 0, 0, 0, 0, 0xFF, 0xBF, 0x01, 0x00, 0, 0, 0, 0,
  };
  // 0x1234 is a marker that must come back unchanged. The regions follow the 16-byte header, which
  // is why they are compared from +16.
  const NvReply r = ioctl_io(as, nv_cmd(3, 0x41, 8, 64), NvArgs(64).u64_at(0, 0x1234));
  EXPECT_EQ(r.nv, 0u);
  EXPECT_EQ(r.u64_at(0), 0x1234u);
  EXPECT_EQ(r.u32_at(8), 48u);
  EXPECT_EQ(std::memcmp(r.out.data() + 16, golden, 48), 0);

  // The extra output buffer gets the same, cut to its size.
  std::memset(guest(extra_area), 0xEE, 64);
  // The 16-byte argument has room for the header only. 30 bytes of extra buffer hold the first
  // 24-byte region and six bytes of the second.
  ioctl_io(as, nv_cmd(3, 0x41, 8, 16), NvArgs(16), 12, 30);
  EXPECT_EQ(std::memcmp(guest(extra_area), golden, 30), 0);
  EXPECT_EQ(guest(extra_area)[30], 0xEE);
  // ...but only an extra output buffer.
  std::memset(guest(extra_area), 0xEE, 64);
  ioctl_io(as, nv_cmd(3, 0x41, 8, 16), NvArgs(16), 11, 48);
  EXPECT_EQ(guest(extra_area)[0], 0xEE);
}

// The order of the rows matters: 0x40000 is not taken as a size and keeps the shift of 16 that the
// row before it set.
TEST_F(AsGpuTest, InitializeExChoosesTheBigPageSize) {
  struct Row {
    u32 field, shift;
    const char* line;
  };
  const Row rows[] = {
      {0, 17, "(big page field 0) -> 128 KB big pages\n"},
      {0x10000, 16, "(big page field 10000) -> 64 KB big pages\n"},
      {0x40000, 16, "(big page field 40000) -> 64 KB big pages\n"},  // kept
      {0x20000, 17, "(big page field 20000) -> 128 KB big pages\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.field);
    LogCapture log;
    EXPECT_EQ(initialize(row.field).nv, 0u);
    EXPECT_EQ(nvdrv_big_page_shift(), row.shift);
    EXPECT_NE(log.text().find(std::string("nvdrv: GPU address space init ") + row.line), std::string::npos)
        << log.text();
    const NvReply regions = ioctl_io(as, nv_cmd(3, 0x41, 8, 64), NvArgs(64));
    // 16 bytes of header, 24 of the first region, then 8 to the page size of the second, which has
    // to follow the chosen big page size.
    EXPECT_EQ(regions.u32_at(16 + 24 + 8), 1u << row.shift);
  }
}

TEST_F(AsGpuTest, RemapMapsInBigPagesAndHandleZeroUnmaps) {
  LogCapture log;
  // {handle, buffer offset, GPU offset, pages} in big pages.
  EXPECT_EQ(remap({{handle, 1, 0x40000, 2}}).nv, 0u);  // shift 16
  // In 64 KiB units, GPU offset 0x40000 is address 0x400000000, buffer offset 1 is 0x10000 and two
  // pages are 0x20000 bytes.
  EXPECT_TRUE(maps(0x400000000, heap_area + 0x10000, 0x20000));
  initialize(0);  // shift 17
  // The first entry is the same as before, but in 128 KiB units it lands at 0x800000000 and starts
  // 0x20000 into the buffer, where only 0x10000 of the 0x40000 bytes asked for remain.
  EXPECT_EQ(remap({{handle, 1, 0x40000, 2}, {handle, 0, 0x40010, 1}}).nv, 0u);
  EXPECT_TRUE(maps(0x800000000, heap_area + 0x20000, 0x10000));  // what the buffer holds from 128 KiB on
  EXPECT_EQ(gpu_mmu_translate(0x800010000), 0u);
  EXPECT_TRUE(maps(0x800200000, heap_area, 0x20000));
  EXPECT_EQ(remap({{0, 0, 0x40000, 1}, {9000, 0, 0x40010, 1}}).nv, 0u);
  EXPECT_EQ(gpu_mmu_translate(0x800000000), 0u);
  EXPECT_TRUE(maps(0x800200000, heap_area, 0x20000));  // a handle past the table does nothing
  // The mapping made with 64 KiB pages outlives the change of page size.
  EXPECT_TRUE(maps(0x400000000, heap_area + 0x10000, 0x20000));
  const std::string text = log.text();
  EXPECT_NE(text.find("nvdrv: remap handle 1: 20000 bytes at gpu 400000000 (big page 64 KB)\n"), std::string::npos)
      << text;
  EXPECT_NE(text.find("nvdrv: remap handle 1: 40000 bytes at gpu 800000000 (big page 128 KB)\n"), std::string::npos);
  // Handle 9000 is the fifth entry counted over all the requests of this test.
  EXPECT_EQ(text.find("handle 9000"), std::string::npos) << "only the first 4 entries are logged";
}

TEST_F(AsGpuTest, OtherRequestsAreLoggedAndSucceed) {
  LogCapture log;
  EXPECT_EQ(ioctl_io(as, nv_cmd(3, 0x41, 1, 4), NvArgs(4)).nv, 0u);  // BindChannel
  EXPECT_EQ(ioctl_io(as, nv_cmd(3, 0x41, 0x33, 4), NvArgs(4)).nv, 0u);
  // The command word holds direction 3, size 4, group 0x41 and number 1, hence c0044101.
  EXPECT_EQ(log.text().find("as ioctl c0044101"), std::string::npos);
  EXPECT_NE(log.text().find("as ioctl c0044133\n"), std::string::npos) << log.text();
}

}  // namespace
