// The control device's syncpoint and event requests and the GPU-control
// device's fixed answers, through Ioctl.
#include <atomic>
#include <chrono>
#include <thread>

#include "core/guest_clock.h"
#include "kernel/kernel.h"
#include "nvdrv_fixture.h"
#include "support/log_capture.h"

namespace {

using Clock = std::chrono::steady_clock;

class CtrlTest : public NvdrvTest {
 protected:
  void SetUp() override {
    NvdrvTest::SetUp();
    ctrl = open("/dev/nvhost-ctrl");
  }
  // Serves the requests that share this layout. A timeout of 0 polls and -1 waits without limit.
  // `size` sets both the command's size field and the buffer, but below 12 the arguments would
  // grow the buffer past the field.
  NvReply syncpt(u32 nr, u32 id, u32 threshold = 0, i32 timeout_ms = 0, u32 size = 16) {
    return ioctl_io(ctrl, nv_cmd(3, 0, nr, size),
                    NvArgs(size).u32_at(0, id).u32_at(4, threshold).u32_at(8, static_cast<u32>(timeout_ms)));
  }
  // The slot goes in at +12, and the reply puts its answer in the same place.
  NvReply event_wait(u32 nr, u32 id, u32 threshold, i32 timeout_ms, u32 slot) {
    return ioctl_io(ctrl, nv_cmd(3, 0, nr, 16),
                    NvArgs(16).u32_at(0, id).u32_at(4, threshold).u32_at(8, static_cast<u32>(timeout_ms)).u32_at(12, slot));
  }
  // Ioctl 31 registers the slot, and the event is then fetched straight from the driver. Callers
  // should check for null before using it.
  KernelEvent* register_event(u32 slot) {
    ioctl_io(ctrl, nv_cmd(1, 0, 31, 4), NvArgs(4).u32_at(0, slot));
    return static_cast<KernelEvent*>(nvdrv_event_get(slot));
  }
  // Takes kernel_lock for the read, as another thread may be signaling the event.
  static i32 signaled(KernelEvent* e) {
    host_lock(&kernel_lock);
    const i32 s = e->signaled;
    host_unlock(&kernel_lock);
    return s;
  }

  u32 ctrl = 0;
};

TEST_F(CtrlTest, ReadIncrementAndReadMax) {
  // Value and max differ so that ioctl 20, which reads the value, can be told from 26, which reads
  // the max.
  nvdrv_syncpoint_set_for_test(30, 7, 9);
  EXPECT_EQ(syncpt(20, 30).u32_at(4), 7u);
  EXPECT_EQ(syncpt(21, 30).nv, 0u);
  EXPECT_EQ(nvdrv_syncpoint_read(30), 8u);
  EXPECT_EQ(syncpt(20, 0x11E).u32_at(4), 8u);  // ids are taken modulo 256
  // The increment above moved the value from 7 to 8 and left the max alone.
  EXPECT_EQ(syncpt(26, 30).u32_at(4), 9u);
}

TEST_F(CtrlTest, SyncptWaitPollsTimesOutAndBlocks) {
  // Two increments below the wrap to 0, so thresholds can be tried on both sides of it.
  nvdrv_syncpoint_set_for_test(31, 0xFFFFFFFE);
  for (const u32 nr : {22u, 25u}) {
    SCOPED_TRACE(nr);
    // Reached, with the value answered at +12 only when the size holds it.
    EXPECT_EQ(syncpt(nr, 31, 0xFFFFFFF0).nv, 0u);
    EXPECT_EQ(syncpt(nr, 31, 0xFFFFFFF0).u32_at(12), 0xFFFFFFFEu);
    // The 12-byte reply has no word at +12, and u32_at gives 0 for an offset outside the output.
    EXPECT_EQ(syncpt(nr, 31, 0xFFFFFFF0, 0, 12).u32_at(12), 0u);
    // Across the wrap: 2 is not reached yet; a poll answers 5 at once.
    const auto poll = Clock::now();
    // The comparison has to go by distance: 2 is four increments ahead of 0xFFFFFFFE. A plain
    // unsigned compare would take it as already reached.
    EXPECT_EQ(syncpt(nr, 31, 2).nv, nv_result_timed_out);
    EXPECT_LT(Clock::now() - poll, std::chrono::milliseconds(500));
    const auto timed = Clock::now();
    EXPECT_EQ(syncpt(nr, 31, 2, 30).nv, nv_result_timed_out);
    // Only the lower bound is checked, as a busy machine may return much later.
    EXPECT_GE(Clock::now() - timed, std::chrono::milliseconds(30));
  }
  // Forever: until a helper thread increments it four times.
  std::atomic<bool> returned{false};
  // The pause lets the main thread enter the wait first. `returned` must still be false then, or
  // the wait ended before any increment.
  std::thread helper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(returned.load());
    // The value goes through 0xFFFFFFFF, 0 and 1 to 2, so only the last increment may end the
    // wait.
    for (int i = 0; i < 4; i++) nvdrv_syncpoint_increment(31);
  });
  const NvReply r = syncpt(22, 31, 2, -1);
  returned = true;
  // The helper uses `returned` on this stack frame, and destroying a thread that was not joined
  // would end the program.
  helper.join();
  EXPECT_EQ(r.nv, 0u);
  EXPECT_EQ(r.u32_at(12), 2u);
}

TEST_F(CtrlTest, EventWaitAnswersAValueOrArmsTheSlot) {
  KernelEvent* e = register_event(3);
  ASSERT_NE(e, nullptr);
  nvdrv_syncpoint_set_for_test(40, 10);

  // The threshold is already reached, so the value is answered at +12 and the slot is left
  // unarmed.
  const NvReply reached = event_wait(29, 40, 10, 0, 3);
  EXPECT_EQ(reached.nv, 0u);
  EXPECT_EQ(reached.u32_at(12), 10u);
  EXPECT_FALSE(nvdrv_event_armed(3));

  // 0x43 stands for slot 3: the higher bit is dropped, and the answer below names 3. The timed-out
  // result here means that the caller should now wait on the event.
  const NvReply armed = event_wait(29, 40, 11, 0, 0x43);
  EXPECT_EQ(armed.nv, nv_result_timed_out);
  // Slot, marker bit and syncpoint id in one word: 40 is 0x28, which gives 0x10280003.
  EXPECT_EQ(armed.u32_at(12), 3u | 0x10000000u | 40u << 16);
  EXPECT_TRUE(nvdrv_event_armed(3));
  EXPECT_EQ(signaled(e), 0);
  EXPECT_EQ(syncpt(21, 40).nv, 0u);  // SyncptIncr reaches 11
  EXPECT_EQ(signaled(e), 1);
  // Firing disarms the slot, so later increments don't signal it again until another wait arms it.
  EXPECT_FALSE(nvdrv_event_armed(3));

  // A time-out of its own: EventWait waits it out first, EventWaitAsync never does.
  const auto start = Clock::now();
  EXPECT_EQ(event_wait(29, 40, 12, 30, 3).nv, nv_result_timed_out);
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(30));
  EXPECT_EQ(signaled(e), 0);  // cleared by the arm
  const auto async_start = Clock::now();
  // A timeout of -1 would block a SyncptWait, but this request must return at once. It also
  // replaces the threshold of 12 that the call before left in the slot with 13.
  const NvReply async = event_wait(30, 40, 13, -1, 3);
  EXPECT_LT(Clock::now() - async_start, std::chrono::milliseconds(500));
  EXPECT_EQ(async.nv, nv_result_timed_out);
  EXPECT_EQ(async.u32_at(12), 3u | 0x10000000u | 40u << 16);
  nvdrv_syncpoint_increment(40);
  EXPECT_EQ(signaled(e), 0);  // 12 reached, the slot waits for 13
  nvdrv_syncpoint_increment(40);
  EXPECT_EQ(signaled(e), 1);
}

TEST_F(CtrlTest, EventWaitOnASlotWithoutAnEventArmsNothing) {
  // Slot 9 was never registered. The answer looks just like that of an armed slot, so only
  // nvdrv_event_armed tells the difference.
  const NvReply r = event_wait(29, 41, 1, 0, 9);
  EXPECT_EQ(r.nv, nv_result_timed_out);
  EXPECT_EQ(r.u32_at(12), 9u | 0x10000000u | 41u << 16);
  EXPECT_FALSE(nvdrv_event_armed(9));
}

TEST_F(CtrlTest, EventSignalSignalsAndDisarms) {
  KernelEvent* e = register_event(4);
  // The syncpoint never gets to 100 in this test, so the signal can come only from the request
  // below.
  event_wait(29, 42, 100, 0, 4);
  ASSERT_TRUE(nvdrv_event_armed(4));
  LogCapture log;
  // 0x44 selects slot 4 by its low bits, while the log prints the number as sent, 68.
  for (int i = 0; i < 3; i++) EXPECT_EQ(ioctl_io(ctrl, nv_cmd(1, 0, 28, 4), NvArgs(4).u32_at(0, 0x44)).nv, 0u);
  EXPECT_EQ(signaled(e), 1);
  EXPECT_FALSE(nvdrv_event_armed(4));
  // Three requests but two lines: the message is limited, the signaling is not.
  EXPECT_EQ(occurrences(log.text(), "nvdrv: event 68 signaled by the game\n"), 2) << log.text();
}

TEST_F(CtrlTest, GetConfigZeroesItsRangeAndOthersSucceed) {
  NvArgs filled(200);
  std::memset(filled.bytes.data(), 0xAB, 200);
  const NvReply r = ioctl_io(ctrl, nv_cmd(3, 0, 27, 200), filled);
  EXPECT_EQ(r.nv, 0u);
  // Only the 65 bytes from offset 65 are cleared. The rest must come back as sent, which is why
  // the buffer is filled with 0xAB and not with zeros.
  for (u32 i = 0; i < 200; i++) ASSERT_EQ(r.out[i], i >= 65 && i < 130 ? 0 : 0xAB) << i;
  LogCapture log;
  EXPECT_EQ(ioctl_io(ctrl, nv_cmd(3, 0, 32, 8), NvArgs(8)).nv, 0u);
  EXPECT_EQ(ioctl_io(ctrl, nv_cmd(3, 0, 33, 8), NvArgs(8)).nv, 0u);
  // Number 40 is 0x28, hence c0080028 in the log; 32 and 33 are accepted silently.
  EXPECT_EQ(ioctl_io(ctrl, nv_cmd(3, 0, 40, 8), NvArgs(8)).nv, 0u);
  EXPECT_EQ(log.text().find("ctrl ioctl c0080020"), std::string::npos);
  EXPECT_NE(log.text().find("ctrl ioctl c0080028\n"), std::string::npos) << log.text();
}

class CtrlGpuTest : public NvdrvTest {
 protected:
  void SetUp() override {
    NvdrvTest::SetUp();
    fd = open("/dev/nvhost-ctrl-gpu");
  }
  u32 fd = 0;
};

TEST_F(CtrlGpuTest, GetCharacteristicsGolden) {
  // 44 words are 176 bytes: a 16-byte header and the 160-byte record that the extra buffer gets on
  // its own.
  const u32 words[44] = {
      160, 0, 0xDEADBEEF, 0,                                       // size and address
      0x120, 0xB, 0xA1, 1, 0x40000, 0, 0, 0, 2, 0x20,              // architecture .. bus type
      0x20000, 0x20000, 27, 0x30000, 1, 0x503, 0x503, 128, 40, 0,  // big page size .. reserved
      0x55, 0, 0x902D, 0xB197, 0xB1C0, 0xB06F, 0xA140, 0xB0B5,     // flags, the classes
      1, 0, 2, 1, 0, 1, 0x21D70, 0,                                // FBP .. ROP L2 masks
      0x30326D67, 0x62, 0, 0,                                      // "gm20b", compression base
  };
  // Uses ioctl and not ioctl_io because 16 bytes go in and 176 come out. The address sent, 0x1234,
  // is replaced in the reply.
  const NvReply r = ioctl(fd, nv_cmd(3, 0x47, 5, 0xB0), NvArgs(16).u64_at(0, 160).u64_at(8, 0x1234), 176);
  EXPECT_EQ(r.nv, 0u);
  ASSERT_EQ(r.out.size(), 176u);
  for (u32 i = 0; i < 44; i++) EXPECT_EQ(r.u32_at(4 * i), words[i]) << "byte " << 4 * i;

  // The record into the extra output buffer, cut to its size.
  for (const u64 extra : {160ull, 100ull}) {
    SCOPED_TRACE(extra);
    std::memset(guest(extra_area), 0xEE, 200);
    ioctl(fd, nv_cmd(3, 0x47, 5, 16), NvArgs(16), 16, 12, extra);
    // `words + 4` skips the header. At 100 bytes the record is cut, and the byte after it must
    // keep its 0xEE.
    EXPECT_EQ(std::memcmp(guest(extra_area), words + 4, extra), 0);
    EXPECT_EQ(guest(extra_area)[extra], 0xEE);
  }
}

TEST_F(CtrlGpuTest, FixedAnswers) {
  EXPECT_EQ(ioctl_io(fd, nv_cmd(2, 0x47, 1, 4), NvArgs(4)).u32_at(0), 0x28000u);
  const NvReply zcull = ioctl_io(fd, nv_cmd(2, 0x47, 2, 40), NvArgs(40));
  const u32 zcull_words[10] = {0x20, 0x20, 0x400, 0x800, 0x20, 0x20, 0xC0, 0x20, 0x40, 0x10};
  for (u32 i = 0; i < 10; i++) EXPECT_EQ(zcull.u32_at(4 * i), zcull_words[i]) << i;
  EXPECT_EQ(ioctl_io(fd, nv_cmd(3, 0x47, 6, 24), NvArgs(24)).u32_at(16), 3u);
  EXPECT_EQ(ioctl_io(fd, nv_cmd(3, 0x47, 19, 8), NvArgs(8)).u64_at(0), 2u);
  EXPECT_EQ(ioctl_io(fd, nv_cmd(2, 0x47, 20, 8), NvArgs(8)).u64_at(0), 0x100000007u);
  EXPECT_EQ(ioctl_io(fd, nv_cmd(2, 0x47, 21, 8), NvArgs(8)).u64_at(0), 0x100000007u);

  const u64 before = clock_now_ns();
  // The answer has to lie between two readings of the guest clock, so it must come from that same
  // clock.
  const u64 time = ioctl_io(fd, nv_cmd(3, 0x47, 28, 16), NvArgs(16)).u64_at(0);
  EXPECT_GE(time, before);
  EXPECT_LE(time, clock_now_ns());
}

TEST_F(CtrlGpuTest, ExtraOutputWordsGoWhereTheyFit) {
  struct Row {
    u32 nr;
    u64 extra_size;
    u32 expected;  // the first word of the extra buffer
    u8 past;       // the byte after the word (0xEE untouched)
  };
  // Ioctl 6 writes its word whole or not at all, so two bytes of room leave 0xEEEEEEEE. Ioctl 19
  // writes what fits: the two low bytes of 0x1000000 are zero, which gives 0xEEEE0000. With 8
  // bytes of room it still writes only four.
  const Row rows[] = {
      {6, 4, 3, 0xEE}, {6, 2, 0xEEEEEEEE, 0xEE}, {19, 8, 0x1000000, 0xEE}, {19, 2, 0xEEEE0000, 0xEE},
      {20, 8, 0x1000000, 0xEE},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::Message() << row.nr << " " << row.extra_size);
    std::memset(guest(extra_area), 0xEE, 16);
    ioctl_io(fd, nv_cmd(3, 0x47, row.nr, 24), NvArgs(24), 12, row.extra_size);
    u32 word;
    std::memcpy(&word, guest(extra_area), 4);
    EXPECT_EQ(word, row.expected);
    EXPECT_EQ(guest(extra_area)[4], row.past);
  }
}

// Ioctl 20 takes the word at +0 as a guest address to write to, so that address must be checked
// before use.
TEST_F(CtrlGpuTest, Ioctl20WritesOnlyIntoMappedGuestPages) {
  struct Row {
    u64 address;
    bool written;
  };
  const Row rows[] = {
      {heap_area + 0x100, true},
      {0x60000000, false},                       // in the space, not mapped
      {heap_area + heap_area_size - 2, false},  // runs past the mapped range
      {0x1FFFFFFFFE, false},                     // past the space's last word
      {0x8000, false},                           // below 0x10000
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::Message() << std::hex << row.address);
    // Clears the page so that the word of one row can't be mistaken for that of another.
    std::memset(guest(heap_area), 0, 0x1000);
    // An address that can't be written is skipped without an error: the result is 0 in every row.
    EXPECT_EQ(ioctl_io(fd, nv_cmd(3, 0x47, 20, 8), NvArgs(8).u64_at(0, row.address)).nv, 0u);
    if (row.written) {
      EXPECT_EQ(mem_read32(row.address), 0x1000000u);
    }
  }
  EXPECT_EQ(mem_read32(heap_area + heap_area_size - 4), 0u);
}

TEST_F(CtrlGpuTest, OtherRequestsAreLoggedAndSucceed) {
  LogCapture log;
  EXPECT_EQ(ioctl_io(fd, nv_cmd(3, 0x47, 3, 8), NvArgs(8)).nv, 0u);
  EXPECT_EQ(ioctl_io(fd, nv_cmd(3, 0x47, 0x50, 8), NvArgs(8)).nv, 0u);
  // Number 3 is accepted silently; 0x50 is not known and leaves a line with its whole command
  // word.
  EXPECT_EQ(log.text().find("ctrl-gpu ioctl c0084703"), std::string::npos);
  EXPECT_NE(log.text().find("ctrl-gpu ioctl c0084750\n"), std::string::npos) << log.text();
}

}  // namespace
