// The GPU channel device: submissions and their fences, the channel's
// syncpoint, classes and user data.
#include "nvdrv_fixture.h"
#include "support/log_capture.h"

namespace {

// What a renderer that takes every submission was handed.
struct TakenSubmit {
  // A copy, since the hook is handed only a pointer and a count.
  std::vector<u64> entries;
  u32 syncpoint_id, increments;
  // -1 when the submission waits for nothing. wait_value is then still filled in, as the 0x100 row
  // below shows.
  i32 wait_id;
  u32 wait_value;
};
// At file level because the hook is a lambda without captures. SetUp empties it, so nothing
// carries over from one test to the next.
std::vector<TakenSubmit> taken;

class ChannelTest : public NvdrvTest {
 protected:
  void SetUp() override {
    NvdrvTest::SetUp();
    taken.clear();
    // The first channel after the driver's reset gets syncpoint 20, the number the tests below
    // expect.
    channel = open("/dev/nvhost-gpu");
  }
  static void take_submissions() {
    GpuRendererHooks hooks = {};
    hooks.queue_submit = [](const u64* entries, u32 count, u32 id, u32 increments, i32 wait_id, u32 wait_value) {
      taken.push_back({std::vector<u64>(entries, entries + count), id, increments, wait_id, wait_value});
      // 1 tells the driver that the renderer took the submission. Tests that skip this helper run
      // with the empty hooks set by the fixture.
      return 1;
    };
    gpu_set_renderer_hooks(hooks);
  }
  // SubmitGpfifo (ioctl 8) with `entries` inline, in a buffer of `size` bytes.
  NvReply submit(u32 fd, u32 flags, u32 fence_id, u32 fence_value, const std::vector<u64>& entries, u32 count,
                 u32 size) {
    NvArgs a(size);
    a.u32_at(8, count).u32_at(12, flags).u32_at(16, fence_id).u32_at(20, fence_value);
    // An entry that doesn't fit whole is left out while `count` is sent as given, so a test can
    // claim more entries than the buffer holds.
    for (size_t i = 0; i < entries.size() && 24 + 8 * i + 8 <= size; i++) a.u64_at(24 + 8 * i, entries[i]);
    return ioctl_io(fd, nv_cmd(3, 0x48, 8, size), a);
  }

  u32 channel = 0;
};

TEST_F(ChannelTest, SubmitGpfifoFences) {
  take_submissions();
  struct Row {
    const char* what;
    u32 value, max;  // the syncpoint before
    u32 flags, fence_value;
    // The fence answered, which must also be the syncpoint's new max.
    u32 fence, increments;
    i32 wait_id;
  };
  // The max is first raised to the value if it lags, then the increments are added. Flag 2 adds
  // two and 0x100 adds the fence value, so 0x103 gives 9 + 2 + 3 = 14. Its lowest bit also asks
  // for a wait on the fence that was sent.
  const Row rows[] = {
      {"flags 0: the current max", 5, 9, 0, 0, 9, 0, -1},
      {"flags 0 with the max lagging: raised to the value", 12, 9, 0, 0, 12, 0, -1},
      {"flags 2: two increments", 5, 9, 2, 0, 11, 2, -1},
      {"0x100: the fence value as increments", 5, 9, 0x100, 3, 12, 3, -1},
      {"0x103: 2 + 3, after waiting for 3", 5, 9, 0x103, 3, 14, 5, 7},
  };
  const u32 id = 20;  // the channel's syncpoint, the first one allocated
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    taken.clear();
    // Needed for each row, as the submission before it may have raised the max.
    nvdrv_syncpoint_set_for_test(id, r.value, r.max);
    // Fence id 7 is sent in each row, but only the row with flag 1 set may turn it into a wait.
    const NvReply reply = submit(channel, r.flags, 7, r.fence_value, {gpfifo_entry(0x400000000, 4)}, 1, 32);
    EXPECT_EQ(reply.nv, 0u);
    EXPECT_EQ(reply.u32_at(16), id);
    EXPECT_EQ(reply.u32_at(20), r.fence);
    EXPECT_EQ(nvdrv_syncpoint_read_max(id), r.fence);
    ASSERT_EQ(taken.size(), 1u);
    EXPECT_EQ(taken[0].syncpoint_id, id);
    EXPECT_EQ(taken[0].increments, r.increments);
    EXPECT_EQ(taken[0].wait_id, r.wait_id);
    EXPECT_EQ(taken[0].wait_value, r.fence_value);
    EXPECT_EQ(taken[0].entries, std::vector<u64>{gpfifo_entry(0x400000000, 4)});
  }
}

TEST_F(ChannelTest, InlineEntriesAreCutToTheBuffer) {
  take_submissions();
  const std::vector<u64> five = {0x11, 0x22, 0x33, 0x44, 0x55};
  // 40 bytes hold the 24-byte header and two entries, though the count says five.
  submit(channel, 0, 0, 0, five, 5, 40);
  ASSERT_EQ(taken.size(), 1u);
  EXPECT_EQ(taken[0].entries, (std::vector<u64>{0x11, 0x22}));
  // There is room for the header alone. The submission still reaches the renderer, with no
  // entries.
  submit(channel, 0, 0, 0, five, 5, 24);
  EXPECT_TRUE(taken[1].entries.empty());
  // All five entries fit in 64 bytes, so here the count of three is the limit.
  submit(channel, 0, 0, 0, five, 3, 64);
  EXPECT_EQ(taken[2].entries, (std::vector<u64>{0x11, 0x22, 0x33}));
}

TEST_F(ChannelTest, EntriesFromTheExtraBuffer) {
  take_submissions();
  const u64 entries[3] = {0xA1, 0xB2, 0xC3};
  std::memcpy(guest(extra_area), entries, sizeof entries);
  NvArgs a(24);
  a.u32_at(8, 3).u32_at(12, 2);
  // Command 11 passes the extra buffer as input and 12 as output; the entries are read from
  // either. The count says three, but 16 bytes hold two.
  for (const u32 command : {11u, 12u}) {
    SCOPED_TRACE(command);
    taken.clear();
    const NvReply r = ioctl_io(channel, nv_cmd(3, 0x48, 27, 24), a, command, 16);  // room for two
    EXPECT_EQ(r.u32_at(16), 20u);
    ASSERT_EQ(taken.size(), 1u);
    EXPECT_EQ(taken[0].entries, (std::vector<u64>{0xA1, 0xB2}));
    EXPECT_EQ(taken[0].increments, 2u);
  }
  // Without an extra buffer: no entries, the increments still come.
  taken.clear();
  // The submission must still go through: its two increments are part of the fence that was
  // answered.
  ioctl_io(channel, nv_cmd(3, 0x48, 27, 24), a);
  ASSERT_EQ(taken.size(), 1u);
  EXPECT_TRUE(taken[0].entries.empty());
  EXPECT_EQ(taken[0].increments, 2u);
}

// Without a renderer the submission runs on the calling thread: its
// increments are done when the ioctl answers.
TEST_F(ChannelTest, WithoutARendererTheFenceIsReachedOnReturn) {
  // A semaphore release of 0xCAFE at GPU address 0x400004000.
  const u32 release[] = {gpu_method_header(1, 0, 4, 4), 0x4, 0x4000, 0xCAFE, 0x01000002};
  std::memcpy(guest(heap_area), release, sizeof release);
  // One mapping serves both the commands and the release: GPU address 0x400004000 is heap_area +
  // 0x4000, which is read back below.
  ASSERT_EQ(gpu_mmu_map(0x400000000, heap_area, 0x10000), 0);
  const NvReply r = submit(channel, 2, 0, 0, {gpfifo_entry(0x400000000, 5)}, 1, 32);
  EXPECT_EQ(r.u32_at(20), 2u);
  // Reads the value itself and not the max, so it shows that the increments were carried out and
  // not just promised.
  EXPECT_EQ(nvdrv_syncpoint_read(20), 2u);
  EXPECT_EQ(mem_read32(heap_area + 0x4000), 0xCAFEu);
  EXPECT_EQ(gpu_counters.submits.load(), 1u);
}

TEST_F(ChannelTest, EachChannelHasASyncpointOfItsOwn) {
  const u32 other = open("/dev/nvhost-gpu");
  // Sets only the second channel's syncpoint, so 33 in the reply shows that the value was read
  // from the right one.
  nvdrv_syncpoint_set_for_test(21, 33);
  const NvReply first = ioctl_io(channel, nv_cmd(3, 0x48, 26, 32), NvArgs(32));
  const NvReply second = ioctl_io(other, nv_cmd(3, 0x48, 26, 32), NvArgs(32));
  EXPECT_EQ(first.u32_at(24), 20u);
  EXPECT_EQ(second.u32_at(24), 21u);
  EXPECT_EQ(second.u32_at(28), 33u);
  // Asking again must give the same syncpoint, not allocate another.
  EXPECT_EQ(ioctl_io(channel, nv_cmd(3, 0x48, 26, 32), NvArgs(32)).u32_at(24), 20u);
  EXPECT_EQ(nvdrv_file(other)->syncpoint.load(), 21u);
}

TEST_F(ChannelTest, ClassesUserDataAndTheZeroedBuffer) {
  // Ten classes go into a table of eight. The last two are still answered with their number but
  // are not kept.
  for (u32 i = 0; i < 10; i++) {
    const NvReply r = ioctl_io(channel, nv_cmd(3, 0x48, 9, 16), NvArgs(16).u32_at(0, 0xB197 + i));
    EXPECT_EQ(r.u64_at(8), 0xB197u + i);
  }
  EXPECT_EQ(nvdrv_file(channel)->class_count, 8u);
  EXPECT_EQ(nvdrv_file(channel)->classes[7], 0xB197u + 7);

  EXPECT_EQ(ioctl_io(channel, nv_cmd(1, 0x48, 20, 8), NvArgs(8).u64_at(0, 0x123456789ABCDEF0)).nv, 0u);
  EXPECT_EQ(ioctl_io(channel, nv_cmd(2, 0x48, 21, 8), NvArgs(8)).u64_at(0), 0x123456789ABCDEF0u);

  NvArgs filled(48);
  std::memset(filled.bytes.data(), 0xAB, 48);
  // The command word says 40 bytes and the buffer has 48; the last eight must be cleared too.
  const NvReply zeroed = ioctl_io(channel, nv_cmd(3, 0x48, 22, 40), filled);
  for (u32 i = 0; i < 48; i++) ASSERT_EQ(zeroed.out[i], 0) << i;  // the size is max(in, field)

  LogCapture log;
  // These numbers are accepted without a log line, unlike 0x77 below.
  for (const u32 nr : {1u, 3u, 10u, 11u, 12u, 13u, 23u, 29u}) EXPECT_EQ(ioctl_io(channel, nv_cmd(3, 0x48, nr, 8), NvArgs(8)).nv, 0u);
  EXPECT_EQ(log.text().find("gpu channel ioctl"), std::string::npos) << log.text();
  ioctl_io(channel, nv_cmd(3, 0x48, 0x77, 8), NvArgs(8));
  EXPECT_NE(log.text().find("gpu channel ioctl c0084877\n"), std::string::npos) << log.text();
}

}  // namespace
