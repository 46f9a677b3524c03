// nvmap: the life of a buffer object, its parameters, and the lookups vi and
// the video channels make.
#include "nvdrv_fixture.h"
#include "support/log_capture.h"

namespace {

// Drives nvmap buffer objects through ioctls on one open file and compares the replies with the
// direct lookup functions. SetUp opens the device, and the small helpers only pack argument words
// at fixed offsets and hand back the raw reply. Each test follows handles from a counter expected
// to start at 1, so the tests depend on a fresh table and on the order of their creates.
class NvmapTest : public NvdrvTest {
 protected:
  void SetUp() override {
    NvdrvTest::SetUp();
    fd = open("/dev/nvmap");
  }
  NvReply create(u32 size) { return ioctl_io(fd, nv_cmd(3, 1, 1, 8), NvArgs(8).u32_at(0, size)); }
  // The words at 4 and 8 are markers that differ from each other, so a reply that echoes the wrong
  // one shows up; free gives the 0x77 back at offset 20. The kind is a single byte at 16 and the
  // address a 64-bit value at 24.
  NvReply alloc(u32 handle, u32 alignment, u8 kind, u64 address) {
    NvArgs a(32);
    a.u32_at(0, handle).u32_at(4, 0x5A).u32_at(8, 0x77).u32_at(12, alignment).u64_at(24, address);
    a.bytes[16] = kind;
    return ioctl_io(fd, nv_cmd(3, 1, 4, 32), a);
  }
  NvReply param(u32 handle, u32 which) {
    return ioctl_io(fd, nv_cmd(3, 1, 9, 12), NvArgs(12).u32_at(0, handle).u32_at(4, which));
  }
  NvReply free_handle(u32 handle) { return ioctl_io(fd, nv_cmd(3, 1, 5, 24), NvArgs(24).u32_at(0, handle)); }
  NvReply from_id(u32 id) { return ioctl_io(fd, nv_cmd(3, 1, 3, 8), NvArgs(8).u32_at(0, id)); }
  // The two id requests mirror each other: here the handle goes in at 4 and the id comes back at
  // 0, while from_id takes the id at 0 and answers the handle at 4.
  NvReply get_id(u32 handle) { return ioctl_io(fd, nv_cmd(3, 1, 14, 8), NvArgs(8).u32_at(4, handle)); }

  u32 fd = 0;
};

TEST_F(NvmapTest, ABufferFromCreateToFree) {
  const NvReply c = create(0x3C0000);
  ASSERT_EQ(c.nv, 0u);
  const u32 h = c.u32_at(4);
  EXPECT_EQ(h, 1u);
  EXPECT_EQ(nvmap_handle_address(h), 0u);
  ASSERT_EQ(alloc(h, 0, 3, heap_area).nv, 0u);

  struct Row {
    u32 parameter, value;
  };
  // Alignment was passed as 0 and reads back as 0x1000, the smallest granted. Parameters 3 and 99
  // answer 0 with success, not an error.
  for (const Row& row : {Row{1, 0x3C0000}, Row{2, 0x1000}, Row{4, 0x40000000}, Row{5, 3}, Row{3, 0}, Row{99, 0}}) {
    SCOPED_TRACE(row.parameter);
    const NvReply p = param(h, row.parameter);
    EXPECT_EQ(p.nv, 0u);
    EXPECT_EQ(p.u32_at(8), row.value);
  }
  // A second alloc on the same handle is accepted and replaces the alignment.
  ASSERT_EQ(alloc(h, 0x20000, 3, heap_area).nv, 0u);
  EXPECT_EQ(param(h, 2).u32_at(8), 0x20000u);
  EXPECT_EQ(get_id(h).u32_at(0), h);
  EXPECT_EQ(from_id(h).u32_at(4), h);
  EXPECT_EQ(nvmap_handle_address(h), heap_area);
  EXPECT_EQ(nvmap_handle_size(h), 0x3C0000u);
  EXPECT_EQ(nvmap_address_by_id(h), heap_area);
  EXPECT_EQ(nvmap_handle_by_id(h), h);

  const NvReply f = free_handle(h);
  EXPECT_EQ(f.nv, 0u);
  EXPECT_EQ(f.u64_at(8), heap_area);
  EXPECT_EQ(f.u32_at(16), 0x3C0000u);
  EXPECT_EQ(f.u32_at(20), 0x77u);
  // Freed: FromId finds nothing, the record itself still answers.
  EXPECT_EQ(from_id(h).nv, nv_result_refused);
  // These two lookups differ after a free: nvmap_handle_from_id answers 0, nvmap_address_by_id
  // still gives the old address.
  EXPECT_EQ(nvmap_handle_from_id(h), 0u);
  EXPECT_EQ(nvmap_address_by_id(h), heap_area);
  EXPECT_EQ(param(h, 1).u32_at(8), 0x3C0000u);
}

TEST_F(NvmapTest, RequestsOnHandlesOutsideTheTable) {
  EXPECT_EQ(alloc(0, 0, 0, heap_area).nv, nv_result_refused);
  EXPECT_EQ(alloc(8192, 0, 0, heap_area).nv, nv_result_refused);
  EXPECT_EQ(param(8192, 1).nv, nv_result_refused);
  EXPECT_EQ(param(8191, 4).u32_at(8), 0x40000000u);  // answered for any handle up to 8191
  EXPECT_EQ(param(0, 4).u32_at(8), 0x40000000u);
  // Unlike alloc and param, a free outside the table reports success, with a zero address.
  const NvReply f = free_handle(9000);
  EXPECT_EQ(f.nv, 0u);
  EXPECT_EQ(f.u64_at(8), 0u);
  EXPECT_EQ(get_id(9000).u32_at(0), 0u);
  EXPECT_EQ(get_id(9000).nv, 0u);
  EXPECT_EQ(nvmap_handle_address(9000), 0u);
  EXPECT_EQ(nvmap_handle_size(0xFFFFFFFF), 0u);
  EXPECT_EQ(nvmap_address_by_id(9000), 0u);
  EXPECT_EQ(nvmap_handle_by_id(9000), 0u);
  // Handle 8191 was not created in this test, so this lookup checks the range and not whether the
  // slot is in use.
  EXPECT_EQ(nvmap_handle_by_id(8191), 8191u);
}

TEST_F(NvmapTest, FreedSlotsComeBackOnlyOnceTheCounterPassed8191) {
  for (u32 i = 1; i <= 100; i++) ASSERT_EQ(create(0x1000).u32_at(4), i);
  free_handle(7);
  free_handle(50);
  EXPECT_EQ(create(0x1000).u32_at(4), 101u);  // not 7: the counter still runs
  for (u32 i = 102; i <= 8191; i++) ASSERT_EQ(create(0x1000).u32_at(4), i);
  // The counter has run out at 8191, so the two freed slots are used again, 7 before 50.
  EXPECT_EQ(create(0x2000).u32_at(4), 7u);
  EXPECT_EQ(nvmap_handle_size(7), 0x2000u);
  EXPECT_EQ(nvmap_handle_address(7), 0u);  // the record starts again from zero
  EXPECT_EQ(create(0x1000).u32_at(4), 50u);
  // With 7 and 50 taken again no slot is left, so the create is refused and the handle word stays
  // 0.
  const NvReply none = create(0x1000);
  EXPECT_EQ(none.nv, nv_result_refused);
  EXPECT_EQ(none.u32_at(4), 0u);
}

TEST_F(NvmapTest, UnknownRequestsAreLoggedAndSucceed) {
  LogCapture log;
  EXPECT_EQ(ioctl_io(fd, nv_cmd(3, 1, 0x42, 8), NvArgs(8)).nv, 0u);
  EXPECT_NE(log.text().find("nvmap ioctl c0080142\n"), std::string::npos) << log.text();
}

}  // namespace
